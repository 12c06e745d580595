#include "core/languages.h"

#include <unordered_map>

namespace qor {

constexpr std::array<Language, kLanguageCount> languages = {{
    {"en-US", "English"},
    {"pt-BR", "Português"},
}};

namespace {

// The id index, built on first use. A function-local static is initialised
// exactly once even when several threads ask at the same moment, and is only
// read afterwards. It is never destroyed, so threads that still run while the
// process exits can go on looking texts up.
const std::unordered_map<std::string_view, const CatalogueEntry*>& CatalogueIndex() {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const CatalogueEntry*>();
    map->reserve(messageCatalogue.size());
    for (const CatalogueEntry& entry : messageCatalogue) map->emplace(entry.id, &entry);
    return map;
  }();
  return *index;
}

}  // namespace

std::string_view LanguageForID(std::string_view language, std::string_view id) {
  const auto& index = CatalogueIndex();
  auto it = index.find(id);
  if (it == index.end()) return kNotFoundText;
  if (language == "en-US") return it->second->en_us;
  if (language == "pt-BR") return it->second->pt_br;
  return kNotFoundText;
}

bool IsLanguageCode(std::string_view text) {
  for (const Language& language : languages) {
    if (text == language.code) return true;
  }
  return false;
}

std::optional<std::string_view> FindLanguage(std::string_view text) {
  for (const Language& language : languages) {
    if (text == language.code || text == language.name) return language.code;
  }
  return std::nullopt;
}

std::string_view SettleLanguage(std::string_view text) {
  return FindLanguage(text).value_or(kDefaultLanguage);
}

}  // namespace qor
