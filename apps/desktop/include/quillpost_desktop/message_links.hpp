#pragma once
// The checks a link from received mail (or from a reminder's meeting) passes before the shell hands it to
// the desktop's link handler.

#include <expected>
#include <string>
#include <string_view>

namespace quillpost_desktop::message_links {

/// What a link is by its scheme, compared without regard to case ("HTTPS:" is a web link).
enum class LinkKind { Web, Mail, Other };

/// The kind of `uri` by its scheme.
LinkKind kind_of(std::string_view uri);

/// The refusal for links that are not web links with a host or mail addresses, that carry a user name
/// or password, or mail links that ask the mail program to attach files.
inline constexpr std::string_view kRefusedLink =
    "Only web links and email addresses without embedded credentials can be opened.";
/// The refusal for links with control characters, blanks or bytes that are no UTF-8.
inline constexpr std::string_view kInvalidLink = "This link has an invalid address.";

/// Checks a link before it leaves the program: a web link ("http" or "https" with a host) or a mail
/// address ("mailto" with an address), with no user name or password, no control character, blank or
/// line break anywhere (also none of the C1 controls and Unicode line separators), and for mail no
/// field that attaches files ("attach", "attachment", in any case, also percent-encoded). Errors: one
/// of the two refusals above.
std::expected<void, std::string> check_link(std::string_view uri);

}  // namespace quillpost_desktop::message_links
