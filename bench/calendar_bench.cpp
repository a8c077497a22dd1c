// The calendar views' ranges and the contact search over large stores: a week and a month of a calendar of
// 10,000 stored appointments (500 of them series), one day of a calendar of hostile series (which fails at
// the first such series), and a search of 50,000 contacts, each as the time of one call of the storage step
// behind "events.range" and "contacts.list". The store is
// built once per run in a temporary directory: rows and blob files written directly, as synchronisation
// stores them.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/contact_store.hpp"
#include "quillpost_store/schema_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace {

namespace qs = quillpost_store;
using quillpost_contracts::DateTime;

// The fill loop makes every (kEvents / kSeries)th appointment a series, here every 20th, so
// kSeries must divide kEvents for the number of series to come out at 500. kEvents also fixes
// where the row ids of the hidden calendar begin: 10,001.
constexpr int kEvents = 10'000;
constexpr int kSeries = 500;
constexpr int kContacts = 50'000;
// 2024-01-01T00:00:00Z: the stored appointments spread over 2024 and 2025.
constexpr std::int64_t kFirstDay = 1'704'067'200;
constexpr std::int64_t kDay = 86'400;
// 2027-01-04T00:00:00Z, and the series that crowd it: every second until 2099, a billion seconds counted
// from a month before, and every minute of every day of every year.
constexpr std::int64_t kHostileDay = 1'799'020'800;
// Each entry is a bare rule value: resource() writes the "RRULE:" before it, and put() stores the
// same value in the event's row. Adjacent literals join into one string, so only the commas
// outside the quotes separate the three rules.
constexpr const char* kHostileRules[] = {
    "FREQ=SECONDLY;UNTIL=20991231T235959Z;BYSECOND=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,"
    "22,"
    "23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,"
    "57,"
    "58,59",
    "FREQ=SECONDLY;COUNT=1000000000",
    "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,"
    "19,20,21,22,23,24,25,26,27,28,29,30,31;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,"
    "22,"
    "23;BYMINUTE=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,"
    "34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59",
};

// Writes seconds since 1970 as an iCalendar UTC time: 1,799,053,200 becomes 20270104T090000Z.
std::string stamp(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds{seconds}};
  // floor rounds towards the earlier day, so the time of day stays between 0 and 86,399 seconds
  // even before 1970: -1 gives 19691231T235959Z, where a truncating cast would give a negative
  // time.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The iCalendar text of appointment `i`, its lines ended by CRLF as the format demands. The UID
// must stay the one put() binds for the row, "bench-<i>@example.org", and because it differs for
// each `i`, no two texts share a fingerprint. A null `rule` makes a single appointment.
std::string resource(int i, std::int64_t start, std::int64_t length, const char* rule) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:bench-" +
                     std::to_string(i) +
                     "@example.org\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + stamp(start) +
                     "\r\nDTEND:" + stamp(start + length) + "\r\nSUMMARY:Appointment " + std::to_string(i) +
                     "\r\nLOCATION:Room " + std::to_string(i % 40) + "\r\n";
  if (rule) text += std::string("RRULE:") + rule + "\r\n";
  text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Owns the temporary directory and the store opened in it; fixture() keeps the one instance until
// the program exits.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<qs::Store> store;
  // The store is closed before its files are removed. The directory is empty when nothing was
  // built, and the error code keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

