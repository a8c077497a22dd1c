#include "back_end_paths.hpp"

#include <unistd.h>

namespace quillpost_desktop {

std::string incomplete_install(const std::filesystem::path& missing) {
  return "The installed Quillpost program is incomplete: " + missing.string() + " is missing";
}

std::expected<std::filesystem::path, std::string> checked_resource_directory(
    std::expected<std::filesystem::path, std::string> found, std::string_view program) {
  if (!found) return found;
  const auto path = *found / program;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || ::access(path.c_str(), X_OK) != 0)
    return std::unexpected(incomplete_install(path));
  return found;
}

std::filesystem::path model_server_directory(std::string_view configured,
                                             const std::filesystem::path& resources) {
  if (!configured.empty()) return std::filesystem::path(configured);
  return resources / "ai-runtime";
}

}  // namespace quillpost_desktop
