// The local model server is looked for in the program's resource directory, whatever else that directory
// holds or lacks.

#include <gtest/gtest.h>

#include <filesystem>

#include "back_end_paths.hpp"

namespace {

namespace fs = std::filesystem;
using quillpost_desktop::model_server_directory;

TEST(ModelServerDirectory, IsTheResourceDirectorysAiRuntimeUnlessOneIsNamed) {
  // An empty resource directory (no picture checker in it) still gives the runtime's place.
  const fs::path resources = fs::temp_directory_path() / "quillpost-no-such-resources";
  EXPECT_EQ(model_server_directory("", resources), resources / "ai-runtime");
  EXPECT_EQ(model_server_directory("/opt/llama", resources), fs::path("/opt/llama"));
}

}  // namespace
