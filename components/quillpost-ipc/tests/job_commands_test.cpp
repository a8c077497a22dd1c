// The job commands through the bridge: message files imported into a Local Folders folder and exported
// back as jobs that the program's runner works, the job with its items, and the control answers.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bridge_fixture.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real job runner behind the bridge. The tests start a job by a command, wait in
// settled() until it ends, and use column() to read ids from the database that the answers don't
// give them.
class JobCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override {
    // Set before the core is installed, so that the jobs are worked in the background while the
    // test polls them.
    run_jobs = true;
    install_core();
  }

  // Reads the first column of each row as text through a second connection to the program's
  // database file. That column must not be NULL, since a string cannot be built from the null
  // pointer SQLite returns for it.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir.path() / "quillpost.db").c_str(), &db), SQLITE_OK);
    // The running core may hold a lock on the database; SQLite then retries for up to five seconds
    // instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // The statement goes first: sqlite3_close refuses to close a connection that still has one
    // open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  /// The job once its runner has finished with it.
  nlohmann::json settled(const std::string& id) {
    nlohmann::json detail;
    // Asks every 10 ms for at most 10 seconds. On a time-out the last detail read is returned, so
    // a caller's check of the state shows where the job stood.
    quillpost_test_support::wait_until(
        [&] {
          detail = call("jobs.get", R"({"id":")" + id + R"("})").tree();
          // The id must belong to an existing job: an error record has no state, and converting
          // the missing value to a string throws.
          const std::string state = detail["job"]["state"];
          return state == "done" || state == "failed";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    return detail;
  }
};

// The text depends on the subject alone, so a test can build it again later and compare an
// exported file with it byte by byte.
std::string message_text(const std::string& subject) {
  return "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <" + subject +
         "@example.org>\r\n\r\nHello Bob\r\n";
}

TEST_F(JobCommandsTest, FilesImportedAndExportedBackAreTheSameBytes) {
  const std::string local = core().local_folders().to_string();
  Answer created = call("folders.create", R"({"accountId":")" + local + R"(","name":"Imported"})");
  ASSERT_TRUE(created.ok) << created.json;
  const std::string folder = created.tree()["id"];
  fs::create_directories(dir.path() / "picked");
  nlohmann::json paths = nlohmann::json::array();
  for (const std::string subject : {"one", "two"}) {
    const fs::path path = dir.path() / "picked" / (subject + ".eml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the import reads it. Binary mode keeps the CRLF line ends as they are.
    std::ofstream(path, std::ios::binary) << message_text(subject);
    paths.push_back(path.string());
  }
  nlohmann::json args{{"paths", paths}, {"folderId", folder}};
  // Only files the user chose in the shell are imported, each choice once.
  EXPECT_EQ(call("messages.import_files", args.dump()).json,
            R"({"code":"Protocol","message":"Selected file is unavailable","retryable":false})");
  // The refusal comes before a job is stored: the table is still empty.
  EXPECT_EQ(column("SELECT id FROM jobs"), std::vector<std::string>{});
  bridge->grant_chosen_files({paths[0].get<std::string>(), paths[1].get<std::string>()});
  Answer import = call("messages.import_files", args.dump());
  ASSERT_TRUE(import.ok) << import.json;
  // The files are still in place and the arguments are the same; the grant was used up by the
  // accepted call.
  EXPECT_EQ(call("messages.import_files", args.dump()).json,
            R"({"code":"Protocol","message":"Selected file is unavailable","retryable":false})");
  EXPECT_EQ(import.tree()["kind"], "ImportFile");
  // Each file is one item: the total of 2 is in the first answer, and done reaches 2 when the job
  // has settled.
  EXPECT_EQ(import.tree()["progress"]["total"], 2);
  const std::string import_id = import.tree()["id"];
  const nlohmann::json imported = settled(import_id);
  EXPECT_EQ(imported["job"]["state"], "done") << imported.dump();
  EXPECT_EQ(imported["job"]["progress"]["done"], 2);
  EXPECT_EQ(imported["items_failed"], nlohmann::json::array());
  EXPECT_EQ(imported["items_skipped"], nlohmann::json::array());

  // Ordering by seq gives the ids in the order of the paths, so ids[0] is the message "one" and
  // ids[1] is "two". The comparison of the exported files relies on this.
  const auto ids = column("SELECT local_id FROM job_items WHERE job_id=" + import_id + " ORDER BY seq");
  ASSERT_EQ(ids.size(), 2u);
  fs::create_directories(dir.path() / "out");
  nlohmann::json export_args{{"ids", ids}, {"dir", (dir.path() / "out").string()}};
  Answer exported = call("messages.export_eml", export_args.dump());
  ASSERT_TRUE(exported.ok) << exported.json;
  EXPECT_EQ(exported.tree()["kind"], "ExportFile");
  EXPECT_EQ(settled(exported.tree()["id"])["job"]["state"], "done");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Exported files are named by message id and not by the imported file's name: id 12 would be
    // in "12.eml". A file that is missing reads as empty text and fails the comparison.
    std::ifstream in(dir.path() / "out" / (ids[i] + ".eml"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), message_text(i == 0 ? "one" : "two"));
  }

  // Imports and exports take no control; unknown jobs are not found.
  for (const char* command : {"jobs.pause", "jobs.resume", "jobs.cancel", "jobs.retry_failed"}) {
    // The import is known and already done, yet the answer speaks of its kind and not of its
    // state; the failed export in the next test gets the same one.
    EXPECT_EQ(call(command, R"({"id":")" + import_id + R"("})").json,
              R"({"code":"Protocol","message":"This is not a message transfer","retryable":false})")
        << command;
  }
  EXPECT_EQ(call("jobs.cancel", R"({"id":"999999"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  // The folder exists, so the empty selection is what is refused.
  EXPECT_EQ(call("messages.export_eml", R"({"ids":[],"dir":"/tmp"})").json,
            R"({"code":"Protocol","message":"Select between 1 and 256 messages","retryable":false})");
}

TEST_F(JobCommandsTest, AFailedExportIsNeitherResumedNorRetried) {
  // An export into a missing folder fails; the job commands refuse it and it stays failed.
  const std::string local = core().local_folders().to_string();
  Answer created = call("folders.create", R"({"accountId":")" + local + R"(","name":"Box"})");
  ASSERT_TRUE(created.ok) << created.json;
  const fs::path path = dir.path() / "a.eml";
  std::ofstream(path, std::ios::binary) << message_text("a");
  nlohmann::json args{{"paths", {path.string()}}, {"folderId", created.tree()["id"]}};
  bridge->grant_chosen_files({path});
  Answer import = call("messages.import_files", args.dump());
  ASSERT_TRUE(import.ok) << import.json;
  // The import has to end before its message's id is read. It is the only job so far, so the query
  // below needs no job filter.
  settled(import.tree()["id"]);
  const auto ids = column("SELECT local_id FROM job_items");
  ASSERT_EQ(ids.size(), 1u);
  nlohmann::json export_args{{"ids", ids}, {"dir", (dir.path() / "missing").string()}};
  Answer exported = call("messages.export_eml", export_args.dump());
  // The missing folder does not fail the command: the job is accepted, and the error appears in
  // its record once the runner has worked it.
  ASSERT_TRUE(exported.ok) << exported.json;
  const std::string id = exported.tree()["id"];
  const nlohmann::json failed = settled(id);
  EXPECT_EQ(failed["job"]["state"], "failed");
  EXPECT_EQ(failed["job"]["error"], "Choose an existing export folder");

  // Creating the folder removes the cause of the failure. A command that did restart the job could
  // now succeed, and the exported file would give it away in the last check.
  fs::create_directories(dir.path() / "missing");
  for (const char* command : {"jobs.pause", "jobs.resume", "jobs.cancel", "jobs.retry_failed"}) {
    EXPECT_EQ(call(command, R"({"id":")" + id + R"("})").json,
              R"({"code":"Protocol","message":"This is not a message transfer","retryable":false})")
        << command;
  }
  const nlohmann::json after = call("jobs.get", R"({"id":")" + id + R"("})").tree();
  EXPECT_EQ(after["job"]["state"], "failed");
  EXPECT_EQ(after["job"]["error"], "Choose an existing export folder");
  EXPECT_FALSE(fs::exists(dir.path() / "missing" / (ids[0] + ".eml")));
}

}  // namespace
}  // namespace quillpost_ipc::testing
