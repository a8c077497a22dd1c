#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "quillpost_desktop/window_size.hpp"

namespace quillpost_desktop {
namespace {

namespace fs = std::filesystem;

class WindowSizeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qp-window-size-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
  fs::path dir_;
};

TEST(WindowSize, ReadsOnlyObjectsWithOneNumericWidthAndHeight) {
  const struct {
    const char* text;
    std::optional<SavedSize> expected;
  } cases[] = {
      {R"({"width":1440.0,"height":900.0})", SavedSize{1440, 900}},
      {R"({"height":700,"width":1000,"extra":"x"})", SavedSize{1000, 700}},
      {"{\"width\":1000,\"height\":700}\n  \t", SavedSize{1000, 700}},
      {R"({"width":"1000","height":700})", std::nullopt},
      {R"({"width":1000})", std::nullopt},
      {R"({"width":1000,"height":700,"width":1200})", std::nullopt},
      {R"({"width":1000,"height":700} x)", std::nullopt},
      {R"([1000,700])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved_size(c.text), c.expected) << c.text;
}

TEST(WindowSize, RestoresOnlyValidSizesFittedToTheMonitor) {
  const std::optional<SavedSize> none;
  EXPECT_EQ(size_to_restore(SavedSize{899, 700}, none), none);
  EXPECT_EQ(size_to_restore(SavedSize{1200, 4321}, none), none);
  EXPECT_EQ(size_to_restore(SavedSize{900, 600}, none), (SavedSize{900, 600}));
  EXPECT_EQ(size_to_restore(SavedSize{7680, 4320}, none), (SavedSize{7680, 4320}));
  EXPECT_EQ(size_to_restore(SavedSize{3000, 2000}, SavedSize{1920, 1080}), (SavedSize{1920, 1080}));
  EXPECT_EQ(size_to_restore(SavedSize{3000, 2000}, SavedSize{800, 1080}), none);
  EXPECT_EQ(size_to_restore(SavedSize{std::nan(""), 700}, none), none);
  EXPECT_EQ(size_to_restore(none, SavedSize{1920, 1080}), none);
}

TEST_F(WindowSizeFile, WritesAtomicallyAndReadsBack) {
  const auto path = dir_ / "config" / "nested" / "window-size.json";
  ASSERT_TRUE(write_window_size_file(path, 1440, 900));
  EXPECT_EQ(read(path), R"({"width":1440.0,"height":900.0})");
  EXPECT_FALSE(fs::exists(dir_ / "config" / "nested" / "window-size.json.tmp"));
  EXPECT_EQ(read_window_size_file(path), (SavedSize{1440, 900}));

  // Out of bounds: success, nothing touched.
  ASSERT_TRUE(write_window_size_file(path, 500, 500));
  EXPECT_EQ(read(path), R"({"width":1440.0,"height":900.0})");
}

TEST_F(WindowSizeFile, AFailedWriteKeepsThePreviousFile) {
  const auto path = dir_ / "window-size.json";
  ASSERT_TRUE(write_window_size_file(path, 1000, 700));
  // The temporary file's place is taken by a directory: the write fails and the old content stays.
  fs::create_directories(dir_ / "window-size.json.tmp" / "blocker");
  EXPECT_FALSE(write_window_size_file(path, 1200, 800));
  EXPECT_EQ(read_window_size_file(path), (SavedSize{1000, 700}));
}

TEST_F(WindowSizeFile, InvalidOrOutOfBoundsFilesAreIgnored) {
  const auto path = dir_ / "window-size.json";
  EXPECT_FALSE(read_window_size_file(path));
  write(path, R"({"width":1200,"height":4321})");
  EXPECT_FALSE(read_window_size_file(path));
  write(path, "not json");
  EXPECT_FALSE(read_window_size_file(path));
}

TEST_F(WindowSizeFile, StateRecordsNormalSizesAndSavesTheLastOne) {
  const auto path = dir_ / "window-size.json";
  WindowSizeState state(path, SavedSize{640, 480});
  // Seeded below the minimum: nothing is written.
  ASSERT_TRUE(state.save());
  EXPECT_FALSE(fs::exists(path));

  state.record(1300, 850);
  state.record(100, 100);  // out of bounds, not recorded
  EXPECT_EQ(state.last(), (SavedSize{1300, 850}));
  ASSERT_TRUE(state.save());
  EXPECT_EQ(read_window_size_file(path), (SavedSize{1300, 850}));
}

}  // namespace
}  // namespace quillpost_desktop
