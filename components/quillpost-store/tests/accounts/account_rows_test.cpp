/*
 * Tests the account and folder rows of the store: how they are read, ordered, edited and created.
 * Most tests write rows by SQL, call a store function, and compare the listing, the raw columns or
 * the drained notices. A settings row named after an account marks it as being removed, and
 * several tests show what this marker changes: such an account leaves the listings and refuses new
 * work, yet some direct writes still reach its row. Reading is strict, so a value that does not
 * fit its column fails the listing as a whole.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_store/parts/account_changes.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::AccountStatus;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::support::AccountSettings;

class AccountRowsTest : public testing::StoreFixture {
 protected:
  std::vector<std::int64_t> listed_ids() {
    std::vector<std::int64_t> ids;
    auto listed = accounts::list_accounts(store).value();
    for (const auto& account : listed) ids.push_back(account.id.value());
    return ids;
  }

  // The same values for each call, so accounts made by one test differ just in id and place.
  AccountSettings settings(AccountKind kind = AccountKind::Imap) {
    AccountSettings s;
    s.kind = kind;
    s.email = "user@example.org";
    s.display_name = "User";
    s.colour = "#abcdef";
    s.sync_window = SyncWindow::last_days(30);
    s.endpoints = {{"imap_url", "imaps://imap.example.org"}};
    return s;
  }

  // Runs the bare row creation in a write transaction of its own and gives back the new id or the
  // error. The callback adds no notice itself.
  std::expected<std::int64_t, StoreError> create(const AccountSettings& s) {
    return run_write_transaction(store, [&](Database& db, PendingChanges&) {
      return accounts::create_account(db, s, std::string("keychain-entry"));
    });
  }
};

TEST_F(AccountRowsTest, ListingFollowsTheAccountOrderWithLocalFoldersLast) {
  // The local account has the lowest place, 0, and the lowest id, yet it must come last.
  insert_account(1, "local", 0);
  insert_account(2, "imap", 2);
  insert_account(3, "imap", 0);
  insert_account(4, "imap", 1);
  insert_account(5, "imap", 1);
  // Place 0 gives 3, place 1 is shared by 4 and 5 and settled by id, place 2 gives 2, and then
  // comes the local account.
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{3, 4, 5, 2, 1}));

  write("INSERT INTO settings VALUES('internal.account_removal.4','true')");
  // The row of account 4 still exists; the marker alone takes it out of the listing.
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{3, 5, 2, 1}));
}

// The interface counts places in the listing it shows, which leaves out an account being removed.
TEST_F(AccountRowsTest, MovingCountsPlacesAsTheListingShowsThem) {
  insert_account(1, "local", 0);
  insert_account(2, "imap", 0);
  insert_account(3, "imap", 1);
  insert_account(4, "imap", 2);
  // Account 2 keeps place 0 in its row while the listing starts with account 3, so stored places
  // and shown places differ by one.
  write("INSERT INTO settings VALUES('internal.account_removal.2','true')");
  ASSERT_EQ(listed_ids(), (std::vector<std::int64_t>{3, 4, 1}));

  // The listing shows 3 at place 0 and 4 at place 1, so moving 3 to place 1 swaps them. Counted by
  // stored places, 3 would already stand at 1 and nothing would move.
  ASSERT_TRUE(accounts::reorder_account(store, 3, 1).has_value());
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{4, 3, 1}));

  // The two accounts that can move have places 0 and 1; place 2 belongs to the local account, and
  // nothing may go there.
  auto behind_local_folders = accounts::reorder_account(store, 4, 2);
  ASSERT_FALSE(behind_local_folders.has_value());
  EXPECT_EQ(behind_local_folders.error().message(), "Account position is out of range");
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{4, 3, 1}));
}

// Every edit of an account is announced as a change of that account, naming it.
TEST_F(AccountRowsTest, EditsAnnounceTheEditedAccount) {
  const std::int64_t a = create(settings()).value();
  const std::int64_t b = create(settings()).value();
  write("INSERT INTO identities(account_id,name,email,is_default) VALUES(" + std::to_string(a) +
        ",'User','user@example.org',1)");
  // Builds the expected list of exactly one notice, so a further or a missing one fails the
  // comparison too.
  const auto notice = [](std::int64_t account) {
    const LocalId id = LocalId::from_row(account);
    return std::vector<StoreChange>{{ChangeScope::Accounts, ChangeKind::Changed, id, std::nullopt, {id}}};
  };
  // Clears what the set-up left behind before the first edit is checked.
  drain_changes();
  // Moving b to the front pushes a back as well, but the notice names just the account that was
  // moved.
  ASSERT_TRUE(accounts::reorder_account(store, b, 0).has_value());
  EXPECT_EQ(drain_changes(), notice(b));
  ASSERT_TRUE(accounts::set_identity_signature(store, a, "user@example.org", "Regards").has_value());
  EXPECT_EQ(drain_changes(), notice(a));
  accounts::AccountSettingsChange rename;
  // The other fields of the change stay unset; this edit is about the name alone.
  rename.display_name = "Work";
  ASSERT_TRUE(accounts::change_account_settings(store, a, rename).has_value());
  EXPECT_EQ(drain_changes(), notice(a));
}

// Writes to an account that is being removed stay applied (the removal takes them along); the built-in
// account takes a keychain reference like any other row.
TEST_F(AccountRowsTest, AnAccountBeingRemovedStillTakesItsWrites) {
  const std::int64_t a = create(settings()).value();
  // The local account gets an id and a place away from the created one, so the two cannot be
  // confused.
  insert_account(90, "local", 5);
  write("INSERT INTO settings VALUES('internal.account_removal." + std::to_string(a) + "','true')");

  ASSERT_TRUE(accounts::set_credential_ref(store, a, "entry-after-removal").has_value());
  EXPECT_EQ(read_text("SELECT credential_ref FROM accounts WHERE id=" + std::to_string(a)),
            "entry-after-removal");
  accounts::AccountSettingsChange rename;
  rename.display_name = "Renamed while leaving";
  ASSERT_TRUE(accounts::change_account_settings(store, a, rename).has_value());
  EXPECT_EQ(read_text("SELECT display_name FROM accounts WHERE id=" + std::to_string(a)),
            "Renamed while leaving");

  ASSERT_TRUE(accounts::set_credential_ref(store, 90, "local-entry").has_value());
  EXPECT_EQ(read_text("SELECT credential_ref FROM accounts WHERE id=90"), "local-entry");
  // Being removed is no reason to refuse this write, but having no row is: the call answers
  // NotFound.
  auto unknown = accounts::set_credential_ref(store, 999, "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), StoreErrorKind::NotFound);
}

TEST_F(AccountRowsTest, IdentitiesJoinTheirAccountDefaultFirst) {
  insert_account(1);
  insert_account(2);
  write(
      "INSERT INTO identities(id,account_id,name,email,is_default) VALUES"
      "(10,1,'Second','b@x',0),(11,1,NULL,'c@x',0),(12,1,'Main','a@x',1)");
  auto listed = accounts::list_accounts(store).value();
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(listed[0].identities.size(), 3u);
  // Identity 12 has the highest id but is the default, so it comes first; 10 and 11 follow by id.
  EXPECT_EQ(listed[0].identities[0].email, "a@x");
  EXPECT_EQ(listed[0].identities[1].email, "b@x");
  // The name of identity 11 is NULL in the table and reads as an empty string.
  EXPECT_EQ(listed[0].identities[2].name, "");
  // An account without identities stays in the listing with an empty list.
  EXPECT_TRUE(listed[1].identities.empty());
}

TEST_F(AccountRowsTest, RowColumnsMapByTheirRules) {
  insert_account(1);
  struct Case {
    std::string update;
    std::function<void(const quillpost_contracts::model::Account&)> check;
  };
  // The cases run on the same row one after another without a reset, so each one sets the columns
  // it checks. Two pairs are easy to mix up: an error with a NULL detail is still an error, with
  // empty text, and a window of 0 days is not the same as NULL, which means no limit.
  const std::vector<Case> cases = {
      {"kind='imap'", [](const auto& a) { EXPECT_EQ(a.kind, AccountKind::Imap); }},
      {"kind='graph'", [](const auto& a) { EXPECT_EQ(a.kind, AccountKind::MicrosoftGraph); }},
      {"status='error',status_detail=NULL",
       [](const auto& a) { EXPECT_EQ(a.status, AccountStatus::error("")); }},
      {"status='error',status_detail='Login failed'",
       [](const auto& a) { EXPECT_EQ(a.status, AccountStatus::error("Login failed")); }},
      {"status='sleeping',status_detail=7",
       [](const auto& a) { EXPECT_EQ(a.status, AccountStatus::offline()); }},
      {"status='auth_required'", [](const auto& a) { EXPECT_EQ(a.status, AccountStatus::auth_required()); }},
      {"sync_window_days=NULL", [](const auto& a) { EXPECT_EQ(a.sync_window, SyncWindow::all()); }},
      {"sync_window_days=0", [](const auto& a) { EXPECT_EQ(a.sync_window, SyncWindow::last_days(0)); }},
      {"sync_window_days=30", [](const auto& a) { EXPECT_EQ(a.sync_window, SyncWindow::last_days(30)); }},
      {"capabilities_json=NULL",
       [](const auto& a) { EXPECT_EQ(a.capabilities, quillpost_contracts::provider::CapabilitySet{}); }},
  };
  for (const auto& c : cases) {
    write("UPDATE accounts SET " + c.update + " WHERE id=1");
    auto listed = accounts::list_accounts(store);
    ASSERT_TRUE(listed.has_value()) << c.update << ": " << listed.error().debug_string();
    c.check(listed->at(0));
  }
}

TEST_F(AccountRowsTest, OneUnreadableRowFailsTheWholeListing) {
  insert_account(1);
  insert_account(2);
  // Two numbers that are too large (4294967296 is one more than 32 unsigned bits can hold), two
  // JSON values of the wrong shape, and a blob where text belongs. Account 1 stays readable
  // throughout, but no partial listing is given.
  for (const std::string update : {"sync_window_days=70000", "sort_order=4294967296",
                                   "capabilities_json='{}'", "capabilities_json='[true]'", "colour=x'00'"}) {
    write("UPDATE accounts SET " + update + " WHERE id=2");
    auto listed = accounts::list_accounts(store);
    ASSERT_FALSE(listed.has_value()) << update;
    EXPECT_EQ(listed.error().kind(), StoreErrorKind::Sql) << update;
    // Restores readable values, so the next round fails for its own reason and not for an earlier
    // one.
    write(
        "UPDATE accounts SET sync_window_days=NULL,sort_order=0,capabilities_json=NULL,colour='#000000' "
        "WHERE id=2");
  }
}

TEST_F(AccountRowsTest, RemovalMarkerRefusesNewWorkOnlyForItsAccount) {
  write("INSERT INTO settings VALUES('internal.account_removal.7','true')");
  auto check = [&](std::int64_t id) {
    // The reader has to stay in a variable while the check runs on its database.
    auto reader = reader_connection(store);
    return ensure_account_not_removing(reader->db(), id);
  };
  EXPECT_EQ(check(7).error(), StoreError::conflict("This account is being removed"));
  // 70 begins with the digit of the marked account 7, so this also shows that the whole key is
  // compared and not its beginning. The check looks for the marker and does not ask whether the
  // account exists.
  EXPECT_TRUE(check(70).has_value());  // no such account, no marker
}

TEST_F(AccountRowsTest, FoldersListInRoleOrderThenByNameIgnoringCase) {
  insert_account(1);
  insert_account(2, "imap", 5);
  // The ids run against the expected order on purpose: the inbox is 9 and a folder without a role
  // is 1, so a listing by id would fail.
  write(
      "INSERT INTO folders(id,account_id,name,full_path,role,remote_id) VALUES"
      "(1,1,'Pears','Pears',NULL,'r1'),(2,1,'apples','apples',NULL,'r2'),(3,1,'Out','Out','outbox','r3'),"
      "(4,1,'Archive','Archive','archive','r4'),(5,1,'Junk','Junk','junk','r5'),(6,1,'Bin','Bin','trash','r6'"
      "),"
      "(7,1,'Sent','Sent','sent','r7'),(8,1,'Drafts','Drafts','drafts','r8'),(9,1,'Inbox','Inbox','inbox','"
      "r9'),"
      "(10,1,'All','All','all','r10'),(11,2,'Inbox','Inbox','inbox','r11');"
      "INSERT INTO folders(id,account_id,name,full_path,role,remote_id,is_shared,shared_role) VALUES"
      "(12,1,'Boss','Boss',NULL,'r12',1,'inbox');");
  auto names = [&](std::optional<LocalId> account) {
    std::vector<std::int64_t> ids;
    auto folders = list_folders(store, account).value();
    for (const auto& folder : folders) ids.push_back(folder.id.value());
    return ids;
  };
  // Folders with a role come first, from inbox to outbox. Then "apples" precedes "Pears", which a
  // comparison by bytes would turn round, as capitals sort before small letters. "Boss" is shared
  // and stands last, although its name sorts before "Pears" and its shared role is inbox.
  EXPECT_EQ(names(LocalId::from_row(1)), (std::vector<std::int64_t>{9, 8, 7, 6, 5, 4, 3, 10, 2, 1, 12}));
  // Without a filter the folders are grouped by account, so the inbox of the second account comes
  // after the whole first group instead of next to the other inbox.
  EXPECT_EQ(names(std::nullopt).back(), 11);
  write("INSERT INTO settings VALUES('internal.account_removal.2','true')");
  // For an account being removed the answer is an empty list, not an error.
  EXPECT_TRUE(names(LocalId::from_row(2)).empty());
}

TEST_F(AccountRowsTest, AccountIdsAreNeverReused) {
  EXPECT_EQ(create(settings()).value(), 1);
  EXPECT_EQ(read_text("SELECT value_json FROM settings WHERE key='internal.account_sequence'"), "1");
  EXPECT_EQ(read_int("SELECT sort_order FROM accounts WHERE id=1"), 0);
  EXPECT_EQ(create(settings()).value(), 2);
  // A new account takes the place after the last one.
  EXPECT_EQ(read_int("SELECT sort_order FROM accounts WHERE id=2"), 1);
  write("DELETE FROM accounts WHERE id=2");
  // The highest remaining row is 1, but the counter remembers 2, so the next id is 3.
  EXPECT_EQ(create(settings()).value(), 3);

  // The opposite case: the counter is gone and a row with id 9 is there, as if written without it.
  // The rows then set the floor and the next id is 10.
  write(
      "DELETE FROM settings WHERE key='internal.account_sequence'; INSERT INTO accounts(id,kind,display_name,"
      "email,colour,settings_json,created_at) VALUES(9,'imap','n','e','#000000','{}',0)");
  EXPECT_EQ(create(settings()).value(), 10);
  write("UPDATE settings SET value_json='20' WHERE key='internal.account_sequence'");
  // The counter is ahead of the rows again, and the larger of the two wins: 20 gives 21.
  EXPECT_EQ(create(settings()).value(), 21);

  write("UPDATE settings SET value_json='9223372036854775807' WHERE key='internal.account_sequence'");
  // At the largest signed 64-bit value the creation is refused; wrapping round would give a
  // negative id.
  EXPECT_EQ(create(settings()).error(), StoreError::invalid("Account IDs exhausted"));
  write("UPDATE settings SET value_json='\"x\"' WHERE key='internal.account_sequence'");
  // A string where the number belongs is reported as a JSON error, not treated as a missing
  // counter, which could hand out old ids again.
  EXPECT_EQ(create(settings()).error().kind(), StoreErrorKind::Json);
}

TEST_F(AccountRowsTest, CreatedRowKeepsSettingsAndRefusesTheLocalKind) {
  auto s = settings();
  // No limit has two stored forms, checked below: NULL in the column and "All" in the settings
  // JSON.
  s.sync_window = SyncWindow::all();
  ASSERT_EQ(create(s).value(), 1);
  EXPECT_EQ(read_int("SELECT sync_window_days IS NULL FROM accounts WHERE id=1"), 1);
  // The text is compared as a whole, so the names and the order of its keys are fixed too.
  EXPECT_EQ(read_text("SELECT settings_json FROM accounts WHERE id=1"),
            R"({"kind":"Imap","email":"user@example.org","display_name":"User","colour":"#abcdef",)"
            R"("sync_window":"All","endpoints":{"imap_url":"imaps://imap.example.org"}})");
  EXPECT_EQ(read_text("SELECT credential_ref FROM accounts WHERE id=1"), "keychain-entry");
  // The kind is stored in small letters in its column, while the JSON above spells it "Imap".
  EXPECT_EQ(read_text("SELECT kind||'|'||display_name||'|'||email||'|'||colour FROM accounts WHERE id=1"),
            "imap|User|user@example.org|#abcdef");
  auto account = accounts::list_accounts(store).value().at(0);
  EXPECT_EQ(account.status, AccountStatus::offline());
  EXPECT_EQ(account.capabilities, quillpost_contracts::provider::CapabilitySet{});
  // Reading the stored JSON back must give the settings that went in, window included.
  EXPECT_EQ(accounts::read_account_settings_json(read_text("SELECT settings_json FROM accounts WHERE id=1"))
                .value(),
            s);

  EXPECT_EQ(create(settings(AccountKind::Local)).error(),
            StoreError::invalid("Local account already exists"));
  // Still 1 from the first account: the refused local kind did not use up an id.
  EXPECT_EQ(read_text("SELECT value_json FROM settings WHERE key='internal.account_sequence'"), "1");
}

// The account goes into the account field and the message into the id list, so the two ids, 3 and
// 44, must not change places.
TEST(MessageChangeNotice, NamesOneMessageOfTheAccount) {
  auto change = message_change_for(LocalId::from_row(3), LocalId::from_row(44));
  EXPECT_EQ(change, (StoreChange{ChangeScope::Messages,
                                 ChangeKind::Changed,
                                 LocalId::from_row(3),
                                 std::nullopt,
                                 {LocalId::from_row(44)}}));
}

}  // namespace
}  // namespace quillpost_store
