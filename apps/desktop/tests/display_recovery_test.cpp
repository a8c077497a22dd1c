#include "quillpost_desktop/display_recovery.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillpost_desktop::display_recovery {
namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

TEST(DisplayRecoveryAdmission, OneRunAtATimeAndThreeInFiveMinutes) {
  RecoveryState state;
  const Time t0{seconds(10000)};
  EXPECT_EQ(admit(state, t0), Admission::Admitted);
  // While a run waits for its answer, another request does nothing and is not counted.
  EXPECT_EQ(admit(state, t0 + seconds(1)), Admission::Busy);
  finish(state);
  EXPECT_EQ(admit(state, t0 + seconds(10)), Admission::Admitted);
  finish(state);
  EXPECT_EQ(admit(state, t0 + seconds(20)), Admission::Admitted);
  finish(state);
  // The fourth within 300 s is refused, not counted, and leaves no run going.
  EXPECT_EQ(admit(state, t0 + seconds(299)), Admission::Refused);
  EXPECT_FALSE(state.running.load());
  EXPECT_EQ(state.recent_starts.size(), 3u);
  // Once the oldest admitted run is 300 s old, a new one is admitted.
  EXPECT_EQ(admit(state, t0 + seconds(300)), Admission::Admitted);
  finish(state);
  EXPECT_EQ(admit(state, t0 + seconds(305)), Admission::Refused);
}

TEST(DisplayRecoveryAdmission, AStartAfterNowCountsAsYounger) {
  RecoveryState state;
  const Time now{seconds(5000)};
  for (int i = 0; i < 3; ++i) state.recent_starts.push_back(now + seconds(100));
  EXPECT_EQ(admit(state, now), Admission::Refused);
}

TEST(DisplayRecoveryOutcome, FromThePagesAnswer) {
  struct Case {
    std::optional<std::string> answer;
    std::string_view word;
    std::optional<std::string_view> dialog;
  };
  const std::vector<Case> cases = {
      {R"("reloading")", "manual-reload-requested", std::nullopt},
      {"\"protected\"  \n", "manual-editor-protected", kProtectedText},
      {R"("unavailable")", kUnresponsive, kUnresponsiveText},
      {R"("Reloading")", kUnresponsive, kUnresponsiveText},
      {"true", kUnresponsive, kUnresponsiveText},
      {R"(["reloading"])", kUnresponsive, kUnresponsiveText},
      {"", kUnresponsive, kUnresponsiveText},
      {"\"reloading\" x", kUnresponsive, kUnresponsiveText},
      // No answer within 3 s.
      {std::nullopt, kUnresponsive, kUnresponsiveText},
  };
  for (const auto& c : cases) {
    const auto outcome =
        outcome_of_answer(c.answer ? std::optional<std::string_view>(*c.answer) : std::nullopt);
    EXPECT_EQ(outcome.word, c.word) << c.answer.value_or("(none)");
    EXPECT_EQ(outcome.dialog, c.dialog) << c.answer.value_or("(none)");
  }
}

TEST(DisplayRecoveryLog, WindowClasses) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"main", "main"},
      {"message-42", "message"},
      {"message-9223372036854775807", "message"},
      {"message-042", "editor-or-other"},
      {"message-", "editor-or-other"},
      {"message-12345678901234567890", "editor-or-other"},
      {"message-4x", "editor-or-other"},
      {"compose-0f8fad5b-d9cb-469f-a165-70867728950e", "editor-or-other"},
      {"settings", "editor-or-other"},
      {"mainx", "editor-or-other"},
  };
  for (const auto& [label, cls] : cases) EXPECT_EQ(window_class(label), cls) << label;
}

class DisplayRecoveryLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qp-recovery-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(std::string_view name) {
    std::ifstream in(dir_ / "logs" / std::string(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path dir_;
  RecoveryState state_;
};

TEST_F(DisplayRecoveryLogFiles, AppendsOneLinePerRunCreatingTheDirectory) {
  write_recovery_log(state_, dir_ / "logs", "main", "manual-reload-requested", 1797500000);
  write_recovery_log(state_, dir_ / "logs", "message-042", kUnresponsive, -5);
  EXPECT_EQ(read(kLogFile),
            "1797500000 main manual-reload-requested\n0 editor-or-other manual-unresponsive\n");
}

TEST_F(DisplayRecoveryLogFiles, RotatesAtSixtyFourKibibytes) {
  std::filesystem::create_directories(dir_ / "logs");
  const auto fill = [this](std::string_view name, std::size_t size, char c) {
    std::ofstream(dir_ / "logs" / std::string(name), std::ios::binary) << std::string(size, c);
  };
  // One byte under the limit: the line is appended.
  fill(kLogFile, kLogRotateBytes - 1, 'a');
  write_recovery_log(state_, dir_ / "logs", "main", "manual-reload-requested", 1);
  EXPECT_EQ(read(kLogFile).size(),
            kLogRotateBytes - 1 + std::string("1 main manual-reload-requested\n").size());
  // At the limit: the current log replaces the previous one and the line starts a new log.
  fill(kLogFile, kLogRotateBytes, 'b');
  fill(kPreviousLogFile, 10, 'p');
  write_recovery_log(state_, dir_ / "logs", "settings", "manual-editor-protected", 2);
  EXPECT_EQ(read(kPreviousLogFile), std::string(kLogRotateBytes, 'b'));
  EXPECT_EQ(read(kLogFile), "2 editor-or-other manual-editor-protected\n");
}

TEST(DisplayRecoveryLog, DirectoryUnderTheUserDataDirectory) {
  EXPECT_EQ(log_directory("/home/u/.local/share"),
            std::filesystem::path("/home/u/.local/share/org.quillpost.Quillpost/logs"));
}

}  // namespace
}  // namespace quillpost_desktop::display_recovery
