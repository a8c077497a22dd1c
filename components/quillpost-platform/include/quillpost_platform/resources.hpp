#pragma once
// The running program's resource directory: what it installs beside itself and runs (the picture checker,
// the local model server). It is found from the program's own location, in the build tree and installed
// alike, so that nothing the program runs is named by a path of the machine it was built on.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_platform::resources {

/// The resource directory relative to the directory of the program: "<prefix>/bin/quillpost" keeps its
/// resources in "<prefix>/lib/quillpost" (the build tree puts the program and its resources the same way).
inline constexpr std::string_view kFromProgramDirectory = "../lib/quillpost";

/// What a lookup says when the program cannot tell where it is installed.
inline constexpr std::string_view kNoProgramLocation =
    "The installed Quillpost program could not find its own location";

/// The resource directory of the program at `program` (the executable's absolute path, links resolved, as
/// /proc/self/exe names it). A location that is unknown or not absolute fails with kNoProgramLocation, rather
/// than resources being looked for relative to whatever the current directory is.
std::expected<std::filesystem::path, std::string> directory_of(
    const std::optional<std::filesystem::path>& program);

/// The running program's resource directory: the one `use_directory` named, else `directory_of` the running
/// executable. It is not checked to exist; whoever runs a file from it finds out.
std::expected<std::filesystem::path, std::string> directory();

/// Names the resource directory of a program that is not laid out as installed (a test program, whose
/// resources are those of the build tree it was built in). Any later lookup takes it.
void use_directory(std::filesystem::path dir);

}  // namespace quillpost_platform::resources
