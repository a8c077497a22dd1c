// An account of the test-only kind through the core and its own scheduler, as the desktop drives them:
// added with its settings and password, synchronised, a message flagged, moved to the archive, deleted to
// the trash and then for good. Each step is checked in the store and on the kind's fake service.
// The page's view of such an account is in test_kind_page_test.cpp; the fixture in
// test_kind_core_fixture.hpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_mail_service.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/message_flags.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "test_kind_core_fixture.hpp"
#include "test_kind_record.hpp"

// The kind joins the program's registry of kinds for this binary.
const quillpost_contracts::provider::AccountKindRegistration kTestKindRecord{
    &quillpost_test_kind::test_account_kind};

namespace quillpost_test_kind::testing {
namespace {

namespace qc = quillpost_contracts;
using qc::identity::LocalId;

TEST_F(TestKindCoreTest, AddedSynchronisedFlaggedMovedAndDeleted) {
  const auto kept = service.add_message("inbox", "Kept", {.seen = true});
  const auto filed = service.add_message("inbox", "Filed");

  const std::int64_t account = add_account();
  ASSERT_GT(account, 0);
  EXPECT_EQ(
      query_int("SELECT count(*) FROM accounts WHERE id=" + std::to_string(account) + " AND kind='testkind'"),
      1);

  // The first pass lists the folders and brings both messages with their flags.
  sync_and_wait(account);
  EXPECT_EQ(query_int("SELECT count(*) FROM folders WHERE account_id=" + std::to_string(account) +
                      " AND remote_id IN ('inbox','archive','trash')"),
            3);
  EXPECT_EQ(query_int("SELECT role='archive' FROM folders WHERE account_id=" + std::to_string(account) +
                      " AND remote_id='archive'"),
            1);
  ASSERT_EQ(rows_in("inbox", kept), 1);
  ASSERT_EQ(rows_in("inbox", filed), 1);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE remote_id='" + kept + "'"), 1);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE remote_id='" + filed + "'"), 0);

  // Flagging is kept at once and reaches the server with the next pass.
  auto flagged = run(quillpost_core::set_message_flags(core(), {LocalId::from_row(message_row(filed))}, [] {
    qc::support::FlagsPatch p;
    p.flagged = true;
    return p;
  }()));
  ASSERT_TRUE(flagged) << flagged.error().message;
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE remote_id='" + filed + "'"), 1);
  ASSERT_TRUE(passes_until(account, [&] { return service.message(filed)->flags.flagged; }));
  EXPECT_FALSE(service.message(filed)->flags.seen);
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE remote_id='" + filed + "'"), 1);

  // A move to the archive is carried out by the server, keeping the message's id.
  auto moved = run(quillpost_core::mail_actions::move_messages(
      core(), {LocalId::from_row(message_row(filed))}, LocalId::from_row(folder_row(account, "archive"))));
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_TRUE(passes_until(account, [&] {
    return service.message(filed)->folder == "archive" && rows_in("archive", filed) == 1 &&
           rows_in("inbox", filed) == 0;
  }));
  EXPECT_EQ(service.ids_in("inbox"), std::vector<std::string>{kept});
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE remote_id='" + filed + "'"), 1);
  if (moved->has_value()) {
    auto job = run(quillpost_core::get_job(core(), (*moved)->id));
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->state, qc::model::JobState::Done) << job->error.value_or("");
  }

  // Deleting moves it to the trash; deleting it there takes it off the server.
  auto trashed = run(quillpost_core::mail_actions::delete_messages(
      core(), {LocalId::from_row(message_row(filed))}, /*permanent=*/false));
  ASSERT_TRUE(trashed) << trashed.error().message;
  ASSERT_TRUE(passes_until(
      account, [&] { return service.message(filed)->folder == "trash" && rows_in("trash", filed) == 1; }));
  auto destroyed = run(quillpost_core::mail_actions::delete_messages(
      core(), {LocalId::from_row(message_row(filed))}, /*permanent=*/true));
  ASSERT_TRUE(destroyed) << destroyed.error().message;
  ASSERT_TRUE(passes_until(account, [&] {
    return !service.message(filed) &&
           query_int("SELECT count(*) FROM messages WHERE remote_id='" + filed + "'") == 0;
  }));

  // The other message went through all of it untouched, on the server and in the store.
  ASSERT_TRUE(service.message(kept));
  EXPECT_EQ(service.message(kept)->folder, "inbox");
  EXPECT_EQ(service.message(kept)->flags, (FakeMailService::Flags{.seen = true}));
  EXPECT_EQ(rows_in("inbox", kept), 1);
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE remote_id='" + kept + "'"), 0);
}

TEST_F(TestKindCoreTest, ChangesMadeOnTheServerReachTheStore) {
  const auto id = service.add_message("inbox", "Elsewhere");
  const std::int64_t account = add_account();
  ASSERT_GT(account, 0);
  sync_and_wait(account);
  ASSERT_EQ(rows_in("inbox", id), 1);

  // Another device reads the message, then files it in the archive; a new one arrives.
  service.set_flags(id, {.seen = true});
  sync_and_wait(account);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE remote_id='" + id + "'"), 1);
  service.move(id, "archive");
  const auto arrived = service.add_message("inbox", "Arrived");
  sync_and_wait(account);
  EXPECT_EQ(rows_in("inbox", arrived), 1);
  EXPECT_EQ(rows_in("inbox", id), 0);
  EXPECT_EQ(rows_in("archive", id), 1);
}
}  // namespace
}  // namespace quillpost_test_kind::testing
