// Sync passes of a CalDAV account against a real Radicale on a free loopback port: events, contacts and
// tasks made on the server reach the store, and are not changed here. "Another client" talks to Radicale
// directly over HTTP.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/watch.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/contact_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_pass.hpp"
#include "quillpost_test_support/radicale_suite.hpp"

namespace {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
namespace http = quillpost_net::http;
using quillpost_test_support::radicale::RadicaleSuite;

std::string event_text(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260201T090000Z\r\nDTEND:20260201T100000Z\r\nSUMMARY:" +
         summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class RadicaleSyncTest : public RadicaleSuite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(radicale_started());
    char pattern[] = "/tmp/qp-calsync-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    auto opened = qs::open_store(dir_);
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    qc::support::AccountSettings settings;
    settings.kind = qc::model::AccountKind::CalDav;
    settings.email = "alice@example.test";
    settings.display_name = "Alice";
    settings.colour = "#112233";
    settings.endpoints[std::string(qc::support::kEndpointCaldavUrl)] = server_->url("/");
    auto added = qs::add_account(*store_, settings, std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    account_ = added->id.value();
    provider_ = std::make_shared<quillpost_dav::CalDavProvider>(added->id);
    auto connected =
        rt_.block_on(provider_->connect(qc::support::Credentials::password("alice", "secret"), settings));
    ASSERT_TRUE(connected.has_value()) << connected.error().display_text();
    auto client = http::HttpClient::create(rt_.executor(), {});
    ASSERT_TRUE(client.has_value());
    other_ = *client;
  }

  void TearDown() override {
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // One pass of the account, whatever its outcome, with the cells it leaves.
  std::expected<quillpost_sync::PassOutcome, quillpost_sync::SyncError> run_pass(
      quillpost_sync::PassCells& cells) {
    quillpost_sync::SyncEnvironment env{rt_.executor(), &rt_.blocking_pool(), &clock_, {}};
    cells.has_mail = false;
    return rt_.block_on(
        quillpost_sync::run_sync_pass(env, *store_, provider_, account_, &cells, &channel_.first));
  }

  void pass() {
    quillpost_sync::PassCells cells;
    auto done = run_pass(cells);
    ASSERT_TRUE(done.has_value()) << quillpost_sync::actor::describe_sync_error(done.error());
    EXPECT_FALSE(cells.calendar_warning.has_value()) << *cells.calendar_warning;
    EXPECT_FALSE(cells.contacts_warning.has_value()) << *cells.contacts_warning;
    EXPECT_FALSE(cells.tasks_warning.has_value()) << *cells.tasks_warning;
  }

  http::HttpResponse raw(const std::string& method, const std::string& url, std::string body = {},
                         const std::string& type = "text/calendar") {
    auto r =
        quillpost_test_support::radicale::send_as_alice(*other_, rt_, method, url, std::move(body), type);
    EXPECT_TRUE(r.has_value());
    return r.value_or(http::HttpResponse{});
  }

  std::optional<qs::calendar_rows::EventRow> stored(const std::string& uid) {
    std::optional<std::int64_t> id;
    {
      auto reader = qs::reader_connection(*store_);
      EXPECT_TRUE(reader.has_value());
      auto found = quillpost_store::testing::raw_sql(reader->db())
                       .query_optional<std::int64_t>(
                           "SELECT e.id FROM events e JOIN calendars c ON c.id=e.calendar_id WHERE "
                           "c.account_id=?1 AND "
                           "e.uid=?2",
                           account_, uid);
      EXPECT_TRUE(found.has_value());
      if (found) id = *found;
    }
    if (!id) return std::nullopt;
    auto row = qs::calendar_rows::load_event_row(*store_, *id);
    EXPECT_TRUE(row.has_value()) << row.error().debug_string();
    return row ? std::optional(*row) : std::nullopt;
  }

  std::int64_t work_calendar() {
    auto reader = qs::reader_connection(*store_);
    auto id =
        quillpost_store::testing::raw_sql(reader->db())
            .query_value<std::int64_t>(
                "SELECT id FROM calendars WHERE account_id=?1 AND remote_id LIKE '%/alice/work/'", account_);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  // Saves an event the way the calendar service does: its text as a blob, then the row.
  std::expected<qs::calendar_rows::EventRow, qs::StoreError> save_local(
      const std::string& uid, const std::string& summary,
      const std::optional<qs::calendar_rows::EventRow>& previous) {
    const std::string text = event_text(uid, summary);
    auto blob = qs::blobs::put_blob(
        *store_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(blob.has_value());
    qs::calendar_rows::EventSave save;
    save.record.calendar_id = qc::identity::LocalId::from_row(work_calendar());
    save.record.uid = uid;
    save.record.title = summary;
    save.record.start = {1769936400, 0};
    save.record.end = {1769940000, 0};
    save.blob = *blob;
    if (previous) {
      save.id = previous->event.id.value();
      save.expected_revision = previous->event.ical_blob_ref;
    }
    return qs::calendar_rows::save_event(*store_, save);
  }

  std::filesystem::path dir_;
  quillpost_platform::ManualClock clock_;
  std::optional<qs::Store> store_;
  std::int64_t account_ = 0;
  std::pair<quillpost_sync::actor::StatusSender, quillpost_sync::actor::StatusReceiver> channel_ =
      quillpost_platform::watch_channel<quillpost_sync::actor::SyncStatus>(
          quillpost_sync::actor::SyncStatus{});
  quillpost_platform::Runtime rt_;
  std::shared_ptr<quillpost_dav::CalDavProvider> provider_;
  std::shared_ptr<http::HttpClient> other_;
};

TEST_F(RadicaleSyncTest, EventsArriveFromTheServerAndAreNotChangedHere) {
  // Made on the server by another client.
  ASSERT_EQ(
      raw("PUT", server_->url("/alice/work/from-server.ics"), event_text("from-server", "Planning")).status,
      201);
  pass();
  auto arrived = stored("from-server");
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->event.title, "Planning");

  // Edited on the server.
  ASSERT_EQ(raw("PUT", server_->url("/alice/work/from-server.ics"), event_text("from-server", "Planning v2"))
                    .status /
                100,
            2);
  pass();
  EXPECT_EQ(stored("from-server")->event.title, "Planning v2");

  // Not changed here: a save and a deletion are refused, and the server keeps its text.
  auto made = save_local("from-here", "Lunch", std::nullopt);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(),
            qs::StoreError::unsupported("Remote calendar writes require durable synchronization"));
  auto edited = save_local("from-server", "Planning v3", stored("from-server"));
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error(), made.error());
  auto current = stored("from-server");
  ASSERT_TRUE(current.has_value());
  auto deleted = qs::calendar_rows::delete_event(*store_, current->event.id.value(),
                                                 current->event.ical_blob_ref, false);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), made.error());
  pass();
  EXPECT_NE(raw("GET", server_->url("/alice/work/from-server.ics")).body.find("SUMMARY:Planning v2"),
            std::string::npos);
  EXPECT_FALSE(stored("from-here").has_value());

  ASSERT_EQ(raw("DELETE", server_->url("/alice/work/from-server.ics")).status, 200);
  pass();
  EXPECT_FALSE(stored("from-server").has_value());
}

