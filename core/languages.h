// The built-in message catalogue and the table of languages.
//
// Every text that the configurator shows, and the names of the folders that
// provisioning creates, are looked up here by message id in the configured
// language ("en-US" or "pt-BR"). Ids are exact, case-sensitive keys and keep
// their historical spelling (`NewKeyPassowrd`, `SendReceiveSucess`, ...):
// templates name them, so they are part of the contract with the template
// files. A text may be a format ("Mailbox {%s} not found."); the catalogue
// hands it back unformatted and the caller fills it with Format().
//
// Both tables are constant data, initialised before any code of the program
// runs (so before appInfo.Version is set and before any thread starts), and
// never change. Every function here may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qor {

struct Language {
  std::string_view code;  // "en-US"
  std::string_view name;  // "English": the display name
};

// `languages`: the valid values of Config.Language with their display names,
// in code order (the order in which templates list them).
inline constexpr size_t kLanguageCount = 2;
extern const std::array<Language, kLanguageCount> languages;

// The language of a new configuration and of one whose language is unknown.
inline constexpr std::string_view kDefaultLanguage = "pt-BR";

// What a lookup yields for an id or a language that the catalogue lacks.
inline constexpr std::string_view kNotFoundText = "!NOT_FOUND";

struct CatalogueEntry {
  std::string_view id;
  std::string_view en_us;  // text in "en-US"
  std::string_view pt_br;  // text in "pt-BR"
};

// `messageCatalogue`: every message id with its two texts, in catalogue
// order. Read it only through LanguageForID(); it is exposed for tests and
// tools that need to walk every entry.
inline constexpr size_t kCatalogueSize = 411;
extern const std::array<CatalogueEntry, kCatalogueSize> messageCatalogue;

// The text of `id` in `language`, unformatted. "!NOT_FOUND" when the id is
// not in the catalogue (ids are case-sensitive) or the language is not one of
// `languages` (codes are case-sensitive). There is no fallback to the other
// language or to the id. The view refers to static storage and stays valid
// for the life of the process.
std::string_view LanguageForID(std::string_view language, std::string_view id);

// True when `text` is exactly one of the codes of `languages`.
bool IsLanguageCode(std::string_view text);

// The code of the entry of `languages` whose code or display name equals
// `text` exactly ("English" -> "en-US", "pt-BR" -> "pt-BR"); nothing for any
// other text, other letter cases included. Callers trim first where their
// input is trimmed.
std::optional<std::string_view> FindLanguage(std::string_view text);

// The language that start-up settles on for a loaded Config.Language: the
// code found by FindLanguage(), else kDefaultLanguage ("en-us" and "fr-FR"
// both give "pt-BR").
std::string_view SettleLanguage(std::string_view text);

}  // namespace qor
