#include "back_end_paths.hpp"

namespace quillpost_desktop {

std::expected<std::filesystem::path, std::string> model_server_directory(
    std::string_view configured, const std::optional<std::filesystem::path>& own_location) {
  if (!configured.empty()) return std::filesystem::path(configured);
  if (!own_location || !own_location->is_absolute()) return std::unexpected(std::string(kNoProgramLocation));
  return own_location->parent_path() / "ai-runtime";
}

}  // namespace quillpost_desktop