TEST_F(RadicaleSyncTest, AFirstSyncAnnouncesAppointmentsBatchByBatch) {
  const auto calendar = server_->collection_dir("work");
  for (int i = 0; i < 250; ++i) {
    const std::string uid = "many-" + std::to_string(i);
    quillpost_test_support::radicale::write_file(calendar / (uid + ".ics"), event_text(uid, "Meeting"));
  }
  auto notices = store_->subscribe_changes();
  pass();
  // Each batch of 100 is stored and announced on its own before the rest is read; every appointment
  // once.
  std::vector<std::size_t> announced;
  for (auto got = notices.try_recv(); got; got = notices.try_recv()) {
    if (got->scope == qs::ChangeScope::Events && !got->ids.empty()) announced.push_back(got->ids.size());
  }
  EXPECT_EQ(announced, (std::vector<std::size_t>{100, 100, 50}));
  auto reader = qs::reader_connection(*store_);
  ASSERT_TRUE(reader.has_value());
  auto count =
      quillpost_store::testing::raw_sql(reader->db())
          .query_value<std::int64_t>(
              "SELECT COUNT(DISTINCT e.uid) + 1000 * (COUNT(*) - COUNT(DISTINCT e.uid)) FROM events e "
              "JOIN calendars c ON c.id=e.calendar_id WHERE c.account_id=?1 AND e.uid LIKE 'many-%'",
              account_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 250);
}

