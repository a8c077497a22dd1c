// Where the back end looks for the local model server: never relative to the current directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "back_end_paths.hpp"

namespace {

using quillpost_desktop::kNoProgramLocation;
using quillpost_desktop::model_server_directory;

TEST(ModelServerDirectory, TakesTheNamedDirectoryOrTheOneBesideTheProgram) {
  struct Case {
    const char* configured;
    std::optional<std::filesystem::path> own_location;
    std::optional<std::string> directory;  // nullopt: set-up fails
  };
  const Case cases[] = {
      {"/opt/models", std::nullopt, "/opt/models"},
      {"/opt/models", "/usr/lib/quillpost/quillpost", "/opt/models"},
      {"", "/usr/lib/quillpost/quillpost", "/usr/lib/quillpost/ai-runtime"},
      // The program's location could not be read, or came back relative: no guess from the current directory.
      {"", std::nullopt, std::nullopt},
      {"", "quillpost", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " +
                 (c.own_location ? c.own_location->string() : "(unknown)"));
    auto directory = model_server_directory(c.configured, c.own_location);
    if (c.directory) {
      ASSERT_TRUE(directory.has_value()) << directory.error();
      EXPECT_EQ(directory->string(), *c.directory);
    } else {
      ASSERT_FALSE(directory.has_value()) << directory->string();
      EXPECT_EQ(directory.error(), kNoProgramLocation);
    }
  }
}

}  // namespace
