// The Exchange provider against the stateful fake Exchange server: connecting and checking settings,
// the transport's error mapping and retries, folders, synchronisation, flags, moves, drafts and sending.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>

#include "fake_ews.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/runtime.hpp"

#include "ews_test_support.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::Credentials;
using quillpost_ews::testing::contains;
using quillpost_ews::testing::count_of;
using quillpost_ews::testing::protocol_text;
using quillpost_test_support::FakeEws;

// Runs one provider, built for account 7, against a fake Exchange server that the same fixture
// owns. A test plants folders and mail directly in the fake, calls the provider through run(), and
// then checks both the answer and what the fake now holds or has logged. gtest builds a new
// fixture for each test, so sessions, mail, counters and the list of skipped items start empty.
// Tests that work on a mailbox call connect() first. Because connecting itself logs ten requests,
// tests that prove "nothing was sent" compare with a count taken after it.
class EwsProviderTest : public ::testing::Test {
 protected:
  // The callback is registered before any call can be made, so items skipped by a test's first
  // synchronisation are recorded too. It holds a bare pointer to the fixture, which owns both the
  // provider and the list it fills.
  EwsProviderTest() : provider_(std::make_shared<quillpost_ews::EwsProvider>(kAccount)) {
    provider_->on_skipped_item(
        [this](const quillpost_ews::provider::SkippedItem& item) { skipped_.push_back(item); });
  }

  // Blocks the test thread until the awaitable is done and hands its result back by value. Tests
  // can therefore read .error() straight off the returned temporary, as long as they do so within
  // the same expression.
  template <class Awaitable>
  auto run(Awaitable awaitable) {
    return rt_.block_on(std::move(awaitable));
  }

  // ASSERT_TRUE returns from the function it stands in, which is why this helper is void. A
  // failure marks the test as failed and leaves this helper, while the calling test body carries
  // on.
  void connect() { ASSERT_TRUE(run(provider_->connect(ews_.credentials(), ews_.settings()))); }

  // Builds a reference of the fixture's own account with no change key. Tests that need a stale
  // key, an empty key or another account set those fields themselves.
  RemoteRef ref(const std::string& id) const {
    return RemoteRef{.account_id = kAccount, .remote_id = id, .remote_rev = std::nullopt};
  }

  // Uses EXPECT because a function that returns a value cannot use ASSERT. On failure it prints
  // the error and returns empty changes, so the caller goes on and its own checks on messages or
  // checkpoints fail in turn. A null token starts from the beginning of the folder.
  quillpost_contracts::support::MailChanges sync(const std::string& folder,
                                                 std::optional<std::string> token) {
    auto changes = run(
        provider_->sync_folder(ref(folder), std::move(token), quillpost_contracts::model::SyncWindow::all()));
    EXPECT_TRUE(changes) << changes.error().display_text();
    return changes ? *changes : quillpost_contracts::support::MailChanges{};
  }

  // The row number has no meaning beyond being the account the provider serves. Rows 8 and 99
  // stand for foreign accounts in the tests that expect a refusal.
  static constexpr LocalId kAccount = LocalId::from_row(7);
  // Members are destroyed in reverse order of declaration, so the runtime outlives both the
  // provider and the fake server. Keep it first when adding members that use it.
  quillpost_platform::Runtime rt_;
  FakeEws ews_;
  std::shared_ptr<quillpost_ews::EwsProvider> provider_;
  // Grows over the whole test and is not cleared between synchronisations: two passes that each
  // skip two items leave four entries.
  std::vector<quillpost_ews::provider::SkippedItem> skipped_;
};

TEST_F(EwsProviderTest, ConnectResolvesTheMailboxAndReportsOneIdentity) {
  // No session exists yet, so there is no byte count at all. That differs from a count of zero,
  // and line by line the test relies on capabilities being readable in this state too.
  EXPECT_FALSE(provider_->received_bytes());
  EXPECT_TRUE(run(provider_->capabilities()).mail);
  auto probe = run(provider_->connect(ews_.credentials(), ews_.settings()));
  ASSERT_TRUE(probe) << probe.error().display_text();
  ASSERT_EQ(probe->identities.size(), 1u);
  EXPECT_EQ(probe->identities[0].email, "jo@example.test");
  EXPECT_TRUE(probe->identities[0].is_default);
  // Compares the whole log with a list of ten equal names, so it fixes the number of requests and
  // also shows that connecting sends no other operation.
  EXPECT_EQ(ews_.operations(), std::vector<std::string>(10, "GetFolder"));
  // An absent count becomes 0 and fails the comparison, so one check covers both "there is a
  // session" and "it has received something".
  EXPECT_GT(provider_->received_bytes().value_or(0), 0u);
  EXPECT_EQ(run(provider_->server_host()), "localhost");
}

// Every case differs from working settings in one respect, so the expected error can come from
// that respect alone. All five must be caught locally, before the password could travel anywhere.
TEST_F(EwsProviderTest, ConnectRefusesWrongSettingsBeforeAnyRequest) {
  struct Case {
    const char* name;
    quillpost_contracts::support::AccountSettings settings;
    Credentials credentials;
    ProviderErrorKind kind;
    // Compared for Protocol errors only; the Auth cases leave it empty.
    const char* text;
  };
  auto imap = ews_.settings();
  imap.kind = quillpost_contracts::model::AccountKind::Imap;
  auto no_url = ews_.settings();
  no_url.endpoints.clear();
  auto http = ews_.settings();
  // The path is one the provider accepts, which leaves the scheme as the reason for the refusal.
  http.endpoints["ews_url"] = "http://localhost/EWS/Exchange.asmx";
  const Case cases[] = {
      {"kind", imap, ews_.credentials(), ProviderErrorKind::Protocol, "Expected an Exchange EWS account"},
      {"token", ews_.settings(), Credentials::bearer("t"), ProviderErrorKind::Auth, ""},
      {"no url", no_url, ews_.credentials(), ProviderErrorKind::Protocol, "EWS server URL is missing"},
      {"http", http, ews_.credentials(), ProviderErrorKind::Protocol,
       "EWS requires an HTTPS Exchange.asmx URL without credentials"},
      {"blank user", ews_.settings(), Credentials::password("   ", "x"), ProviderErrorKind::Auth, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(provider_->connect(c.credentials, c.settings));
    // ASSERT, because the lines below read the error of a result that must not hold a value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    if (c.kind == ProviderErrorKind::Protocol) {
      EXPECT_EQ(protocol_text(result.error()), c.text);
    }
  }
  // Stands after the loop, so a request sent by any of the cases makes it fail.
  EXPECT_TRUE(ews_.operations().empty());
}

