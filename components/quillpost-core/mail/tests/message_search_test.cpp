// The search behind "messages.search": the local index, joined by what a connected account's server finds
// in messages whose text is not stored here, or which are not stored here at all.

#include <functional>

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/views/message_search.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::ProviderError;
using quillpost_test_support::FakeProvider;

class MessageSearchTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    quillpost_contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.server_search = true;
    account = add_account("me@example.org", quillpost_contracts::model::AccountKind::Imap, {}, caps);
    // The server's references name the account, as a provider's do.
    FakeProvider::Options options;
    options.account_id = LocalId::from_row(account);
    server = FakeProvider::create(options);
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
    auto ref = server->add_message(server_folder, raw);
    return add_message(account, folder, ref.remote_id, raw, received, cached);
  }

  void connect() { scheduler->set_session(LocalId::from_row(account), server); }

  std::vector<std::int64_t> found(const std::string& text, std::optional<std::int64_t> scope = std::nullopt) {
    std::optional<LocalId> folder;
    if (scope) folder = LocalId::from_row(*scope);
    auto page = run(views::search_messages(core(), text, folder));
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message);
    std::vector<std::int64_t> ids;
    if (!page) return ids;
    for (const auto& row : page->rows) ids.push_back(row.id.value());
    EXPECT_EQ(page->total, ids.size());
    return ids;
  }

  std::shared_ptr<FakeProvider> server = FakeProvider::create();
  quillpost_contracts::identity::RemoteRef server_inbox, server_archive;
  std::int64_t account = 0, inbox = 0, archive = 0, local_hit = 0, server_hit = 0;
};

TEST_F(MessageSearchTest, NotConnectedAnswersTheLocalIndexOnly) {
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
}

TEST_F(MessageSearchTest, ServerMatchesJoinNewestFirstWithoutDuplicates) {
  connect();
  EXPECT_EQ(found("lantern"), (std::vector<std::int64_t>{local_hit, server_hit}));
}

TEST_F(MessageSearchTest, AScopeAsksOnlyItsFolderOnTheServer) {
  connect();
  EXPECT_EQ(found("lantern", inbox), std::vector<std::int64_t>{local_hit});
  EXPECT_EQ(found("lantern", archive), std::vector<std::int64_t>{server_hit});
}

TEST_F(MessageSearchTest, AFailingServerLeavesTheLocalAnswer) {
  connect();
  server->fail_next("search", ProviderError::network("connection lost"));
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
}

TEST_F(MessageSearchTest, BlankTextListsTheNewestWithoutAskingTheServer) {
  connect();
  server->clear_calls();
  EXPECT_EQ(found("  ").size(), 3u);
  for (const auto& call : server->calls()) EXPECT_NE(call, "search");
}

TEST_F(MessageSearchTest, AccountsWithoutServerSearchAreNotAsked) {
  const auto other = add_account("other@example.org");
  scheduler->set_session(LocalId::from_row(other), server);
  server->clear_calls();
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
  for (const auto& call : server->calls()) EXPECT_NE(call, "search");
}

TEST_F(MessageSearchTest, PurgedMessagesStayHiddenWhenTheServerStillFindsThem) {
  connect();
  exec_sql("UPDATE messages SET pending_purge=1 WHERE id=" + std::to_string(server_hit));
  EXPECT_EQ(found("lantern"), std::vector<std::int64_t>{local_hit});
}

// Mail only the server holds (outside the offline period, or not synchronised yet): its headers are
// stored in the folder that holds it, without moving that folder's sync token, and it lists and opens.
TEST_F(MessageSearchTest, ServerOnlyMatchesAreStoredInTheirFolderAndListed) {
  MailSpec spec;
  spec.subject = "Old minutes";
  spec.text = "the lantern of last year\n";
  quillpost_contracts::support::RemoteMessage header;
  header.subject = spec.subject;
  server->add_message(server_archive, build_mail(spec), header);
  // The fixture's synchronisation left the Archive at token "x" (one pass).
  const std::string token_sql =
      "SELECT count(*) FROM folders WHERE sync_token='x' AND id=" + std::to_string(archive);
  ASSERT_EQ(query_int(token_sql), 1);
  const auto before = query_int("SELECT max(id) FROM messages");
  connect();

  struct Case {
    const char* name;
    std::optional<std::int64_t> scope;
    std::size_t listed;
  };
  // Asked in the Inbox, the server finds nothing of the Archive; asked there or everywhere, it does.
  for (const auto& c :
       {Case{"inbox", inbox, 1}, Case{"archive", archive, 2}, Case{"everywhere", std::nullopt, 3}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found("lantern", c.scope).size(), c.listed);
  }
  // Stored once, in the Archive, with its headers and without its body.
  const auto stored_id = query_int("SELECT max(id) FROM messages");
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE id>" + std::to_string(before)), 1);
  EXPECT_EQ(query_int(token_sql), 1);
  auto page = run(views::search_messages(core(), "lantern", std::nullopt));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->rows[2].id.value(), stored_id);
  EXPECT_EQ(page->rows[2].folder_id.value(), archive);
  EXPECT_EQ(page->rows[2].subject, "Old minutes");
  EXPECT_FALSE(page->rows[2].body_cached);
}

TEST_F(MessageSearchTest, ServerOnlyMatchesStayOutWhereTheyCannotBeStored) {
  MailSpec spec;
  spec.subject = "Unsynchronised";
  spec.text = "a lantern elsewhere\n";
  struct Case {
    const char* name;
    std::optional<std::int64_t> scope;
    std::function<void()> arrange;
    std::vector<std::int64_t> listed;
  };
  const Case cases[] = {
      {"headers cannot be read",
       archive,
       [&] { server->fail_next("fetch_headers", ProviderError::network("connection lost")); },
       {server_hit}},
      // A folder the sync has never been through: the sync lists its mail itself.
      {"folder never synchronised",
       std::nullopt,
       [&] { exec_sql("UPDATE folders SET sync_token=NULL WHERE id=" + std::to_string(archive)); },
       {local_hit, server_hit}},
  };
  const auto messages = query_int("SELECT count(*) FROM messages");
  server->add_message(server_archive, build_mail(spec));
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(found("lantern", c.scope), c.listed);
    EXPECT_EQ(query_int("SELECT count(*) FROM messages"), messages);
  }
}

}  // namespace
}  // namespace quillpost_core::testing
