/*
 * Tests account profiles, which are named groups of accounts with an icon and a colour. They are
 * saved, listed, selected, reordered and deleted through the store functions, which answer with
 * the resulting state or an error. The list of profiles lives in its own tables, while the active
 * choice and the stored order are JSON values in the settings table, so the tests compare the
 * returned state with both. Refusals are checked for leaving the stored data as it was.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_store/parts/account_profiles.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountProfileInput;
using quillpost_contracts::model::AccountProfileState;

LocalId id(std::int64_t v) { return LocalId::from_row(v); }

// Builds an input that passes the checks if the name does. Passing an existing id turns the save
// from a creation into an edit of that profile.
AccountProfileInput input(std::string name, std::vector<std::int64_t> accounts = {},
                          std::optional<std::int64_t> existing = std::nullopt) {
  AccountProfileInput in;
  if (existing) in.id = id(*existing);
  in.name = std::move(name);
  in.icon = "briefcase";
  in.colour = "#E1190E";
  for (auto a : accounts) in.account_ids.push_back(id(a));
  return in;
}

std::vector<std::int64_t> order_of(const AccountProfileState& state) {
  std::vector<std::int64_t> out;
  for (const auto& p : state.profiles) out.push_back(p.id.value());
  return out;
}

class AccountProfilesTest : public testing::StoreFixture {
 protected:
  // The save answers with the whole state, not with the new id. Taking the highest id works
  // because a new profile gets a higher id than those before it.
  std::int64_t create(std::string name, std::vector<std::int64_t> accounts = {}) {
    auto state = accounts::save_account_profile(store, input(std::move(name), std::move(accounts)));
    // The fatal ASSERT macros return from the function without a value, so they cannot be used in
    // a helper that returns one.
    EXPECT_TRUE(state.has_value()) << state.error().debug_string();
    std::int64_t newest = 0;
    for (const auto& p : state->profiles) newest = std::max(newest, p.id.value());
    return newest;
  }

  // Returns the raw JSON text, so a stored string still has its quotes around it.
  std::string stored(const std::string& key) {
    return read_text("SELECT value_json FROM settings WHERE key='" + key + "'");
  }
};

TEST_F(AccountProfilesTest, EmptyListingCarriesBothCatalogues) {
  // The catalogues of icons and colours come with the state even when there is no profile, so a
  // first one can be made from this answer.
  auto state = accounts::list_account_profiles(store);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->profiles.empty());
  EXPECT_FALSE(state->active_profile_id.has_value());
  EXPECT_EQ(state->icons.size(), 64u);
  EXPECT_EQ(state->colours.size(), 64u);
  EXPECT_EQ(state->icons.front(), "briefcase");
  EXPECT_EQ(state->colours.back(), "#88116A");
}

TEST_F(AccountProfilesTest, SaveChecksInputBeforeTheStore) {
  insert_account(5);
  struct Case {
    AccountProfileInput in;
    StoreErrorKind kind;
    std::string message;
  };
  const std::string n128(128, 'x');
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";  // 128 characters, 256 bytes
  AccountProfileInput lower_colour = input("Work");
  // The same colour in small letters is refused, so the catalogue is compared exactly; the capital
  // letter in the icon below checks the same for icons.
  lower_colour.colour = "#e1190e";
  AccountProfileInput capital_icon = input("Work");
  capital_icon.icon = "Briefcase";
  // Account 5 exists, so {5, 5} can fail just for the repetition, while 6 and profile 99 fail
  // because they are missing. An empty message means that the text is not compared.
  const std::vector<Case> refused = {
      {input("   "), StoreErrorKind::Invalid, "Choose a profile name of 1 to 128 characters"},
      {input(n128 + "x"), StoreErrorKind::Invalid, "Choose a profile name of 1 to 128 characters"},
      {input("Wo\trk"), StoreErrorKind::Invalid, "Choose a profile name of 1 to 128 characters"},
      {lower_colour, StoreErrorKind::Invalid, "Choose an icon and colour from the profile catalog"},
      {capital_icon, StoreErrorKind::Invalid, "Choose an icon and colour from the profile catalog"},
      {input("Work", {5, 5}), StoreErrorKind::Invalid, "Choose up to 256 different accounts"},
      {input("Work", {6}), StoreErrorKind::NotFound, ""},
      {input("Work", {}, 99), StoreErrorKind::NotFound, ""},
  };
  for (const auto& c : refused) {
    auto state = accounts::save_account_profile(store, c.in);
    ASSERT_FALSE(state.has_value()) << c.in.name;
    EXPECT_EQ(state.error().kind(), c.kind) << c.in.name;
    if (!c.message.empty()) {
      EXPECT_EQ(state.error().message(), c.message) << c.in.name;
    }
  }
  EXPECT_EQ(read_int("SELECT count(*) FROM account_profiles"), 0);
  EXPECT_TRUE(drain_changes().empty());

  // The limit counts characters, so 128 letters of two bytes each still fit. The third name has a
  // tab and no-break spaces at its ends, which are trimmed off, whereas the tab inside "Wo\trk"
  // was refused above.
  for (const auto& name : {n128, wide, std::string("\t\xC2\xA0 Work \xC2\xA0")}) {
    auto state = accounts::save_account_profile(store, input(name, {5}));
    ASSERT_TRUE(state.has_value()) << name;
  }
  auto names = accounts::list_account_profiles(store);
  ASSERT_TRUE(names.has_value());
  // Without a stored order the listing runs by id, so the last name saved stands at the end, here
  // in its trimmed form.
  EXPECT_EQ(names->profiles.back().name, "Work");
  EXPECT_EQ(names->profiles.back().account_ids, std::vector<LocalId>{id(5)});
}

TEST_F(AccountProfilesTest, SaveReplacesMembersAndAnnouncesProfiles) {
  insert_account(1);
  insert_account(2);
  insert_account(3);
  const auto p = create("Home", {3, 1});
  drain_changes();
  // Saving under the id of an existing profile replaces the member list: accounts 3 and 1 go and 2
  // comes in; the lists are not merged.
  auto state = accounts::save_account_profile(store, input("House", {2}, p));
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->profiles.size(), 1u);
  EXPECT_EQ(state->profiles[0].name, "House");
  EXPECT_EQ(state->profiles[0].account_ids, std::vector<LocalId>{id(2)});
  auto notices = drain_changes();
  // Name and members change in one save and give one notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].scope, ChangeScope::Profiles);
  // The shared record follows the profile.
  EXPECT_EQ(read_int("SELECT count(*) FROM configuration_records WHERE key LIKE 'profile/%'"), 1);
}

TEST_F(AccountProfilesTest, AccountsBeingRemovedAreLeftOutOfMembers) {
  insert_account(1);
  insert_account(2);
  create("Both", {1, 2});
  write("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.2','true')");
  auto state = accounts::list_account_profiles(store);
  ASSERT_TRUE(state.has_value());
  // The marker hides account 2 from the answer, but its membership row stays, as the count of 2
  // below shows.
  EXPECT_EQ(state->profiles[0].account_ids, std::vector<LocalId>{id(1)});
  EXPECT_EQ(read_int("SELECT count(*) FROM account_profile_members"), 2);
  // An account on its way out cannot be put into a profile either; it counts as missing.
  auto refused = accounts::save_account_profile(store, input("Again", {2}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::NotFound);
}

TEST_F(AccountProfilesTest, AtMostSixtyFourProfilesButExistingOnesStillChange) {
  // The recursive query counts from 1 to 64 and fills the table up to the limit in one statement.
  write(
      "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v+1 FROM n WHERE v<64) INSERT INTO "
      "account_profiles(id,name,icon,colour) SELECT v,'P'||v,'star','#E1190E' FROM n");
  auto refused = accounts::save_account_profile(store, input("Sixty-five"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "You can create up to 64 profiles");
  // An edit does not raise the number of profiles, so it still passes with 64 of them in place.
  EXPECT_TRUE(accounts::save_account_profile(store, input("Renamed", {}, 64)).has_value());
}

TEST_F(AccountProfilesTest, ListingFollowsTheStoredOrderThenIds) {
  write(
      "INSERT INTO account_profiles(id,name,icon,colour) VALUES(1,'a','star','#E1190E'),(3,'b','star',"
      "'#E1190E'),(7,'c','star','#E1190E'),(9,'d','star','#E1190E');"
      "INSERT INTO settings(key,value_json) VALUES('internal.account_profile.order','[\"7\",\"3\",\"12\"]')");
  auto state = accounts::list_account_profiles(store);
  ASSERT_TRUE(state.has_value());
  // 7 and 3 come first as stored, 12 is skipped because no such profile exists, and 1 and 9, which
  // the stored order does not name, follow by id.
  EXPECT_EQ(order_of(*state), (std::vector<std::int64_t>{7, 3, 1, 9}));
}

TEST_F(AccountProfilesTest, UnreadableSettingsFailTheListing) {
  // Both values are valid JSON of the wrong shape: an object where a list of ids belongs, and a
  // number where a quoted id or null belongs. Neither is taken for an empty setting.
  for (const std::string& row : {std::string("('internal.account_profile.order','{\"a\":1}')"),
                                 std::string("('internal.account_profile.active','5')")}) {
    // Clearing both settings first makes the new row the single cause of the failure.
    write(
        "DELETE FROM settings WHERE key LIKE 'internal.account_profile.%';INSERT INTO "
        "settings(key,value_json) "
        "VALUES" +
        row);
    auto state = accounts::list_account_profiles(store);
    ASSERT_FALSE(state.has_value()) << row;
    EXPECT_EQ(state.error().kind(), StoreErrorKind::Json) << row;
  }
}

TEST_F(AccountProfilesTest, SelectStoresTheChoiceOrNull) {
  const auto p = create("Work");
  auto chosen = select_account_profile(store, id(p));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->active_profile_id, id(p));
  // The id is stored as a JSON string, hence the quotes.
  EXPECT_EQ(stored("internal.account_profile.active"), "\"" + std::to_string(p) + "\"");

  auto missing = select_account_profile(store, id(p + 10));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
  // A refused choice leaves the earlier one in place.
  EXPECT_EQ(stored("internal.account_profile.active"), "\"" + std::to_string(p) + "\"");

  drain_changes();
  auto none = select_account_profile(store, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->active_profile_id.has_value());
  // Choosing no profile writes a JSON null; the row is not deleted.
  EXPECT_EQ(stored("internal.account_profile.active"), "null");
  EXPECT_EQ(drain_changes().size(), 1u);
}

TEST_F(AccountProfilesTest, ReorderNeedsExactlyTheCurrentProfiles) {
  // With no profiles, an empty list names exactly the current ones, so it is accepted and stored
  // as "[]".
  auto empty = reorder_account_profiles(store, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(stored("internal.account_profile.order"), "[]");

  const auto a = create("A");
  const auto b = create("B");
  const auto c = create("C");
  // One id missing, one repeated so that the count of three still fits, one too many, and one
  // exchanged for an unknown id. The second and fourth would pass a check of the length alone. As
  // c is the newest profile, c + 1 does not exist yet.
  const std::vector<std::vector<LocalId>> refused = {
      {id(a), id(b)}, {id(a), id(a), id(b)}, {id(a), id(b), id(c), id(c + 1)}, {id(a), id(b), id(c + 1)}};
  for (const auto& ids : refused) {
    auto r = reorder_account_profiles(store, ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Profiles changed. Refresh and try reordering again.");
  }
  // The order stored before the refused calls is untouched.
  EXPECT_EQ(stored("internal.account_profile.order"), "[]");

  auto moved = reorder_account_profiles(store, {id(c), id(a), id(b)});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(order_of(*moved), (std::vector<std::int64_t>{c, a, b}));
  // A profile made after the reordering comes last; a deleted one drops out of the listing but stays in
  // the stored order.
  const auto d = create("D");
  auto deleted = delete_account_profile(store, id(a));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(order_of(*deleted), (std::vector<std::int64_t>{c, b, d}));
  // The quotes are part of the search, so id 1 is not found inside an id such as "10".
  EXPECT_NE(stored("internal.account_profile.order").find("\"" + std::to_string(a) + "\""),
            std::string::npos);
}

TEST_F(AccountProfilesTest, DeleteKeepsOrClearsTheActiveProfile) {
  insert_account(1);
  // Both profiles hold account 1, so deleting one must remove its own membership and not that of
  // the other.
  const auto keep = create("Keep", {1});
  const auto other = create("Other", {1});
  ASSERT_TRUE(select_account_profile(store, id(keep)).has_value());

  auto after_other = delete_account_profile(store, id(other));
  ASSERT_TRUE(after_other.has_value());
  EXPECT_EQ(after_other->active_profile_id, id(keep));
  EXPECT_EQ(
      read_int("SELECT count(*) FROM account_profile_members WHERE profile_id=" + std::to_string(other)), 0);
  // A deleted profile leaves a record of its deletion in the shared configuration.
  EXPECT_EQ(read_int("SELECT count(*) FROM configuration_records WHERE key LIKE 'profile_deleted/%'"), 1);

  auto after_active = delete_account_profile(store, id(keep));
  ASSERT_TRUE(after_active.has_value());
  EXPECT_FALSE(after_active->active_profile_id.has_value());
  // Deleting the active profile resets the choice, which would otherwise point to a profile that
  // is gone.
  EXPECT_EQ(stored("internal.account_profile.active"), "null");

  auto missing = delete_account_profile(store, id(keep));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
  // The failed repeat adds no further record: there is one for each of the two deleted profiles.
  EXPECT_EQ(read_int("SELECT count(*) FROM configuration_records WHERE key LIKE 'profile_deleted/%'"), 2);
  // Ids are never handed out twice.
  EXPECT_GT(create("New"), keep);
}

}  // namespace
}  // namespace quillpost_store
