// The copies kept on this computer of what editor windows hold and have not saved.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillpost_core/mail/compose/unsaved.hpp"

namespace quillpost_core::compose::unsaved {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory under the system's temporary path. The process id and test
// name in its name keep test processes running side by side apart.
class UnsavedCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qp-unsaved-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; removing a missing
    // path is no error.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Lists the copies kept by runs other than the given one. A failed listing marks the test failed
  // and yields an empty list.
  std::vector<std::string> left(std::string_view run) {
    auto out = copies_left(dir, run);
    EXPECT_TRUE(out.has_value());
    return out ? *out : std::vector<std::string>{};
  }
  // Sorted because directory iteration has no defined order. The copies folder must exist, or the
  // iterator throws.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(copies_folder(dir)))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

TEST_F(UnsavedCopies, CopiesOfEarlierRunsAreOfferedOldestFirstAndThoseOfThisRunAreNot) {
  EXPECT_TRUE(left("now").empty());  // no folder yet
  ASSERT_TRUE(keep_copy(dir, "run1", "window-b", "second"));
  ASSERT_TRUE(keep_copy(dir, "run1", "window-a", "first"));
  ASSERT_TRUE(keep_copy(dir, "now", "window-c", "mine"));
  // Backdates window-a by an hour. It was written after window-b, so "first" can lead the list
  // only if the order follows modification times.
  const auto older = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(copies_folder(dir) / "run1.window-a.json", older);

  EXPECT_EQ(left("now"), (std::vector<std::string>{"first", "second"}));
  // Seen from run1, its own two copies are left out and the one from the other run is offered.
  EXPECT_EQ(left("run1"), std::vector<std::string>{"mine"});
  // A staging file a crash left half written and any other file are never offered.
  std::ofstream(copies_folder(dir) / ".run0.window-d.json.x1y2") << "half";
  std::ofstream(copies_folder(dir) / "notes.txt") << "other";
  EXPECT_EQ(left("now"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(UnsavedCopies, KeepingAgainReplacesTheCopyAndARestoredMessageMovesToItsNewRun) {
  ASSERT_TRUE(keep_copy(dir, "run1", "window", "one"));
  ASSERT_TRUE(keep_copy(dir, "run1", "window", "two"));
  EXPECT_EQ(left("now"), std::vector<std::string>{"two"});
  // The next run restores the message and keeps it under the same key: one copy, of the new run.
  ASSERT_TRUE(keep_copy(dir, "run2", "window", "three"));
  // File names are made of the run, the key and the json ending, joined by dots.
  EXPECT_EQ(names(), std::vector<std::string>{"run2.window.json"});
  EXPECT_EQ(left("run3"), std::vector<std::string>{"three"});
  EXPECT_TRUE(left("run2").empty());

  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(copies_folder(dir).c_str(), &folder), 0);
  ASSERT_EQ(::stat((copies_folder(dir) / "run2.window.json").c_str(), &file), 0);
  // The mask drops the file type bits. Only the owner may enter the folder or read a copy, as
  // these hold message text.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(UnsavedCopies, ForgettingRemovesTheCopyOfEveryRun) {
  // Forgetting succeeds when there is nothing to forget, even before the folder exists.
  EXPECT_TRUE(forget_copy(dir, "window"));  // nothing kept yet
  ASSERT_TRUE(keep_copy(dir, "run1", "window", "old"));
  ASSERT_TRUE(keep_copy(dir, "run1", "other", "stays"));
  ASSERT_TRUE(forget_copy(dir, "window"));
  EXPECT_EQ(left("now"), std::vector<std::string>{"stays"});
  EXPECT_TRUE(forget_copy(dir, "window"));
}

TEST_F(UnsavedCopies, RefusesNamesOutsideTheFolderAndCopiesTooLarge) {
  const CoreError bad_key = protocol_error("Invalid unsaved message key");
  struct Case {
    std::string run;
    std::string key;
  };
  // A dot separates run and key in the file name, so neither may contain one. Slashes could lead
  // out of the folder, and 65 characters is one over the limit.
  const std::vector<Case> cases = {
      {"run", ""}, {"run", "../escape"}, {"run", "a/b"}, {"run", "a.b"}, {"run", std::string(65, 'k')},
      {"", "key"}, {"r.n", "key"},       {"r/n", "key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_copy(dir, c.run, c.key, "x").error(), bad_key) << c.run << " " << c.key;
    // Forgetting takes no run, so only the rows with a valid run say anything about it.
    if (c.run == "run") {
      EXPECT_EQ(forget_copy(dir, c.key).error(), bad_key) << c.key;
    }
  }
  // Exactly 64 characters is still accepted.
  EXPECT_TRUE(keep_copy(dir, "run", std::string(64, 'k'), "x"));
  const std::string huge(kMaxCopyBytes + 1, 'x');
  EXPECT_EQ(keep_copy(dir, "run", "big", huge).error(),
            protocol_error("The unsaved message is too large to keep on this computer"));
  // Only the accepted copy is on disk; the refused ones left no file behind.
  EXPECT_EQ(names(), std::vector<std::string>{"run." + std::string(64, 'k') + ".json"});
}

TEST_F(UnsavedCopies, AFolderThatCannotHoldCopiesIsReportedNotIgnored) {
  // A regular file under the folder's name keeps the folder from being created.
  std::ofstream(copies_folder(dir)) << "a file where the folder belongs";
  EXPECT_EQ(keep_copy(dir, "run", "window", "text").error(),
            protocol_error("Could not keep the unsaved message on this computer"));
  // Listing still succeeds here and finds nothing; only keeping a copy reports the problem.
  EXPECT_TRUE(left("now").empty());
}

}  // namespace
}  // namespace quillpost_core::compose::unsaved
