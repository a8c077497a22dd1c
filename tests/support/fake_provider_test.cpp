/*
 * Drives the in-memory FakeProvider through the interfaces that application code uses, then
 * compares the answers with the store and the call record. The fixture supplies a provider with
 * two folders, and the tests add what else they need through its scripting methods. Provider
 * operations are coroutines, so await() runs them one at a time to completion on the test's
 * thread. State therefore changes strictly in statement order, which the expectations on
 * checkpoints, queued errors and recorded calls rely on.
 */
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_test_support {
namespace {

using qc::identity::RemoteRef;
using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;

// Runs one operation to completion on a private io_context.
template <class T>
T await(boost::asio::awaitable<T> operation) {
  // The context belongs to this one call, so run() returns once the spawned coroutine has finished
  // and no work is left. The operation must be able to complete without outside help, because the
  // result is read straight after run(). An exception from the coroutine is rethrown in the
  // completion handler and leaves through run() into the test.
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(*result);
}

class FakeProviderTest : public ::testing::Test {
 protected:
  // Declaration order matters: members are initialised from top to bottom, and mail, inbox and
  // archive all use fake. GoogleTest builds a new fixture for each test, so ids, call records and
  // injected failures don't carry over.
  std::shared_ptr<FakeProvider> fake = FakeProvider::create();
  qc::provider::MailProvider& mail = *fake->mail();
  RemoteRef inbox = fake->add_folder("INBOX", qc::model::FolderRole::Inbox);
  RemoteRef archive = fake->add_folder("Archive", qc::model::FolderRole::Archive);
};

TEST_F(FakeProviderTest, HandsOutViewsOfItselfAsConfigured) {
  auto caldav = FakeProvider::create({.kind = qc::model::AccountKind::CalDav, .mail = false});
  std::shared_ptr<qc::provider::AccountProvider> held = caldav;
  EXPECT_EQ(held->kind(), qc::model::AccountKind::CalDav);
  EXPECT_EQ(held->mail(), nullptr);
  // FakeProvider has several interface bases, so the cast to CalendarProvider yields the address
  // of that base within the object. Equality shows that the view is the same object and not a
  // separate one.
  EXPECT_EQ(held->calendar(), static_cast<qc::provider::CalendarProvider*>(caldav.get()));
  EXPECT_EQ(held->extras(), nullptr);
}

TEST_F(FakeProviderTest, RecordsCallsAndInjectsFailuresInOrder) {
  // Two queued errors and three calls: the first two calls use up one error each, in queue order,
  // and the third finds none left and lists the fixture's two folders. The count is still 3
  // because a call is recorded before it fails.
  fake->fail_next("list_folders", ProviderError::network("down"));
  fake->fail_next("list_folders", ProviderError::conflict());
  auto first = await(mail.list_folders());
  auto second = await(mail.list_folders());
  auto third = await(mail.list_folders());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ProviderError::network("down"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ProviderErrorKind::Conflict);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 2u);
  EXPECT_EQ(fake->call_count("list_folders"), 3u);

  // Unlike a queued error, this one isn't used up: both fetches below fail, and only
  // clear_failures() lets the third reach the stored bytes.
  fake->fail_always("fetch_raw_message", ProviderError::auth(qc::provider::AuthError::SignInRequired));
  auto m = fake->add_message(inbox, "Subject: hi\r\n\r\nbody");
  EXPECT_FALSE(await(mail.fetch_raw_message(m)));
  EXPECT_FALSE(await(mail.fetch_raw_message(m)));
  fake->clear_failures();
  EXPECT_EQ(*await(mail.fetch_raw_message(m)).value(), "Subject: hi\r\n\r\nbody");
}

TEST_F(FakeProviderTest, DefaultVerifySettingsRunsTheFakesConnect) {
  qc::support::AccountSettings settings;
  settings.email = "ann@example.org";
  fake->fail_next("connect", ProviderError::auth(qc::provider::AuthError::PermissionDenied));
  auto refused = await(fake->verify_settings(qc::support::Credentials::none(), settings));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().auth_error(), qc::provider::AuthError::PermissionDenied);

  auto verified = await(fake->verify_settings(qc::support::Credentials::none(), settings));
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, settings);
  EXPECT_EQ(fake->last_connect_settings(), settings);
  // The record holds one connect per verification, the refused one included, and no entry for
  // verify_settings itself.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"connect", "connect"}));
}

