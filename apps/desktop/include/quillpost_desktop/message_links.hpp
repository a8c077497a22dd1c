#pragma once
// What a navigation away from the program's page is by its scheme: a web link or a mail address goes to the
// desktop's link handler (through the back end's link checks), anything else opens nothing.

#include <string_view>

namespace quillpost_desktop::message_links {

/// What a link is by its scheme, compared without regard to case ("HTTPS:" is a web link).
enum class LinkKind { Web, Mail, Other };

/// The kind of `uri` by its scheme.
LinkKind kind_of(std::string_view uri);

}  // namespace quillpost_desktop::message_links
