#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blobs_internal.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::fingerprint_to_hex;
using testing::scalar;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class BlobTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Store store = open_store(dir.path() / "data").value();

  std::int64_t query(const std::string& sql) {
    auto reader = reader_connection(store);
    return scalar(reader->db(), sql);
  }
  std::int64_t refcount(const blobs::Fingerprint& address) {
    auto reader = reader_connection(store);
    return quillpost_store::testing::raw_sql(reader->db())
        .query_value<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1", BlobParam{address.bytes})
        .value_or(-1);
  }
};

TEST_F(BlobTest, SameContentIsStoredOnceWithTwoReferences) {
  auto data = bytes_of("hello blob");
  auto first = blobs::put_blob(store, data);
  auto second = blobs::put_blob(store, data);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, fingerprint_of(std::string_view("hello blob")));
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(refcount(*first), 2);
  auto path = blobs::blob_path(store.data_dir(), *first);
  auto hex = fingerprint_to_hex(*first);
  EXPECT_EQ(path, store.data_dir() / "blobs" / hex.substr(0, 2) / hex.substr(2, 2) / hex);
  EXPECT_EQ(std::filesystem::file_size(path), data.size());
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(blobs::read_blob(store, *first).value(), data);
}

TEST_F(BlobTest, EmptyContentHasTheAddressOfNothing) {
  auto address = blobs::put_blob(store, {});
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(fingerprint_to_hex(*address), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(std::filesystem::file_size(blobs::blob_path(store.data_dir(), *address)), 0u);
}

// Contents around the sizes a file is read in, and one of several megabytes: each reads back whole, and
// storing it again finds the sound file already there.
TEST_F(BlobTest, ContentOfEverySizeReadsBackWhole) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                 std::size_t{3 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 31 + size) % 251);
    auto address = blobs::put_blob(store, data);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(blobs::read_blob(store, *address).value(), data);
    auto shared = blobs::read_blob_shared(store, *address);
    ASSERT_TRUE(shared && *shared);
    EXPECT_EQ(**shared, std::string(data.begin(), data.end()));
    EXPECT_EQ(blobs::put_blob(store, data), address);
    EXPECT_EQ(refcount(*address), 2);
  }
}

// A holder that an exception takes away while it holds the blob lock may have left files and rows half
// changed: the lock is broken for good, and every later writer or collection is refused.
TEST_F(BlobTest, AHolderLeftByAnExceptionBreaksTheBlobLock) {
  {
    auto held = blobs::take_blob_lock(store);
    ASSERT_TRUE(held.has_value());
  }
  ASSERT_TRUE(blobs::put_blob(store, bytes_of("before")).has_value()) << "a normal release keeps the lock";
  try {
    auto held = blobs::take_blob_lock(store);
    ASSERT_TRUE(held.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto put = blobs::put_blob(store, bytes_of("after"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), StoreError::conflict("Blob lock poisoned"));
  auto collected = blobs::collect_garbage(store);
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error(), StoreError::conflict("Blob lock poisoned"));
}

// Bytes given with an address that is not theirs are refused before the file gets its name: nothing is left
// under that address, and no temporary beside it, whether the file is small or large enough to be handed to
// the disk before it is checked.
TEST_F(BlobTest, AnAddressThatIsNotTheBytesGivesNoFileItsName) {
  const auto wrong = fingerprint_of(std::string_view("some other content"));
  const auto path = blobs::blob_path(store.data_dir(), wrong);
  for (const std::size_t size : {std::size_t{10}, std::size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> data(size, static_cast<std::uint8_t>('w'));
    auto written = blobs::write_addressed_blob_file(store, data, wrong);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), StoreError::conflict("Blob content does not match address"));
    EXPECT_FALSE(std::filesystem::exists(path));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 0u) << "no temporary is left";
  }
}