// Builds the store on the first call and hands the same one to every later call. The library may
// call a benchmark function several times while it settles on an iteration count, so a rebuild
// each time would be costly. Callers fetch the fixture before their timing loop, which keeps the
// build out of the measured time.
Fixture& fixture() {
  static Fixture made;
  if (made.store) return made;
  {
    // The process id keeps two runs at the same time apart; whatever an earlier process with the
    // same id left there is removed first.
    made.dir = std::filesystem::temp_directory_path() / ("qp-bench-calendar-" + std::to_string(::getpid()));
    std::filesystem::remove_all(made.dir);
    { auto created = qs::open_store(made.dir).value(); }
    // The store above lived only inside its own braces, so it is closed before this connection
    // starts the one long transaction that holds all the rows.
    auto db = qs::Database::open(made.dir / "quillpost.db").value();
    (void)qs::init_connection(db).value();
    (void)quillpost_store::testing::raw_sql(db)
        .execute_batch("PRAGMA synchronous=OFF; BEGIN IMMEDIATE")
        .value();
    (void)quillpost_store::testing::raw_sql(db)
        .execute(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
            "VALUES(1,'imap','Bench','bench@example.org','#336699','{}',0)")
        .value();
    (void)quillpost_store::testing::raw_sql(db)
        .execute("INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(1,1,'Work','#000','c1')")
        .value();
    (void)quillpost_store::testing::raw_sql(db)
        .execute("INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(1,1,'People','b1')")
        .value();
    // A fixed seed gives the same data in each run. The events and then the contacts draw from
    // this one sequence, so an added, dropped or reordered draw changes everything generated after
    // it.
    std::mt19937_64 random(7);
    const char* rules[] = {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=WEEKLY;INTERVAL=2",
                           "FREQ=MONTHLY;BYMONTHDAY=15", "FREQ=DAILY;COUNT=200"};
    auto event =
        quillpost_store::testing::raw_sql(db)
            .prepare(
                "INSERT INTO events(id,calendar_id,uid,ical_blob_hash,title,start_utc,end_utc,rrule) "
                "VALUES(?1,?2,?3,?4,'Appointment',?5,?6,?7)")
            .value();
    // The file is written as plain text, so one parameter serves for both the size and the stored
    // size. The reference count of 1 stands for the single event that names the blob.
    auto blob =
        quillpost_store::testing::raw_sql(db)
            .prepare(
                "INSERT OR IGNORE INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(?1,?2,?2,1,0)")
            .value();
    // Stores one appointment in three places tied by the fingerprint of its text: the blob file,
    // whose path derives from it, the row in blobs, and the hash column of the event.
    const auto put = [&](int i, std::int64_t calendar, std::int64_t start, std::int64_t length,
                         const char* rule) {
      const std::string text = resource(i, start, length, rule);
      const auto address = quillpost_contracts::identity::fingerprint_of(text);
      const auto path = qs::blobs::blob_path(made.dir, address);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
      // A view of the bytes in `address`, which has to live until both statements have run.
      const qs::BlobParam hash{std::span<const std::uint8_t>(address.bytes)};
      (void)blob.bind_all(hash, static_cast<std::int64_t>(text.size())).value();
      (void)blob.run().value();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // use ends with a reset.
      blob.reset();
      // Stays empty for a single appointment, which leaves the rrule column NULL.
      std::optional<std::string> rrule;
      if (rule) rrule = rule;
      (void)event
          .bind_all(std::int64_t{i}, calendar, "bench-" + std::to_string(i) + "@example.org", hash, start,
                    start + length, rrule)
          .value();
      (void)event.run().value();
      event.reset();
    };
    for (int i = 1; i <= kEvents; ++i) {
      const bool series = i % (kEvents / kSeries) == 0;
      // A whole hour within 730 days of 2024-01-01; as 2024 has 366 days, the last possible start
      // is 2025-12-30T23:00Z.
      const std::int64_t start = kFirstDay + static_cast<std::int64_t>(random() % (730 * 24)) * 3600;
      // Half an hour to two hours, in steps of 30 minutes.
      const std::int64_t length = 1800 * static_cast<std::int64_t>(1 + random() % 4);
      put(i, 1, start, length, series ? rules[i % 5] : nullptr);
    }
    // A hidden calendar of series a hostile sender can send, beside one ordinary appointment on the day.
    (void)quillpost_store::testing::raw_sql(db)
        .execute(
            "INSERT INTO calendars(id,account_id,name,colour,remote_id,is_visible) "
            "VALUES(2,1,'Hostile','#000','c2',0)")
        .value();
    put(kEvents + 1, 2, kHostileDay + 9 * 3600, 3600, nullptr);
    // The series start 30 days before the measured day, so an expansion from the start passes
    // 2,592,000 occurrences of a rule that fires every second, or 43,200 of the one that fires
    // every minute, before it reaches that day.
    for (std::size_t k = 0; k < std::size(kHostileRules); ++k)
      put(kEvents + 2 + static_cast<int>(k), 2, kHostileDay - 30 * kDay, 1, kHostileRules[k]);
    const char* given[] = {"Anna", "Bram", "Chloe", "Daan", "Eva", "Finn", "Gwen", "Hugo", "Iris", "Joost"};
    const char* family[] = {"Jansen", "de Vries", "Bakker", "Visser", "Smit", "Meijer", "Mulder", "Bos"};
    auto contact =
        quillpost_store::testing::raw_sql(db)
            .prepare(
                "INSERT INTO contacts(id,addressbook_id,uid,display_name,given,family,org,emails_json) "
                "VALUES(?1,1,?2,?3,?4,?5,?6,?7)")
            .value();
    // Ten given names and 2,000 company numbers over 50,000 contacts: about 5,000 share each given
    // name and about 25 each company, which is what sets the common search apart from the rare
    // one.
    for (int i = 1; i <= kContacts; ++i) {
      const std::string g = given[random() % 10];
      const std::string f = family[random() % 8];
      const std::string org = "Company " + std::to_string(random() % 2000);
      // Only the given name and numbers go into the address, so the JSON needs no escaping.
      const std::string email = "[{\"label\":\"work\",\"value\":\"" + g + "." + std::to_string(i) + "@mail" +
                                std::to_string(i % 97) + ".example\"}]";
      (void)contact.bind_all(std::int64_t{i}, "contact-" + std::to_string(i), g + " " + f, g, f, org, email)
          .value();
      (void)contact.run().value();
      contact.reset();
    }
    (void)quillpost_store::testing::raw_sql(db).execute_batch("COMMIT").value();
    // Opened after the commit, since another connection can't see uncommitted rows. The pointer is
    // set last, so a store that is present is also completely filled.
    made.store = std::make_unique<qs::Store>(qs::open_store(made.dir).value());
  }
  return made;
}

