// Contacts and tasks of a workspace account against a real Radicale on loopback (TLS with the test CA,
// Basic authentication): the account's session URL lies on Radicale's origin, so discovery, reads, writes
// and synchronisation all reach the real CardDAV and CalDAV server. "Another client" writes straight to
// Radicale over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dav.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/radicale_suite.hpp"
#include "workspace.hpp"

namespace {

namespace http = quillpost_net::http;
namespace workspace = quillpost_jmap::workspace;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_test_support::radicale::RadicaleSuite;

const LocalId kAccount = LocalId::from_row(7);

std::string card(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
         ";;;;\r\nEMAIL;TYPE=INTERNET:" + uid + "@example.test\r\nEND:VCARD\r\n";
}

std::string todo(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + summary +
         "\r\nSTATUS:NEEDS-ACTION\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

class WorkspaceRadicaleTest : public RadicaleSuite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(radicale_started());
    context = workspace::Context{kAccount, make_session(false)};
    auto client = http::HttpClient::create(rt.executor(), {});
    ASSERT_TRUE(client.has_value());
    other = *client;
  }

  // A session read from "/jmap/session" on Radicale's origin, as a workspace server would publish it.
  std::shared_ptr<const quillpost_jmap::transport::JmapSession> make_session(bool read_only) {
    auto session = std::make_shared<quillpost_jmap::transport::JmapSession>();
    session->base_url = *quillpost_net::url::parse(server_->url("/jmap/session"));
    session->credentials = quillpost_contracts::support::Credentials::password("alice", "secret");
    session->client = *quillpost_jmap::transport::build_https_client(rt.executor());
    session->read_only = read_only;
    return session;
  }

  http::HttpResponse raw(const std::string& method, const std::string& path, std::string body,
                         const std::string& type) {
    auto r = quillpost_test_support::radicale::send_as_alice(*other, rt, method, server_->url(path),
                                                             std::move(body), type);
    EXPECT_TRUE(r.has_value());
    return r.value_or(http::HttpResponse{});
  }

  RemoteRef collection(const std::string& name) {
    return {kAccount, server_->url("/alice/" + name + "/"), {}};
  }

  quillpost_platform::Runtime rt;
  workspace::Context context;
  std::shared_ptr<http::HttpClient> other;
};

