/*
 * Checks when GL is reported to run in software, and how the GL environment variables are set and
 * then put back. The first two tests fill a throwaway directory with empty files named like DRI
 * nodes and pass it in, so the devices of the machine running them do not decide the result. The
 * last test changes the environment of the test process itself, so it starts each case from known
 * values and clears both variables at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "quillpost_desktop/rendering.hpp"

namespace quillpost_desktop {
namespace {

namespace fs = std::filesystem;

class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qp-dri-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the file exists once this returns.
  // It stays empty, which leaves its name as the only thing a case can vary.
  void add(std::string_view name) { std::ofstream(dir_ / name) << ""; }
  fs::path dir_;
};

TEST_F(Rendering, GlRunsInSoftwareWhenAskedOrWithoutARenderNode) {
  struct Case {
    const char* what;
    std::optional<std::string_view> software;
    bool render_node;
    bool expected;
  };
  const Case cases[] = {
      {"a render node", std::nullopt, true, false},
      {"only a primary node", std::nullopt, false, true},
      {"software asked for", "1", true, true},
      {"software asked for in words", "TRUE", true, true},
      {"software asked for, briefly", "y", true, true},
      {"software turned off", "0", true, false},
      {"software turned off in words", "no", true, false},
      {"an empty value", "", true, false},
      {"software turned off without a render node", "false", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this wipe the renderD128 of the first case would still be there in the second, which
    // expects true because card0 is alone.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    add("card0");
    if (c.render_node) add("renderD128");
    EXPECT_EQ(gl_runs_in_software(c.software, dir_), c.expected);
  }
}

TEST_F(Rendering, NoDriDirectoryMeansNoGpu) {
  EXPECT_TRUE(gl_runs_in_software(std::nullopt, dir_ / "missing"));
  // Here the directory exists but is empty, unlike the path above.
  EXPECT_TRUE(gl_runs_in_software(std::nullopt, dir_));
}

// The shell's GL settings leave a value the user chose alone, and take away exactly what they set: a web
// process that inherited the empty EGL vendor list would have no display and end at once.
TEST(ShellGl, SetOnlyWhatTheUserLeftUnsetAndTakeAllOfItAway) {
  constexpr const char* kGdk = "GDK_GL";
  constexpr const char* kEgl = "__EGL_VENDOR_LIBRARY_FILENAMES";
  struct Case {
    const char* what;
    const char* user_gdk;
    const char* user_egl;
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr},
      {"the user's GTK setting", "always", nullptr},
      {"the user's EGL vendor", nullptr, "/usr/share/glvnd/egl_vendor.d/50_mesa.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null value means unset, since setenv needs a real string.
    const auto reset = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    reset(kGdk, c.user_gdk);
    reset(kEgl, c.user_egl);
    // The returned settings have to be kept until the undo call below. With GDK_GL at "always" and
    // no EGL value, the pair reads "always" and "/dev/null" here, then "always" and unset after
    // the undo.
    const ShellGlSettings settings = keep_gl_out_of_the_shell();
    EXPECT_STREQ(std::getenv(kGdk), c.user_gdk ? c.user_gdk : "disable");
    EXPECT_STREQ(std::getenv(kEgl), c.user_egl ? c.user_egl : "/dev/null");
    let_gl_into_child_processes(settings);
    EXPECT_STREQ(std::getenv(kGdk), c.user_gdk);  // two null pointers are equal here
    EXPECT_STREQ(std::getenv(kEgl), c.user_egl);
    ::unsetenv(kGdk);
    ::unsetenv(kEgl);
  }
}

}  // namespace
}  // namespace quillpost_desktop