TEST_F(FakeProviderTest, FolderSynchronizationAnswersChangesSinceTheCheckpoint) {
  auto keep = fake->add_message(inbox, "a");
  auto gone = fake->add_message(inbox, "b");
  auto moved = fake->add_message(inbox, "c");

  // No checkpoint means a full listing. Its checkpoint marks the point from which the later delta
  // is counted, so it must be taken before the changes below.
  auto full = await(mail.sync_folder(inbox, std::nullopt, qc::model::SyncWindow::all()));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->messages.size(), 3u);
  EXPECT_TRUE(full->removed.empty());

  qc::support::FlagsPatch seen;
  seen.seen = true;
  ASSERT_TRUE(await(mail.set_flags({keep}, seen)));
  ASSERT_TRUE(await(mail.delete_messages({gone}, true)));
  // By default a move gives the message a fresh id, so the inbox can only report the old id as
  // removed.
  auto moved_to = await(mail.move_messages({moved}, archive));
  ASSERT_TRUE(moved_to);
  ASSERT_EQ(moved_to->size(), 1u);
  EXPECT_NE((*moved_to)[0].remote_id, moved.remote_id);
  auto added = fake->add_message(inbox, "d");

  // Each change shows up in one list only: the new message in messages, the flagged one in
  // flag_updates, the deleted and the moved one in removed.
  auto delta = await(mail.sync_folder(inbox, full->checkpoint, qc::model::SyncWindow::all()));
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->messages.size(), 1u);
  EXPECT_EQ(delta->messages[0].remote, added);
  ASSERT_EQ(delta->flag_updates.size(), 1u);
  EXPECT_EQ(delta->flag_updates[0].remote, keep);
  EXPECT_TRUE(delta->flag_updates[0].flags.seen);
  EXPECT_EQ(delta->removed, (std::vector<std::string>{gone.remote_id, moved.remote_id}));

  auto quiet = await(mail.sync_folder(inbox, delta->checkpoint, qc::model::SyncWindow::all()));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->messages.empty() && quiet->flag_updates.empty() && quiet->removed.empty());

  // Checkpoints have the form "cp:<sequence>"; other text is an error and doesn't fall back to a
  // full listing.
  auto bad = await(mail.sync_folder(inbox, std::string("garbage"), qc::model::SyncWindow::all()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ProviderErrorKind::Protocol);
}

TEST_F(FakeProviderTest, ForeignReferencesAreRefusedAndMissingOnesAreNotFound) {
  // The folder id is a real one, and only the account differs: row 2 against the provider's
  // default row 1. The refusal must therefore come from the account check and not from a failed
  // lookup.
  RemoteRef foreign{qc::identity::LocalId::from_row(2), inbox.remote_id, std::nullopt};
  auto r = await(mail.fetch_headers(foreign, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().auth_error(), qc::provider::AuthError::PermissionDenied);

  // ref() builds a reference of the provider's own account, so this one gets past the account
  // check and fails on the unknown id.
  auto missing = await(mail.delete_messages({fake->ref("m999999")}, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ProviderErrorKind::NotFound);
}

TEST_F(FakeProviderTest, DefaultFindMessagesConfirmsTheFakesFolder) {
  auto m = fake->add_message(inbox, "x");
  auto found = await(mail.find_messages(m, {}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folders, (std::vector<RemoteRef>{inbox}));
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"refresh_message_state", "fetch_headers"}));
}

