// The search behind "messages.search": the local index, joined by what a connected account's server finds
// in messages whose text is not stored here.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/views/message_search.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::ProviderError;
using quillpost_test_support::FakeProvider;

// Checks that a message search joins local index hits with what a connected server finds, and
// falls back to the local hits when the server cannot help. SetUp puts three messages both on a
// fake server and in the store, under the same remote ids, so that a server match can be traced to
// a stored row. The account starts without a session, so a test that wants server matches must
// call connect() before found(). found() runs one search and reduces the page to row ids in page
// order, which lets the tests compare order and duplicates directly.
class MessageSearchTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    quillpost_contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.server_search = true;
    account = add_account("me@example.org", quillpost_contracts::model::AccountKind::Imap, {}, caps);
    server_inbox = server->add_folder("INBOX", FolderRole::Inbox);
    server_archive = server->add_folder("Archive");
    // The store knows the folders by the server's ids, as synchronisation would store them.
    auto ids =
        add_folders(account, {{server_inbox.remote_id, FolderRole::Inbox}, {server_archive.remote_id}});
    inbox = ids[server_inbox.remote_id];
    archive = ids[server_archive.remote_id];

    // Stored with its body: the local index finds "lantern" in it.
    local_hit = stored(server_inbox, inbox, "Lantern plans", "about the lantern", 300, true);
    // Stored without its body: only the server can find "lantern" in its text.
    server_hit = stored(server_archive, archive, "Minutes", "the lantern again", 200, false);
    // Neither finds it.
    stored(server_inbox, inbox, "Other", "nothing here", 100, false);
  }

  std::int64_t stored(const quillpost_contracts::identity::RemoteRef& server_folder, std::int64_t folder,
                      const std::string& subject, const std::string& body, std::int64_t received,
                      bool cached) {
    MailSpec spec;
    spec.subject = subject;
    spec.text = body + "\n";
    const std::string raw = build_mail(spec);
    // The server copy comes first because it yields the remote id under which the row is stored.
    auto ref = server->add_message(server_folder, raw);
    return add_message(account, folder, ref.remote_id, raw, received, cached);
  }

  void connect() { scheduler->set_session(LocalId::from_row(account), server); }

  std::vector<std::int64_t> found(const std::string& text, std::optional<std::int64_t> scope = std::nullopt) {
    std::optional<LocalId> folder;
    if (scope) folder = LocalId::from_row(*scope);
    auto page = run(views::search_messages(core(), text, folder));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return; a failed search therefore goes on to the empty list below.
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message);
    std::vector<std::int64_t> ids;
    if (!page) return ids;
    for (const auto& row : page->rows) ids.push_back(row.id.value());
    EXPECT_EQ(page->total, ids.size());
    return ids;
  }

  // Created with the fixture object, so it exists before SetUp adds folders, and each test gets
  // its own server.
  std::shared_ptr<FakeProvider> server = FakeProvider::create();
  quillpost_contracts::identity::RemoteRef server_inbox, server_archive;
  std::int64_t account = 0, inbox = 0, archive = 0, local_hit = 0, server_hit = 0;
};

TEST_F(MessageSearchTest, NotConnectedAnswersTheLocalIndexOnly) {
  // server_hit is stored too, but its subject is "Minutes" and its body is not cached, so the word
  // is nowhere in the local index.
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
}

TEST_F(MessageSearchTest, ServerMatchesJoinNewestFirstWithoutDuplicates) {
  connect();
  // Both messages are on the server, so local_hit can come from either side and must still appear
  // once; received times 300 and 200 give the order.
  EXPECT_EQ(found("lantern"), (std::vector<std::int64_t>{local_hit, server_hit}));
}

TEST_F(MessageSearchTest, AScopeAsksOnlyItsFolderOnTheServer) {
  connect();
  EXPECT_EQ(found("lantern", inbox), std::vector<std::int64_t>{local_hit});
  EXPECT_EQ(found("lantern", archive), std::vector<std::int64_t>{server_hit});
}

TEST_F(MessageSearchTest, AFailingServerLeavesTheLocalAnswer) {
  connect();
  // Without this failure server_hit would be listed as well; found() also expects the page itself
  // to succeed.
  server->fail_next("search", ProviderError::network("connection lost"));
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
}

TEST_F(MessageSearchTest, BlankTextListsTheNewestWithoutAskingTheServer) {
  connect();
  server->clear_calls();
  // All three rows count here, including the one without a cached body.
  EXPECT_EQ(found("  ").size(), 3u);
  for (const auto& call : server->calls()) EXPECT_NE(call, "search");
}

TEST_F(MessageSearchTest, AccountsWithoutServerSearchAreNotAsked) {
  const auto other = add_account("other@example.org");
  // The first account stays without a session, so a "search" call in the log could only come from
  // this one.
  scheduler->set_session(LocalId::from_row(other), server);
  server->clear_calls();
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
  for (const auto& call : server->calls()) EXPECT_NE(call, "search");
}

TEST_F(MessageSearchTest, PurgedMessagesStayHiddenWhenTheServerStillFindsThem) {
  connect();
  // Only the local row is marked; the server copy remains and still matches.
  exec_sql("UPDATE messages SET pending_purge=1 WHERE id=" + std::to_string(server_hit));
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
}

}  // namespace
}  // namespace quillpost_core::testing