TEST_F(RadicaleSyncTest, ContactsAndTasksArriveAndAContactMadeHereIsRefused) {
  ASSERT_EQ(raw("PUT", server_->url("/alice/people/ada.vcf"),
                "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ada\r\nFN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\n"
                "EMAIL;TYPE=INTERNET:ada@example.test\r\nEND:VCARD\r\n",
                "text/vcard")
                .status,
            201);
  ASSERT_EQ(
      raw("PUT", server_->url("/alice/todo/plants.ics"),
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VTODO\r\nUID:plants\r\n"
          "DTSTAMP:20260101T000000Z\r\nSUMMARY:Water the plants\r\nSTATUS:NEEDS-ACTION\r\nEND:VTODO\r\n"
          "END:VCALENDAR\r\n")
          .status,
      201);
  pass();
  std::int64_t book = 0;
  {
    auto reader = qs::reader_connection(*store_);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(quillpost_store::testing::raw_sql(reader->db())
                  .query_value<std::string>("SELECT display_name FROM contacts WHERE uid='ada'")
                  .value_or(""),
              "Ada Lovelace");
    EXPECT_EQ(quillpost_store::testing::raw_sql(reader->db())
                  .query_value<std::string>("SELECT title FROM tasks WHERE uid='plants'")
                  .value_or(""),
              "Water the plants");
    book = quillpost_store::testing::raw_sql(reader->db())
               .query_value<std::int64_t>("SELECT addressbook_id FROM contacts WHERE uid='ada'")
               .value_or(0);
  }

  // A contact made here is refused: the address book is not changed here.
  const std::string card = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:grace\r\nFN:Grace Hopper\r\nEND:VCARD\r\n";
  auto blob = qs::blobs::put_blob(*store_,
                                  std::span(reinterpret_cast<const std::uint8_t*>(card.data()), card.size()));
  ASSERT_TRUE(blob.has_value());
  qs::contact_rows::ContactSave save;
  save.record.addressbook_id = qc::identity::LocalId::from_row(book);
  save.record.uid = "grace";
  save.record.display_name = "Grace Hopper";
  save.blob = *blob;
  auto saved = qs::contact_rows::save_contact(*store_, save);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), qs::StoreError::unsupported("Contact provider"));
  raw("DELETE", server_->url("/alice/people/ada.vcf"));
  raw("DELETE", server_->url("/alice/todo/plants.ics"));
}

// The look-ups of an account's principal and home sets: the Depth 0 requests for the server's root and for
// alice's principal and home (the same collection on Radicale).
std::size_t discovery_requests(const quillpost_test_support::radicale::Radicale& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    if (request.method == "PROPFIND" && request.depth == "0" &&
        (request.path == "/" || request.path == "/alice/"))
      ++count;
  }
  return count;
}

// The listings of alice's home: one Depth 1 request each.
std::size_t home_listings(const quillpost_test_support::radicale::Radicale& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    if (request.method == "PROPFIND" && request.depth == "1" && request.path == "/alice/") ++count;
  }
  return count;
}

TEST_F(RadicaleSyncTest, LooksUpThePrincipalOncePerSignInAndListsTheHomeEachPass) {
  const auto extra = server_->collection_dir("extra");
  quillpost_test_support::radicale::write_file(
      extra / ".Radicale.props",
      R"({"tag":"VCALENDAR","D:displayname":"Extra","C:supported-calendar-component-set":"VEVENT"})");
  quillpost_test_support::radicale::write_file(extra / "e.ics", event_text("in-extra", "Extra meeting"));

  // A new sign-in: one discovery serves the connection and the first pass's listings.
  const std::size_t before = discovery_requests(*server_);
  qc::support::AccountSettings settings;
  settings.kind = qc::model::AccountKind::CalDav;
  settings.endpoints[std::string(qc::support::kEndpointCaldavUrl)] = server_->url("/");
  provider_ = std::make_shared<quillpost_dav::CalDavProvider>(qc::identity::LocalId::from_row(account_));
  ASSERT_TRUE(
      rt_.block_on(provider_->connect(qc::support::Credentials::password("alice", "secret"), settings)));
  const std::size_t one_discovery = discovery_requests(*server_) - before;
  ASSERT_GT(one_discovery, 0U);
  pass();
  EXPECT_EQ(discovery_requests(*server_) - before, one_discovery);
  EXPECT_TRUE(stored("in-extra").has_value());

  // Resyncs of a server that answers as before look up nothing again, also after a change; each lists
  // alice's home once, so that a calendar made elsewhere is seen.
  const std::size_t listed = home_listings(*server_);
  pass();
  EXPECT_EQ(home_listings(*server_), listed + 1);
  ASSERT_EQ(raw("PUT", server_->url("/alice/work/resync.ics"), event_text("resync", "Planning")).status, 201);
  pass();
  EXPECT_TRUE(stored("resync").has_value());
  EXPECT_EQ(discovery_requests(*server_) - before, one_discovery);

  // A calendar removed on the server: the next pass's listing no longer names it, so its appointments
  // go, and nothing is looked up again.
  std::filesystem::remove_all(extra);
  pass();
  EXPECT_FALSE(stored("in-extra").has_value());
  EXPECT_EQ(discovery_requests(*server_) - before, one_discovery);
  raw("DELETE", server_->url("/alice/work/resync.ics"));
}

