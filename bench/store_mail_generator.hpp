/*
 * Builds a benchmark store on disk and defines the settings that shape it. `message_count` and
 * `one_folder` read the environment, and `generate` fills an emptied directory through its own
 * database connection: accounts and folders first, then each message with its thread, search entry
 * and map row, then the folder totals. Draws come from a generator with a fixed seed, so their
 * sequence repeats from run to run. A marker file written last tells later runs that the store is
 * complete and can be reused.
 */
#pragma once
// The generated store of the mail benchmarks: two accounts of 25 folders each, and messages whose subjects
// are three words of a fixed vocabulary (16 roots with 64 numbered forms each), written directly in one
// transaction the way the delta application stores them, with their search index entries.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/schema_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_bench::store_mail {

namespace qs = quillpost_store;

// Spread evenly, 100,000 messages give each folder 2,000 and 1,000,000 give each 20,000. The page
// benchmarks divide by this to decide how deep a cursor can go.
inline constexpr int kFolders = 50;
inline constexpr int kFoldersPerAccount = 25;

// Word i is root i / 64 with number i % 64, so `words[7]` is "budget7" and `words[140]` is
// "invoice12". The search benchmarks query such words literally, and changing the roots or the 64
// changes how many messages they match: with 1,024 words and three draws, a given word is in about
// one subject of 341.
inline const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    const char* roots[] = {"budget",  "meeting",  "invoice", "travel", "report", "launch",
                           "review",  "contract", "holiday", "design", "server", "garden",
                           "concert", "recipe",   "ticket",  "family"};
    for (const char* r : roots) {
      for (int i = 0; i < 64; ++i) out.push_back(std::string(r) + std::to_string(i));
    }
    return out;
  }();
  return words;
}

// Only the exact value "1" selects the large store; unset or anything else gives the small one.
inline std::int64_t message_count() {
  const char* large = std::getenv("QP_BENCH_LARGE");
  return large && std::string(large) == "1" ? 1'000'000 : 100'000;
}

// Part of the store's directory name as well as of its layout, so the two layouts never share a
// directory.
inline bool one_folder() {
  const char* one = std::getenv("QP_BENCH_ONE_FOLDER");
  return one && std::string(one) == "1";
}

