#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_desktop/localization.hpp"

namespace quillpost_desktop::localization {
namespace {

EnvironmentLookup env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::string_view code_of(std::pair<std::size_t, bool> choice) { return kLanguageCodes[choice.first]; }

TEST(Language, ChoiceFromSettingAndEnvironment) {
  const struct {
    const char* prefs;
    std::map<std::string, std::string> environment;
    const char* code;
    bool from_setting;
  } cases[] = {
      {R"({"appearance.language":"system"})",
       {{"LANGUAGE", "de_DE:fr"}, {"LANG", "nl_NL.UTF-8"}},
       "de",
       false},
      {R"({"appearance.language":"system"})", {{"LANGUAGE", ""}, {"LC_ALL", "fr_FR.UTF-8"}}, "fr", false},
      {R"({"appearance.language":"system"})", {{"LANGUAGE", ":de"}}, "en", false},
      {R"({"appearance.language":"system"})", {{"LANG", "pt-BR"}}, "pt", false},
      {R"({"appearance.language":"system"})", {{"LANG", "C"}}, "en", false},
      {R"({"appearance.language":"system"})", {}, "en", false},
      {R"({"appearance.language":"SV"})", {{"LANG", "de_DE"}}, "sv", true},
      {R"({"appearance.language":"sv-SE"})", {}, "en", true},
      {R"({"appearance.language":"System"})", {{"LANG", "de_DE"}}, "en", true},
      {R"({"appearance.language":"dedededededededede"})", {}, "en", true},
      {R"({"appearance.language":42})", {{"LANG", "it_IT"}}, "it", false},
      {R"({})", {{"LANG", "ga_IE"}}, "ga", false},
      {"not json", {{"LANG", "el_GR"}}, "el", false},
  };
  for (const auto& c : cases) {
    const auto choice = choose_language(c.prefs, env(c.environment));
    EXPECT_EQ(code_of(choice), c.code) << c.prefs;
    EXPECT_EQ(choice.second, c.from_setting) << c.prefs;
  }
}

TEST(Language, ChangeOfSourceAloneIsAChange) {
  const auto german = env({{"LANG", "de_DE.UTF-8"}});
  resolve_language(R"({"appearance.language":"de"})", german);
  EXPECT_EQ(kLanguageCodes[active_language()], "de");
  EXPECT_FALSE(resolve_language(R"({"appearance.language":"de"})", german));
  EXPECT_TRUE(resolve_language(R"({"appearance.language":"system"})", german));
  EXPECT_EQ(kLanguageCodes[active_language()], "de");
}

TEST(Language, TranslationFallsBackToEnglishThenToTheText) {
  set_catalogue_source([](std::string_view code) -> std::optional<std::string> {
    if (code == "en")
      return R"({"Settings, Quillpost":"Settings, Quillpost","Only English":"Only in English","{0} of {1}":"{0} of {1}"})";
    if (code == "cs") return R"({"Settings, Quillpost":"Nastavení, Quillpost","{0} of {1}":"{1}: {0} {2}"})";
    return std::nullopt;
  });
  resolve_language(R"({"appearance.language":"cs"})", env({}));
  EXPECT_EQ(translate("Settings, Quillpost"), "Nastavení, Quillpost");
  EXPECT_EQ(translate("Only English"), "Only in English");
  EXPECT_EQ(translate("Nowhere"), "Nowhere");
  EXPECT_EQ(translate_format("{0} of {1}", {"3", "7"}), "7: 3 {2}");
  resolve_language(R"({"appearance.language":"en"})", env({}));
}

// Only the languages a translation needs are read, each once: every catalogue read as maps held megabytes
// of the program for the few texts the shell shows.
TEST(Language, OnlyTheNeededCataloguesAreRead) {
  auto asked = std::make_shared<std::vector<std::string>>();
  set_catalogue_source([asked](std::string_view code) -> std::optional<std::string> {
    asked->emplace_back(code);
    if (code == "fi") return R"({"Quit":"Lopeta"})";
    if (code == "en") return R"({"Quit":"Quit","Help":"Help"})";
    return R"({"Quit":"?"})";
  });
  resolve_language(R"({"appearance.language":"fi"})", env({}));
  EXPECT_EQ(translate("Quit"), "Lopeta");
  EXPECT_EQ(translate("Quit"), "Lopeta");
  (void)translate("Help");  // not in Finnish: English, read now unless an earlier test read it
  EXPECT_EQ(std::count(asked->begin(), asked->end(), "fi"), 1);
  for (const auto& code : *asked) EXPECT_TRUE(code == "fi" || code == "en") << code;
  resolve_language(R"({"appearance.language":"en"})", env({}));
}

}  // namespace
}  // namespace quillpost_desktop::localization
