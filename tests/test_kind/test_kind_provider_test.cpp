// The test-only kind's provider against its fake service: sign-in, folders, folder changes since a
// checkpoint, flags, moves and deletions, each checked on what the service then holds.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_mail_service.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "test_kind_provider.hpp"

namespace {

namespace qc = quillpost_contracts;
using qc::identity::LocalId;
using qc::identity::RemoteRef;
using qc::provider::ProviderErrorKind;
using quillpost_test_kind::FakeMailService;
using quillpost_test_kind::TestKindProvider;

const LocalId kAccount = LocalId::from_row(7);

// A patch that sets one flag.
qc::support::FlagsPatch patch(std::optional<bool> qc::support::FlagsPatch::*flag) {
  // Fields not named here keep their default, so patch(&FlagsPatch::flagged) sets flagged to true
  // and leaves seen without a value. The pointer to member lets one helper serve every
  // optional<bool> field of the patch.
  qc::support::FlagsPatch p;
  p.*flag = true;
  return p;
}

// Each test gets a fresh instance, so messages, tokens and the signed-in state never carry over
// from one test to the next. The constructor only builds the provider; a test adds its messages
// and calls connect() itself.
class TestKindProviderTest : public ::testing::Test {
 protected:
  TestKindProviderTest() {
    quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
    settings.kind = quillpost_test_kind::kTestKind;
    settings.email = "alice@example.test";
    settings.display_name = "Alice";
    settings.colour = "#112233";
    // The service member is constructed before this body runs, so its address can be put in the
    // settings here. It has to be in place before the copy below is made.
    settings.endpoints[std::string(quillpost_test_kind::kTestKindUrl)] = service.url("/");
    // The provider receives its own const copy of the settings, so a later change to the fixture's
    // settings member does not reach that copy.
    provider = std::make_shared<TestKindProvider>(
        std::make_shared<const qc::support::AccountSettings>(settings), kAccount);
  }

  // An ASSERT in a helper returns only from the helper. After a failed sign-in the test is marked
  // as failed, but its body still runs on from the call.
  void connect(const std::string& password = "secret") {
    auto probe = run(provider->connect(qc::support::Credentials::password("alice", password), settings));
    ASSERT_TRUE(probe) << probe.error().display_text();
  }

  // Blocks the test thread until the provider's coroutine has finished, so the steps of a test
  // happen strictly in the order written.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Every reference carries account 7, the provider's own; the foreign-account test has to build
  // its reference by hand for that reason.
  static RemoteRef ref(const std::string& id) { return RemoteRef{kAccount, id, std::nullopt}; }

  // Members are destroyed in reverse order of declaration: the provider goes first, then the
  // settings, the service and last the runtime. Keep this order so that the provider never
  // outlives the service or the runtime.
  quillpost_platform::Runtime runtime;
  FakeMailService service{"alice", "secret"};
  qc::support::AccountSettings settings;
  std::shared_ptr<TestKindProvider> provider;
};

TEST_F(TestKindProviderTest, ConnectsWithThePasswordAndRefusesAnyOther) {
  auto probe = run(provider->connect(qc::support::Credentials::password("alice", "secret"), settings));
  ASSERT_TRUE(probe) << probe.error().display_text();
  EXPECT_TRUE(probe->capabilities.mail);
  EXPECT_TRUE(probe->capabilities.move_within_account);
  EXPECT_FALSE(probe->capabilities.mail_import);
  ASSERT_EQ(probe->identities.size(), 1u);
  EXPECT_EQ(probe->identities[0].email, "alice@example.test");

  // Uses the same provider object as the successful sign-in above, so this also shows that an
  // earlier success does not carry a wrong password through.
  auto refused = run(provider->connect(qc::support::Credentials::password("alice", "wrong"), settings));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().auth_error(), qc::provider::AuthError::SignInRequired);
  // The refused sign-in is the one later requests use, so they are refused too.
  auto folders = run(provider->list_folders());
  ASSERT_FALSE(folders);
  EXPECT_TRUE(folders.error().is(ProviderErrorKind::Auth));
}

TEST_F(TestKindProviderTest, ListsTheFoldersWithTheirRoles) {
  connect();
  auto folders = run(provider->list_folders());
  ASSERT_TRUE(folders) << folders.error().display_text();
  ASSERT_EQ(folders->size(), 3u);
  // Looking up a missing name in this map inserts an empty role, so an absent folder fails the
  // comparisons below instead of crashing the test.
  std::map<std::string, std::optional<qc::model::FolderRole>> roles;
  for (const auto& f : *folders) {
    EXPECT_EQ(f.remote.account_id, kAccount);
    roles[f.name] = f.role;
  }
  EXPECT_EQ(roles["Inbox"], qc::model::FolderRole::Inbox);
  EXPECT_EQ(roles["Archive"], qc::model::FolderRole::Archive);
  EXPECT_EQ(roles["Trash"], qc::model::FolderRole::Trash);
}

