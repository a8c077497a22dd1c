#include "quillpost_agents/agent_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillpost_agents {

namespace {

std::unexpected<std::string> system_failure() { return std::unexpected(std::string(std::strerror(errno))); }

}  // namespace

std::expected<void, std::string> ensure_agent_directory(const std::filesystem::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno != ENOENT) return system_failure();
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return std::unexpected(error.message());
  } else if (!S_ISDIR(info.st_mode)) {
    return std::unexpected("Agent directory must not be a link");
  }
  if (::chmod(directory.c_str(), 0700) != 0) return system_failure();
  return {};
}

std::expected<void, std::string> check_agent_file(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return system_failure();
  if (!S_ISREG(info.st_mode)) return std::unexpected("Agent file must not be a link");
  if (::chmod(file.c_str(), 0600) != 0) return system_failure();
  return {};
}

}  // namespace quillpost_agents
