#pragma once
// Guards of the agent directory and the files in it: never a link, owner-only modes.

#include <filesystem>

namespace quillpost_agents::detail {

/// Creates the directory (and parents) when missing and sets mode 0700; false when it exists as anything
/// but a directory (a link included) or a mode cannot be set.
bool ensure_agent_directory(const std::filesystem::path& directory);

/// True when the entry is a regular file (not a link), after setting its mode to 0600.
bool check_agent_file(const std::filesystem::path& file);

}  // namespace quillpost_agents::detail