TEST_F(TestKindProviderTest, FolderChangesSinceACheckpointNameWhatEnteredChangedAndLeft) {
  const auto stays = service.add_message("inbox", "Stays", {.seen = true});
  const auto moves = service.add_message("inbox", "Moves");
  const auto goes = service.add_message("inbox", "Goes");
  connect();

  // Without a checkpoint the whole folder is returned, here all three messages, with nothing
  // removed.
  auto first = run(provider->sync_folder(ref("inbox"), std::nullopt, qc::model::SyncWindow::all()));
  ASSERT_TRUE(first) << first.error().display_text();
  ASSERT_EQ(first->messages.size(), 3u);
  const auto& header = first->messages[0];
  // The position matters: the message added first is expected first.
  EXPECT_EQ(header.remote.remote_id, stays);
  EXPECT_EQ(header.folder, ref("inbox"));
  EXPECT_EQ(header.subject, "Stays");
  EXPECT_TRUE(header.flags.seen);
  ASSERT_EQ(header.from.size(), 1u);
  EXPECT_EQ(header.from[0].email, "bob@example.test");
  EXPECT_TRUE(first->removed.empty());

  // Another device changes the folder: a flag, a move away, a destruction and a new message.
  service.set_flags(stays, {.seen = true, .flagged = true});
  ASSERT_TRUE(run(provider->move_messages({ref(moves)}, ref("archive"))));
  ASSERT_TRUE(run(provider->delete_messages({ref(goes)}, /*permanent=*/true)));
  const auto arrives = service.add_message("inbox", "Arrives");

  auto next = run(provider->sync_folder(ref("inbox"), first->checkpoint, qc::model::SyncWindow::all()));
  ASSERT_TRUE(next) << next.error().display_text();
  // The message whose flags changed must not be counted here. It was in the folder at the
  // checkpoint, so it is expected as a flag update, while only the new arrival comes as a full
  // header.
  ASSERT_EQ(next->messages.size(), 1u);
  EXPECT_EQ(next->messages[0].remote.remote_id, arrives);
  ASSERT_EQ(next->flag_updates.size(), 1u);
  EXPECT_EQ(next->flag_updates[0].remote.remote_id, stays);
  EXPECT_TRUE(next->flag_updates[0].flags.flagged);
  // Compared as an ordered list: the message moved away comes before the destroyed one, as the
  // changes were made. A move and a destruction look the same from the folder left behind.
  EXPECT_EQ(next->removed, (std::vector<std::string>{moves, goes}));

  // Nothing more happened: the newest checkpoint brings nothing.
  auto quiet = run(provider->sync_folder(ref("inbox"), next->checkpoint, qc::model::SyncWindow::all()));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->messages.empty() && quiet->flag_updates.empty() && quiet->removed.empty());
  // The archive sees the moved message arrive with its id.
  auto archive = run(provider->sync_folder(ref("archive"), first->checkpoint, qc::model::SyncWindow::all()));
  // The checkpoint came from syncing the inbox, yet it works for the archive, so a checkpoint is
  // not tied to one folder.
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->messages.size(), 1u);
  EXPECT_EQ(archive->messages[0].remote.remote_id, moves);
}

TEST_F(TestKindProviderTest, RefusedFolderRequests) {
  connect();
  struct Case {
    const char* name;
    std::string folder;
    std::optional<std::string> checkpoint;
    ProviderErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"unknown folder", "nowhere", std::nullopt, ProviderErrorKind::NotFound},
      {"checkpoint that is no number", "inbox", "abc", ProviderErrorKind::Protocol},
      {"checkpoint ahead of the server", "inbox", "999", ProviderErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    auto answer = run(provider->sync_folder(ref(c.folder), c.checkpoint, qc::model::SyncWindow::all()));
    // The case name is printed on failure, since all rows share these two checks. A request that
    // succeeds ends the test at that row.
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind(), c.kind) << c.name;
  }
}

