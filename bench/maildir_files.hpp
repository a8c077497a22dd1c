#pragma once
// The messages of one Maildir folder for the benchmark drivers: the files of its cur/ and new/, in name
// order, each read whole.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillpost_bench {

inline std::vector<std::string> read_maildir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const char* sub : {"cur", "new"}) {
    if (!std::filesystem::exists(dir / sub)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir / sub))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

}  // namespace quillpost_bench
