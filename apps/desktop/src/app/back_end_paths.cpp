/*
 * Chooses the model server directory from the configured text alone, without looking at the file
 * system.
 */
#include "back_end_paths.hpp"

namespace quillpost_desktop {

std::filesystem::path model_server_directory(std::string_view configured,
                                             const std::filesystem::path& resources) {
  if (!configured.empty()) return std::filesystem::path(configured);
  return resources / "ai-runtime";
}

}  // namespace quillpost_desktop
