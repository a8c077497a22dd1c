// Export of messages as files and import of message files, run as jobs: the files written and read, the
// messages added, the job's options and progress after each file, the refusal of the user's control and
// retry, and a job that a restart finds unfinished.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "job_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/jobs/file_jobs.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/jobs/transfers/job_control.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_core::testing {
namespace {

namespace fs = std::filesystem;
using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::fingerprint_to_hex;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Job;
using quillpost_contracts::model::JobKind;
using quillpost_contracts::model::JobState;

// Reads the bytes as they are, so CRLF line ends survive for the exact comparisons below. A file
// that cannot be opened gives an empty string, not an error, and then shows up only as a mismatch
// in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The stream is closed on return, so a test can set or read the
// file's times straight afterwards without a late write changing them.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The names in a folder, temporary files included.
std::set<std::string> names_in(const fs::path& folder) {
  // A sorted set, because directory iteration has no fixed order and the tests compare whole sets
  // of names. Entries of subfolders are not included.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Gives each test one account with an inbox in the store, and two folders on disk under the test's
// own directory. Here, recording a job only leaves its id in `spawned`; the run takes place when
// the test calls execute(), so a test can change the job's row or the files between the two steps.
class FileJobsTest : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    // A fatal assertion in the base SetUp ends only that function. Without this check the set-up
    // would go on with a Core that may not be open.
    if (HasFatalFailure()) return;
    account = add_account("alice@example.org");
    inbox =
        add_folders(account, {FolderSpec{"INBOX", quillpost_contracts::model::FolderRole::Inbox}})["INBOX"];
    fs::create_directories(out_dir());
    fs::create_directories(in_dir());
  }

  fs::path out_dir() const { return dir.path() / "out"; }
  fs::path in_dir() const { return dir.path() / "picked"; }

  // Adds a message to the inbox and returns its row id, which is also the stem of the exported
  // file's name: id 7 is exported as "7.eml". The subject forms part of the message's key as well,
  // so each call within a test takes a new one.
  std::int64_t mail(const std::string& subject) {
    MailSpec spec;
    spec.subject = subject;
    return add_message(account, inbox, "m-" + subject, build_mail(spec));
  }

  // A Job value is a snapshot from the moment it was returned, so state and progress have to be
  // read from the store again after a run. If the row is gone, the test is marked failed and the
  // old snapshot comes back, which spares callers a check.
  Job stored(const Job& job) {
    auto now = quillpost_store::transfers::get_job(core().store(), job.id.value());
    EXPECT_TRUE(now);
    return now ? *now : job;
  }

  /// One run of the job as the runner makes it.
  Job execute(const Job& job) {
    // An error from execute_job means the whole run stopped, and its text becomes the job's error
    // through fail_job. A single file that fails within an import does not come this way: it is
    // counted in progress.failed and the job still ends Done.
    auto ran = run(jobs::execute_job(core(), job.id));
    if (!ran) {
      const std::string text = ran.error().message;
      EXPECT_TRUE(quillpost_store::fail_job(core().store(), job.id.value(), text));
    }
    return stored(job);
  }

  // For selections that the recording step accepts. A refusal there fails the test and gives an
  // empty Job, so the tests of refusals call export_messages directly. The target folder is
  // checked by the run, so a bad folder still gives a recorded job, which then fails.
  Job export_all(const std::vector<std::int64_t>& ids, const fs::path& folder) {
    auto job = run(jobs::export_messages(core(), local_ids(ids), folder.string()));
    EXPECT_TRUE(job) << (job ? "" : job.error().message);
    return job ? execute(*job) : Job{};
  }