TEST_F(BlobTest, DamagedFileIsNotTrustedAndStoringTheContentAgainRepairsIt) {
  auto data = bytes_of("original");
  auto address = fingerprint_of(std::string_view("original"));
  auto path = blobs::blob_path(store.data_dir(), address);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "damaged";
  EXPECT_EQ(blobs::read_blob(store, address).error(), StoreError::conflict("Blob integrity check failed"));
  EXPECT_EQ(blobs::read_blob_shared(store, address).error(),
            StoreError::conflict("Blob integrity check failed"));
  auto stored = blobs::put_blob(store, data);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
  EXPECT_EQ(*stored, address);
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
  EXPECT_EQ(blobs::read_blob(store, address).value(), data);
  EXPECT_EQ(query("SELECT refcount FROM blobs"), 1);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(BlobTest, AGroupOfFilesIsWrittenWithItsDuplicatesOnceAndDamagedFilesRepaired) {
  // "damaged" is on disk with wrong bytes, "kept" with the right ones; "twice" comes two times.
  const std::vector<std::string> texts{"fresh", "damaged", "kept", "twice", "twice"};
  auto damaged = blobs::blob_path(store.data_dir(), fingerprint_of(std::string_view("damaged")));
  std::filesystem::create_directories(damaged.parent_path());
  std::ofstream(damaged) << "not what its name says";
  auto kept = blobs::blob_path(store.data_dir(), fingerprint_of(std::string_view("kept")));
  std::filesystem::create_directories(kept.parent_path());
  std::ofstream(kept) << "kept";
  const auto kept_time = std::filesystem::last_write_time(kept);

  std::vector<std::vector<std::uint8_t>> contents;
  for (const auto& text : texts) contents.push_back(bytes_of(text));
  std::vector<std::span<const std::uint8_t>> views(contents.begin(), contents.end());
  auto written = blobs::write_blob_files(store, views);
  ASSERT_TRUE(written.has_value()) << written.error().debug_string();
  ASSERT_EQ(written->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ((*written)[i], fingerprint_of(std::string_view(texts[i])));
    EXPECT_EQ(blobs::read_blob(store, (*written)[i]).value(), contents[i]);
    // Nothing but the file itself in its directory: no temporary left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(blobs::blob_path(store.data_dir(), (*written)[i]).parent_path()))
      ++entries;
    EXPECT_EQ(entries, 1u);
  }
  EXPECT_EQ(std::filesystem::last_write_time(kept), kept_time);
  // Writing files adds no rows: references are the caller's.
  EXPECT_EQ(query("SELECT count(*) FROM blobs"), 0);
}

TEST_F(BlobTest, LimitedReadsStopAtTheLimit) {
  auto data = bytes_of("twelve bytes");
  auto address = blobs::put_blob(store, data).value();
  EXPECT_EQ(blobs::read_blob_limited(store, address, 12).value(), data);
  EXPECT_EQ(blobs::read_blob_limited(store, address, 11).error(),
            StoreError::invalid("Resource exceeds size limit"));
  std::ofstream(blobs::blob_path(store.data_dir(), address)) << "twelve bytez";
  EXPECT_EQ(blobs::read_blob_limited(store, address, 12).error(),
            StoreError::conflict("Blob integrity check failed"));
}

TEST_F(BlobTest, ReleaseNeedsAReference) {
  auto address = blobs::put_blob(store, bytes_of("x")).value();
  QP_ASSERT_OK(blobs::release_blob(store, address));
  EXPECT_EQ(refcount(address), 0);
  EXPECT_EQ(blobs::release_blob(store, address).error(), StoreError::conflict("Blob is not retained"));
  EXPECT_TRUE(std::filesystem::exists(blobs::blob_path(store.data_dir(), address)));
}

TEST_F(BlobTest, CollectorRemovesOnlyUnreferencedBlobsInBatches) {
  std::vector<blobs::Fingerprint> addresses;
  for (int i = 0; i < 151; ++i) {
    auto address = blobs::put_blob(store, bytes_of("blob " + std::to_string(i)));
    ASSERT_TRUE(address.has_value());
    addresses.push_back(*address);
  }
  auto kept = addresses.back();  // named by a job item although its count is 0
  QP_ASSERT_OK(
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto zero = quillpost_store::testing::raw_sql(db).execute_batch("UPDATE blobs SET refcount=0");
        if (!zero) return zero;
        auto job = quillpost_store::testing::raw_sql(db).execute_batch(
            "INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) VALUES "
            "(1,'\"CopyMessages\"','{}','{}',0,0)");
        if (!job) return job;
        QP_CHECK(quillpost_store::testing::raw_sql(db).execute(
            "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES (1,1,'m',1,?1)",
            BlobParam{kept.bytes}));
        return {};
      }));
  // One file is already gone: its row is still collected.
  std::filesystem::remove(blobs::blob_path(store.data_dir(), addresses.front()));

  auto collected = blobs::collect_garbage(store);
  ASSERT_TRUE(collected.has_value()) << collected.error().debug_string();
  EXPECT_EQ(*collected, 150u);
  EXPECT_EQ(query("SELECT count(*) FROM blobs"), 1);
  EXPECT_TRUE(std::filesystem::exists(blobs::blob_path(store.data_dir(), kept)));
  EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(store.data_dir(), addresses[1])));
  EXPECT_EQ(blobs::collect_garbage(store).value(), 0u);
}

