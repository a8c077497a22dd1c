#pragma once
// Helpers shared by the component's tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillpost_mime::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string fixture(const std::string& relative) {
  return read_file(std::filesystem::path(QP_MIME_FIXTURES) / relative);
}

}  // namespace quillpost_mime::testing