// Needs no fake server: validating a URL sends nothing and takes just an executor, so a plain TEST
// with its own runtime is enough.
TEST(EwsUrl, OnlyTheHttpsExchangePathWithoutCredentials) {
  quillpost_platform::Runtime rt;
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const char* refused = "EWS requires an HTTPS Exchange.asmx URL without credentials";
  // The accepted rows show that a port is allowed. The refused ones show that a bare "?" or "#"
  // counts even with nothing after it, that a user name in the URL is refused, and that the path
  // is compared with its upper and lower case. A URL with no host fails earlier, with a different
  // message.
  const Case cases[] = {
      {"https://mail.example.test/EWS/Exchange.asmx", nullptr},
      {"https://mail.example.test:8443/EWS/Exchange.asmx", nullptr},
      {"http://mail.example.test/EWS/Exchange.asmx", refused},
      {"https://mail.example.test/EWS/Exchange.asmx?", refused},
      {"https://mail.example.test/EWS/Exchange.asmx#", refused},
      {"https://jo@mail.example.test/EWS/Exchange.asmx", refused},
      {"https://mail.example.test/ews/exchange.asmx", refused},
      {"https://", "Invalid EWS server address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto made = quillpost_ews::transport::validate_ews_url(c.url, "jo", "pw", rt.executor());
    // A null pointer marks the accepted rows. The test compares the pointer itself, so an empty
    // string would still mean "expects an error".
    if (c.error == nullptr) {
      EXPECT_TRUE(made);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(protocol_text(made.error()), c.error);
    }
  }
  // A leading space is part of the user name; control characters and an empty password are refused.
  EXPECT_TRUE(quillpost_ews::transport::validate_ews_url(cases[0].url, " jo", "pw", rt.executor()));
  // The URL is the accepted first row, so the line break inside the user name is what causes the
  // refusal.
  EXPECT_FALSE(quillpost_ews::transport::validate_ews_url(cases[0].url, "j\no", "pw", rt.executor()));
  EXPECT_FALSE(quillpost_ews::transport::validate_ews_url(cases[0].url, "jo", "", rt.executor()));
}

// Checking settings is not a dry run: it replaces the current session, whether the check succeeds
// or fails. Callers who check new settings on a working provider lose the old session.
TEST_F(EwsProviderTest, CheckingSettingsConnectsWithThemAndReplacesTheSession) {
  connect();
  // A failed check leaves the provider without a session, as a failed connect does.
  auto wrong = run(provider_->verify_settings(Credentials::password("jo", "typo"), ews_.settings()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().auth_error(), AuthError::SignInRequired);
  // With the session gone, an ordinary call gives the same error as a wrong password, so a caller
  // handles both by asking for a sign-in.
  EXPECT_EQ(run(provider_->list_folders()).error().auth_error(), AuthError::SignInRequired);
  // The byte count belongs to the session and disappears with it.
  EXPECT_FALSE(provider_->received_bytes());
  // A good one connects: ten GetFolder requests, and the provider works on the session they built.
  const auto before = ews_.operations().size();
  auto checked = run(provider_->verify_settings(ews_.credentials(), ews_.settings()));
  ASSERT_TRUE(checked) << checked.error().display_text();
  EXPECT_EQ(checked->email, ews_.settings().email);
  EXPECT_EQ(ews_.operations().size(), before + 10);
  EXPECT_TRUE(run(provider_->list_folders()));
  EXPECT_TRUE(provider_->received_bytes());
}

// NTLM signs in a connection and not a single request, so the session has to keep using the
// connection on which the handshake was made. The test follows the request log from the first
// unauthenticated attempt to the later reads.
TEST_F(EwsProviderTest, NtlmOnlyServersSignInOnceOnOneKeptConnection) {
  ews_.offer_ntlm_only(true);
  auto probe = run(provider_->connect(ews_.credentials(), ews_.settings()));
  ASSERT_TRUE(probe) << probe.error().display_text();
  ASSERT_TRUE(run(provider_->list_folders()));
  EXPECT_EQ(ews_.ntlm_sign_ins(), 1);
  // Covers the first, unauthenticated request as well, which the loop below does not compare.
  EXPECT_EQ(ews_.server().connections(), 1u);
  auto requests = ews_.server().requests();
  // Three requests make up the handshake. The fourth guarantees that the loop below has at least
  // one later request to look at, and that the fixed indexes exist.
  ASSERT_GE(requests.size(), 4u);
  // No credentials before the server's challenge; then negotiate (no body) and authenticate (with the
  // request) on that connection.
  EXPECT_FALSE(requests[0].header("Authorization"));
  // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
  // test. A missing header turns into an empty string, gives npos and fails.
  EXPECT_EQ(requests[1].header("Authorization").value_or("").rfind("NTLM TlRMTVNTUAAB", 0), 0u);
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_EQ(requests[2].header("Authorization").value_or("").rfind("NTLM TlRMTVNTUAAD", 0), 0u);
  EXPECT_FALSE(requests[2].body.empty());
  // Later requests ride on the signed-in connection, with no credentials at all.
  for (std::size_t i = 3; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(requests[i].header("Authorization"));
    EXPECT_EQ(requests[i].connection, requests[1].connection);
  }
}

// An unknown user and a wrong password must look the same to the caller. The password is really
// checked during the handshake, and the two usual ways to name a domain both have to work.
TEST_F(EwsProviderTest, NtlmSignInChecksThePasswordAndTakesADomain) {
  ews_.offer_ntlm_only(true);
  auto wrong = run(provider_->connect(Credentials::password("jo", "typo"), ews_.settings()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().auth_error(), AuthError::SignInRequired);
  auto stranger = run(provider_->connect(Credentials::password("someone", "secret"), ews_.settings()));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().auth_error(), AuthError::SignInRequired);
  // Only completed sign-ins are counted, so two refused handshakes leave the counter at zero.
  EXPECT_EQ(ews_.ntlm_sign_ins(), 0);
  // In the source the backslash is doubled; the user name sent is EXAMPLE, one backslash, jo.
  for (const char* name : {"EXAMPLE\\jo", "jo@example.test"}) {
    SCOPED_TRACE(name);
    auto signed_in = run(provider_->connect(Credentials::password(name, "secret"), ews_.settings()));
    EXPECT_TRUE(signed_in) << signed_in.error().display_text();
  }
  // Each of the two connects makes its own connection and completes one handshake on it, 1 + 1 =
  // 2.
  EXPECT_EQ(ews_.ntlm_sign_ins(), 2);
}

// Losing the signed-in connection also loses the sign-in. The provider has to repeat the handshake
// on the new connection without involving the caller and without falling back to Basic.
TEST_F(EwsProviderTest, ANewConnectionSignsInAgainWithNtlmAlone) {
  ews_.offer_ntlm_only(true);
  connect();
  // The connection is cut; the read is sent again on a new connection, which signs in by itself.
  ews_.reset_next(1);
  auto folders = run(provider_->list_folders());
  ASSERT_TRUE(folders) << folders.error().display_text();
  // One sign-in from connect() and one from the connection that replaced the cut one.
  EXPECT_EQ(ews_.ntlm_sign_ins(), 2);
  EXPECT_EQ(ews_.server().connections(), 2u);
  // Basic credentials never went out.
  auto requests = ews_.server().requests();
  EXPECT_EQ(std::ranges::count_if(
                requests,
                [](const auto& r) { return r.header("Authorization").value_or("").starts_with("Basic "); }),
            0);
}

// The fixture's fake offers both schemes unless told otherwise. Choosing Basic here would send the
// password itself, so the log must hold no Basic header, not even on the first request.
TEST_F(EwsProviderTest, AServerOfferingBasicAndNtlmIsSignedInWithNtlm) {
  connect();
  ASSERT_TRUE(run(provider_->list_folders()));
  // A lower bound, since the point here is which scheme was used; the exact number of handshakes
  // is checked in the tests for NTLM alone.
  EXPECT_GE(ews_.ntlm_sign_ins(), 1);
  auto requests = ews_.server().requests();
  EXPECT_EQ(std::ranges::count_if(
                requests,
                [](const auto& r) { return r.header("Authorization").value_or("").starts_with("Basic "); }),
            0);
}

// The server can ask for a pause in two ways, as an unavailable answer with status 503 or as a
// busy answer with a delay in milliseconds. Both must arrive as a throttle error in whole seconds,
// so that the caller can wait as long as asked.
TEST_F(EwsProviderTest, ThrottlingCarriesTheServersDelay) {
  connect();
  ews_.unavailable_for(1, "120");
  auto unavailable = run(provider_->list_folders());
  ASSERT_FALSE(unavailable);
  const auto* throttle = unavailable.error().throttle();
  // throttle() gives a pointer that is null for other errors, so the test has to stop here before
  // the fields are read.
  ASSERT_NE(throttle, nullptr);
  EXPECT_EQ(throttle->retry_after.seconds, 120u);
  EXPECT_EQ(throttle->server->status, 503);
  EXPECT_EQ(throttle->server->host, "localhost");
  EXPECT_TRUE(throttle->server->server_delay);

  // 5000 milliseconds must come out as 5 seconds.
  ews_.busy_for(1, 5000);
  auto busy = run(provider_->list_folders());
  ASSERT_FALSE(busy);
  ASSERT_NE(busy.error().throttle(), nullptr);
  EXPECT_EQ(busy.error().throttle()->retry_after.seconds, 5u);
  // The absent status is what tells a busy answer from the 503 above.
  EXPECT_FALSE(busy.error().throttle()->server->status);
}

// After a cut connection the client cannot know whether the server carried out the request.
// Repeating a read does no harm, while repeating a write could apply it twice, so a write reports
// the network error instead.
TEST_F(EwsProviderTest, OnlyReadsAreSentAgainAfterANetworkFailure) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  // Two cuts in a row, so the listing must survive a failed retry and not merely the first
  // failure.
  ews_.reset_next(2);
  EXPECT_TRUE(run(provider_->list_folders()));
  auto ops = ews_.operations();
  // The fake logs a request it cuts as "reset" in place of its operation name.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "reset"), 2);

  const std::string id = ews_.add_message(inbox, {.subject = "keep"});
  ews_.reset_next(1);
  auto deleted = run(provider_->delete_messages({ref(id)}, true));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is(ProviderErrorKind::Network));
  EXPECT_TRUE(ews_.item(id));
  ops = ews_.operations();
  // The cut attempt is in the log as "reset", so a DeleteItem entry could only come from a second
  // attempt. Zero proves that there was none.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "DeleteItem"), 0);
}

