#include "quillpost_platform/resources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quillpost_platform::resources {
namespace {

// The resource directory sits beside the program's bin/ wherever the program is, and never comes from a
// location that is not absolute (it would be read against the current directory).
TEST(ResourceDirectory, IsLibQuillpostBesideTheProgramsDirectory) {
  struct Case {
    std::optional<std::filesystem::path> program;
    std::optional<std::string> directory;  // nullopt: the lookup fails
  };
  const Case cases[] = {
      {"/usr/bin/quillpost", "/usr/lib/quillpost"},
      {"/opt/quillpost/bin/quillpost", "/opt/quillpost/lib/quillpost"},
      {"/home/ann/src/quillpost/build/release/bin/quillpost",
       "/home/ann/src/quillpost/build/release/lib/quillpost"},
      {"/quillpost", "/lib/quillpost"},
      {std::nullopt, std::nullopt},
      {"bin/quillpost", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program ? c.program->string() : "(unknown)");
    auto found = directory_of(c.program);
    if (c.directory) {
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_EQ(found->string(), *c.directory);
    } else {
      ASSERT_FALSE(found.has_value()) << found->string();
      EXPECT_EQ(found.error(), kNoProgramLocation);
    }
  }
}

}  // namespace
}  // namespace quillpost_platform::resources
