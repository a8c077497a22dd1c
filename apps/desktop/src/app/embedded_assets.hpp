#pragma once
// The interface's files and the translation catalogues compiled into the program.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// An interface file by its absolute path ("/index.html", "/assets/…"). Decompressed once and kept
/// for the life of the process. Thread-safe.
std::optional<std::span<const std::byte>> embedded_asset(std::string_view path);

/// The JSON text of a language's catalogue ("en", "de", …).
std::optional<std::string> embedded_catalogue(std::string_view code);

}  // namespace quillpost_desktop