TEST_F(WorkspaceRadicaleTest, DiscoveryListsTheAddressBookAndTheTaskCalendarOnly) {
  auto books = rt.block_on(workspace::list_address_books(context));
  ASSERT_TRUE(books.has_value()) << books.error().display_text();
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ((*books)[0].name, "People");
  EXPECT_EQ((*books)[0].remote, collection("people"));
  EXPECT_TRUE((*books)[0].can_write);

  // The event calendars "work" and "shared" take no VTODO: they are no task lists.
  auto lists = rt.block_on(workspace::list_task_lists(context));
  ASSERT_TRUE(lists.has_value()) << lists.error().display_text();
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ((*lists)[0].name, "Todo");
  EXPECT_EQ((*lists)[0].remote, collection("todo"));

  // Wrong credentials: the server's refusal, not an empty listing.
  auto session = std::make_shared<quillpost_jmap::transport::JmapSession>();
  session->base_url = context.session->base_url;
  session->credentials = quillpost_contracts::support::Credentials::password("alice", "wrong");
  session->client = context.session->client;
  auto refused = rt.block_on(workspace::list_address_books(workspace::Context{kAccount, session}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Auth);
}

TEST_F(WorkspaceRadicaleTest, ContactsAreWrittenSynchronisedAndRemoved) {
  auto book = collection("people");
  auto first = rt.block_on(workspace::sync_contacts(context, book, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();

  auto saved =
      rt.block_on(workspace::save_contact(context, book, card("ada-1", "Ada Lovelace"), std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error().display_text();
  EXPECT_TRUE(saved->remote_id.starts_with(book.remote_id));
  EXPECT_TRUE(saved->remote_id.ends_with(".vcf"));
  ASSERT_TRUE(saved->remote_rev.has_value());

  // Saving the same new card again reaches the same resource, which Radicale refuses (412) and holds in its
  // own writing of the card, other bytes than were sent: a conflict, and one copy is kept.
  auto again =
      rt.block_on(workspace::save_contact(context, book, card("ada-1", "Ada Lovelace"), std::nullopt));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ProviderErrorKind::Conflict) << again.error().display_text();

  auto second = rt.block_on(workspace::sync_contacts(context, book, first->checkpoint));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  ASSERT_EQ(second->created.size(), 1u);
  EXPECT_TRUE(second->updated.empty());
  EXPECT_EQ(second->created[0].uid, "ada-1");
  EXPECT_EQ(second->created[0].remote, *saved);

  auto text = rt.block_on(workspace::fetch_contact(context, *saved));
  ASSERT_TRUE(text.has_value()) << text.error().display_text();
  EXPECT_NE(text->find("Ada Lovelace"), std::string::npos);

  // Another client edits the card: the next sync lists it as updated, and the old revision is stale.
  auto path = saved->remote_id.substr(server_->url("").size());
  auto put = raw("PUT", path, card("ada-1", "Ada King"), "text/vcard");
  ASSERT_LT(put.status, 300);
  auto third = rt.block_on(workspace::sync_contacts(context, book, second->checkpoint));
  ASSERT_TRUE(third.has_value()) << third.error().display_text();
  ASSERT_EQ(third->updated.size(), 1u);
  EXPECT_TRUE(third->created.empty());
  EXPECT_NE(third->updated[0].vcard.find("Ada King"), std::string::npos);
  EXPECT_NE(third->checkpoint, second->checkpoint);
  auto stale = rt.block_on(workspace::fetch_contact(context, *saved));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), ProviderErrorKind::Conflict);

  // Importing a card of a UID the book holds answers the held contact and writes nothing.
  auto imported = rt.block_on(workspace::import_contact(context, book, card("ada-1", "Ada"), "ada-1"));
  ASSERT_TRUE(imported.has_value()) << imported.error().display_text();
  EXPECT_FALSE(imported->is_imported());
  EXPECT_EQ(imported->remote(), third->updated[0].remote);

  // A delete with the stale tag is refused; with the current one the card goes, and the sync says so.
  auto refused = rt.block_on(workspace::delete_contact(context, *saved));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Conflict);
  auto removed = rt.block_on(workspace::delete_contact(context, third->updated[0].remote));
  ASSERT_TRUE(removed.has_value()) << removed.error().display_text();
  auto gone = rt.block_on(workspace::delete_contact(context, third->updated[0].remote));
  EXPECT_TRUE(gone.has_value()) << "a contact already gone counts as removed";
  auto fourth = rt.block_on(workspace::sync_contacts(context, book, third->checkpoint));
  ASSERT_TRUE(fourth.has_value()) << fourth.error().display_text();
  EXPECT_EQ(fourth->removed, std::vector<std::string>{saved->remote_id});
}

// A card the reader refuses is not listed as synchronised but named unreadable, and the address book's other
// cards arrive all the same.
TEST_F(WorkspaceRadicaleTest, ABrokenCardIsNamedUnreadableAndAReadOnlySessionWritesNothing) {
  auto book = collection("people");
  // Radicale stores a card with an empty formatted name, which the card reader refuses.
  ASSERT_LT(
      raw("PUT", "/alice/people/broken.vcf",
          "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:broken\r\nFN:\r\nN:Card;Old;;;\r\nEND:VCARD\r\n", "text/vcard")
          .status,
      300);
  ASSERT_LT(raw("PUT", "/alice/people/beside.vcf", card("beside", "Beside Broken"), "text/vcard").status,
            300);
  auto synced = rt.block_on(workspace::sync_contacts(context, book, std::nullopt));
  ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
  for (const auto& contact : synced->created) EXPECT_NE(contact.uid, "broken");
  EXPECT_TRUE(
      std::ranges::any_of(synced->created, [](const auto& contact) { return contact.uid == "beside"; }));
  EXPECT_EQ(synced->unreadable, std::vector<std::string>{server_->url("/alice/people/broken.vcf")});
  ASSERT_LT(raw("DELETE", "/alice/people/broken.vcf", "", "text/vcard").status, 300);
  ASSERT_LT(raw("DELETE", "/alice/people/beside.vcf", "", "text/vcard").status, 300);

  workspace::Context reader{kAccount, make_session(true)};
  auto saved =
      rt.block_on(workspace::save_contact(reader, book, card("grace-1", "Grace Hopper"), std::nullopt));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display_text(), "Permission denied");
  auto listed = rt.block_on(workspace::sync_contacts(context, book, std::nullopt));
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  for (const auto& contact : listed->created) EXPECT_NE(contact.uid, "grace-1");
}