void range(benchmark::State& state, std::int64_t days) {
  auto& f = fixture();
  std::size_t instances = 0;
  // Counts calls to pick the range: 0 starts at 2025-01-01 (366 days after the first day), 49 at
  // 2025-12-10, and 50 returns to January.
  std::int64_t week = 0;
  for (auto _ : state) {
    // Successive ranges over 2025, as someone paging through the calendar.
    const std::int64_t from = kFirstDay + 366 * kDay + (week++ % 50) * 7 * kDay;
    auto listed = quillpost_core::calendar::collect_range_instances(*f.store, std::nullopt, DateTime{from, 0},
                                                                    DateTime{from + days * kDay, 0});
    if (!listed) {
      state.SkipWithError("the range failed");
      return;
    }
    instances += listed->size();
    benchmark::DoNotOptimize(listed);
  }
  // kAvgIterations divides the total by the number of iterations, so the figure doesn't grow with
  // the length of the run.
  state.counters["instances_per_call"] =
      benchmark::Counter(static_cast<double>(instances), benchmark::Counter::kAvgIterations);
}

// One day of the hidden calendar of hostile series: the range fails at the first such series.
void BM_HostileDay(benchmark::State& state) {
  auto& f = fixture();
  // Calendar 2 is stored as not visible, so it is asked for by its id, where range() passes no
  // list of calendars.
  const std::optional<std::vector<quillpost_contracts::identity::LocalId>> hostile{
      {quillpost_contracts::identity::LocalId::from_row(2)}};
  const DateTime from{kHostileDay, 0};
  const DateTime to{kHostileDay + kDay, 0};
  for (auto _ : state) {
    auto listed = quillpost_core::calendar::collect_range_instances(*f.store, hostile, from, to);
    // The reverse of the check in range(): a failure is the expected result and its cost is what
    // is timed, while an answer ends the benchmark with an error.
    if (listed) {
      state.SkipWithError("the hostile range was answered");
      return;
    }
    benchmark::DoNotOptimize(listed);
  }
}

void BM_EventsRangeWeek(benchmark::State& state) { range(state, 7); }
void BM_EventsRangeMonth(benchmark::State& state) { range(state, 31); }

void search(benchmark::State& state, const char* query) {
  auto& f = fixture();
  std::size_t found = 0;
  for (auto _ : state) {
    auto page = qs::contact_rows::list_contacts(*f.store, std::nullopt, query, 0, 50);
    if (!page) {
      state.SkipWithError("the search failed");
      return;
    }
    found = page->size();
    benchmark::DoNotOptimize(page);
  }
  // A plain value without averaging: every iteration asks the same query of unchanged data, so the
  // last page's size speaks for all of them.
  state.counters["page"] = static_cast<double>(found);
}

void BM_ContactSearchCommon(benchmark::State& state) { search(state, "anna"); }
void BM_ContactSearchRare(benchmark::State& state) { search(state, "company 1234"); }
void BM_ContactFirstPage(benchmark::State& state) { search(state, ""); }

// Whichever benchmark runs first builds the shared store, so a filter that selects only one still
// gets the full data.
BENCHMARK(BM_EventsRangeWeek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsRangeMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactSearchCommon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactSearchRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactFirstPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