  // Here `folder` is the row id of a folder in the store, not a path on disk. As with export_all,
  // a refusal at recording fails the test.
  Job import_all(const std::vector<fs::path>& paths, std::int64_t folder) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    auto job = run(jobs::import_files(core(), texts, LocalId::from_row(folder)));
    EXPECT_TRUE(job) << (job ? "" : job.error().message);
    return job ? execute(*job) : Job{};
  }

  // Returns the message ids held by the job's items, in the order of their sequence numbers. An id
  // can occur more than once when two files have the same content, so a caller that needs each
  // message once must remove repeats.
  std::vector<std::int64_t> imported_messages(const Job& job) {
    std::vector<std::int64_t> out;
    const auto count =
        query_int("SELECT count(*) FROM job_items WHERE job_id=" + std::to_string(job.id.value()));
    // Sequence numbers may have gaps, so the loop ends by the number of items found, not by the
    // first gap. With items at 0 and 2, number 1 is skipped and the loop ends after 2. The bound
    // of 1000 ends it even if an item lies beyond that number.
    for (std::int64_t seq = 0, found = 0; found < count && seq < 1000; ++seq) {
      const std::string where = " FROM job_items WHERE job_id=" + std::to_string(job.id.value()) +
                                " AND seq=" + std::to_string(seq);
      if (query_int("SELECT count(*)" + where) == 0) continue;
      out.push_back(query_int("SELECT local_id" + where));
      ++found;
    }
    return out;
  }

  std::int64_t account = 0;
  std::int64_t inbox = 0;
};

// Lets contents be compared as short texts where names are no help, since an exported file is
// named after its message and not after the file it came from.
std::string digest_of(const std::string& content) { return fingerprint_to_hex(fingerprint_of(content)); }

// The corpus: the MIME component's sample messages, and the files named "msg_…" of a mail test corpus
// (Python's e-mail test data when the build found it, or the folder that QP_EMAIL_CORPUS names); each
// file is picked under a name ending ".eml".
std::vector<std::string> corpus() {
  std::vector<std::string> out;
  // Each root goes with the prefix its file names must have. The empty prefix matches every name,
  // so all the sample messages are taken.
  std::vector<std::pair<fs::path, std::string>> roots{{fs::path(QP_MIME_FIXTURES), ""}};
#ifdef QP_EMAIL_CORPUS_DIR
  roots.emplace_back(QP_EMAIL_CORPUS_DIR, "msg_");
#endif
  // The folder named here is read in addition to the one set at build time. An empty value is
  // treated like an unset one, because iterating over an empty path would throw.
  if (const char* extra = std::getenv("QP_EMAIL_CORPUS"); extra != nullptr && *extra != '\0')
    roots.emplace_back(extra, "msg_");
  for (const auto& [root, prefix] : roots) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix))
        files.push_back(entry.path());
    }
    // Puts the files of a root in a fixed order, so that "message-12.eml" stands for the same
    // sample in each run over the same files and a failure can be traced back to it.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) out.push_back(read_file(file));
  }
  return out;
}

TEST_F(FileJobsTest, ACorpusImportedAndExportedBackKeepsEveryMessageByteForByte) {
  const auto messages = corpus();
  // With no messages the loops below would do nothing and the comparisons of empty sets would all
  // hold.
  ASSERT_FALSE(messages.empty());
  std::set<std::string> picked_digests;
  std::vector<fs::path> picked;
  // Imported in jobs of at most 256 files.
  std::vector<std::int64_t> imported;
  const auto folder = add_local_folder("Corpus");
  // One job takes at most 256 files. With 600 messages the batches start at 0, 256 and 512, and
  // the last holds 88.
  for (std::size_t start = 0; start < messages.size(); start += 256) {
    std::vector<fs::path> batch;
    for (std::size_t i = start; i < messages.size() && i < start + 256; ++i) {
      const fs::path path = in_dir() / ("message-" + std::to_string(i) + ".eml");
      write_file(path, messages[i]);
      picked_digests.insert(digest_of(messages[i]));
      batch.push_back(path);
    }
    const Job job = import_all(batch, folder);
    EXPECT_EQ(job.state, JobState::Done) << job.error.value_or("");
    EXPECT_EQ(job.progress.failed, 0u) << job.error.value_or("");
    // A file whose content is already in the folder counts as done too, so this equals the number
    // of files picked even when fewer messages were added.
    EXPECT_EQ(job.progress.done, batch.size());
    for (auto id : imported_messages(job)) imported.push_back(id);
  }
  // The same content twice in the corpus is one message of the folder.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(folder)),
            static_cast<std::int64_t>(picked_digests.size()));

  // Files with equal content report the same message, so each id is kept once; otherwise the
  // number of exported files could not be compared with the number of ids.
  std::set<std::int64_t> distinct(imported.begin(), imported.end());
  std::vector<std::int64_t> ids(distinct.begin(), distinct.end());
  std::set<std::string> exported_digests;
  for (std::size_t start = 0; start < ids.size(); start += 256) {
    // The end is capped at the size of the list: with 600 ids the third batch runs from 512 to
    // 600, not to 768.
    std::vector<std::int64_t> batch(
        ids.begin() + static_cast<std::ptrdiff_t>(start),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + 256)));
    const Job job = export_all(batch, out_dir());
    EXPECT_EQ(job.state, JobState::Done) << job.error.value_or("");
  }
  for (const auto& name : names_in(out_dir()))
    exported_digests.insert(digest_of(read_file(out_dir() / name)));
  // Equal digest sets mean that no content was lost or altered. The count below adds what a set
  // cannot show: two files with the same bytes, or a temporary file left behind with bytes already
  // in the set.
  EXPECT_EQ(exported_digests, picked_digests);
  EXPECT_EQ(names_in(out_dir()).size(), ids.size());
}