TEST_F(TestKindProviderTest, HeadersAndBytesOfMessagesTheFolderHolds) {
  const auto here = service.add_message("inbox", "Here");
  const auto elsewhere = service.add_message("archive", "Elsewhere");
  connect();
  auto headers = run(provider->fetch_headers(ref("inbox"), {ref(here), ref(elsewhere), ref("m404")}));
  ASSERT_TRUE(headers) << headers.error().display_text();
  // Three were asked for and one comes back: a message in another folder and an unknown id are
  // left out without an error. Fetching the raw bytes of an unknown id, further down, fails with
  // NotFound instead.
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].remote.remote_id, here);

  auto raw = run(provider->fetch_raw_message(ref(here)));
  ASSERT_TRUE(raw) << raw.error().display_text();
  EXPECT_NE((*raw)->find("Subject: Here\r\n"), std::string::npos);
  // The size in the header must equal the byte count of the raw message.
  EXPECT_EQ((*raw)->size(), (*headers)[0].size);

  auto gone = run(provider->fetch_raw_message(ref("m404")));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ProviderErrorKind::NotFound));
}

TEST_F(TestKindProviderTest, FlagChangesSetOnlyTheFlagsThePatchNames) {
  const auto id = service.add_message("inbox", "Read", {.seen = true});
  connect();
  ASSERT_TRUE(run(provider->set_flags({ref(id)}, patch(&qc::support::FlagsPatch::flagged))));
  const auto held = service.message(id);
  ASSERT_TRUE(held);
  // The message began with seen set and the patch named only flagged, so both must be set now. A
  // provider that sent unnamed flags as false would lose seen here.
  EXPECT_EQ(held->flags, (FakeMailService::Flags{.seen = true, .flagged = true}));

  auto missing = run(provider->set_flags({ref("m404")}, patch(&qc::support::FlagsPatch::seen)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ProviderErrorKind::NotFound));
}

TEST_F(TestKindProviderTest, MovesKeepTheMessageIdAndRepeatingOneChangesNothing) {
  const auto id = service.add_message("inbox", "Filed");
  connect();
  auto moved = run(provider->move_messages({ref(id)}, ref("archive")));
  ASSERT_TRUE(moved) << moved.error().display_text();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].remote_id, id);
  EXPECT_EQ(service.message(id)->folder, "archive");
  // Taken after the first move, so an equal token later shows that the repeated move recorded no
  // change on the service.
  const auto token = service.token();

  auto again = run(provider->move_messages({ref(id)}, ref("archive")));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].remote_id, id);
  EXPECT_EQ(service.token(), token);

  auto nowhere = run(provider->move_messages({ref(id)}, ref("nowhere")));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().is(ProviderErrorKind::NotFound));
  // The refused move must leave the message where the earlier one put it.
  EXPECT_EQ(service.message(id)->folder, "archive");
}

TEST_F(TestKindProviderTest, DeletionGoesToTheTrashOrDestroysAndAMessageAlreadyGoneIsNoFailure) {
  const auto first = service.add_message("inbox", "To the trash");
  const auto second = service.add_message("inbox", "Destroyed");
  connect();
  ASSERT_TRUE(run(provider->delete_messages({ref(first)}, /*permanent=*/false)));
  EXPECT_EQ(service.message(first)->folder, "trash");
  ASSERT_TRUE(run(provider->delete_messages({ref(second)}, /*permanent=*/true)));
  EXPECT_FALSE(service.message(second));
  // The same deletion a second time still succeeds, so a caller can repeat it without treating the
  // missing message as an error.
  EXPECT_TRUE(run(provider->delete_messages({ref(second)}, /*permanent=*/true)));
  // Only the first message is here, so the permanent deletion did not leave its message in the
  // trash.
  EXPECT_EQ(service.ids_in("trash"), std::vector<std::string>{first});
}

TEST_F(TestKindProviderTest, ReferencesOfAnotherAccountAreRefusedBeforeAnyRequest) {
  const auto id = service.add_message("inbox", "Mine");
  connect();
  // Drops what was recorded up to and including the sign-in, so the empty list checked at the end
  // speaks only for the four calls below.
  service.server().clear_requests();
  // The id belongs to a real message and only the account differs, 8 against the provider's 7, so
  // a refusal cannot be due to an unknown id.
  const RemoteRef foreign{LocalId::from_row(8), id, std::nullopt};
  auto flagged = run(provider->set_flags({foreign}, patch(&qc::support::FlagsPatch::seen)));
  auto moved = run(provider->move_messages({foreign}, ref("archive")));
  auto deleted = run(provider->delete_messages({foreign}, true));
  auto raw = run(provider->fetch_raw_message(foreign));
  // Fails if even one call succeeded, and must come before the loop, which reads the error of all
  // four results.
  ASSERT_FALSE(flagged || moved || deleted || raw);
  for (const auto* error : {&flagged.error(), &moved.error(), &deleted.error(), &raw.error()})
    EXPECT_EQ(error->auth_error(), qc::provider::AuthError::PermissionDenied);
  EXPECT_TRUE(service.server().requests().empty());
  EXPECT_EQ(service.message(id)->folder, "inbox");
}

}  // namespace
