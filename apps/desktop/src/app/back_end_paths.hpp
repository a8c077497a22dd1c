#pragma once
// Where the back end finds the programs it starts: in the program's resource directory.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// The directory of the local model server program ("linux-x64-cpu/llama-server" inside it): `configured`
/// when it names one (QUILLPOST_AI_RUNTIME_DIR), else "ai-runtime" in the resource directory `resources`.
std::filesystem::path model_server_directory(std::string_view configured,
                                             const std::filesystem::path& resources);

}  // namespace quillpost_desktop