TEST_F(FileJobsTest, ExportWritesOneOwnerOnlyFilePerMessageAndFindsItsOwnFilesAgain) {
  const auto a = mail("first");
  const auto b = mail("second");
  // A message chosen twice is written once and found identical the second time.
  Job job = export_all({a, b, a}, out_dir());
  EXPECT_EQ(job.state, JobState::Done);
  EXPECT_EQ(job.kind, JobKind::ExportFile);
  // Progress counts the entries of the selection, not distinct messages: {a, b, a} gives 3 of 3
  // but only two files.
  EXPECT_EQ(job.progress.total, 3u);
  EXPECT_EQ(job.progress.done, 3u);
  EXPECT_EQ(names_in(out_dir()),
            (std::set<std::string>{std::to_string(a) + ".eml", std::to_string(b) + ".eml"}));
  struct stat info {};
  ASSERT_EQ(::stat((out_dir() / (std::to_string(a) + ".eml")).c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Recording the export asked for exactly one run, of this job.
  EXPECT_EQ(spawned, std::vector<std::int64_t>{job.id.value()});

  // The same selection again into the same folder ends done and changes nothing.
  const Job again = export_all({a, b}, out_dir());
  EXPECT_EQ(again.state, JobState::Done);
  EXPECT_EQ(names_in(out_dir()).size(), 2u);

  // A symbolic link to a folder is a folder.
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(export_all({a}, dir.path() / "link").state, JobState::Done);
  EXPECT_TRUE(fs::exists(dir.path() / "real" / (std::to_string(a) + ".eml")));
}

TEST_F(FileJobsTest, ExportStopsBeforeReplacingADifferentFileAndKeepsItsPlace) {
  const auto m1 = mail("one");
  const auto m2 = mail("two");
  const auto m3 = mail("three");
  // The export names files by row id, so a conflict can be put in place beforehand. It is set for
  // the last message, so that two files are written before the run stops.
  const fs::path conflicting = out_dir() / (std::to_string(m3) + ".eml");
  write_file(conflicting, "not this message");
  const Job job = export_all({m1, m2, m3}, out_dir());
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.error, "Export file already exists with different content");
  EXPECT_EQ(job.progress.done, 2u);
  EXPECT_EQ(read_file(conflicting), "not this message");
  // Only the two exported files and the untouched one; no temporary file is left.
  EXPECT_EQ(names_in(out_dir()).size(), 3u);
  auto options = jobs::decode_export_options(job.options);
  ASSERT_TRUE(options);
  // `completed` is the place where the next run starts: 2 means that ids[0] and ids[1] are
  // finished and ids[2], the message m3, comes next. It has to agree with progress.done, which is
  // 2 here as well.
  EXPECT_EQ(options->completed, 2u);

  // Once the file is out of the way, a further run goes on with the message that failed.
  fs::remove(conflicting);
  // The run is started directly on the failed job. It goes on from the stored place, so the count
  // rises from 2 to 3 and does not start again or add the first two a second time.
  const Job retried = execute(job);
  EXPECT_EQ(retried.state, JobState::Done);
  EXPECT_EQ(retried.progress.done, 3u);
  EXPECT_EQ(names_in(out_dir()).size(), 3u);
}

TEST_F(FileJobsTest, AnExistingExportNameCountsAsWrittenOnlyForARegularFileWithTheSameBytes) {
  const std::string content = "Subject: kept\r\n\r\nbody\r\n";
  // The path the export chooses for a row id. write_export_file is called directly here with its
  // content, so the ids need no messages in the store.
  const auto name = [&](std::int64_t id) { return out_dir() / (std::to_string(id) + ".eml"); };
  const std::string refused = "Export file already exists with different content";

  // A link is never followed, not even to a file holding the very same bytes.
  write_file(dir.path() / "elsewhere.eml", content);
  fs::create_symlink(dir.path() / "elsewhere.eml", name(1));
  auto linked = jobs::write_export_file(out_dir(), LocalId::from_row(1), content);
  ASSERT_FALSE(linked.has_value()) << "a link to a file with the same content was taken as the export";
  EXPECT_EQ(linked.error().message, refused);

  // A link to an endless device, and a pipe nobody writes to, are refused without being read.
  fs::create_symlink("/dev/zero", name(2));
  // Opening a pipe for reading waits for a writer, and reading /dev/zero never ends. If either
  // were read for the comparison, this test would hang instead of failing an expectation.
  ASSERT_EQ(::mkfifo(name(3).c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "nowhere", name(4));
  for (const std::int64_t id : {2, 3}) {
    auto written = jobs::write_export_file(out_dir(), LocalId::from_row(id), content);
    ASSERT_FALSE(written.has_value()) << id;
    EXPECT_EQ(written.error().message, refused) << id;
  }
  auto dangling = jobs::write_export_file(out_dir(), LocalId::from_row(4), content);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().message, "Export file already exists with different content");
  // Creating a file through a dangling link would create the link's target, so the target's
  // absence is checked, not only the error.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << "nothing written through a dangling link";

  // A regular file: the same bytes count as written; one byte changed, or one more, does not.
  write_file(name(5), content);
  // This one has the same length as the content and differs in one byte, so comparing sizes is not
  // enough. The next has the same beginning and one byte more, so comparing only the first bytes
  // is not enough either.
  write_file(name(6), "Subject: kept\r\n\r\nbodY\r\n");
  write_file(name(7), content + "x");
  EXPECT_TRUE(jobs::write_export_file(out_dir(), LocalId::from_row(5), content).has_value());
  for (const std::int64_t id : {6, 7}) {
    auto written = jobs::write_export_file(out_dir(), LocalId::from_row(id), content);
    ASSERT_FALSE(written.has_value()) << id;
    EXPECT_EQ(written.error().message, refused) << id;
  }
  EXPECT_EQ(read_file(name(6)), "Subject: kept\r\n\r\nbodY\r\n");

  // A folder under the name cannot be read as the export.
  fs::create_directory(name(8));
  auto folder = jobs::write_export_file(out_dir(), LocalId::from_row(8), content);
  ASSERT_FALSE(folder.has_value());
  // A folder gives a read error, not the message about different content, so a caller can tell the
  // two cases apart by the text.
  EXPECT_EQ(folder.error().message, "Cannot read existing export");
}

TEST_F(FileJobsTest, ExportRefusesBadSelectionsAndFolders) {
  const auto m = mail("solo");
  const auto other_account = add_account("bob@example.org");
  const auto other_inbox = add_folders(other_account, {FolderSpec{"INBOX", std::nullopt}})["INBOX"];
  MailSpec spec;
  const auto foreign = add_message(other_account, other_inbox, "b1", build_mail(spec));

  struct Case {
    std::vector<std::int64_t> ids;
    std::string message;
  };
  // One more than the limit. The same id is repeated, which shows that the limit applies to the
  // entries of the selection and not to distinct messages.
  std::vector<std::int64_t> many(257, m);
  // The last two selections start with a valid message, so they are refused only if the ids after
  // the first are checked too.
  const std::vector<Case> cases{{{}, "Select between 1 and 256 messages"},
                                {many, "Select between 1 and 256 messages"},
                                {{m, foreign}, "Export messages from one account at a time"},
                                {{m, 424242}, "Item not found"}};
  for (const auto& c : cases) {
    auto job = run(jobs::export_messages(core(), local_ids(c.ids), out_dir().string()));
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message, c.message);
  }
  // The selection is checked before the job is recorded, so a refusal leaves no row behind that a
  // later start could pick up.
  EXPECT_EQ(query_int("SELECT count(*) FROM jobs"), 0);
  // The upper bound itself is allowed: 256 entries are recorded, 257 are not.
  std::vector<std::int64_t> full(256, m);
  EXPECT_TRUE(run(jobs::export_messages(core(), local_ids(full), out_dir().string())));

  // A file given as the folder fails the run before anything is written.
  write_file(dir.path() / "plain", "x");
  const Job job = export_all({m}, dir.path() / "plain");
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.error, "Choose an existing export folder");
  EXPECT_EQ(job.progress.done, 0u);

  // Export takes the content from the store alone: one it does not hold fails the run before the file.
  const auto headers_only = mail("headers only");
  // Marks the body as not held by the store, although mail() has just added it.
  exec_sql("UPDATE messages SET body_cached=0 WHERE id=" + std::to_string(headers_only));
  const Job absent = export_all({headers_only}, out_dir());
  EXPECT_EQ(absent.state, JobState::Failed);
  EXPECT_EQ(absent.error, "Local storage operation failed");
  EXPECT_FALSE(fs::exists(out_dir() / (std::to_string(headers_only) + ".eml")));
}

