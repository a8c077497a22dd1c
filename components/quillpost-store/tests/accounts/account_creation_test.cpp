/*
 * Tests how accounts enter the store and reach their first states: adding one from settings,
 * changing its status, recording a successful connection, and creating the built-in Local Folders
 * account. The tests call the store functions and then look at three things: the returned value or
 * error, the raw rows read by SQL, and the change notices drained from the fixture. Draining
 * empties the notices, so each comparison covers just what happened since the drain before it.
 * Refused calls are checked for leaving neither rows nor notices behind.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_store/parts/account_changes.hpp"
#include "quillpost_store/parts/account_creation.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/local_folders_account.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::AccountStatus;
using quillpost_contracts::model::Identity;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::provider::CapabilitySet;
using quillpost_contracts::support::AccountSettings;

// The endpoints and the 30-day window are fixed here, so a test changes just the field it is
// about.
AccountSettings imap_settings() {
  AccountSettings s;
  s.kind = AccountKind::Imap;
  s.email = "user@example.org";
  s.display_name = "User";
  s.colour = "#abcdef";
  s.sync_window = SyncWindow::last_days(30);
  s.endpoints = {{"imap_url", "imaps://imap.example.org"}};
  return s;
}

Identity identity(std::string email, std::optional<std::string> html, std::optional<std::string> text) {
  Identity i;
  i.name = "Name";
  i.email = std::move(email);
  i.signature_html = std::move(html);
  i.signature_text = std::move(text);
  return i;
}

class AccountCreationTest : public testing::StoreFixture {
 protected:
  // The account appears twice in its notice, once as the account concerned and once as the single
  // entry of the id list.
  StoreChange account_notice(std::int64_t id) {
    return {ChangeScope::Accounts,
            ChangeKind::Changed,
            LocalId::from_row(id),
            std::nullopt,
            {LocalId::from_row(id)}};
  }
};

TEST_F(AccountCreationTest, AddingPublishesConfigurationAndAnnouncesTheAccount) {
  // The fresh store hands out id 1, which the expected notice below relies on.
  auto added = add_account(store, imap_settings(), std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  EXPECT_EQ(added->id, LocalId::from_row(1));
  EXPECT_EQ(added->email, "user@example.org");
  EXPECT_EQ(added->status, AccountStatus::offline());
  // An account has a record of its own, while the order of the accounts sits in one shared record.
  EXPECT_EQ(read_int("SELECT count(*) FROM configuration_records WHERE key LIKE 'account/%'"), 1);
  EXPECT_EQ(read_int("SELECT count(*) FROM configuration_records WHERE key='order'"), 1);
  EXPECT_EQ(drain_changes(), std::vector<StoreChange>{account_notice(1)});

  auto second = add_account(store, imap_settings(), std::string("entry"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, LocalId::from_row(2));
  // Places count from 0, so the second account lands on place 1, behind the first.
  EXPECT_EQ(second->order, 1);
}

TEST_F(AccountCreationTest, LocalKindIsRefusedBeforeAnIdIsTaken) {
  auto settings = imap_settings();
  settings.kind = AccountKind::Local;
  EXPECT_EQ(add_account(store, settings, std::nullopt).error(),
            StoreError::invalid("Local account already exists"));
  // The counter row is written when an id is taken. Its absence shows that the kind was checked
  // before the allocation, so a refusal uses up no id.
  EXPECT_EQ(read_int("SELECT count(*) FROM settings WHERE key='internal.account_sequence'"), 0);
  EXPECT_TRUE(drain_changes().empty());
}

// A new account is held to the rules a change of its name or colour is held to; nothing of a refused
// one is stored or announced, whichever way it is added.
// Creating an account writes the settings it is given: the rules of a later change of the name or colour
// are not asked of a new row.
TEST_F(AccountCreationTest, AddingWritesTheNameAndColourAsGiven) {
  // A name of 300 characters, a colour that is not in hex form, and two empty strings: each pair
  // must come back from the row unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(300, 'n'), "#abcdef"},
      {"Work", "red"},
      {"", ""},
  };
  for (const auto& [name, colour] : cases) {
    // Eight characters of the name are enough to tell the cases apart without printing 300.
    SCOPED_TRACE(name.substr(0, 8) + " / " + colour);
    auto settings = imap_settings();
    settings.display_name = name;
    settings.colour = colour;
    auto added = add_account(store, settings, std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    // The returned id picks the row, because the accounts of earlier rounds stay in the table.
    EXPECT_EQ(read_text("SELECT display_name FROM accounts WHERE id=" + added->id.to_string()), name);
    EXPECT_EQ(read_text("SELECT colour FROM accounts WHERE id=" + added->id.to_string()), colour);
    // The second way in takes two steps: an id is reserved on its own, then the row is inserted
    // under it together with a profile selection, which is empty here. The same settings have to
    // pass this way too.
    auto reserved = accounts::reserve_account_id(store);
    ASSERT_TRUE(reserved.has_value());
    EXPECT_TRUE(
        accounts::insert_account_with_profiles(store, *reserved, settings, std::nullopt, {}).has_value());
    drain_changes();
  }
}

// The profile selection is applied before the shared order is written: when both would fail, the
// selection's error is the one answered, and nothing of the account remains.
TEST_F(AccountCreationTest, AProfileRefusalWinsOverAFailingOrderRecord) {
  ASSERT_TRUE(add_account(store, imap_settings(), std::nullopt).has_value());
  // The order record is text that does not parse, so a step that reads it to add the new account
  // would fail with an error of another kind than the one expected below.
  write("UPDATE configuration_records SET value_json='not json' WHERE key='order'");
  auto reserved = accounts::reserve_account_id(store);
  ASSERT_TRUE(reserved.has_value());
  quillpost_contracts::model::AccountProfileSelection selection;
  // No profile 77 exists, which makes the selection fail with NotFound.
  selection.profile_ids = {LocalId::from_row(77)};
  auto added =
      accounts::insert_account_with_profiles(store, *reserved, imap_settings(), std::nullopt, selection);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), StoreErrorKind::NotFound) << added.error().debug_string();
  // The one account left is the one added at the start; the row of the refused account was rolled
  // back.
  EXPECT_EQ(read_int("SELECT count(*) FROM accounts"), 1);
}

TEST_F(AccountCreationTest, StatusIsWrittenAndAnnouncedOnlyWhenItChanges) {
  insert_account(1);
  drain_changes();
  const LocalId id = LocalId::from_row(1);
  QP_ASSERT_OK(set_account_status(store, id, AccountStatus::error("Timeout")));
  // The same status with the same detail is no change, so the two calls together leave one notice.
  QP_ASSERT_OK(set_account_status(store, id, AccountStatus::error("Timeout")));
  EXPECT_EQ(drain_changes().size(), 1u);
  // The detail counts as part of the status: going from "Timeout" to "Refused" is written and
  // announced although both are errors.
  QP_ASSERT_OK(set_account_status(store, id, AccountStatus::error("Refused")));
  EXPECT_EQ(drain_changes().size(), 1u);
  EXPECT_EQ(read_text("SELECT status_detail FROM accounts WHERE id=1"), "Refused");
  QP_ASSERT_OK(set_account_status(store, id, AccountStatus::connected()));
  // Leaving the error state sets the detail back to NULL, so an old message cannot show up beside
  // a working account.
  EXPECT_EQ(read_int("SELECT status_detail IS NULL FROM accounts WHERE status='connected'"), 1);
  QP_ASSERT_OK(set_account_status(store, id, AccountStatus::auth_required()));
  EXPECT_EQ(read_text("SELECT status FROM accounts WHERE id=1"), "auth_required");
  // Two notices, one for the step to connected and one for the step to auth_required, since the
  // last drain came before both.
  EXPECT_EQ(drain_changes(), (std::vector<StoreChange>{account_notice(1), account_notice(1)}));
  // An unknown account is answered with an error instead of a silent update of no rows.
  EXPECT_EQ(set_account_status(store, LocalId::from_row(99), AccountStatus::offline()).error(),
            StoreError::not_found());
}

TEST_F(AccountCreationTest, ConnectionKeepsUserSignaturesOfTheSameExactAddress) {
  insert_account(1);
  // Each identity covers one case: A has HTML but a NULL text, B differs from the reported address
  // in its capital letter, and C has a NULL HTML and an empty text. The old error status lets the
  // test see that connecting replaces it.
  write(
      "UPDATE accounts SET status='error',status_detail='old' WHERE id=1;"
      "INSERT INTO identities(account_id,name,email,signature_html,signature_text,is_default) VALUES"
      "(1,'A','a@x.org','<b>mine</b>',NULL,1),(1,'B','B@x.org','<i>B</i>','B text',0),"
      "(1,'C','c@x.org',NULL,'',0)");
  drain_changes();
  CapabilitySet capabilities;
  capabilities.mail = true;
  const std::vector<Identity> reported = {identity("a@x.org", "<p>server</p>", "server text"),
                                          identity("b@x.org", "<p>b</p>", std::nullopt),
                                          identity("c@x.org", "<p>c</p>", "server c")};
  QP_ASSERT_OK(record_account_connected(store, LocalId::from_row(1), capabilities, reported));
  auto account = accounts::list_accounts(store).value().at(0);
  EXPECT_EQ(account.status, AccountStatus::connected());
  EXPECT_TRUE(account.capabilities.mail);
  ASSERT_EQ(account.identities.size(), 3u);
  // Kept HTML, the server's text where the stored one was NULL.
  EXPECT_EQ(account.identities[0].signature_html, "<b>mine</b>");
  EXPECT_EQ(account.identities[0].signature_text, "server text");
  // A differently capitalised address is another identity: its stored signatures are gone.
  EXPECT_EQ(account.identities[1].signature_html, "<p>b</p>");
  EXPECT_EQ(account.identities[1].signature_text, std::nullopt);
  // An empty stored text still replaces the server's; a NULL stored HTML does not.
  EXPECT_EQ(account.identities[2].signature_html, "<p>c</p>");
  EXPECT_EQ(account.identities[2].signature_text, "");
  // Status, capabilities and three identities change in one call, and together they give a single
  // notice.
  EXPECT_EQ(drain_changes(), std::vector<StoreChange>{account_notice(1)});
}

TEST_F(AccountCreationTest, ConnectionOfAMissingOrLocalAccountChangesNothing) {
  auto local = accounts::ensure_local_folders_account(store, CapabilitySet{});
  ASSERT_TRUE(local.has_value());
  // This identity is the witness: had either refused call replaced the identities, the address
  // read at the end would be n@x.
  write("INSERT INTO identities(account_id,name,email) VALUES(" + std::to_string(local->value()) +
        ",'L','l@x')");
  drain_changes();
  const std::vector<Identity> reported = {identity("n@x", std::nullopt, std::nullopt)};
  // The row of the local account exists, yet the answer is the same as for the unknown id 77
  // below.
  EXPECT_EQ(record_account_connected(store, *local, CapabilitySet{}, reported).error(),
            StoreError::not_found());
  EXPECT_EQ(record_account_connected(store, LocalId::from_row(77), CapabilitySet{}, reported).error(),
            StoreError::not_found());
  EXPECT_EQ(read_text("SELECT email FROM identities"), "l@x");
  EXPECT_TRUE(drain_changes().empty());
}

TEST_F(AccountCreationTest, LocalFoldersAccountIsCreatedOnceWithItsCollections) {
  CapabilitySet capabilities;
  capabilities.calendar = true;
  auto first = accounts::ensure_local_folders_account(store, capabilities);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_EQ(drain_changes(), std::vector<StoreChange>{account_notice(first->value())});
  // The second call finds the account and its capabilities as asked, so it returns the same id and
  // has nothing to announce.
  auto again = accounts::ensure_local_folders_account(store, capabilities);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(drain_changes().empty());

  EXPECT_EQ(read_int("SELECT count(*) FROM accounts"), 1);
  // Joins name, role, remote id and path of the folders into one string, in id order, so one
  // comparison covers the set of six, their fields and the order in which they were created.
  EXPECT_EQ(read_text("SELECT group_concat(name||':'||role||':'||remote_id||':'||full_path,',') FROM "
                      "(SELECT * FROM folders ORDER BY id)"),
            "Inbox:inbox:inbox:Inbox,Drafts:drafts:drafts:Drafts,Sent:sent:sent:Sent,Trash:trash:trash:Trash,"
            "Archive:archive:archive:Archive,Outbox:outbox:outbox:Outbox");
  // Folder ids come from the never-reused allocator.
  EXPECT_EQ(read_text("SELECT value_json FROM settings WHERE key='internal.folder_sequence'"),
            std::to_string(read_int("SELECT max(id) FROM folders")));
  // The columns run together without a separator: "Calendar", "calendar", 1 and "#185b94".
  EXPECT_EQ(read_text("SELECT name||remote_id||is_default||colour FROM calendars"),
            "Calendarcalendar1#185b94");
  EXPECT_EQ(read_text("SELECT name||remote_id||is_default FROM addressbooks"), "Contactscontacts1");
  // The given capabilities do not ask for tasks, and no task list is made.
  EXPECT_EQ(read_int("SELECT count(*) FROM task_lists"), 0);
  auto account = accounts::list_accounts(store).value().at(0);
  EXPECT_EQ(account.kind, AccountKind::Local);
  EXPECT_EQ(account.display_name, "Local Folders");
  // The built-in account has no address of its own, and that reads as an empty string, not as an
  // error.
  EXPECT_EQ(account.email, "");
  EXPECT_EQ(account.status, AccountStatus::connected());
  EXPECT_TRUE(account.capabilities.calendar);
}

TEST_F(AccountCreationTest, LocalFoldersAccountTakesTheGivenCapabilitiesOverAnOlderRecord) {
  CapabilitySet offered;
  offered.mail = true;
  offered.calendar = true;
  offered.contacts = true;
  struct Case {
    const char* name;
    const char* stored;  // the capabilities_json an older store left behind
  };
  const Case cases[] = {
      {"empty set", nullptr},
      {"NULL", "NULL"},
      {"unreadable", "'{\"mail\":'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = accounts::ensure_local_folders_account(store, CapabilitySet{});
    ASSERT_TRUE(local.has_value());
    // No WHERE is needed, as the local account is the single row in the table.
    if (c.stored) write(std::string("UPDATE accounts SET capabilities_json=") + c.stored);
    drain_changes();
    auto id = accounts::ensure_local_folders_account(store, offered);
    ASSERT_TRUE(id.has_value()) << id.error().debug_string();
    EXPECT_EQ(*id, *local);
    // The stored value differs from the offered one in each round, so exactly one notice is due.
    EXPECT_EQ(drain_changes(), std::vector<StoreChange>{account_notice(id->value())});
    auto account = accounts::list_accounts(store).value().at(0);
    EXPECT_EQ(account.capabilities, offered);
    // Nothing else of the account is touched, and no second account or collection appears.
    EXPECT_EQ(read_int("SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(read_int("SELECT count(*) FROM folders"), 6);
    EXPECT_EQ(read_int("SELECT count(*) FROM calendars"), 1);
    EXPECT_EQ(account.display_name, "Local Folders");
    // Puts the empty set back, which is what the first call of the next round asks for.
    write("UPDATE accounts SET capabilities_json='" + quillpost_store::write_stored_json(CapabilitySet{}) +
          "'");
  }
}

TEST_F(AccountCreationTest, LocalFoldersAccountNeverTakesTheIdOfARemovedAccount) {
  ASSERT_TRUE(add_account(store, imap_settings(), std::nullopt).has_value());
  ASSERT_TRUE(add_account(store, imap_settings(), std::nullopt).has_value());
  // Account 2 is being removed: its marker is still there when its row goes.
  write(
      "INSERT INTO settings VALUES('internal.account_removal.2','true'); DELETE FROM accounts WHERE id=2;"
      "INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(40,1,'c','#000000','r')");
  // A deletion that raised the calendar floor first, as bulk deletions do.
  ASSERT_TRUE(run_write_transaction(store, [](Database& db, PendingChanges&) {
                return next_local_id(db, LocalIdKind::Calendar, 0);
              }).has_value());
  write("DELETE FROM calendars WHERE id=40");
  auto local = accounts::ensure_local_folders_account(store, CapabilitySet{});
  ASSERT_TRUE(local.has_value());
  // Ids 1 and 2 were handed out before, so 3 is the next one, although account 2 no longer has a
  // row.
  EXPECT_EQ(local->value(), 3);
  EXPECT_GT(read_int("SELECT id FROM calendars"), 40);
  auto listed = accounts::list_accounts(store).value();
  // Account 1 and the local account are listed; the leftover marker of account 2 hides neither.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.back().kind, AccountKind::Local);
}

TEST_F(AccountCreationTest, LocalFoldersAccountIsAllOrNothing) {
  // A folder counter at the end of its range makes the first folder insertion fail.
  write("INSERT OR REPLACE INTO settings VALUES('internal.folder_sequence','9223372036854775807')");
  auto failed = accounts::ensure_local_folders_account(store, CapabilitySet{});
  ASSERT_FALSE(failed.has_value());
  // The account belongs to the same unit of work as its folders, so a failing folder must take the
  // account row and its notice with it.
  EXPECT_EQ(read_int("SELECT count(*) FROM accounts"), 0);
  EXPECT_TRUE(drain_changes().empty());
}

}  // namespace
}  // namespace quillpost_store
