#pragma once
// Reading a whole file into a string, for tests that compare what the core wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillpost_core::testing {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace quillpost_core::testing
