#include "core/languages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/format.h"

namespace qor {
namespace {

// The printf verbs of a format text in order ("%s", "%-5d", ...); "%%" is
// no verb.
std::vector<std::string> Verbs(std::string_view text) {
  constexpr std::string_view kFlagsWidthPrecision = "-+# .0123456789";
  std::vector<std::string> verbs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    while (j < text.size() && kFlagsWidthPrecision.find(text[j]) != std::string_view::npos) ++j;
    if (j == text.size()) {
      verbs.emplace_back(text.substr(i));  // a dangling '%' is a slip too
      break;
    }
    if (text[j] != '%') verbs.emplace_back(text.substr(i, j - i + 1));
    i = j;
  }
  return verbs;
}

// The catalogue's data: each id once (the index would hide a second one),
// both texts given, and the same printf verbs in both languages (a slip
// would fill the wrong value into a page). What a lookup returns is
// LookupTable's.
TEST(LanguagesTest, CatalogueEntriesAreWellFormed) {
  ASSERT_EQ(Verbs("{%s} %-5d 100%% %.2f"), (std::vector<std::string>{"%s", "%-5d", "%.2f"}));
  std::set<std::string_view> seen;
  for (const CatalogueEntry& entry : messageCatalogue) {
    SCOPED_TRACE(entry.id);
    EXPECT_TRUE(seen.insert(entry.id).second) << "duplicate id";
    EXPECT_FALSE(entry.en_us.empty());
    EXPECT_FALSE(entry.pt_br.empty());
    EXPECT_EQ(Verbs(entry.en_us), Verbs(entry.pt_br));
  }
}

TEST(LanguagesTest, LookupTable) {
  struct Case {
    std::string_view language, id, want;
  } cases[] = {
      {"en-US", "MailboxNotFound", "Mailbox {%s} not found."},
      {"pt-BR", "MailboxNotFound", "Caixa postal {%s} não encontrada."},
      {"pt-BR", "Transfers", "Transferências"},
      {"en-US", "AutoConfigUploadFolder", "Upload %s (%s)"},
      {"pt-BR", "AutoConfigDownloadFolder", "Retorno %s (%s)"},
      {"pt-BR", "VersionPending", "pendente validação da versão"},
      // Stored as it has always read, "Erro" in the English text included.
      {"en-US", "UnableToReadTemplateDirectory", "Unable to read template directory. Erro: %s"},
      // Ids keep their historical spelling.
      {"en-US", "SendReceiveSucess", "Process for sending and receiving successfully requested."},
      // No such id, or the id in another letter case.
      {"en-US", "NoSuchMessage", "!NOT_FOUND"},
      {"pt-BR", "", "!NOT_FOUND"},
      {"en-US", "mailboxnotfound", "!NOT_FOUND"},
      {"pt-BR", "AGO", "!NOT_FOUND"},
      // A language outside the table: no fallback to the other one.
      {"fr-FR", "Help", "!NOT_FOUND"},
      {"en-us", "Help", "!NOT_FOUND"},
      {"English", "Help", "!NOT_FOUND"},
      {"", "Help", "!NOT_FOUND"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageForID(c.language, c.id), c.want) << c.language << " " << c.id;
  }
}

TEST(LanguagesTest, TextsAreFormatsForTheirCaller) {
  EXPECT_EQ(Format(std::string(LanguageForID("pt-BR", "NewMultSendFolder")), 3),
            "3 novas pastas de envio");
}

TEST(LanguagesTest, LanguageTable) {
  ASSERT_EQ(languages.size(), 2u);
  EXPECT_EQ(languages[0].code, "en-US");
  EXPECT_EQ(languages[0].name, "English");
  EXPECT_EQ(languages[1].code, "pt-BR");
  EXPECT_EQ(languages[1].name, "Português");

  struct Case {
    std::string_view text;
    std::string_view settled;  // what start-up makes of it
    bool is_code;
    bool found;
  } cases[] = {
      {"en-US", "en-US", true, true},
      {"pt-BR", "pt-BR", true, true},
      {"English", "en-US", false, true},
      {"Português", "pt-BR", false, true},
      // Exact comparisons only: other letter cases, blanks and other
      // languages are not found and settle on the default.
      {"en-us", "pt-BR", false, false},
      {"english", "pt-BR", false, false},
      {" en-US", "pt-BR", false, false},
      {"fr-FR", "pt-BR", false, false},
      {"", "pt-BR", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SettleLanguage(c.text), c.settled);
    EXPECT_EQ(IsLanguageCode(c.text), c.is_code);
    EXPECT_EQ(FindLanguage(c.text).has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*FindLanguage(c.text), c.settled);
    }
  }
}

}  // namespace
}  // namespace qor