// Several contents stored together answer the addresses one by one would, each file whole and each
// row holding one reference per time its content was given.
TEST_F(BlobTest, PutBlobsStoresEachContentWithOneReferencePerGiving) {
  const auto a = bytes_of("first content");
  const auto b = bytes_of("second content");
  const std::vector<std::span<const std::uint8_t>> contents = {a, b, a};
  auto stored = blobs::put_blobs(store, contents);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
  ASSERT_EQ(stored->size(), 3u);
  struct Case {
    std::size_t index;
    const std::vector<std::uint8_t>* bytes;
    std::int64_t references;
  };
  for (const Case& c : std::vector<Case>{{0, &a, 2}, {1, &b, 1}, {2, &a, 2}}) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ((*stored)[c.index], fingerprint_of(std::as_bytes(std::span(*c.bytes))));
    EXPECT_EQ(blobs::read_blob(store, (*stored)[c.index]).value(), *c.bytes);
    EXPECT_EQ(refcount((*stored)[c.index]), c.references);
  }
  EXPECT_EQ(blobs::put_blobs(store, {}).value().size(), 0u);
}

// A process stopped between creating a blob's temporary file and renaming it leaves the file behind.
// Opening the store leaves it (opening never walks the blob folders); the background clean-up removes
// it, but never a temporary that a writer still holds or one made moments ago.
TEST(BlobTemporaries, CleanupRemovesOnlyAbandonedOnesAndOpeningNone) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  const auto written = [&] {
    Store first = open_store(data).value();
    return blobs::put_blob(first, bytes_of("kept content")).value();
  }();
  const auto leaf = blobs::blob_path(data, written).parent_path();
  const auto other_leaf = data / "blobs" / "00" / "11";
  std::filesystem::create_directories(other_leaf);
  const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* what;
    std::filesystem::path path;
    bool old;
    bool held;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"abandoned", leaf / ".tmpa1b2c3", true, false, true},
      {"abandoned in another folder", other_leaf / ".tmpzzzzzz", true, false, true},
      {"held by a writer", leaf / ".tmpbusy01", true, true, false},
      {"just created, not yet locked", leaf / ".tmpnew001", false, false, false},
  };
  std::vector<int> writers;
  for (const auto& c : cases) {
    std::ofstream(c.path) << "partial";
    if (c.old) std::filesystem::last_write_time(c.path, hour_ago);
    if (c.held) {
      const int writer = ::open(c.path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::flock(writer, LOCK_SH | LOCK_NB), 0);
      writers.push_back(writer);
    }
  }

  Store reopened = open_store(data).value();
  for (const auto& c : cases) EXPECT_TRUE(std::filesystem::exists(c.path)) << c.what << ": opening leaves it";

  EXPECT_EQ(blobs::TemporaryCleanup::start(data).wait(), 2u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.what;
  EXPECT_TRUE(std::filesystem::exists(blobs::blob_path(data, written))) << "finished blobs stay";

  for (int writer : writers) ::close(writer);
  EXPECT_EQ(blobs::remove_abandoned_temporaries(data), 1u) << "the writer let go of it";
  EXPECT_EQ(blobs::remove_abandoned_temporaries(data, std::chrono::seconds(0)), 1u)
      << "without an age bound the new one goes too";
}