// Writes the accounts, folders, threads, messages and their index entries directly, in one
// transaction, the way the delta application stores them.
inline void generate(const std::filesystem::path& dir, std::int64_t count) {
  std::error_code ec;
  // Clears what an interrupted run left behind, since the inserts below use fixed ids and would
  // collide with existing rows.
  std::filesystem::remove_all(dir, ec);
  { auto created = qs::open_store(dir).value(); }
  // The block above creates the schema and closes its store again before this separate connection
  // starts writing.
  auto db = qs::Database::open(dir / "quillpost.db").value();
  (void)qs::init_connection(db).value();
  (void)quillpost_store::testing::raw_sql(db)
      .execute_batch("PRAGMA synchronous=OFF; BEGIN IMMEDIATE")
      .value();
  for (int a = 1; a <= 2; ++a) {
    (void)quillpost_store::testing::raw_sql(db)
        .execute(
            "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
            "VALUES(?1,'imap','Bench','bench@example.org','#000','{}',0)",
            std::int64_t{a})
        .value();
  }
  for (int f = 1; f <= kFolders; ++f) {
    const std::int64_t account = f <= kFoldersPerAccount ? 1 : 2;
    // Folders 1 and 26, the first of each account, are the inboxes. In the insert below ?3 serves
    // as name, path and remote id, so folder 3 is "F3" to the server delta too.
    const bool inbox = f == 1 || f == kFoldersPerAccount + 1;
    (void)quillpost_store::testing::raw_sql(db)
        .execute(
            "INSERT INTO folders(id,account_id,name,full_path,role,remote_id,sync_token) "
            "VALUES(?1,?2,?3,?3,?4,?3,'t0')",
            std::int64_t{f}, account, "F" + std::to_string(f),
            inbox ? std::optional<std::string>("inbox") : std::nullopt)
        .value();
  }
  // Adding, removing or reordering draws changes all data generated after that point.
  std::mt19937_64 random(42);
  const auto& words = vocabulary();
  auto pick = [&] { return words[random() % words.size()]; };
  auto thread = quillpost_store::testing::raw_sql(db)
                    .prepare("INSERT INTO threads(id,account_id,subject_norm,newest_at) VALUES(?1,?2,?3,?4)")
                    .value();
  auto message =
      quillpost_store::testing::raw_sql(db)
          .prepare(
              "INSERT INTO messages(id,account_id,folder_id,remote_id,thread_id,size,received_at,from_json,"
              "to_json,cc_json,bcc_json,reply_to_json,subject,snippet,seen,flagged,keywords_json,sidecar_"
              "json,"
              "attachments_json) "
              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'[]','[]','[]',?10,?11,?12,?13,'[]',?14,'[]')")
          .value();
  auto fts = quillpost_store::testing::raw_sql(db)
                 .prepare(
                     "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
                     "VALUES(?1,?2,?3,?4,'','')")
                 .value();
  // The single parameter fills both columns, because the search row takes the message id as its
  // rowid.
  auto map = quillpost_store::testing::raw_sql(db)
                 .prepare("INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1)")
                 .value();
  for (std::int64_t id = 1; id <= count; ++id) {
    // In the spread layout id 6 lands in folder 7 and id 50 in folder 1.
    const std::int64_t folder = one_folder() ? 7 : 1 + (id % kFolders);
    const std::int64_t account = folder <= kFoldersPerAccount ? 1 : 2;
    // The jitter of 0 to 19 seconds is smaller than the step of 30, so received times rise
    // strictly with the id and no two messages tie.
    const std::int64_t received = 1'600'000'000 + id * 30 + static_cast<std::int64_t>(random() % 20);
    const std::string subject = pick() + " " + pick() + " " + pick();
    const std::string sender = "Sender " + pick();
    // Joined without escaping, which works because vocabulary words hold only letters and digits.
    // The addresses cycle through s0 to s996.
    const std::string from_json =
        "[{\"name\":\"" + sender + "\",\"email\":\"s" + std::to_string(id % 997) + "@example.org\"}]";
    const std::string to_json = "[{\"name\":null,\"email\":\"bench@example.org\"}]";
    qs::MessageSidecar sidecar;
    sidecar.received_at = quillpost_contracts::DateTime{received, 0};
    // The search insert below takes its sender and recipient texts from this document, so sidecar
    // and index agree.
    sidecar.index = qs::SearchDocument{subject, sender + " s@example.org", " bench@example.org", "", ""};
    // Ids 1, 11, 21 and so on open a thread under their own id, before the messages that refer to
    // it.
    if (id % 10 == 1) {
      thread.reset();
      (void)thread.bind_all(id, account, subject, received).value();
      (void)thread.run().value();
    }
    // Rounds down to the id that opened the thread: 11 to 20 all give 11, and 21 gives 21.
    const std::int64_t thread_id = ((id - 1) / 10) * 10 + 1;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // reset comes before its bind.
    message.reset();
    (void)message
        .bind_all(id, account, folder, "r" + std::to_string(id), thread_id, std::int64_t{1000 + id % 5000},
                  received, from_json, to_json, subject, "snippet " + subject,
                  static_cast<std::int64_t>(random() % 3 == 0), static_cast<std::int64_t>(id % 50 == 0),
                  qs::write_message_sidecar(sidecar))
        .value();
    (void)message.run().value();
    fts.reset();
    (void)fts.bind_all(id, subject, sidecar.index->from_text, sidecar.index->to_text).value();
    (void)fts.run().value();
    map.reset();
    (void)map.bind_all(id).value();
    (void)map.run().value();
  }
  // Releases the prepared statements before the commit and the checkpoint, which SQLite can refuse
  // while a statement is unfinished.
  thread = qs::Statement();
  message = qs::Statement();
  fts = qs::Statement();
  map = qs::Statement();
  (void)qs::recount_folder_totals(db, 1).value();
  (void)qs::recount_folder_totals(db, 2).value();
  (void)qs::next_local_id(db, qs::LocalIdKind::Message, 0).value();
  (void)quillpost_store::testing::raw_sql(db)
      .execute_batch("COMMIT; PRAGMA optimize; PRAGMA wal_checkpoint(TRUNCATE)")
      .value();
  // Must stay last: the benchmarks take the existence of this file as proof of a finished store
  // and generate anew without it.
  std::ofstream(dir / "generated") << count;
}

}  // namespace quillpost_bench::store_mail
