// The storage steps beside the configuration exchange: a text setting read back, and the portable id of an
// account profile, which must exist.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_core/object/configuration_settings.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core {
namespace {

using quillpost_contracts::identity::LocalId;

// Checks two lookups on an opened core's store: the JSON value of a settings key, and the
// identifier kept for a profile. The store is opened before each test body, and raw SQL then puts
// rows into the exact state a case needs, including malformed ones. Both tests hold the lookups to
// the same rule: stored data that can't be used gives an error with one fixed message, not an
// empty result.
class ConfigurationSettings : public testing::CoreFixture {
 protected:
  void SetUp() override { open_or_fail(); }
};

TEST_F(ConfigurationSettings, ATextSettingIsOneJsonString) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // value_json; none: no row
    // Empty with fails set to false means a successful read that found no row, which differs from
    // a successful read of "".
    std::optional<std::string> text;    // the answer when it succeeds
    bool fails;
  };
  // In the white space case the doubled backslash stores a JSON escape, so the reader must decode
  // it as well as skip the blanks around the string.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, std::nullopt, false},
      {"a string", R"("https://drive.example/a")", "https://drive.example/a", false},
      {"white space around it", " \n\"x\\u00e9\" ", "x\u00e9", false},
      {"the empty string", R"("")", "", false},
      {"a number", "42", std::nullopt, true},
      {"null", "null", std::nullopt, true},
      {"something after the string", R"("a" "b")", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's row, so each case stands alone and "no row" holds wherever it is
    // listed.
    exec_sql("DELETE FROM settings WHERE key='internal.test.text'");
    if (c.stored) {
      std::string quoted;
      // Doubles single quotes for the SQL literal: a'b would become a''b.
      for (char ch : *c.stored) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
      exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.test.text','" + quoted + "')");
    }
    auto read = read_text_setting(core().store(), "internal.test.text");
    if (c.fails) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, "Local storage operation failed");
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Compares two optionals, so an absent value and an empty string don't match.
    EXPECT_EQ(*read, c.text);
  }
}

TEST_F(ConfigurationSettings, AProfileHasItsPortableIdAndAnUnknownOneIsAFailure) {
  quillpost_contracts::model::AccountProfileInput work;
  work.name = "Work";
  work.icon = "briefcase";
  work.colour = "#0E78E1";
  auto saved = quillpost_store::accounts::save_account_profile(core().store(), work);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->profiles.size(), 1u);
  const LocalId profile = saved->profiles[0].id;

  auto id = configuration::profile_portable_id(core().store(), profile);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(query_int("SELECT count(*) FROM configuration_profiles WHERE uuid='" + *id +
                      "' AND profile_id=" + std::to_string(profile.value())),
            1);

  // A row whose identifier is not text, a profile without its row, and one that does not exist: never an
  // empty answer.
  exec_sql("UPDATE configuration_profiles SET uuid=NULL");
  auto null_id = configuration::profile_portable_id(core().store(), profile);
  ASSERT_FALSE(null_id.has_value());
  EXPECT_EQ(null_id.error(), protocol_error("Local storage operation failed"));
  exec_sql("DELETE FROM configuration_profiles");
  // The second id lies 100 past the only saved profile, so no profile has it.
  for (const LocalId missing : {profile, LocalId::from_row(profile.value() + 100)}) {
    auto none = configuration::profile_portable_id(core().store(), missing);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), protocol_error("Local storage operation failed"));
  }
}

}  // namespace
}  // namespace quillpost_core
