// Sync passes of a CalDAV account against a real Radicale on a free loopback port: events made on the server
// reach the store and are not changed here; the address book and task list of the same server stay there.
// "Another client" talks to Radicale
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
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_pass.hpp"
#include "quillpost_test_support/radicale_relay.hpp"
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

TEST_F(RadicaleSyncTest, AFirstSyncStoresAndAnnouncesTheCalendarAtOnce) {
  const auto calendar = server_->collection_dir("work");
  for (int i = 0; i < 250; ++i) {
    const std::string uid = "many-" + std::to_string(i);
    quillpost_test_support::radicale::write_file(calendar / (uid + ".ics"), event_text(uid, "Meeting"));
  }
  auto notices = store_->subscribe_changes();
  pass();
  // The calendar's changes are stored in one go when all are read, and announced once.
  std::vector<std::size_t> announced;
  for (auto got = notices.try_recv(); got; got = notices.try_recv()) {
    if (got->scope == qs::ChangeScope::Events && !got->ids.empty()) announced.push_back(got->ids.size());
  }
  EXPECT_EQ(announced, (std::vector<std::size_t>{250}));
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

// The address book and the task list that the same server holds for the account are not the CalDAV
// account's: a pass stores none of their items and no collection for them.
TEST_F(RadicaleSyncTest, TheServersAddressBookAndTaskListStayThere) {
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
  auto reader = qs::reader_connection(*store_);
  ASSERT_TRUE(reader.has_value());
  for (const char* query : {"SELECT count(*) FROM addressbooks WHERE account_id=?1",
                            "SELECT count(*) FROM task_lists WHERE account_id=?1",
                            "SELECT count(*) FROM contacts WHERE uid='ada' AND ?1>0",
                            "SELECT count(*) FROM tasks WHERE uid='plants' AND ?1>0"}) {
    EXPECT_EQ(quillpost_store::testing::raw_sql(reader->db())
                  .query_value<std::int64_t>(query, account_)
                  .value_or(-1),
              0)
        << query;
  }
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

// Every pass asks the server for the principal and home set and lists the home again, so that a calendar
// made elsewhere is read by the next pass and one removed there takes its appointments with it.
TEST_F(RadicaleSyncTest, EachPassDiscoversTheCalendarsAfresh) {
  pass();
  const auto extra = server_->collection_dir("extra");
  quillpost_test_support::radicale::write_file(
      extra / ".Radicale.props",
      R"({"tag":"VCALENDAR","D:displayname":"Extra","C:supported-calendar-component-set":"VEVENT"})");
  quillpost_test_support::radicale::write_file(extra / "e.ics", event_text("in-extra", "Extra meeting"));
  const std::size_t looked_up = discovery_requests(*server_);
  const std::size_t listed = home_listings(*server_);
  pass();
  EXPECT_TRUE(stored("in-extra").has_value());
  EXPECT_GT(discovery_requests(*server_), looked_up);
  EXPECT_GT(home_listings(*server_), listed);

  std::filesystem::remove_all(extra);
  pass();
  EXPECT_FALSE(stored("in-extra").has_value());
}

}  // namespace

namespace {

// One kind of item as the store holds it and another client writes it on Radicale.
struct ItemKind {
  const char* name;
  const char* collection;  // alice's collection on the server
  const char* table;
  const char* title_column;
  const char* blob_column;
  const char* content_type;
  std::string (*text)(const std::string& uid, const std::string& title);
  const char* line;  // the property line that carries the title
};

}  // namespace

// Appointments whose texts pass what one pass may read arrive over a few passes, each keeping what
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
  for (int more = 0; more < 8 && count("events") < 8; ++more) pass();
  EXPECT_EQ(count("events"), 8);

  {
    auto writer = qs::writer_connection(*store_);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(quillpost_store::testing::raw_sql(writer->db())
                    .execute("UPDATE calendars SET sync_token='{}' WHERE account_id=?1", account_)
                    .has_value());
  }
  pass();
  EXPECT_EQ(count("events"), 8);
}
