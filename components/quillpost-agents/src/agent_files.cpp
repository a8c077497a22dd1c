#include "agent_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quillpost_agents::detail {

bool ensure_agent_directory(const std::filesystem::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno != ENOENT) return false;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return false;
    return ::chmod(directory.c_str(), 0700) == 0;
  }
  if (!S_ISDIR(info.st_mode)) return false;
  return ::chmod(directory.c_str(), 0700) == 0;
}

bool check_agent_file(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::chmod(file.c_str(), 0600) == 0;
}

}  // namespace quillpost_agents::detail
