#pragma once
// A URL reader after the WHATWG URL Standard, for the schemes the HTML cleaners look at.

#include <optional>
#include <string>
#include <string_view>

namespace quillpost_mime::url {

/// Parses `input` as an absolute URL without a base and gives its serialisation, or nothing
/// when it is not one. Special schemes (http, https, ws, wss, ftp, file) get the standard's
/// host, port, path and percent-encoding treatment; hosts outside ASCII are refused (no IDNA).
std::optional<std::string> parse_absolute(std::string_view input);

}  // namespace quillpost_mime::url