// Adding an account checks the connection with a provider of its own, then the account's sync signs in: the
// check's discovery serves that sign-in, once, and only with the same password.
TEST_F(RadicaleSyncTest, TheSignInAfterAConnectionCheckTakesTheCheckDiscovery) {
  ASSERT_EQ(raw("PUT", server_->url("/alice/work/checked.ics"), event_text("checked", "Standup")).status,
            201);
  qc::support::AccountSettings settings;
  settings.kind = qc::model::AccountKind::CalDav;
  settings.endpoints[std::string(qc::support::kEndpointCaldavUrl)] = server_->url("/");
  const auto alice = [] { return qc::support::Credentials::password("alice", "secret"); };
  const auto account = qc::identity::LocalId::from_row(account_);

  const std::size_t before = discovery_requests(*server_);
  auto check = std::make_shared<quillpost_dav::CalDavProvider>(account);
  ASSERT_TRUE(rt_.block_on(check->verify_settings(alice(), settings)));
  check.reset();
  ASSERT_GT(discovery_requests(*server_), before);

  // A wrong password right after the check is not let in by it.
  auto wrong = std::make_shared<quillpost_dav::CalDavProvider>(account);
  EXPECT_FALSE(rt_.block_on(wrong->connect(qc::support::Credentials::password("alice", "wrong"), settings)));

  // The account's sign-in asks the server nothing, and its first pass reads the calendar.
  const std::size_t looked_up = discovery_requests(*server_);
  const std::size_t listed = home_listings(*server_);
  provider_ = std::make_shared<quillpost_dav::CalDavProvider>(account);
  ASSERT_TRUE(rt_.block_on(provider_->connect(alice(), settings)));
  EXPECT_EQ(discovery_requests(*server_), looked_up);
  EXPECT_EQ(home_listings(*server_), listed);
  pass();
  EXPECT_TRUE(stored("checked").has_value());
  EXPECT_EQ(discovery_requests(*server_), looked_up);

  // Once: the next sign-in asks again.
  auto later = std::make_shared<quillpost_dav::CalDavProvider>(account);
  ASSERT_TRUE(rt_.block_on(later->connect(alice(), settings)));
  EXPECT_GT(discovery_requests(*server_), looked_up);
  raw("DELETE", server_->url("/alice/work/checked.ics"));
}