TEST_F(FileJobsTest, ImportAddsUnreadMessagesDatedByTheFileAndGoesOnPastAFailedFile) {
  const auto folder = add_local_folder("Imported");
  MailSpec spec;
  spec.subject = "first";
  write_file(in_dir() / "first.eml", build_mail(spec));
  // Its content is a valid message, so only the name can be the reason for the refusal.
  // "third.EML" below shows that the case of the ending does not matter.
  write_file(in_dir() / "second.txt", build_mail(spec));
  spec.subject = "third";
  write_file(in_dir() / "third.EML", build_mail(spec));
  // A date 400 days back cannot be mistaken for the time of the import, which would otherwise be
  // close to that of a file just written.
  const auto mtime = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(in_dir() / "first.eml", mtime);
  const Job job =
      import_all({in_dir() / "first.eml", in_dir() / "second.txt", in_dir() / "third.EML"}, folder);
  // Unlike an export, an import does not stop at a file that fails. The job ends Done with 2 done
  // and 1 failed, and `error` holds the reason for the failed file.
  EXPECT_EQ(job.state, JobState::Done);
  EXPECT_EQ(job.progress.done, 2u);
  EXPECT_EQ(job.progress.failed, 1u);
  EXPECT_EQ(job.error, "Only .eml files can be imported in Phase 0");
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE seen=0 AND folder_id=" + std::to_string(folder)),
            2);
  struct stat info {};
  // Reads the time back as seconds since 1970, the unit of received_at. The clock of
  // std::filesystem need not count from that moment.
  ASSERT_EQ(::stat((in_dir() / "first.eml").c_str(), &info), 0);
  EXPECT_EQ(query_int("SELECT received_at FROM messages WHERE folder_id=" + std::to_string(folder) +
                      " AND subject='first'"),
            info.st_mtim.tv_sec);
  // No staged content is held once the job is over.
  EXPECT_EQ(query_int("SELECT count(*) FROM blobs b WHERE refcount > (SELECT count(*) FROM messages m WHERE "
                      "m.blob_hash=b.hash)"),
            0);

  // The same file again, in a second job, is found in the folder and counted as done.
  const Job again = import_all({in_dir() / "first.eml"}, folder);
  EXPECT_EQ(again.state, JobState::Done);
  EXPECT_EQ(again.progress.done, 1u);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(folder)), 2);

  // The file's own time is kept at and before the start of 1970 as well.
  for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-86400}}) {
    // A new subject makes the content new, so the file is not taken for one already in the folder,
    // and it lets the query below find this message.
    spec.subject = "dated " + std::to_string(seconds);
    const fs::path path = in_dir() / ("dated" + std::to_string(seconds) + ".eml");
    write_file(path, build_mail(spec));
    // Access time and modification time, given directly in seconds since 1970. The value -86400 is
    // one day before that start; neither it nor 0 may be taken to mean that the file has no date.
    const std::array<struct timespec, 2> times{{{seconds, 0}, {seconds, 0}}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
    EXPECT_EQ(import_all({path}, folder).progress.done, 1u) << seconds;
    EXPECT_EQ(query_int("SELECT received_at FROM messages WHERE folder_id=" + std::to_string(folder) +
                        " AND subject='" + spec.subject + "'"),
              seconds);
  }
}