// Folders arrive as a flat list over several pages, so paths can be built correctly only when
// parents and children from different pages are put together.
TEST_F(EwsProviderTest, FoldersListWithPathsRolesAndCountsAcrossPages) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string projects = ews_.add_folder(inbox, "Projects");
  const std::string calendar = ews_.folder_id("calendar");
  const std::string under_calendar = ews_.add_folder(calendar, "Odd");
  // More subfolders than fit in one answer, which forces a second FindFolder request.
  for (int i = 0; i < 300; ++i) ews_.add_folder(projects, "p" + std::to_string(i));
  ews_.add_message(inbox, {.subject = "a"});
  ews_.add_message(inbox, {.subject = "b", .read = true});

  auto folders = run(provider_->list_folders());
  ASSERT_TRUE(folders) << folders.error().display_text();
  // Returns the end iterator when nothing matches. That is why folders expected in the list are
  // compared with end() before their fields are read.
  auto find = [&](const std::string& id) {
    return std::find_if(folders->begin(), folders->end(),
                        [&](const auto& f) { return f.remote.remote_id == id; });
  };
  ASSERT_NE(find(inbox), folders->end());
  EXPECT_EQ(find(inbox)->role, quillpost_contracts::model::FolderRole::Inbox);
  EXPECT_EQ(find(inbox)->full_path, "Inbox");
  EXPECT_FALSE(find(inbox)->parent);
  // Two messages were added, of which "b" was already read, so the total is 2 and the unread count
  // 1.
  EXPECT_EQ(find(inbox)->counts.total, 2u);
  EXPECT_EQ(find(inbox)->counts.unread, 1u);
  ASSERT_NE(find(projects), folders->end());
  EXPECT_EQ(find(projects)->full_path, "Inbox/Projects");
  EXPECT_EQ(find(projects)->parent->remote_id, inbox);
  // The calendar itself is left out of the mail folders, yet a folder below it is listed and still
  // carries the calendar's name in its path. Folders that are dropped must therefore stay
  // available while paths are built.
  EXPECT_EQ(find(calendar), folders->end());
  EXPECT_EQ(find(under_calendar)->full_path, "Calendar/Odd");
  EXPECT_EQ(find(ews_.folder_id("deleteditems"))->role, quillpost_contracts::model::FolderRole::Trash);
  // 300 numbered folders, plus Projects and Odd, plus six folders that the fake holds from the
  // start.
  EXPECT_EQ(folders->size(), 6u + 2u + 300u);
  auto ops = ews_.operations();
  // Exactly two pages: the listing stops once the server reports the end.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "FindFolder"), 2);
}

// Follows one folder through its life and keeps the reference from its creation throughout. That
// reference goes stale after the first rename, which the later steps make use of.
TEST_F(EwsProviderTest, FolderCreateRenameAndDelete) {
  connect();
  auto made = run(provider_->create_folder(std::nullopt, "Receipts"));
  ASSERT_TRUE(made) << made.error().display_text();
  EXPECT_EQ(made->full_path, "Receipts");
  // A missing parent means the root of the mail folders.
  EXPECT_EQ(ews_.folder(made->remote.remote_id)->parent, ews_.folder_id("msgfolderroot"));
  EXPECT_EQ(ews_.folder(made->remote.remote_id)->folder_class, "")
      << "created as a plain folder, with no class";
  // Blank includes Unicode white space: the second name is an ideographic space followed by a
  // no-break space, and a test for ASCII blanks would let it through.
  for (const char* blank : {" \t", "\u3000\u00a0"}) {
    EXPECT_EQ(protocol_text(run(provider_->create_folder(std::nullopt, blank)).error()),
              "Folder name is empty");
  }

  // A blank new name, or a folder known by an empty change key, is refused before anything is sent.
  const auto updates = count_of(ews_.operations(), "UpdateFolder");
  // Each pair breaks one condition: a blank name with no change key, then a proper name with an
  // empty key. A missing key and an empty one are different: rename works for a reference without
  // a key by looking the folder up, while an empty key is refused outright.
  for (const auto& [name, change_key] :
       {std::pair<std::string, std::optional<std::string>>{" \t", std::nullopt}, {"Bills", std::string()}}) {
    // A copy, so that the reference from the creation keeps its valid change key for the rename
    // below.
    RemoteRef target = made->remote;
    target.remote_rev = change_key;
    auto refused = run(provider_->rename_folder(target, name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(protocol_text(refused.error()), "EWS folder rename needs an id, revision, and name");
  }
  EXPECT_EQ(count_of(ews_.operations(), "UpdateFolder"), updates);
  // The folder is looked for before the name is checked: one the server does not hold is not found.
  EXPECT_TRUE(run(provider_->rename_folder(ref("F-gone"), " \t")).error().is(ProviderErrorKind::NotFound));

  // Succeeds because the key is still the one from the creation. The server gives the folder a new
  // key with this change.
  ASSERT_TRUE(run(provider_->rename_folder(made->remote, "Bills")));
  EXPECT_EQ(ews_.folder(made->remote.remote_id)->name, "Bills");
  // The old change key is stale now.
  EXPECT_TRUE(run(provider_->rename_folder(made->remote, "Again")).error().is(ProviderErrorKind::Conflict));

  // The reference is stale by now, and deleting works all the same: unlike renaming, it does not
  // depend on a current change key.
  ASSERT_TRUE(run(provider_->delete_folder(made->remote)));
  // An ordinary delete moves the folder into Deleted Items under the same id.
  EXPECT_EQ(ews_.folder(made->remote.remote_id)->parent, ews_.folder_id("deleteditems"));
  // The inbox is one of the mailbox's standard folders, and these may not be deleted.
  EXPECT_EQ(run(provider_->delete_folder(ref(ews_.folder_id("inbox")))).error().auth_error(),
            AuthError::PermissionDenied);
}

// One item that cannot be read must not stop the whole folder. It is reported, counted and
// remembered in the checkpoint, so that later passes ask for it again until it can be read or is
// gone.
TEST_F(EwsProviderTest, SyncFollowsChangesAndLeavesOutAnItemItCannotRead) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string a = ews_.add_message(inbox, {.subject = "first", .message_id = "<a@x>"});
  // Readable for the server but without a received date, so it is the provider that rejects it.
  // The "corrupt" item below is refused by the server itself.
  const std::string bad = ews_.add_message(inbox, {.subject = "broken", .received = ""});
  const std::string meeting = ews_.add_message(inbox, {.subject = "meet", .kind = "CalendarItem"});
  const std::string b =
      ews_.add_message(inbox, {.subject = "second", .flagged = true, .categories = {"Red"}});
  const std::string corrupt = ews_.add_message(inbox, {.subject = "corrupt", .unrenderable = true});

  auto first = sync(inbox, std::nullopt);
  ASSERT_EQ(first.messages.size(), 2u);
  // Messages come ordered by id and not in the order they were added, so the smaller id is first.
  // The other checks look messages up by id for the same reason.
  EXPECT_EQ(first.messages[0].remote.remote_id, std::min(a, b));
  auto second_message = std::find_if(first.messages.begin(), first.messages.end(),
                                     [&](const auto& m) { return m.remote.remote_id == b; });
  EXPECT_TRUE(second_message->flags.flagged);
  EXPECT_EQ(second_message->keywords, std::vector<std::string>{"Red"});
  auto first_message = std::find_if(first.messages.begin(), first.messages.end(),
                                    [&](const auto& m) { return m.remote.remote_id == a; });
  // The angle brackets of "<a@x>" are taken off, so message ids can be compared without them.
  EXPECT_EQ(first_message->message_id, "a@x");
  // The calendar item is reported as removed, not as skipped: it can be read, but it does not
  // belong among the messages.
  EXPECT_EQ(first.removed, std::vector<std::string>{meeting});
  ASSERT_EQ(skipped_.size(), 2u);
  EXPECT_EQ(skipped_[0].id, bad);
  EXPECT_EQ(protocol_text(skipped_[0].error), "EWS message has no valid received date");
  EXPECT_EQ(skipped_[1].id, corrupt);
  EXPECT_EQ(protocol_text(skipped_[1].error), "EWS rejected the operation: ErrorCorruptData");
  // Equals the number of callbacks in this pass, so a caller without a callback can still tell
  // that the result is incomplete.
  EXPECT_EQ(first.unreadable, 2u);

  // The next pass reports what changed since, and asks for the two unreadable items again.
  ews_.set_read(a, true);
  ews_.remove_item(b);
  // The checkpoint carries the server's sync state and the unreadable ids as well. The server
  // reports no change for those two, so without the remembered ids they would be lost.
  auto next = sync(inbox, first.checkpoint);
  ASSERT_EQ(next.messages.size(), 1u);
  EXPECT_EQ(next.messages[0].remote.remote_id, a);
  EXPECT_TRUE(next.messages[0].flags.seen);
  EXPECT_EQ(next.removed, std::vector<std::string>{b});
  EXPECT_EQ(next.unreadable, 2u);
  // Two from the first pass and two from this one; the list adds up.
  EXPECT_EQ(skipped_.size(), 4u);

  ews_.remove_item(bad);
  ews_.remove_item(corrupt);
  auto quiet = sync(inbox, next.checkpoint);
  EXPECT_TRUE(quiet.messages.empty());
  // Both are reported as removed although they were never delivered as messages. That is how a
  // caller, and the checkpoint, let go of them.
  EXPECT_EQ(quiet.removed, (std::vector<std::string>{bad, corrupt}));
  EXPECT_EQ(quiet.unreadable, 0u);
  // Everything but the checkpoint is left at its default. Comparing whole objects shows that a
  // pass without changes reports nothing and also returns the very checkpoint it was given, so a
  // caller sees no difference to store.
  quillpost_contracts::support::MailChanges nothing;
  nothing.checkpoint = quiet.checkpoint;
  EXPECT_EQ(sync(inbox, quiet.checkpoint), nothing);
}

// A checkpoint holds for one folder of one account. Using it elsewhere would mix up the changes of
// two folders, so it is refused before it can do that.
TEST_F(EwsProviderTest, SyncPagesThroughLargeFoldersAndKeepsTokensToTheirFolder) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  ews_.set_page_size(3);
  for (int i = 0; i < 10; ++i) ews_.add_message(inbox, {.subject = "m" + std::to_string(i)});
  auto all = sync(inbox, std::nullopt);
  EXPECT_EQ(all.messages.size(), 10u);
  auto ops = ews_.operations();
  // Ten messages at three a page take 3 + 3 + 3 + 1, which is four requests.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "SyncFolderItems"), 4);

  // Here a checkpoint of another folder is a Protocol error; the bounded synchronisation answers
  // the same mistake with Conflict.
  auto other = run(provider_->sync_folder(ref(ews_.folder_id("drafts")), all.checkpoint,
                                          quillpost_contracts::model::SyncWindow::all()));
  ASSERT_FALSE(other);
  EXPECT_EQ(protocol_text(other.error()), "EWS checkpoint belongs to another folder");
  // An opening brace alone is broken JSON. The provider says so instead of quietly starting again
  // from the beginning.
  auto garbled = run(
      provider_->sync_folder(ref(inbox), std::string("{"), quillpost_contracts::model::SyncWindow::all()));
  EXPECT_EQ(protocol_text(garbled.error()), "Invalid EWS sync checkpoint");
  auto foreign = run(provider_->sync_folder(
      RemoteRef{.account_id = LocalId::from_row(8), .remote_id = inbox, .remote_rev = std::nullopt},
      std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  EXPECT_EQ(foreign.error().auth_error(), AuthError::PermissionDenied);
}

// The two dates lie so far from the present that the outcome does not depend on the day the test
// runs.
TEST_F(EwsProviderTest, TheWindowLeavesOutOlderMail) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  ews_.add_message(inbox, {.subject = "old", .received = "2001-01-01T00:00:00Z"});
  ews_.add_message(inbox, {.subject = "new", .received = "2999-01-01T00:00:00Z"});
  auto changes = run(provider_->sync_folder(ref(inbox), std::nullopt,
                                            quillpost_contracts::model::SyncWindow::last_days(30)));
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->messages.size(), 1u);
  EXPECT_EQ(changes->messages[0].subject, "new");
  // Mail outside the window is simply not mentioned. Reporting it as removed would make a caller
  // delete copies it may still hold.
  EXPECT_TRUE(changes->removed.empty());
}

