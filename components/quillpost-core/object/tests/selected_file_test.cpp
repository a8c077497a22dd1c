#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "compose_internal.hpp"

namespace quillpost_core {
namespace {

namespace fs = std::filesystem;
using compose::detail::read_selected_file;

class SelectedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qp-selected-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// The limit is inclusive, one byte more is refused with the limit in the message, and the largest
// limit is no limit at all.
TEST_F(SelectedFileTest, ReadsUpToTheLimitAndTheLargestLimitReadsEverything) {
  const std::string content(70000, 'x');  // more than one read
  const auto path = file("mail.eml", content);
  struct Case {
    std::uint64_t limit;
    bool read;
  };
  for (const Case c :
       {Case{70000, true}, Case{69999, false}, Case{std::numeric_limits<std::uint64_t>::max(), true},
        Case{std::numeric_limits<std::uint64_t>::max() - 1, true}}) {
    SCOPED_TRACE(c.limit);
    auto got = read_selected_file(path, c.limit);
    if (c.read) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), content.size());
      EXPECT_TRUE(*got == content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), core_error("TooLarge", "Message exceeds the limit of 69999 bytes", false));
    }
  }
  // The content is read into one buffer of the file's size, never one grown past it.
  auto whole = compose::detail::open_selected_file(file("large.eml", std::string(600000, 'y')), 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->content.capacity(), 600000u);
  auto empty = read_selected_file(file("empty", ""), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A path is looked up as a whole: one holding a NUL byte is no file, even where the text before the
// NUL names one.
TEST_F(SelectedFileTest, APathWithANulByteIsUnavailable) {
  const auto path = file("mail.eml", "x");
  std::string with_nul = path.native();
  with_nul += std::string("\0.tmp", 5);
  for (const fs::path& p : {fs::path(with_nul), dir_ / "missing.eml"}) {
    auto got = read_selected_file(p, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), protocol_error("Selected file is unavailable"));
  }
  EXPECT_TRUE(read_selected_file(path, 100));
}

}  // namespace
}  // namespace quillpost_core