// A card the reader refuses (here one with an empty name) is named in the account's status, and a listing of
// the whole address book (its checkpoint refused) keeps the stored copy of it instead of removing it.
TEST_F(RadicaleSyncTest, AContactThatCannotBeReadIsNamedAndKept) {
  const auto card = [](const std::string& uid, const std::string& name) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
           ";;;;\r\nEND:VCARD\r\n";
  };
  ASSERT_EQ(
      raw("PUT", server_->url("/alice/people/kept-ada.vcf"), card("kept-ada", "Ada"), "text/vcard").status,
      201);
  ASSERT_EQ(
      raw("PUT", server_->url("/alice/people/kept-bob.vcf"), card("kept-bob", "Bob"), "text/vcard").status,
      201);
  pass();
  const auto names = [&] {
    auto reader = qs::reader_connection(*store_);
    return quillpost_store::testing::raw_sql(reader->db())
        .query_value<std::string>(
            "SELECT group_concat(display_name,',') FROM (SELECT display_name FROM contacts WHERE uid LIKE "
            "'kept-%' ORDER BY display_name)")
        .value_or("");
  };
  ASSERT_EQ(names(), "Ada,Bob");

  quillpost_test_support::radicale::write_file(
      server_->collection_dir("people") / "kept-bob.vcf",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:kept-bob\r\nFN:\r\nN:;;;;\r\nEND:VCARD\r\n");
  {
    auto writer = qs::writer_connection(*store_);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(quillpost_store::testing::raw_sql(writer->db())
                    .execute("UPDATE addressbooks SET sync_token='{}' WHERE account_id=?1", account_)
                    .has_value());
  }
  quillpost_sync::PassCells cells;
  auto done = run_pass(cells);
  ASSERT_TRUE(done.has_value()) << quillpost_sync::actor::describe_sync_error(done.error());
  ASSERT_TRUE(cells.contacts_warning.has_value());
  EXPECT_NE(cells.contacts_warning->find("1 contact of People could not be read"), std::string::npos)
      << *cells.contacts_warning;
  EXPECT_EQ(names(), "Ada,Bob");
  raw("DELETE", server_->url("/alice/people/kept-ada.vcf"));
  raw("DELETE", server_->url("/alice/people/kept-bob.vcf"));
}

}  // namespace

// Appointments and cards whose texts pass what one pass may read arrive over a few passes, each keeping what
// it read and going on where the last stopped. A listing of the whole collection that stops early (after
// its checkpoint was refused) keeps the stored items it did not reach instead of removing them.
TEST_F(RadicaleSyncTest, ACollectionLargerThanOnePassArrivesOverAFewPasses) {
  provider_->limit_synchronization_reads(100 * 1024);
  const auto filler = [](std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
      out += (i % 70 == 69) ? std::string("\r\n ") : std::string(1, 'a' + i % 26);
    return out;
  };
  std::vector<std::filesystem::path> written;
  const std::unique_ptr<void, std::function<void(void*)>> cleanup(&written, [&](void*) {
    for (const auto& path : written) std::filesystem::remove(path);
  });
  for (int i = 0; i < 8; ++i) {
    const std::string uid = "oversize-" + std::to_string(i);
    written.push_back(server_->collection_dir("shared") / (uid + ".ics"));
    quillpost_test_support::radicale::write_file(
        written.back(),
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
            "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260201T090000Z\r\nDTEND:20260201T100000Z\r\n"
            "SUMMARY:Minutes\r\nDESCRIPTION:" +
            filler(40 * 1024) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    written.push_back(server_->collection_dir("people") / (uid + ".vcf"));
    quillpost_test_support::radicale::write_file(
        written.back(), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Person " + std::to_string(i) +
                            "\r\nN:Person;;;;\r\nNOTE:" + filler(40 * 1024) + "\r\nEND:VCARD\r\n");
  }
  const auto count = [&](const std::string& table) {
    auto reader = qs::reader_connection(*store_);
    EXPECT_TRUE(reader.has_value());
    return quillpost_store::testing::raw_sql(reader->db())
        .query_value<std::int64_t>("SELECT count(*) FROM " + table + " WHERE uid LIKE 'oversize-%'")
        .value_or(-1);
  };
  pass();
  EXPECT_GT(count("events"), 0);
  EXPECT_LT(count("events"), 8);
  EXPECT_GT(count("contacts"), 0);
  EXPECT_LT(count("contacts"), 8);
  for (int more = 0; more < 8 && (count("events") < 8 || count("contacts") < 8); ++more) pass();
  EXPECT_EQ(count("events"), 8);
  EXPECT_EQ(count("contacts"), 8);

  {
    auto writer = qs::writer_connection(*store_);
    ASSERT_TRUE(writer.has_value());
    for (const char* table : {"calendars", "addressbooks"})
      ASSERT_TRUE(
          quillpost_store::testing::raw_sql(writer->db())
              .execute(std::string("UPDATE ") + table + " SET sync_token='{}' WHERE account_id=?1", account_)
              .has_value());
  }
  pass();
  EXPECT_EQ(count("events"), 8);
  EXPECT_EQ(count("contacts"), 8);
}