// Each change is read back from the fake, so the test sees what reached the server and not what
// the provider believes. The second half deals with change keys, which keep a write from covering
// a newer copy.
TEST_F(EwsProviderTest, FlagsAndCategoriesReachTheServer) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string id = ews_.add_message(inbox, {.subject = "x", .categories = {"Blue", "Red"}});
  quillpost_contracts::support::FlagsPatch patch;
  patch.seen = true;
  patch.flagged = true;
  patch.answered = true;
  ASSERT_TRUE(run(provider_->set_flags({ref(id)}, patch)));
  auto item = ews_.item(id);
  EXPECT_TRUE(item->message.read);
  EXPECT_TRUE(item->message.flagged);
  // The answered flag is stored as the verb 102 and forwarded as 104. There is one verb per item,
  // so forwarding below replaces the earlier value.
  EXPECT_EQ(item->message.verb, 102);

  quillpost_contracts::support::FlagsPatch forwarded;
  forwarded.forwarded = true;
  ASSERT_TRUE(run(provider_->set_flags({ref(id)}, forwarded)));
  EXPECT_EQ(ews_.item(id)->message.verb, 104);

  // The first list is added and the second removed, with removal winning. From Blue and Red,
  // adding Green and Red gives Blue, Green, Red; taking away Blue and Green leaves Red, which is
  // not doubled.
  ASSERT_TRUE(run(provider_->set_keywords({ref(id)}, {"Green", "Red"}, {"Blue", "Green"})));
  EXPECT_EQ(ews_.item(id)->message.categories, std::vector<std::string>{"Red"});
  ASSERT_TRUE(run(provider_->set_keywords({ref(id)}, {}, {"Red"})));
  // Removing the last category must empty the stored list, which needs an explicit change and not
  // just an update without categories.
  EXPECT_TRUE(ews_.item(id)->message.categories.empty());

  quillpost_contracts::support::FlagsPatch junk;
  junk.junk = true;
  // Junk cannot be expressed as a flag here, so the call fails instead of reporting a success that
  // changed nothing.
  EXPECT_TRUE(run(provider_->set_flags({ref(id)}, junk)).error().is(ProviderErrorKind::Unsupported));
  // A reference whose change key is stale is refused by the server, not overwritten.
  RemoteRef stale = ref(id);
  stale.remote_rev = "ck-old";
  EXPECT_TRUE(run(provider_->set_flags({stale}, patch)).error().is(ProviderErrorKind::Conflict));
  // Neither the reference nor the item read carries a change key: nothing is written over a copy that
  // may have changed.
  ews_.hide_change_keys(true);
  // Counts the updates made so far. The conflict below has to arise in the provider, before an
  // UpdateItem goes out, and the unchanged count proves it.
  const auto updates = count_of(ews_.operations(), "UpdateItem");
  auto keyless = run(provider_->set_flags({ref(id)}, patch));
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(keyless.error().is(ProviderErrorKind::Conflict));
  EXPECT_EQ(count_of(ews_.operations(), "UpdateItem"), updates);
  ews_.hide_change_keys(false);
}

// A move of several messages can stop halfway, and the caller then repeats the whole list with the
// references it had before. The repeat must finish the rest, and must also answer for the messages
// that had already been moved.
TEST_F(EwsProviderTest, AMoveListReplayedAfterAPartialFailureKeepsTheMovesMade) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string archive = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Archive");
  std::vector<RemoteRef> refs;
  for (int i = 0; i < 3; ++i)
    refs.push_back(ref(ews_.add_message(inbox, {.subject = "m" + std::to_string(i)})));
  // Lets one move through and fails those after it, so the archive holds one message when the call
  // returns its error.
  ews_.fail_moves_after(1);
  auto partial = run(provider_->move_messages(refs, ref(archive)));
  ASSERT_FALSE(partial);
  EXPECT_EQ(ews_.items_in(archive).size(), 1u);

  // A limit far above the three messages, which in effect switches the failure off.
  ews_.fail_moves_after(100);
  auto replay = run(provider_->move_messages(refs, ref(archive)));
  ASSERT_TRUE(replay) << replay.error().display_text();
  // Three references for three messages, including the one moved by the failed call.
  ASSERT_EQ(replay->size(), 3u);
  auto moved = ews_.items_in(archive);
  ASSERT_EQ(moved.size(), 3u);
  for (const RemoteRef& made : *replay) {
    // The returned references have to name items the server really holds. An old id handed back
    // unchanged for a moved message would not be found here.
    EXPECT_TRUE(ews_.item(made.remote_id)) << made.remote_id;
    EXPECT_EQ(ews_.item(made.remote_id)->folder, archive);
  }
  EXPECT_TRUE(ews_.items_in(inbox).empty());

  auto copies = run(provider_->copy_messages({replay->front()}, ref(inbox)));
  ASSERT_TRUE(copies);
  EXPECT_EQ(ews_.items_in(inbox).size(), 1u);
  // Copying leaves the original in place: the archive keeps its three messages and the inbox gains
  // one.
  EXPECT_EQ(ews_.items_in(archive).size(), 3u);
}

