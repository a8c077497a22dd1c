#pragma once
// What the program does with a link it was opened with (at start or while running).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_desktop/app_route.hpp"
#include "quillpost_desktop/pending_route.hpp"

namespace quillpost_desktop {

/// The outcome of one link.
struct LinkAction {
  enum class Kind {
    /// A link on the application identifier's scheme: the drive sign-in's redirect.
    DriveSignIn,
    /// A route link, now stored in the pending route.
    Route,
    /// Anything else.
    Ignored,
  };
  Kind kind = Kind::Ignored;
  std::optional<AppRoute> route;
  std::string link;
};

/// Applies the per-link rule: a link whose scheme is exactly `identifier_scheme` is a drive
/// sign-in redirect (the route is untouched); a route link replaces `pending`; others are ignored.
LinkAction apply_link(std::string_view link, std::string_view identifier_scheme, PendingRoute& pending);

/// The arguments of a command line that look like links ("scheme:" followed by anything), in
/// order; options and plain words are skipped.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& arguments);

}  // namespace quillpost_desktop