// An edit of a card that another client removed meanwhile is refused by its condition, and the card is then
// not found. Nothing is written in its place.
TEST_F(WorkspaceRadicaleTest, AnEditOfACardRemovedMeanwhileFindsNoCard) {
  auto book = collection("people");
  auto saved = rt.block_on(workspace::save_contact(context, book, card("gone-1", "Gone Soon"), std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error().display_text();
  const auto path = saved->remote_id.substr(server_->url("").size());
  ASSERT_LT(raw("DELETE", path, "", "text/vcard").status, 300);
  auto edited = rt.block_on(workspace::save_contact(context, book, card("gone-1", "Gone Later"), *saved));
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().kind(), ProviderErrorKind::NotFound) << edited.error().display_text();
  EXPECT_EQ(raw("GET", path, "", "text/vcard").status, 404);
}

TEST_F(WorkspaceRadicaleTest, TasksAreCreatedOnceUpdatedAndDeleted) {
  auto list = collection("todo");
  auto created = rt.block_on(workspace::create_task(context, list, todo("task-1", "Write report")));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  EXPECT_TRUE(created->remote_id.ends_with(".ics"));
  auto repeated = rt.block_on(workspace::create_task(context, list, todo("task-1", "Write report")));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().display_text();
  EXPECT_EQ(*repeated, *created);

  // A task can only go into a task list: the address book is refused.
  auto misplaced =
      rt.block_on(workspace::save_task(context, collection("people"), todo("task-2", "X"), std::nullopt));
  ASSERT_FALSE(misplaced.has_value());
  EXPECT_EQ(misplaced.error().display_text(), "Permission denied");

  auto updated =
      rt.block_on(workspace::save_task(context, list, todo("task-1", "Write the report"), *created));
  ASSERT_TRUE(updated.has_value()) << updated.error().display_text();
  EXPECT_EQ(updated->remote_id, created->remote_id);
  EXPECT_NE(updated->remote_rev, created->remote_rev);
  auto text = rt.block_on(workspace::fetch_task(context, *updated));
  ASSERT_TRUE(text.has_value()) << text.error().display_text();
  EXPECT_NE(text->find("Write the report"), std::string::npos);

  auto synced = rt.block_on(workspace::sync_tasks(context, list, std::nullopt));
  ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
  ASSERT_EQ(synced->created.size(), 1u);
  EXPECT_EQ(synced->created[0].remote, *updated);

  auto deleted = rt.block_on(workspace::delete_task(context, *updated));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display_text();
  auto after = rt.block_on(workspace::sync_tasks(context, list, synced->checkpoint));
  ASSERT_TRUE(after.has_value()) << after.error().display_text();
  EXPECT_EQ(after->removed, std::vector<std::string>{updated->remote_id});
  EXPECT_TRUE(after->created.empty() && after->updated.empty());
}

}  // namespace