// What the caller wants is that the messages are no longer there, so one that has already gone
// counts as done and must not keep the others from being deleted.
TEST_F(EwsProviderTest, DeletingMessagesAlreadyGoneSucceeds) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string a = ews_.add_message(inbox, {.subject = "a"});
  const std::string b = ews_.add_message(inbox, {.subject = "b"});
  ews_.remove_item(a);
  // With false the messages go to Deleted Items and are not erased.
  ASSERT_TRUE(run(provider_->delete_messages({ref(a), ref(b)}, false)));
  // Moving gives the message a new id, so the old one finds nothing although the message itself
  // now lies in Deleted Items.
  EXPECT_FALSE(ews_.item(b));
  EXPECT_EQ(ews_.items_in(ews_.folder_id("deleteditems")).size(), 1u);
}

// The same MIME text is read in several ways: whole, as headers, as a complete state and as a
// single part. The test also fixes how each of these reacts to an item that is missing, refused or
// incomplete.
TEST_F(EwsProviderTest, MessagesAndPartsAreFetchedFromTheirMime) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string mime =
      "From: a@example.test\r\nTo: jo@example.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=x.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n";
  const std::string id = ews_.add_message(inbox, {.subject = "parts", .mime = mime});
  auto raw = run(provider_->fetch_raw_message(ref(id)));
  ASSERT_TRUE(raw) << raw.error().display_text();
  // The bytes must match exactly, line ends included; fingerprints and byte comparisons rely on
  // the content not being altered on the way.
  EXPECT_EQ(**raw, mime);
  // The id "I-gone" does not exist. In a batch a missing message is left out of the result, while
  // the calls for a single message report NotFound.
  auto headers = run(provider_->fetch_headers(ref(inbox), {ref(id), ref("I-gone")}));
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ(headers->front().subject, "parts");
  // The messages of a batch are read in order: the first refused one ends the call with its error, also
  // when a later one is refused for another reason.
  auto refused_message = [](const char* code) {
    return fmt::format(
        "<m:GetItemResponseMessage ResponseClass=\"Error\"><m:ResponseCode>{}</m:ResponseCode>"
        "<m:Items/></m:GetItemResponseMessage>",
        code);
  };
  // Replaces the next answer with two refusals for different reasons. The references asked for
  // just below therefore matter by their number alone.
  ews_.answer_next_with("GetItem",
                        refused_message("ErrorCorruptData") + refused_message("ErrorAccessDenied"));
  auto refused_batch = run(provider_->fetch_headers(ref(inbox), {ref(id), ref("I-other")}));
  ASSERT_FALSE(refused_batch);
  EXPECT_EQ(protocol_text(refused_batch.error()), "EWS rejected the operation: ErrorCorruptData");
  // Taken here so that the reads above do not count; the state must come from one further request.
  const auto reads = count_of(ews_.operations(), "GetItem");
  auto state = run(provider_->refresh_message_state(ref(id)));
  ASSERT_TRUE(state) << state.error().display_text();
  EXPECT_EQ(state->bytes(), mime);
  ASSERT_EQ(state->folders.size(), 1u);
  EXPECT_EQ(state->folders[0].remote_id, inbox);
  // One GetItem of the item with all its properties and its MIME content.
  EXPECT_EQ(count_of(ews_.operations(), "GetItem"), reads + 1);
  EXPECT_TRUE(contains(ews_.last_request("GetItem"), "<t:BaseShape>AllProperties</t:BaseShape>"));
  // Its MIME content is read although it has no received time, and then that is refused.
  const std::string undated = ews_.add_message(inbox, {.subject = "undated", .received = "", .mime = mime});
  EXPECT_EQ(protocol_text(run(provider_->refresh_message_state(ref(undated))).error()),
            "EWS message has no valid received date");
  // Parts are numbered from 1 in the order of the multipart body: "1" is the text and "2" the
  // attachment, whose base64 content is decoded.
  auto part = run(provider_->fetch_message_part(ref(id), "2"));
  ASSERT_TRUE(part) << part.error().display_text();
  // The length is given because the first byte is zero; without it the string would end before its
  // first character.
  EXPECT_EQ(**part, std::string("\x00\x01\x02", 3));
  ews_.remove_item(id);
  EXPECT_TRUE(run(provider_->fetch_raw_message(ref(id))).error().is(ProviderErrorKind::NotFound));
}

// Where an item lies is one GetItem of its id and parent folder: no MIME content, no metadata.
TEST_F(EwsProviderTest, LocatingAMessageAsksOnlyItsFolder) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string id = ews_.add_message(inbox, {.subject = "here", .mime = "Subject: here\r\n\r\nx\r\n"});
  auto held = run(provider_->locate_message(ref(id)));
  ASSERT_TRUE(held) << held.error().display_text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().remote_id, inbox);
  const std::string asked = ews_.last_request("GetItem");
  EXPECT_NE(asked.find("<t:BaseShape>IdOnly</t:BaseShape>"), std::string::npos) << asked;
  // The request may well mention IncludeMimeContent with the value false, so the search is for the
  // value true.
  for (std::string_view heavy : {"IncludeMimeContent>true", "item:Body", "item:DateTimeReceived"})
    EXPECT_EQ(asked.find(heavy), std::string::npos) << heavy;
  ews_.remove_item(id);
  EXPECT_TRUE(run(provider_->locate_message(ref(id))).error().is(ProviderErrorKind::NotFound));
}

// Saving a draft again creates a new item and takes the earlier one away, so the id changes with
// every save. A caller has to keep the reference from the latest save and pass it to the next.
TEST_F(EwsProviderTest, DraftsReplaceTheirEarlierCopy) {
  connect();
  const std::string drafts = ews_.folder_id("drafts");
  auto first = run(provider_->save_draft(ref(drafts), "Subject: one\r\n\r\nx\r\n", std::nullopt));
  ASSERT_TRUE(first) << first.error().display_text();
  auto second = run(provider_->save_draft(ref(drafts), "Subject: two\r\n\r\ny\r\n", *first));
  ASSERT_TRUE(second);
  auto kept = ews_.items_in(drafts);
  ASSERT_EQ(kept.size(), 1u);
  // The copy that remains is the new one, so what was removed is the draft passed in as the
  // earlier copy.
  EXPECT_EQ(kept[0].id, second->remote_id);
  EXPECT_EQ(kept[0].message.subject, "two");
  EXPECT_TRUE(kept[0].message.draft);
}

// The envelope names everyone who receives the message, the headers only those who may be seen.
// Whoever is in the envelope alone has to be passed to the server as a blind copy, or the message
// would not reach them.
TEST_F(EwsProviderTest, SendingNamesBlindCopiesAndKeepsACopy) {
  connect();
  const std::string raw =
      "From: jo@example.test\r\nTo: ann@example.test\r\nSubject: hi\r\nMessage-ID: "
      "<m1@example.test>\r\n\r\nx\r\n";
  quillpost_contracts::support::SmtpEnvelope envelope;
  // Written with other capitals than the From header, and accepted: the sender is compared without
  // regard to case.
  envelope.from = "Jo@Example.test";
  envelope.to = {"ann@example.test", "hidden@example.test"};
  auto receipt = run(provider_->send_message(raw, envelope, true));
  ASSERT_TRUE(receipt) << receipt.error().display_text();
  EXPECT_EQ(receipt->message_id, "m1@example.test");
  auto sent = ews_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // ann is named in the To header and so is not repeated here; hidden is missing from the headers
  // and becomes the blind copy.
  EXPECT_EQ(sent[0].bcc, std::vector<std::string>{"hidden@example.test"});
  EXPECT_EQ(ews_.items_in(ews_.folder_id("sentitems")).size(), 1u);

  envelope.from = "someone@else.test";
  auto refused = run(provider_->send_message(raw, envelope, true));
  ASSERT_FALSE(refused);
  // Tells the caller that nothing was handed over, so the message can be corrected and sent again
  // without the risk of a duplicate.
  EXPECT_EQ(refused.error().transmission, quillpost_contracts::provider::Transmission::None);
  EXPECT_EQ(ews_.sent().size(), 1u);
}

