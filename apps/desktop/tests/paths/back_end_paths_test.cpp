// The program's resource directory must hold the programs the back end runs (the picture checker) for the
// program to start; otherwise the start says which file is missing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "back_end_paths.hpp"
#include "quillpost_platform/resources.hpp"

namespace {

namespace fs = std::filesystem;
using quillpost_desktop::checked_resource_directory;
using quillpost_desktop::incomplete_install;

class ResourceDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quillpost-resources-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, mode_t mode) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n";
    ::chmod((dir_ / name).c_str(), mode);
  }

  fs::path dir_;
};

TEST_F(ResourceDirectory, HoldsTheProgramItRunsOrTheStartSaysWhatIsMissing) {
  write("checker", 0755);
  write("not-executable", 0644);
  fs::create_directory(dir_ / "a-directory");
  struct Case {
    std::string program;
    bool found;
  };
  const Case cases[] = {
      {"checker", true},
      {"not-executable", false},
      {"a-directory", false},
      {"missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto checked = checked_resource_directory(dir_, c.program);
    if (c.found) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ(*checked, dir_);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), incomplete_install(dir_ / c.program));
      EXPECT_EQ(checked.error(), "The installed Quillpost program is incomplete: " +
                                     (dir_ / c.program).string() + " is missing");
    }
  }
  // A directory that was not found at all keeps the lookup's own text.
  const auto unknown = checked_resource_directory(
      std::unexpected(std::string(quillpost_platform::resources::kNoProgramLocation)), "checker");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), quillpost_platform::resources::kNoProgramLocation);
}

}  // namespace
