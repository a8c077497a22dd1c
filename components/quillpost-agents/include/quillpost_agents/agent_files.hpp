#pragma once
// Guards of the agent directory and the files in it: never a link, owner-only modes.

#include <expected>
#include <filesystem>
#include <string>

namespace quillpost_agents {

/// Creates the directory (and parents) when missing, then sets mode 0700; a link is never followed.
/// Errors: "Agent directory must not be a link" (it exists as anything but a directory, a link
/// included), or the system's text.
std::expected<void, std::string> ensure_agent_directory(const std::filesystem::path& directory);

/// Sets a regular file (not a link) to mode 0600. Errors: "Agent file must not be a link" (anything but a
/// regular file), or the system's text (a missing file included).
std::expected<void, std::string> check_agent_file(const std::filesystem::path& file);

}  // namespace quillpost_agents