TEST_F(FileJobsTest, ImportRefusesLinksRemoteFoldersAndGivesBackContentThatCouldNotBeAdded) {
  const auto folder = add_local_folder("Imported");
  MailSpec spec;
  write_file(in_dir() / "real.eml", build_mail(spec));
  fs::create_symlink(in_dir() / "real.eml", in_dir() / "link.eml");
  const Job linked = import_all({in_dir() / "link.eml"}, folder);
  // A refused link is the failure of one file, so the job itself still ends Done.
  EXPECT_EQ(linked.state, JobState::Done);
  EXPECT_EQ(linked.progress.failed, 1u);
  EXPECT_EQ(linked.error, "Select a regular file, not a link or directory");

  // The inbox belongs to an account, so the request is refused when it is made and no run is
  // needed to find out.
  auto remote = run(jobs::import_files(core(), {(in_dir() / "real.eml").string()}, LocalId::from_row(inbox)));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(),
            core_error("Unsupported", "Not supported: Remote imports are implemented in Phase 1", false));
  std::vector<std::string> many(257, (in_dir() / "real.eml").string());
  auto too_many = run(jobs::import_files(core(), many, LocalId::from_row(folder)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "Select between 1 and 256 EML files");

  // A staged file that the folder refuses gives its staged content back.
  exec_sql("UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(folder));
  // The folder's kind is checked when the message is added, not when the job is recorded, so the
  // file is already staged when it is refused.
  const Job refused = import_all({in_dir() / "real.eml"}, folder);
  EXPECT_EQ(refused.progress.failed, 1u);
  EXPECT_EQ(refused.error, "Cannot import into a virtual folder");
  const std::string hex = digest_of(build_mail(spec));
  // The row of the content may remain; what counts is that nothing holds a reference to it any
  // more.
  EXPECT_EQ(query_int("SELECT count(*) FROM blobs WHERE refcount>0 AND lower(hex(hash))='" + hex + "'"), 0);
}

TEST_F(FileJobsTest, ImportsAndExportsAreNeitherPausedResumedCancelledNorRetried) {
  const auto m1 = mail("p1");
  const auto m2 = mail("p2");
  // This job is recorded and not run. With the failed one and the finished one that has a failed
  // file, the three cover states in which a pause, a cancel or a retry could seem to apply.
  auto queued = run(jobs::export_messages(core(), local_ids({m1, m2}), out_dir().string()));
  ASSERT_TRUE(queued);
  const Job failed = export_all({m1}, dir.path() / "missing");
  ASSERT_EQ(failed.state, JobState::Failed);
  const auto folder = add_local_folder("Box");
  MailSpec spec;
  write_file(in_dir() / "a.eml", build_mail(spec));
  const Job imported = import_all({in_dir() / "a.eml", in_dir() / "b.txt"}, folder);
  ASSERT_EQ(imported.state, JobState::Done);
  ASSERT_EQ(imported.progress.failed, 1u);

  const std::string refusal = "This is not a message transfer";
  enum class Ask { Pause, Resume, Cancel, Retry };
  for (const Job& job : {*queued, failed, imported}) {
    const Job before = stored(job);
    for (const Ask ask : {Ask::Pause, Ask::Resume, Ask::Cancel, Ask::Retry}) {
      // Emptied for each request, so that the check below sees only runs asked for by this one.
      spawned.clear();
      // Starts out as a success, so a request that no case handles would fail the ASSERT_FALSE
      // below instead of passing unnoticed.
      std::expected<void, CoreError> answer;
      switch (ask) {
        case Ask::Pause:
          answer = run(transfers::control_job(core(), job.id, JobState::Paused));
          break;
        case Ask::Resume:
          // Resuming is expressed as a change to the Queued state; there is no separate call for
          // it.
          answer = run(transfers::control_job(core(), job.id, JobState::Queued));
          break;
        case Ask::Cancel:
          answer = run(transfers::control_job(core(), job.id, JobState::Cancelled));
          break;
        case Ask::Retry:
          answer = run(transfers::retry_failed(core(), job.id));
          break;
      }
      // Names the job and the request in a failure: "3/1" is job 3 and Resume, as the enumerators
      // count from 0.
      const std::string what = std::to_string(job.id.value()) + "/" + std::to_string(static_cast<int>(ask));
      ASSERT_FALSE(answer) << what;
      EXPECT_EQ(answer.error(), core_error("Protocol", refusal, false)) << what;
      EXPECT_TRUE(spawned.empty()) << what;
      const Job after = stored(job);
      EXPECT_EQ(after.state, before.state) << what;
      EXPECT_EQ(after.error, before.error) << what;
      // The options hold the job's place, so a refused retry must not reset them.
      EXPECT_EQ(after.options, before.options) << what;
    }
  }
}

TEST_F(FileJobsTest, AFileJobFoundPausedOrCancelledWhenItsTurnComesDoesNotRun) {
  const auto m = mail("waits");
  for (const char* state : {"paused", "cancelled"}) {
    auto recorded = run(jobs::export_messages(core(), local_ids({m}), out_dir().string()));
    ASSERT_TRUE(recorded);
    // Written straight to the store, because control_job refuses to pause or cancel an export.
    exec_sql(std::string("UPDATE jobs SET state='") + state +
             "' WHERE id=" + std::to_string(recorded->id.value()));
    const Job after = execute(*recorded);
    // The run leaves the state as it found it. The folder stays empty in both rounds, so the
    // second check is not disturbed by the first job.
    EXPECT_EQ(quillpost_contracts::model::to_store_text(after.state), state);
    EXPECT_EQ(after.progress.done, 0u) << state;
    EXPECT_TRUE(names_in(out_dir()).empty()) << state;
  }
}

TEST_F(FileJobsTest, AFailedRunAfterAPauseLeavesTheJobPaused) {
  const auto m = mail("x");
  auto recorded = run(jobs::export_messages(core(), local_ids({m}), (dir.path() / "missing").string()));
  ASSERT_TRUE(recorded);
  exec_sql("UPDATE jobs SET state='paused' WHERE id=" + std::to_string(recorded->id.value()));
  // fail_job reports success here and yet changes neither state nor error. A run that ends in an
  // error after a pause therefore cannot overwrite the pause.
  ASSERT_TRUE(
      quillpost_store::fail_job(core().store(), recorded->id.value(), "Choose an existing export folder"));
  const Job now = stored(*recorded);
  EXPECT_EQ(now.state, JobState::Paused);
  EXPECT_FALSE(now.error.has_value());
}

TEST_F(FileJobsTest, KindsWithoutARunAreSetRunningThenFailed) {
  quillpost_contracts::model::Scope scope;
  scope.account_id = LocalId::from_row(account);
  auto job = quillpost_store::create_job(core().store(), JobKind::Migrate, scope, scope,
                                         quillpost_contracts::model::JsonValue::Object{}, 0);
  ASSERT_TRUE(job);
  // Called directly and not through execute(), so nothing records the failure. That is why the row
  // still reads Running below: turning it into Failed is the task of whoever started the run.
  auto ran = run(jobs::execute_job(core(), job->id));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(),
            core_error("Unsupported", "Not supported: Transfer engine is implemented in Phase 1", false));
  EXPECT_EQ(stored(*job).state, JobState::Running);
  auto paused = run(transfers::control_job(core(), job->id, JobState::Paused));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "This is not a message transfer");
  // A job without items has a detail with empty lists; it is not an error.
  auto detail = run(transfers::job_detail(core(), job->id));
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->items_failed.empty());
  EXPECT_TRUE(detail->items_skipped.empty());
}