// Ids mean something within one account only. A reference from another account might name nothing
// here, or something else, so it is refused before a request is made.
TEST_F(EwsProviderTest, ReferencesOfAnotherAccountAreRefusedBeforeAnyRequest) {
  connect();
  const auto before = ews_.operations().size();
  RemoteRef foreign{.account_id = LocalId::from_row(99), .remote_id = "I-1", .remote_rev = std::nullopt};
  EXPECT_EQ(run(provider_->fetch_raw_message(foreign)).error().auth_error(), AuthError::PermissionDenied);
  EXPECT_EQ(run(provider_->delete_messages({foreign}, true)).error().auth_error(),
            AuthError::PermissionDenied);
  // The message belongs to this account and the target does not: both ends of a move are checked.
  EXPECT_EQ(run(provider_->move_messages({ref("I-1")}, foreign)).error().auth_error(),
            AuthError::PermissionDenied);
  EXPECT_EQ(ews_.operations().size(), before);
}

}  // namespace

namespace {

// Reads a planned period, then writes three forms of the setting: without end, with a period and
// switched off. A period with just one end has no meaning for the server and is refused.
TEST_F(EwsProviderTest, AutomaticRepliesRoundTripAndRefuseAHalfOpenPeriod) {
  connect();
  auto* extras = provider_->extras();
  // The extras are an optional part of a provider and are reached through a pointer, so the test
  // stops here if there is none.
  ASSERT_NE(extras, nullptr);
  ews_.set_oof({.state = "Scheduled",
                .start = "2024-07-01T00:00:00Z",
                .end = "2024-07-15T00:00:00+02:00",
                .message = "<p>Away</p>"});
  auto read = run(extras->get_automatic_replies());
  ASSERT_TRUE(read) << read.error().display_text();
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(read->text, "<p>Away</p>");
  EXPECT_EQ(read->from, quillpost_ews::xml::parse_ews_datetime("2024-07-01T00:00:00Z"));
  // The end was given as midnight at +02:00, which is 22:00 UTC on the day before. Offsets have to
  // be applied and not dropped.
  EXPECT_EQ(read->to, quillpost_ews::xml::parse_ews_datetime("2024-07-14T22:00:00Z"));
  EXPECT_TRUE(read->subject.empty());

  quillpost_contracts::support::OofSettings settings;
  settings.enabled = true;
  // The hexadecimal escape ends at the "s", which is no hexadecimal digit. A letter from a to f in
  // that place would become part of the escape.
  settings.text = "Back \x01soon & well";
  ASSERT_TRUE(run(extras->set_automatic_replies(settings)));
  EXPECT_EQ(ews_.oof().state, "Enabled");
  // The control character may not appear in XML 1.0, so it is replaced by U+FFFD, the three bytes
  // seen here. The ampersand is escaped on the way and arrives unchanged.
  EXPECT_EQ(ews_.oof().message, "Back \xEF\xBF\xBDsoon & well");
  EXPECT_TRUE(ews_.oof().start.empty());

  settings.from = read->from;
  // Just the start is set at this point, so this is the half-open period.
  ASSERT_TRUE(run(extras->set_automatic_replies(settings)).error().is(ProviderErrorKind::Protocol));
  settings.to = read->to;
  ASSERT_TRUE(run(extras->set_automatic_replies(settings)));
  EXPECT_EQ(ews_.oof().state, "Scheduled");
  // The same moment as the end read above, now written in UTC with the offset spelled out.
  EXPECT_EQ(ews_.oof().end, "2024-07-14T22:00:00+00:00");
  // The period stays in the settings, and switching off still takes precedence over it.
  settings.enabled = false;
  ASSERT_TRUE(run(extras->set_automatic_replies(settings)));
  EXPECT_FALSE(run(extras->get_automatic_replies())->enabled);

  EXPECT_TRUE(run(extras->get_sieve_rules()).error().is(ProviderErrorKind::Unsupported));
}

}  // namespace

namespace {

// The checkpoint of a bounded synchronisation records the folder, the length of the window and the
// cutoff. It can be continued while the cutoff stays or moves forward; anything that would need
// mail left out earlier is a Conflict, and the caller has to start afresh.
TEST_F(EwsProviderTest, BoundedSynchronisationKeepsItsCheckpointToTheBound) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  ews_.add_message(inbox, {.subject = "old", .received = "2020-01-01T00:00:00Z"});
  ews_.add_message(inbox, {.subject = "new", .received = "2024-06-01T00:00:00Z"});
  quillpost_contracts::support::SyncBound bound;
  bound.days = 30;
  bound.cutoff = *quillpost_ews::xml::parse_ews_datetime("2024-05-01T00:00:00Z");
  auto first = run(provider_->sync_folder_bounded(ref(inbox), std::nullopt, bound));
  ASSERT_TRUE(first) << first.error().display_text();
  ASSERT_EQ(first->messages.size(), 1u);
  EXPECT_EQ(first->messages[0].subject, "new");
  // Only the beginning is compared, since the server's own sync state follows it. The order of the
  // fields is fixed by this check.
  EXPECT_TRUE(first->checkpoint.starts_with(R"({"folder":")" + inbox +
                                            R"(","days":30,"cutoff":"2024-05-01T00:00:00Z")"))
      << first->checkpoint;

  ews_.add_message(inbox, {.subject = "newer", .received = "2024-06-02T00:00:00Z"});
  // One day later than before. Moving forward is allowed, because the mail seen so far already
  // covers the smaller range.
  bound.cutoff = *quillpost_ews::xml::parse_ews_datetime("2024-05-02T00:00:00Z");
  auto next = run(provider_->sync_folder_bounded(ref(inbox), first->checkpoint, bound));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->messages.size(), 1u);
  EXPECT_EQ(next->messages[0].subject, "newer");

  // A cutoff moved back, another window length, another folder or the unbounded slot's token cannot continue.
  const auto before = ews_.operations().size();
  auto moved_back = bound;
  // One second earlier than the cutoff in the checkpoint. Mail from that second was never asked
  // for, so even this small step back is refused.
  moved_back.cutoff = *quillpost_ews::xml::parse_ews_datetime("2024-05-01T23:59:59Z");
  auto other_days = bound;
  other_days.days = 31;
  EXPECT_TRUE(run(provider_->sync_folder_bounded(ref(inbox), next->checkpoint, moved_back))
                  .error()
                  .is(ProviderErrorKind::Conflict));
  EXPECT_TRUE(run(provider_->sync_folder_bounded(ref(inbox), next->checkpoint, other_days))
                  .error()
                  .is(ProviderErrorKind::Conflict));
  EXPECT_TRUE(run(provider_->sync_folder_bounded(ref(ews_.folder_id("drafts")), next->checkpoint, bound))
                  .error()
                  .is(ProviderErrorKind::Conflict));
  auto plain = sync(inbox, std::nullopt);
  // Taken after the unbounded synchronisation, which sends requests of its own; the refusal that
  // follows must add none.
  const auto after_plain = ews_.operations().size();
  EXPECT_TRUE(run(provider_->sync_folder_bounded(ref(inbox), plain.checkpoint, bound))
                  .error()
                  .is(ProviderErrorKind::Conflict));
  EXPECT_EQ(ews_.operations().size(), after_plain);
  EXPECT_GT(after_plain, before);
}

}  // namespace

namespace {

// Three ways of looking at a folder without synchronising it: a short preview of the newest mail,
// a paged inventory and a text search. Each applies its limit and treats items other than messages
// in its own way.
TEST_F(EwsProviderTest, PreviewInventoryAndSearchPageThroughFolders) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  for (int i = 0; i < 5; ++i) {
    // Gives invoice 0, note 1, invoice 2, note 3 and invoice 4, dated from the 1st to the 5th of
    // March, so a higher number means newer mail.
    ews_.add_message(inbox, {.subject = (i % 2 == 0 ? "invoice " : "note ") + std::to_string(i),
                             .received = "2024-03-0" + std::to_string(i + 1) + "T09:00:00Z"});
  }
  ews_.add_message(inbox, {.subject = "meeting", .received = "2024-03-09T09:00:00Z", .kind = "CalendarItem"});