TEST_F(FakeProviderTest, ImportChecksTheFingerprintAndFindsAnEarlierCopy) {
  qc::support::MessageImport item;
  item.raw = std::make_shared<const std::string>("Subject: imported\r\n\r\nbody");
  // A fingerprint of other text forces the mismatch; the folder must stay empty afterwards.
  item.fingerprint = qc::identity::fingerprint_of(std::string_view("something else"));
  auto refused = await(mail.import_message(archive, item));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(),
            "Invalid data or provider response: Import fingerprint does not match the MIME bytes");
  EXPECT_TRUE(fake->messages_in(archive).empty());

  item.fingerprint = qc::identity::fingerprint_of(item.bytes());
  item.meta.flags.flagged = true;
  auto first = await(mail.import_message(archive, item));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_imported());
  EXPECT_TRUE(fake->message(first->remote())->flags.flagged);
  auto again = await(mail.import_message(archive, item));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote(), first->remote());
}

TEST_F(FakeProviderTest, SendingKeepsACopyInSentWhenAsked) {
  auto sent_folder = fake->add_folder("Sent", qc::model::FolderRole::Sent);
  qc::support::SmtpEnvelope envelope{false, "ann@example.org", {"bob@example.org"}};
  auto receipt = await(mail.send_message("raw", envelope, true));
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(receipt->remote.has_value());
  EXPECT_EQ(fake->messages_in(sent_folder), (std::vector<std::string>{receipt->remote->remote_id}));
  ASSERT_EQ(fake->sent().size(), 1u);
  EXPECT_EQ(fake->sent()[0].envelope, envelope);
}

TEST_F(FakeProviderTest, CollectionItemsCarryRevisionsAndRefuseStaleSaves) {
  auto& cal = *fake->calendar();
  auto work = fake->add_calendar("Work", true);
  // With no existing reference the save creates an item, and its UID is taken from the text.
  auto created = await(cal.save_event(work, "BEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\n", std::nullopt, false));
  ASSERT_TRUE(created);
  auto full = await(cal.sync_events(work, std::nullopt, {}));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->created.size(), 1u);
  EXPECT_EQ(full->created[0].uid, "u1");

  auto updated =
      await(cal.save_event(work, "BEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:x\r\nEND:VEVENT\r\n", *created, false));
  ASSERT_TRUE(updated);
  EXPECT_NE(updated->remote_rev, created->remote_rev);
  // created still carries the revision from before the update, so this save conflicts. The delta
  // below must then show the item at updated's revision.
  auto stale = await(cal.save_event(work, "BEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\n", *created, false));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ProviderErrorKind::Conflict);

  auto delta = await(cal.sync_events(work, full->checkpoint, {}));
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->created.empty());
  ASSERT_EQ(delta->updated.size(), 1u);
  EXPECT_EQ(delta->updated[0].remote, *updated);

  auto wrong_uid = await(cal.import_event(work, "BEGIN:VEVENT\r\nUID:u2\r\nEND:VEVENT\r\n", "u3"));
  ASSERT_FALSE(wrong_uid);
  auto imported = await(cal.import_event(work, "BEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\n", "u1"));
  ASSERT_TRUE(imported);
  EXPECT_FALSE(imported->is_imported());  // the UID is already there
  // Only the ids are compared, since the update has given the item a newer revision than created
  // holds.
  EXPECT_EQ(imported->remote().remote_id, created->remote_id);
}

TEST_F(FakeProviderTest, PushStreamDeliversQueuedNoticesThenEnds) {
  auto refused = await(mail.watch_push({inbox}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Unsupported);

  fake->enable_push(true);
  auto stream = await(mail.watch_push({inbox}));
  ASSERT_TRUE(stream);
  fake->queue_push_notice();
  auto first = await((*stream)->next());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_value());
  // The one notice is used up, so the stream ends with a successful but empty answer, not an
  // error.
  auto end = await((*stream)->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace quillpost_test_support