// Here jobs run on the runtime through the real job runner instead of being started by execute().
// Their end therefore comes at some later moment, and a test calls restart() first and then waits
// with wait_until_settled().
class FileJobsRestartTest : public FileJobsTest {
 protected:
  /// Opens the Core again over the same data with the program's job runner, as the next start does.
  void restart() {
    CoreOptions options;
    options.spawn_job = jobs::make_job_runner(runtime);
    // The earlier Core is still held while the new one opens over the same data; it is replaced
    // only once opening has succeeded. After a failure the assertion leaves just this function and
    // the test goes on with the old Core.
    auto reopened = open_core(std::move(options));
    ASSERT_TRUE(reopened) << reopened.error().message;
    core_.emplace(std::move(*reopened));
  }

  Job wait_until_settled(const Job& job) {
    // The result of the wait is not used. After 10 seconds the job is returned in whatever state
    // it has, and the caller's check of the state reports the failure. Paused and Cancelled do not
    // count as settled and would use up the whole time.
    quillpost_test_support::wait_until(
        [&] {
          const Job now = stored(job);
          return now.state == JobState::Done || now.state == JobState::Failed;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    return stored(job);
  }
};

TEST_F(FileJobsRestartTest, AnExportStoppedAfterThreeOfFiveMessagesEndsAfterTheNextStart) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(mail("r" + std::to_string(i)));
  auto recorded = run(jobs::export_messages(core(), local_ids(ids), out_dir().string()));
  ASSERT_TRUE(recorded);
  // The program stopped while the job ran: three files in place, the third not yet counted.
  ASSERT_TRUE(quillpost_store::begin_job_run(core().store(), recorded->id.value()));
  // The place is 2 although three files will be on disk. The next run starts at ids[2], finds its
  // file with the same bytes, counts it as written and goes on with ids[3] and ids[4], which makes
  // 5.
  jobs::ExportOptions options{local_ids(ids), out_dir().string(), 2};
  auto value = jobs::encode_export_options(options);
  ASSERT_TRUE(value);
  // Five messages in all and two done, in step with `completed` above.
  ASSERT_TRUE(quillpost_store::save_job_progress(core().store(), recorded->id.value(), *value, {5, 2, 0, 0}));
  // Files of the first three messages, as a previous run wrote them.
  const Job first = export_all({ids[0], ids[1], ids[2]}, out_dir());
  // This helper job has to be finished before the restart, so that the interrupted one is the only
  // job left to run.
  ASSERT_EQ(first.state, JobState::Done);

  restart();
  const Job done = wait_until_settled(*recorded);
  EXPECT_EQ(done.state, JobState::Done) << done.error.value_or("");
  EXPECT_EQ(done.progress.done, 5u);
  EXPECT_EQ(names_in(out_dir()).size(), 5u);
}

TEST_F(FileJobsRestartTest, AnImportFinishedAfterTheNextStartAddsNoMessageTwice) {
  const auto folder = add_local_folder("Restarted");
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    MailSpec spec;
    // Different subjects give four different contents. With equal ones the folder would hold fewer
    // than four messages for a reason that has nothing to do with the restart.
    spec.subject = "restart " + std::to_string(i);
    const fs::path path = in_dir() / ("r" + std::to_string(i) + ".eml");
    write_file(path, build_mail(spec));
    paths.push_back(path.string());
  }
  auto recorded = run(jobs::import_files(core(), paths, LocalId::from_row(folder)));
  ASSERT_TRUE(recorded);
  // A previous run imported the first two files; its record of the second did not reach the store.
  const Job earlier = import_all({paths[0], paths[1]}, folder);
  ASSERT_EQ(earlier.progress.done, 2u);
  std::vector<jobs::ImportFile> files;
  for (const auto& p : paths)
    files.push_back(jobs::ImportFile{p, std::nullopt, std::nullopt, false, std::nullopt});
  // Only the first file is marked, though the folder already holds the messages of the first two.
  // The next run takes up the second again and has to recognise its message.
  files[0].done = true;
  auto value = jobs::encode_job(files);
  ASSERT_TRUE(value);
  ASSERT_TRUE(quillpost_store::begin_job_run(core().store(), recorded->id.value()));
  // One of four files is done, to agree with the marks in `files`.
  ASSERT_TRUE(quillpost_store::save_job_progress(core().store(), recorded->id.value(), *value, {4, 1, 0, 0}));

  restart();
  const Job done = wait_until_settled(*recorded);
  EXPECT_EQ(done.state, JobState::Done) << done.error.value_or("");
  // One file counted before the restart, one found in the folder and two newly added make 4. The
  // count of messages below shows that the second file did not add another copy.
  EXPECT_EQ(done.progress.done, 4u);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(folder)), 4);
}

}  // namespace
}  // namespace quillpost_core::testing
