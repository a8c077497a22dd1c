/*
 * Checks the rules for account profiles: names are trimmed and measured, icons and colours must
 * come from fixed catalogues, and lists of ids are limited and free of repeats. The input and
 * selection checks build on these rules and report the first one broken, so many rows break
 * several at once to fix the order. Other tests cover reading an input from JSON, dropping a stale
 * active profile, and the registered type descriptions. The tests share only two small helpers
 * that build long names and runs of ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/account_profile.hpp"

namespace quillpost_contracts::model {
namespace {

using identity::LocalId;

// The count is in units, not bytes: 128 times the two-byte "\xC3\xA9" gives 256 bytes but 128
// characters, which is how the tests show that a limit counts characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Trimming comes before measuring, and a refused name yields no partly cleaned text.
TEST(ProfileName, TrimmedCountedInCharactersAndFreeOfControls) {
  struct Case {
    const char* what;
    std::string raw;
    std::optional<std::string> stored;  // none: refused
  };
  // Trimming covers more than ASCII blanks: C2 A0 and E3 80 80 are the no-break and ideographic
  // spaces. The limit applies to what is left, so 128 letters with a blank on each side, 130
  // characters in all, still pass. C2 85 is a control character written in two bytes, so a test of
  // single bytes below 0x20 would miss it.
  const Case cases[] = {
      {"spaces around", "  Work  ", "Work"},
      {"no-break and ideographic spaces around", "\xC2\xA0Home\xE3\x80\x80", "Home"},
      {"inner blanks kept", "My  work", "My  work"},
      {"only spaces", "    ", std::nullopt},
      {"empty", "", std::nullopt},
      {"128 multi-byte characters", repeat("\xC3\xA9", 128), repeat("\xC3\xA9", 128)},
      {"129 characters", repeat("a", 129), std::nullopt},
      {"128 characters after trimming", " " + repeat("a", 128) + " ", repeat("a", 128)},
      {"tab inside", "Wo\trk", std::nullopt},
      {"next line inside", "Wo\xC2\x85rk", std::nullopt},
      {"delete inside", "Wo\x7Frk", std::nullopt},
      {"not UTF-8", "Wo\xFFrk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = normalize_profile_name(c.raw);
    if (c.stored) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.stored);
    } else {
      ASSERT_FALSE(result.has_value());
      // All refusals share one message, whether the name is empty, too long, holds a control
      // character or is not UTF-8.
      EXPECT_EQ(result.error(), "Choose a profile name of 1 to 128 characters");
    }
  }
}

TEST(ProfileCatalogues, SixtyFourEachComparedExactly) {
  EXPECT_EQ(kProfileIcons.front(), "briefcase");
  EXPECT_EQ(kProfileIcons.back(), "sparkles");
  EXPECT_EQ(kProfileColours.front(), "#E1190E");
  EXPECT_EQ(kProfileColours.back(), "#88116A");
  // Every catalogue entry must pass its own check, so the lists offered and the values accepted
  // can't drift apart.
  for (auto colour : kProfileColours) EXPECT_TRUE(is_profile_colour(colour)) << colour;
  for (auto icon : kProfileIcons) EXPECT_TRUE(is_profile_icon(icon)) << icon;
  // The comparison is exact: a colour in lower case or an icon with a capital is refused even
  // though a matching entry exists.
  EXPECT_FALSE(is_profile_colour("#e1190e"));
  EXPECT_FALSE(is_profile_icon("Briefcase"));
  EXPECT_FALSE(is_profile_icon(""));

  // The state carries both full catalogues even when there are no profiles.
  const auto state = AccountProfileState::with_catalogues({}, std::nullopt);
  ASSERT_EQ(state.icons.size(), 64u);
  ASSERT_EQ(state.colours.size(), 64u);
  // Positions are checked as well as sizes, so reordering a catalogue fails here; index 63 is the
  // last of the 64 colours.
  EXPECT_EQ(state.icons[17], "graduation-cap");
  EXPECT_EQ(state.colours[63], "#88116A");
}

// The active id survives only if a profile in the given list has it: with profile 3 alone, 3 is
// kept and 4 becomes no selection, without an error.
TEST(ProfileState, SelectionOfAMissingProfileIsDropped) {
  AccountProfile work{LocalId::from_row(3), "Work", "briefcase", "#E1190E", {}};
  EXPECT_EQ(AccountProfileState::with_catalogues({work}, LocalId::from_row(3)).active_profile_id,
            LocalId::from_row(3));
  EXPECT_EQ(AccountProfileState::with_catalogues({work}, LocalId::from_row(4)).active_profile_id,
            std::nullopt);
  EXPECT_EQ(AccountProfileState::with_catalogues({}, LocalId::from_row(3)).active_profile_id, std::nullopt);
}

// Gives consecutive ids, so ids(1, 3) is 1, 2, 3. As none repeats, a long run can break only the
// size limit and not the rule against duplicates.
std::vector<LocalId> ids(std::int64_t from, std::size_t count) {
  std::vector<LocalId> v;
  for (std::size_t i = 0; i < count; ++i) v.push_back(LocalId::from_row(from + static_cast<std::int64_t>(i)));
  return v;
}

// The input of a profile save is an object: members beyond the five are skipped, a missing one is named,
// and an array of the five values is a value of the wrong kind.
TEST(ProfileInputReading, AnObjectOnly) {
  auto read = json::read_json<AccountProfileInput>(
      R"({"name":"Work","icon":"briefcase","colour":"#E1190E","account_ids":["2"],"extra":1})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The id is left out of the text and reads as no value; unlike the name below, its absence is
  // not an error.
  EXPECT_EQ(read->id, std::nullopt);
  // Account ids are written as strings in the JSON, so "2" becomes the id of row 2.
  EXPECT_EQ(read->account_ids, std::vector<LocalId>{LocalId::from_row(2)});
  // The array holds five values in field order and is still refused, so field order never becomes
  // part of the input format.
  const std::pair<std::string, std::string> refused[] = {
      {R"([null,"Work","briefcase","#E1190E",[]])",
       "invalid type: sequence, expected struct AccountProfileInput"},
      {R"({"icon":"briefcase","colour":"#E1190E","account_ids":[]})", "missing field `name`"},
  };
  for (const auto& [text, message] : refused) {
    auto failed = json::read_json<AccountProfileInput>(text);
    ASSERT_FALSE(failed.has_value()) << text;
    EXPECT_EQ(failed.error().text, message);
  }
}

// An empty error in a row means the input must be accepted; otherwise it names the one rule that
// must be reported.
TEST(ProfileInputCheck, RulesInOrderNameCatalogueAccounts) {
  struct Case {
    const char* what;
    AccountProfileInput input;
    std::string_view error;
  };
  // Rows with several faults fix the order. A blank name with an unknown icon and 300 accounts
  // reports the name; with the name put right, the catalogue rule comes next and the accounts
  // last. The duplicate row repeats id 2 with another id between, so comparing neighbours alone
  // would not find it.
  const Case cases[] = {
      {"valid", {std::nullopt, " Work ", "briefcase", "#E1190E", ids(1, 3)}, ""},
      {"256 accounts", {std::nullopt, "Work", "briefcase", "#E1190E", ids(1, 256)}, ""},
      {"257 accounts", {std::nullopt, "Work", "briefcase", "#E1190E", ids(1, 257)}, kProfileAccountsRule},
      {"an account twice",
       {std::nullopt,
        "Work",
        "briefcase",
        "#E1190E",
        {LocalId::from_row(2), LocalId::from_row(5), LocalId::from_row(2)}},
       kProfileAccountsRule},
      {"lower-case colour", {std::nullopt, "Work", "briefcase", "#e1190e", {}}, kProfileCatalogRule},
      {"unknown icon", {std::nullopt, "Work", "suitcase", "#E1190E", {}}, kProfileCatalogRule},
      {"name before catalogue", {std::nullopt, " ", "suitcase", "#e1190e", ids(1, 300)}, kProfileNameRule},
      {"catalogue before accounts",
       {std::nullopt, "Work", "suitcase", "#E1190E", ids(1, 300)},
       kProfileCatalogRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check_profile_input(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // Both accepted kinds of row must return "Work", which for " Work " shows that the result
      // holds the trimmed name and not the raw one.
      EXPECT_EQ(result->name, "Work");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // The number passed is how many profiles exist before the new one: 63 leaves room for a 64th,
  // and 64 is refused.
  EXPECT_TRUE(check_profile_count(63));
  EXPECT_EQ(check_profile_count(64).error(), "You can create up to 64 profiles");
}

TEST(ProfileSelectionCheck, ProfileIdsThenNewProfileThenRequestKey) {
  // The defaults are valid, so a row overrides only the part it wants to break.
  auto fresh = [](std::string request_id, std::string name = "Home", std::string icon = "house") {
    return NewAccountProfile{std::move(request_id), std::move(name), std::move(icon), "#0EE120"};
  };
  struct Case {
    const char* what;
    AccountProfileSelection selection;
    std::string_view error;
  };
  // The request key may have 8 to 80 characters, and both ends are tried from inside and outside.
  // "abcd.efgh" has a permitted length, so only its dot can cause the refusal. The key "bad" is
  // too short, yet the rows using it expect another rule, which proves that the key is checked
  // last.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"64 profiles", {ids(1, 64), std::nullopt}, ""},
      {"65 profiles", {ids(1, 65), std::nullopt}, kProfileSelectionRule},
      {"a profile twice",
       {{LocalId::from_row(1), LocalId::from_row(1)}, std::nullopt},
       kProfileSelectionRule},
      {"new profile", {ids(1, 2), fresh("req-0001_abc")}, ""},
      {"key of 8", {{}, fresh("abcdefgh")}, ""},
      {"key of 80", {{}, fresh(std::string(80, 'k'))}, ""},
      {"key of 7", {{}, fresh("abcdefg")}, kProfileRequestRule},
      {"key of 81", {{}, fresh(std::string(81, 'k'))}, kProfileRequestRule},
      {"key with a dot", {{}, fresh("abcd.efgh")}, kProfileRequestRule},
      {"name before key", {{}, fresh("bad", "  ")}, kProfileNameRule},
      {"catalogue before key", {{}, fresh("bad", "Home", "House")}, kProfileCatalogRule},
      {"ids before new profile",
       {{LocalId::from_row(1), LocalId::from_row(1)}, fresh("bad", "")},
       kProfileSelectionRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check_profile_selection(c.selection);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // The check returns a cleaned copy of the selection, so callers should go on with the result. A
  // tab at the end is trimmed away, although one inside a name is refused.
  auto trimmed = check_profile_selection({{}, fresh("abcdefgh", " Home\t")});
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->new_profile->name, "Home");
}

TEST(ProfileDescriptions, DocCommentsAndShapes) {
  types::TypeRegistry registry;
  // Describing the state and the selection also registers the types they refer to, which is why
  // AccountProfile and NewAccountProfile can be found without a call of their own.
  types::describe_use<AccountProfileState>(registry);
  types::describe_use<AccountProfileSelection>(registry);
  types::describe_use<AccountProfileInput>(registry);

  EXPECT_EQ(registry.find("quillpost_contracts::model::AccountProfile")->doc,
            " Device-local account grouping; no account data is copied.");
  EXPECT_EQ(registry.find("quillpost_contracts::model::AccountProfileSelection")->doc,
            " Atomic grouping intent for a newly connected account.");
  // A type without a doc comment is registered with an empty text.
  EXPECT_EQ(registry.find("quillpost_contracts::model::NewAccountProfile")->doc, "");
  EXPECT_EQ(registry.find("quillpost_contracts::model::AccountProfileState")->doc, "");

  const auto& input = std::get<types::RecordDesc>(
      registry.find("quillpost_contracts::model::AccountProfileInput")->description->kind);
  ASSERT_EQ(input.fields.fields.size(), 5u);
  // The first field is the id, the one member the reading test leaves out without an error.
  EXPECT_TRUE(std::holds_alternative<types::OptionalDesc>(input.fields.fields[0].type->kind));
  for (const auto& f : input.fields.fields) EXPECT_TRUE(f.markers.empty()) << f.name;

  const auto& selection = std::get<types::RecordDesc>(
      registry.find("quillpost_contracts::model::AccountProfileSelection")->description->kind);
  ASSERT_EQ(selection.fields.fields.size(), 2u);
  // The description is unwrapped in two steps: the field is an optional, and its inner type is a
  // reference by path rather than a copy of the record.
  const auto& new_profile = std::get<types::OptionalDesc>(selection.fields.fields[1].type->kind);
  EXPECT_EQ(std::get<types::ReferenceDesc>(new_profile.inner->kind).path,
            "quillpost_contracts::model::NewAccountProfile");
}

}  // namespace
}  // namespace quillpost_contracts::model