// Blobs written while a clean-up without any age bound runs again and again: the writer's lock alone
// keeps every temporary in flight, and a temporary taken in the instant before its lock is replaced
// by a new one, so that every write succeeds and every blob reads back.
TEST(BlobTemporaries, WritesSucceedWhileCleanupRuns) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  Store store = open_store(data).value();
  std::atomic<bool> writing{true};
  std::thread cleaner([&] {
    while (writing.load()) blobs::remove_abandoned_temporaries(data, std::chrono::seconds(0));
  });
  std::vector<std::pair<blobs::Fingerprint, std::string>> stored;
  for (int i = 0; i < 100; ++i) {
    const std::string text = "content " + std::to_string(i);
    auto put = blobs::put_blob(store, bytes_of(text));
    ASSERT_TRUE(put.has_value()) << i << ": " << put.error().debug_string();
    stored.emplace_back(*put, text);
  }
  writing = false;
  cleaner.join();
  for (const auto& [address, text] : stored)
    EXPECT_EQ(blobs::read_blob(store, address).value(), bytes_of(text));
}

// The temporaries of a group written ahead of its commit: locked against the clean-up while they wait,
// named only for the contents the commit takes, a content whose sound file went meanwhile written again,
// and whatever is never named removed with its holder.
TEST(BlobTemporaries, FilesWrittenAheadAreNamedOnlyForTheContentsTaken) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  Store store = open_store(data).value();
  const auto count_temporaries = [&] {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "blobs"))
      found += entry.path().filename().string().starts_with(".tmp") ? 1 : 0;
    return found;
  };
  const std::vector<std::string> texts{"taken", "not staged", "taken twice", "stored before"};
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<blobs::Fingerprint> addresses;
  for (const auto& text : texts) {
    contents.push_back(bytes_of(text));
    addresses.push_back(fingerprint_of(std::string_view(text)));
  }
  std::vector<std::span<const std::uint8_t>> views(contents.begin(), contents.end());
  ASSERT_TRUE(
      blobs::write_addressed_blob_files(store, std::span(views).last(1), std::span(addresses).last(1)));

  auto ahead = blobs::write_blob_temporaries(store, views, addresses);
  ASSERT_TRUE(ahead.has_value()) << ahead.error().debug_string();
  EXPECT_EQ(count_temporaries(), 3u) << "the stored content needs none";
  EXPECT_EQ(blobs::remove_abandoned_temporaries(data, std::chrono::seconds(0)), 0u) << "all are held";
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(data, addresses[i])));
  // The stored content goes before the commit (collected meanwhile).
  std::filesystem::remove(blobs::blob_path(data, addresses[3]));

  // The commit takes the first, third (twice) and fourth.
  std::vector<std::span<const std::uint8_t>> taken{views[0], views[2], views[2], views[3]};
  std::vector<blobs::Fingerprint> taken_addresses{addresses[0], addresses[2], addresses[2], addresses[3]};
  auto named = blobs::name_blob_files(store, *ahead, taken, taken_addresses);
  ASSERT_TRUE(named.has_value()) << named.error().debug_string();
  ASSERT_TRUE(blobs::finish_blob_files(*ahead).has_value());
  EXPECT_EQ(count_temporaries(), 0u);
  for (std::size_t i : {0, 2, 3})
    EXPECT_EQ(blobs::read_blob(store, addresses[i]).value(), contents[i]) << texts[i];
  EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(data, addresses[1])));

  // Temporaries that are never named go with their holder.
  {
    auto dropped = blobs::write_blob_temporaries(store, std::span(views).subspan(1, 1),
                                                 std::span(addresses).subspan(1, 1));
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(count_temporaries(), 1u);
  }
  EXPECT_EQ(count_temporaries(), 0u);
  EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(data, addresses[1])));
}

}  // namespace
}  // namespace quillpost_store
