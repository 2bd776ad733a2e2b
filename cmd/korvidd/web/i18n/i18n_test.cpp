/*
 * Tests formatting alone, translation with a small French catalogue, and the catalogue compiled
 * into the daemon. The catalogue in force is shared by the whole process, so the fixture clears it
 * around each case, and a case that translates from one loads it first. The loads that must fail
 * run on top of a good one, to show that it stays in force.
 */
#include "cmd/korvidd/web/i18n/i18n.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/korvidd/web/i18n/locales.h"

namespace korvid::web::i18n {
namespace {

// The result points into text without copying it, so the bytes must live until InitI18n returns;
// the catalogue keeps its own strings.
engine::EmbeddedFile File(const char* path, std::string_view text) {
  return {path, reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Every case starts without a catalogue and loads the one it needs.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { UnloadI18nForTesting(); }
  void TearDown() override { UnloadI18nForTesting(); }

  // The French texts go in as messages.json, the file read for en_US, so a French result proves
  // that the lookup took place.
  void LoadFrench() {
    static constexpr std::string_view kJson = R"({
      "Login required.": "Connexion requise.",
      "Deleted %d of %s.": "%v sur %s supprimés."
    })";
    const engine::EmbeddedFile files[] = {File("messages.json", kJson)};
    ASSERT_TRUE(InitI18n(files));
  }
};

TEST_F(I18nTest, FormatsValuesPrintfStyle) {
  struct Case {
    std::string format;
    std::vector<std::string> values;
    std::string want;
  };
  // In "%%s stays" the pair %% is consumed at once and gives one %, so the s after it is plain
  // text and x goes unused.
  const Case cases[] = {
      {"Deleted %d of %s.", {"3", "ann"}, "Deleted 3 of ann."},
      {"%v%v", {"a", "b"}, "ab"},
      {"100%% done", {}, "100% done"},
      {"%%s stays", {"x"}, "%s stays"},
      {"%s and %s", {"one"}, "one and %s"},    // a verb without a value stays
      {"only %s", {"a", "b", "c"}, "only a"},  // values past the verbs are dropped
      {"%q %x %", {"a"}, "%q %x %"},           // unknown verbs and a trailing % are text
      {"%s", {"%d"}, "%d"},                    // a value is not formatted again
      {"", {"a"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatF(c.format, c.values), c.want) << c.format;
  }
}

TEST_F(I18nTest, WithoutCatalogueTextIsUnchanged) {
  const std::vector<std::string> values = {"x"};
  EXPECT_EQ(TranslateF("en_US", "Login required.", values), "Login required.");
  // FormatF would make this "100% of x", but without a catalogue TranslateF returns before calling
  // it.
  EXPECT_EQ(TranslateF("en_US", "100%% of %s", values), "100%% of %s");
}

TEST_F(I18nTest, TranslatesByLanguageWithEnglishFallback) {
  LoadFrench();
  struct Case {
    std::string language, text;
    std::vector<std::string> values;
    std::string want;
  };
  // The codes xx_YY and "" are not found and are looked up again as en_US; en-US is found at once,
  // since its dash is first turned into an underscore.
  const Case cases[] = {
      {"en_US", "Login required.", {}, "Connexion requise."},
      {"en-US", "Login required.", {}, "Connexion requise."},
      {"xx_YY", "Login required.", {}, "Connexion requise."},  // unknown language
      {"", "Login required.", {}, "Connexion requise."},
      {"en_US", "Deleted %d of %s.", {"3", "ann"}, "3 sur ann supprimés."},
      {"en_US", "Not in the catalogue %s.", {"x"}, "Not in the catalogue x."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateF(c.language, c.text, c.values), c.want) << c.language << " " << c.text;
  }
}

TEST_F(I18nTest, BadCatalogueFailsAndKeepsThePreviousOne) {
  LoadFrench();
  struct Case {
    std::string name;
    std::vector<engine::EmbeddedFile> files;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"missing", {File("other.json", "{}")}, "failed in initializing locales: no catalogue"},
      {"malformed", {File("messages.json", "{\"a\": ")}, "failed in initializing locales: "},
      {"not an object", {File("messages.json", "[]")}, "failed in initializing locales: "},
      {"not a text",
       {File("messages.json", R"({"a": 1})")},
       "failed in initializing locales: messages.json: the entry \"a\" is not a text"},
  };
  for (const Case& c : cases) {
    auto s = InitI18n(c.files);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().message().starts_with(c.want_prefix)) << s.error().message();
    // A failed load returns before it stores a new pointer, so the French catalogue still answers.
    EXPECT_EQ(TranslateF("en_US", "Login required."), "Connexion requise.") << c.name;
  }
}

// The catalogue is edited by hand by others: it must load, hold every message text, and stay
// in the form that keeps merges clean (sorted, two-space indent, one entry per line).
TEST_F(I18nTest, CompiledInCatalogueLoadsAndStaysCanonical) {
  ASSERT_TRUE(InitI18n());
  const engine::EmbeddedFile* file = nullptr;
  for (const auto& f : EmbeddedLocales()) {
    if (std::string_view(f.path) == "messages.json") file = &f;
  }
  ASSERT_NE(file, nullptr);
  std::string text(reinterpret_cast<const char*>(file->data), file->size);
  auto j = nlohmann::json::parse(text);
  // The parsed object keeps its keys sorted and unique, so writing it back gives the same bytes
  // only if the file is sorted, has no duplicate keys and ends in one newline.
  EXPECT_EQ(text, j.dump(2) + "\n");
  for (const char* msg : {"Login required.", "You have successfully logged out.",
                          "CSRF token is missing, please refresh page and try again."}) {
    // TranslateF would hide a missing entry by falling back to the source text, so the keys are
    // checked directly.
    EXPECT_TRUE(j.contains(msg)) << msg;
  }
  EXPECT_EQ(SupportedLanguages(),
            (std::vector<std::pair<std::string, std::string>>{{"en_US", "English"}}));
}

}  // namespace
}  // namespace korvid::web::i18n