  auto preview =
      run(provider_->recent_inbox_preview(ref(inbox), 3, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(preview) << preview.error().display_text();
  // The limit of 3 is applied first and takes the calendar item, invoice 4 and note 3. The
  // calendar item is dropped afterwards, so a preview may hold fewer messages than asked for even
  // when older ones exist.
  ASSERT_EQ(preview->size(), 2u);  // the newest item is not a message
  EXPECT_EQ((*preview)[0].subject, "invoice 4");
  EXPECT_EQ((*preview)[1].subject, "note 3");
  // The first value above the permitted range; it is refused and not reduced to 100.
  EXPECT_EQ(protocol_text(run(provider_->recent_inbox_preview(ref(inbox), 101,
                                                              quillpost_contracts::model::SyncWindow::all()))
                              .error()),
            "Recent mail limit must be between 1 and 100");
  // An item answered without its ItemId fails the preview.
  const std::string elsewhere = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Elsewhere");
  ews_.add_message(elsewhere, {.subject = "no id", .id_withheld = true});
  EXPECT_EQ(protocol_text(run(provider_->recent_inbox_preview(ref(elsewhere), 3,
                                                              quillpost_contracts::model::SyncWindow::all()))
                              .error()),
            "EWS response lacks ItemId");
  // The preview reads one page: a server that says more would follow (without moving on) is not asked.
  ews_.answer_next_with(
      "FindItem",
      "<m:FindItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
      "<m:RootFolder IncludesLastItemInRange=\"false\"><t:Items/></m:RootFolder>"
      "</m:FindItemResponseMessage>");
  auto empty =
      run(provider_->recent_inbox_preview(ref(inbox), 3, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(empty) << protocol_text(empty.error());
  EXPECT_TRUE(empty->empty());

  auto page = run(provider_->migration_inventory_page(ref(inbox), std::nullopt));
  ASSERT_TRUE(page);
  // The five messages, without the calendar item. No cursor means that the folder has been read to
  // its end.
  EXPECT_EQ(page->items.size(), 5u);
  EXPECT_FALSE(page->next_cursor);
  // A cursor is a JSON array of the folder id and the offset to go on from. The offset of 200 lies
  // beyond the end of this folder, which gives a valid page and no error.
  const std::string cursor = R"([")" + inbox + R"(",200])";
  EXPECT_TRUE(run(provider_->migration_inventory_page(ref(inbox), cursor)));
  // The folder id inside the cursor must be that of the folder asked for, otherwise the offset
  // would be applied to the wrong list.
  EXPECT_TRUE(run(provider_->migration_inventory_page(ref(ews_.folder_id("drafts")), cursor))
                  .error()
                  .is(ProviderErrorKind::Conflict));

  quillpost_contracts::support::SearchQuery query;
  query.text = "invoice";
  query.folders = {inbox};
  query.offset = 1;
  query.limit = 10;
  auto found = run(provider_->search(query));
  ASSERT_TRUE(found) << found.error().display_text();
  // Three subjects hold "invoice", and an offset of 1 passes over the first, which leaves two.
  EXPECT_EQ(found->size(), 2u);
  query.offset = 0;
  query.limit = 4;
  // A text of nothing but white space is no query: every item matches.
  for (const char* blank : {" ", "\u3000"}) {
    query.text = blank;
    // No more than three items hold "invoice", so reaching the limit of 4 shows that the blank
    // text no longer narrows the search.
    EXPECT_EQ(run(provider_->search(query))->size(), 4u) << blank;
  }
}

}  // namespace

namespace {

// The read and draft states travel together in one integer property of the created item. The
// server takes both from it, so a wrong value would show up as an imported message that is unread
// or still a draft.
TEST_F(EwsProviderTest, ImportWritesTheMessageFlagsOfItsReadAndDraftState) {
  connect();
  const std::string archive = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Imported");
  struct Case {
    bool seen;
    bool draft;
    // Seen contributes 1 and draft 8, so a message with both has 1 + 8 = 9.
    int flags;
  };
  int n = 0;
  for (const Case c :
       {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 8}, Case{true, true, 9}}) {
    quillpost_contracts::support::MessageImport item;
    // The counter gives each message its own Message-ID and thus its own bytes. Otherwise the
    // second import would find the first one's copy and create nothing.
    item.raw = std::make_shared<const std::string>(fmt::format(
        "From: a@example.test\r\nSubject: m\r\nMessage-ID: <f{}@example.test>\r\n\r\nb\r\n", ++n));
    item.fingerprint = quillpost_contracts::identity::fingerprint_of(item.bytes());
    item.meta.received_at = *quillpost_ews::xml::parse_ews_datetime("2019-05-01T08:00:00Z");
    item.meta.flags.seen = c.seen;
    item.meta.flags.draft = c.draft;
    auto imported = run(provider_->import_message(ref(archive), item));
    ASSERT_TRUE(imported) << imported.error().display_text();
    const std::string request = ews_.last_request("CreateItem");
    EXPECT_TRUE(contains(
        request,
        fmt::format("PropertyTag=\"0x0E07\" PropertyType=\"Integer\"/><t:Value>{}</t:Value>", c.flags)))
        << request;
    // The item's content in its order: the MAPI properties, the program's fingerprint, the follow-up flag.
    EXPECT_LT(request.find("PropertyTag=\"0x1081\""), request.find("PropertyName=\"Fingerprint\""));
    // A text that is not found yields npos, the largest value, and fails as the left side of a
    // comparison. With the fingerprint on the left here, its absence cannot go unnoticed.
    EXPECT_LT(request.find("PropertyName=\"Fingerprint\""), request.find("<t:Flag>"));
    // The read state is not sent a second time as an element of its own, so there is one source
    // for it.
    EXPECT_FALSE(contains(request, "<t:IsRead>"));
    auto stored = ews_.item(imported->remote().remote_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->message.read, c.seen) << c.flags;
    EXPECT_EQ(stored->message.draft, c.draft) << c.flags;
  }
}

// Paging offsets are unsigned 32-bit numbers: a larger IndexedPagingOffset is no number, and the offset
// reached by counting the items received wraps.
TEST_F(EwsProviderTest, PagingOffsetsAreThirtyTwoBitNumbers) {
  connect();
  const std::string inbox = ews_.folder_id("inbox");
  // Closes the elements that find_page opens, so the two are valid XML only when joined.
  const std::string one_item =
      "<t:Items><t:Message><t:ItemId Id=\"x\" ChangeKey=\"k\"/></t:Message></t:Items></m:RootFolder>"
      "</m:FindItemResponseMessage>";
  auto find_page = [&](const std::string& offset_attribute) {
    return "<m:FindItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
           "<m:RootFolder TotalItemsInView=\"9\" IncludesLastItemInRange=\"false\"" +
           offset_attribute + ">" + one_item;
  };
  // 4294967295 is the largest 32-bit number. Counting on by the one item in the answer gives 0.
  const std::string last_offset = R"([")" + inbox + R"(",4294967295])";
  struct Case {
    const char* name;
    std::string offset_attribute;
    // Both cases below end in an error, so this holds the expected error text.
    std::string next;  // the next cursor, or the error
  };
  // In the first case the offset is counted as 4294967295 + 1 = 0, which is not beyond the page
  // just read. In the second, 4294967296 does not fit and is treated as if it were missing, which
  // leads to the same sum. Without this check the inventory would start again at 0 and go round
  // for ever.
  const Case cases[] = {
      {"no offset: counted on, wrapping to 0", "", "EWS item pagination did not advance"},
      {"an offset above 32 bits is no number", " IndexedPagingOffset=\"4294967296\"",
       "EWS item pagination did not advance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ews_.answer_next_with("FindItem", find_page(c.offset_attribute));
    auto page = run(provider_->migration_inventory_page(ref(inbox), last_offset));
    ASSERT_FALSE(page);
    EXPECT_EQ(protocol_text(page.error()), c.next);
  }
  // A leading plus sign is accepted, and the cursor then holds the plain number 12. The offset
  // named by the server is used in preference to counting the items, which would give 1.
  ews_.answer_next_with("FindItem", find_page(" IndexedPagingOffset=\"+12\""));
  auto page = run(provider_->migration_inventory_page(ref(inbox), std::nullopt));
  ASSERT_TRUE(page) << protocol_text(page.error());
  EXPECT_EQ(page->next_cursor, R"([")" + inbox + R"(",12])");

  ews_.answer_next_with(
      "FindFolder",
      "<m:FindFolderResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
      "<m:RootFolder IncludesLastItemInRange=\"false\" IndexedPagingOffset=\"4294967296\"><t:Folders>"
      "<t:Folder><t:FolderId Id=\"f\"/><t:DisplayName>f</t:DisplayName></t:Folder></t:Folders></m:RootFolder>"
      "</m:FindFolderResponseMessage>");
  // Folder pages have no fallback by counting: when more is said to follow, an offset that cannot
  // be read is an error.
  auto folders = run(provider_->list_folders());
  ASSERT_FALSE(folders);
  EXPECT_EQ(protocol_text(folders.error()), "Missing EWS folder page offset");
}

// The import creates its message as every item is created (saved only, no meeting messages) and reads the
// new reference from the answer as every creation does.
TEST_F(EwsProviderTest, AnImportIsAnItemCreationWithItsReferenceReadFromTheAnswer) {
  connect();
  const std::string archive = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Imported");
  int n = 0;
  // Every call imports a new message, so the search for an existing copy finds nothing and the
  // import gets as far as CreateItem, whose answer is under test.
  auto import = [&]() {
    quillpost_contracts::support::MessageImport item;
    item.raw = std::make_shared<const std::string>(fmt::format(
        "From: a@example.test\r\nSubject: m\r\nMessage-ID: <r{}@example.test>\r\n\r\nb\r\n", ++n));
    item.fingerprint = quillpost_contracts::identity::fingerprint_of(item.bytes());
    item.meta.received_at = *quillpost_ews::xml::parse_ews_datetime("2019-05-01T08:00:00Z");
    return run(provider_->import_message(ref(archive), item));
  };
  ASSERT_TRUE(import());
  EXPECT_TRUE(
      contains(ews_.last_request("CreateItem"),
               "<m:CreateItem MessageDisposition=\"SaveOnly\" SendMeetingInvitations=\"SendToNone\">"))
      << ews_.last_request("CreateItem");
  // Left open on purpose: each case adds its own content and the closing tag.
  const std::string ok =
      "<m:CreateItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError"
      "</m:ResponseCode>";
  struct Case {
    const char* name;
    std::string messages;
    const char* error;
  };
  // A creation must answer with exactly one item that has an id which is not empty. Anything else
  // leaves the caller without a reference to what was created, so it is an error although the
  // server reported success.
  const Case cases[] = {
      {"no Items: the message itself is read", ok + "</m:CreateItemResponseMessage>",
       "EWS response lacks ItemId"},
      {"two items",
       ok + "<m:Items><t:Message><t:ItemId Id=\"a\"/></t:Message><t:Message><t:ItemId Id=\"b\"/></t:Message>"
            "</m:Items></m:CreateItemResponseMessage>",
       "Expected one EWS response item"},
      {"an empty id",
       ok + "<m:Items><t:Message><t:ItemId Id=\"\"/></t:Message></m:Items></m:CreateItemResponseMessage>",
       "Expected one EWS item reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer to CreateItem alone; the searches that the import makes beforehand are
    // answered by the fake as usual.
    ews_.answer_next_with("CreateItem", c.messages);
    auto imported = import();
    ASSERT_FALSE(imported);
    EXPECT_EQ(protocol_text(imported.error()), c.error);
  }
}

// An import may be interrupted and run again, so it looks for an existing copy first: by the
// fingerprint stored with its own imports, then by Message-ID with a comparison of the bytes.
// is_imported() tells a new item from one that was found.
TEST_F(EwsProviderTest, ImportsKeepStateAndAreNotRepeated) {
  connect();
  const std::string archive = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Imported");
  quillpost_contracts::support::MessageImport item;
  item.raw = std::make_shared<const std::string>(
      "From: a@example.test\r\nSubject: old mail\r\nMessage-ID: <i1@example.test>\r\n\r\nbody\r\n");
  item.fingerprint = quillpost_contracts::identity::fingerprint_of(item.bytes());
  item.meta.received_at = *quillpost_ews::xml::parse_ews_datetime("2019-05-01T08:00:00Z");
  item.meta.flags.seen = true;
  item.meta.flags.flagged = true;
  item.meta.flags.answered = true;
  item.meta.keywords = {"Work"};

  auto first = run(provider_->import_message(ref(archive), item));
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_TRUE(first->is_imported());
  auto stored = ews_.item(first->remote().remote_id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->message.read);
  EXPECT_TRUE(stored->message.flagged);
  EXPECT_FALSE(stored->message.draft);
  // The answered flag ends up as the same verb that set_flags writes.
  EXPECT_EQ(stored->message.verb, 102);
  EXPECT_EQ(stored->message.categories, std::vector<std::string>{"Work"});
  // The received time is the one given with the import and not the moment of the import, so old
  // mail keeps its place in the folder.
  EXPECT_EQ(stored->message.received, "2019-05-01T08:00:00+00:00");

  auto again = run(provider_->import_message(ref(archive), item));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote().remote_id, first->remote().remote_id);
  EXPECT_EQ(ews_.items_in(archive).size(), 1u);

  // The same bytes already in the folder under their Message-ID, put there by another program.
  const std::string other = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Elsewhere");
  const std::string placed = ews_.add_message(
      other, {.subject = "old mail", .message_id = "<i1@example.test>", .mime = std::string(item.bytes())});
  // Has the same Message-ID but one byte more. The id alone is not proof of the same message, and
  // taking this copy would lose the original content.
  ews_.add_message(
      other,
      {.subject = "old mail", .message_id = "<i1@example.test>", .mime = std::string(item.bytes()) + "x"});
  auto found = run(provider_->import_message(ref(other), item));
  ASSERT_TRUE(found) << found.error().display_text();
  EXPECT_FALSE(found->is_imported());
  EXPECT_EQ(found->remote().remote_id, placed);
  // Still the two that were placed there, so nothing was created.
  EXPECT_EQ(ews_.items_in(other).size(), 2u);

  // The search by Message-ID goes on past its first page: the copy holding these bytes comes second.
  const std::string paged = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Paged");
  ews_.add_message(
      paged,
      {.subject = "old mail", .message_id = "<i1@example.test>", .mime = std::string(item.bytes()) + "y"});
  const std::string later = ews_.add_message(
      paged, {.subject = "old mail", .message_id = "<i1@example.test>", .mime = std::string(item.bytes())});
  // With one item a page, the two copies lie on two pages and the search has to ask again to see
  // the second.
  ews_.set_find_page_size(1);
  auto paged_found = run(provider_->import_message(ref(paged), item));
  ASSERT_TRUE(paged_found) << paged_found.error().display_text();
  EXPECT_FALSE(paged_found->is_imported());
  EXPECT_EQ(paged_found->remote().remote_id, later);
  EXPECT_EQ(ews_.items_in(paged).size(), 2u);
  // A search still not at its end after 1024 pages gives up.
  for (int i = 0; i < 1024; ++i) {
    ews_.add_message(paged, {.subject = "old mail", .message_id = "<i1@example.test>", .mime = "copy"});
  }
  // The folder still holds a copy with exactly these bytes, and the import fails all the same: an
  // unfinished search is neither taken as a match nor as leave to create another copy.
  EXPECT_EQ(protocol_text(run(provider_->import_message(ref(paged), item)).error()),
            "EWS search exceeds limits");
  ews_.set_find_page_size(1000);

  // The content changes while the fingerprint stays that of the old bytes. The archive already
  // holds an import under that fingerprint, so the bytes must be checked before the search, or
  // that copy would be returned for content it does not have.
  item.raw = std::make_shared<const std::string>(std::string(item.bytes()) + "tampered");
  EXPECT_EQ(protocol_text(run(provider_->import_message(ref(archive), item)).error()),
            "MIME fingerprint mismatch");
}

}  // namespace

namespace {

// Deleting for good cannot be undone, so the provider allows it only within Deleted Items and
// checks where a folder lies before it acts. One folder outside serves as the counterexample and
// has to survive everything.
TEST_F(EwsProviderTest, OnlyDeletedItemsAndWhatLiesInItAreRemovedForGood) {
  connect();
  const std::string trash = ews_.folder_id("deleteditems");
  const std::string kept = ews_.add_folder(ews_.folder_id("inbox"), "Kept");
  const std::string old = ews_.add_folder(trash, "Old");
  const std::string older = ews_.add_folder(old, "Older");
  ews_.add_message(trash, {.subject = "gone soon"});

  EXPECT_EQ(run(provider_->delete_folder_permanently(ref(kept))).error().auth_error(),
            AuthError::PermissionDenied);
  EXPECT_TRUE(ews_.folder(kept));
  // Lies two levels below Deleted Items, so looking at the direct parent would not be enough; the
  // chain of parents has to be followed upwards.
  ASSERT_TRUE(run(provider_->delete_folder_permanently(ref(older))));
  EXPECT_FALSE(ews_.folder(older));

  // Refused although the inbox is a valid folder: the call empties the one folder that is Deleted
  // Items and does not take the caller's word for it.
  EXPECT_EQ(run(provider_->empty_trash_recursively(ref(ews_.folder_id("inbox")))).error().auth_error(),
            AuthError::PermissionDenied);
  ASSERT_TRUE(run(provider_->empty_trash_recursively(ref(trash))));
  EXPECT_TRUE(ews_.items_in(trash).empty());
  // Emptying covers subfolders as well as messages, while Deleted Items itself remains.
  EXPECT_FALSE(ews_.folder(old));
  EXPECT_TRUE(ews_.folder(kept));
}

}  // namespace
