// What a stored blob's file waits for before a row may point at it: the file, its folder, and the folder
// above each folder made for it (a new folder's own name lives there). The program's fsync calls are seen
// through a definition of fsync in this test program, which records the path of each file synced while a
// test asks for it and then does the sync.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "test_support.hpp"

namespace {

std::atomic<bool> recording{false};
std::mutex synced_lock;
std::vector<std::filesystem::path> synced;

}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  if (recording.load()) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    std::lock_guard guard(synced_lock);
    synced.push_back(ec ? std::filesystem::path("?") : path);
  }
  return real(fd);
}

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::fingerprint_to_hex;

std::vector<std::filesystem::path> synced_while(const std::function<void()>& write) {
  {
    std::lock_guard guard(synced_lock);
    synced.clear();
  }
  recording = true;
  write();
  recording = false;
  std::lock_guard guard(synced_lock);
  return synced;
}

bool holds(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& path) {
  return std::ranges::find(paths, std::filesystem::weakly_canonical(path)) != paths.end();
}

// Each case writes one blob; the folders of its fan-out (blobs/aa/bb) that exist before it are given.
TEST(BlobDurability, EachFolderMadeForABlobHasItsNameSyncedInTheFolderAboveIt) {
  struct Case {
    const char* name;
    bool first_level_exists;
    bool second_level_exists;
  };
  const Case cases[] = {
      {"both folders new", false, false},
      {"the second folder new", true, false},
      {"both folders there", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Store store = open_store(dir.path() / "data").value();
    const std::string text = std::string("durable blob ") + c.name;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto hex = fingerprint_to_hex(fingerprint_of(text));
    const auto root = std::filesystem::weakly_canonical(dir.path() / "data" / "blobs");
    const auto first = root / hex.substr(0, 2), second = first / hex.substr(2, 2);
    if (c.first_level_exists) std::filesystem::create_directories(first);
    if (c.second_level_exists) std::filesystem::create_directories(second);
    const auto paths = synced_while([&] { ASSERT_TRUE(blobs::write_blob_file(store, bytes).has_value()); });
    // The file is synced under the name it is written with, before it is given its own.
    EXPECT_TRUE(std::ranges::any_of(paths, [&](const std::filesystem::path& p) {
      return p.parent_path() == second && p.filename().string().starts_with(".tmp");
    })) << "the file";
    EXPECT_TRUE(holds(paths, second)) << "its folder";
    EXPECT_EQ(holds(paths, first), !c.second_level_exists) << "the folder above a new folder";
    EXPECT_EQ(holds(paths, root), !c.first_level_exists) << "the blobs folder above a new first level";
  }
}

}  // namespace
}  // namespace quillpost_store
