#pragma once
// Where the back end finds the programs it starts: in the program's resource directory.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// What set-up says of a resource directory that lacks a program it runs: the start fails with it.
std::string incomplete_install(const std::filesystem::path& missing);

/// The program's resource directory `found` (quillpost_platform::resources::directory()) when `program` in it
/// can be run; else the error set-up fails with: the lookup's own, or `incomplete_install`. The picture
/// checker is asked for here, so that a program installed without it says so at the start rather than showing
/// mail without its pictures.
std::expected<std::filesystem::path, std::string> checked_resource_directory(
    std::expected<std::filesystem::path, std::string> found, std::string_view program);

/// The directory of the local model server program ("linux-x64-cpu/llama-server" inside it): `configured`
/// when it names one (QUILLPOST_AI_RUNTIME_DIR), else "ai-runtime" in the resource directory `resources`.
std::filesystem::path model_server_directory(std::string_view configured,
                                             const std::filesystem::path& resources);

}  // namespace quillpost_desktop
