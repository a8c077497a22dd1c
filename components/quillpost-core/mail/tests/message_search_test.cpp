// The search behind "messages.search": the local index alone, whatever the accounts' servers would find.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/views/message_search.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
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

// Connected or not, with a server that would find more: the answer is the local index's, and the server is
// never asked, whatever the scope.
TEST_F(MessageSearchTest, OnlyTheLocalIndexIsSearched) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<std::int64_t> scope;
    std::vector<std::int64_t> listed;
  };
  const Case cases[] = {
      {"not connected", false, std::nullopt, {local_hit}},
      {"connected, every folder", true, std::nullopt, {local_hit}},
      {"connected, the folder of the local match", true, inbox, {local_hit}},
      {"connected, the folder whose match only the server could find", true, archive, {}},
  };
  const auto messages = query_int("SELECT count(*) FROM messages");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connected) connect();
    server->clear_calls();
    EXPECT_EQ(found("lantern", c.scope), c.listed);
    EXPECT_TRUE(server->calls().empty());
    EXPECT_EQ(query_int("SELECT count(*) FROM messages"), messages);
  }
}

TEST_F(MessageSearchTest, BlankTextListsTheNewest) { EXPECT_EQ(found("  ").size(), 3u); }

TEST_F(MessageSearchTest, PurgedMessagesAreNotFound) {
  exec_sql("UPDATE messages SET pending_purge=1 WHERE id=" + std::to_string(local_hit));
  EXPECT_TRUE(found("lantern").empty());
}

}  // namespace
}  // namespace quillpost_core::testing
