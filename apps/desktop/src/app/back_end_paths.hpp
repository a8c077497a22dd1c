#pragma once
// Where the back end finds the programs it starts beside its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// What set-up says when the program cannot tell where it is installed.
inline constexpr std::string_view kNoProgramLocation =
    "The installed Quillpost program could not find its own location";

/// The directory of the local model server program ("linux-x64-cpu/llama-server" inside it): `configured`
/// when it names one (QUILLPOST_AI_RUNTIME_DIR), else "ai-runtime" beside the program at `own_location` (what
/// /proc/self/exe names). A location that is unknown or not absolute fails, rather than the server being
/// looked for relative to whatever the current directory is.
std::expected<std::filesystem::path, std::string> model_server_directory(
    std::string_view configured, const std::optional<std::filesystem::path>& own_location);

}  // namespace quillpost_desktop
