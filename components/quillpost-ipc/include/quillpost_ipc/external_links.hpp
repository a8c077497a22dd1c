#pragma once
// Links that leave the program: web links and e-mail addresses handed to the desktop's link handler.
// The page, the desktop shell's message windows and reminders all open links through here.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core_error.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/blocking_pool.hpp"

namespace quillpost_ipc {

inline constexpr std::string_view kInvalidExternalLink = "Invalid external link";
inline constexpr std::string_view kExternalLinkRefused =
    "Only web links and email addresses without embedded credentials can be opened";
inline constexpr std::string_view kBrowserNotStarted = "Could not open link in the system browser";
inline constexpr std::string_view kBrowserFailed =
    "The system could not open this link. Check your default browser or email app and try again";
inline constexpr std::string_view kLinkHandlerStopped = "The system link handler stopped. Try again";

/// The link parsed, when it is an http(s) link with a host or a mailto link with an address, without a
/// user name or password, and free of blanks, controls and other white space. Of a mailto link only
/// the "to", "cc", "bcc", "subject", "body" and "in-reply-to" fields are kept, so that a message cannot
/// ask the mail program to attach a local file. Errors: "Protocol" "Invalid external link", "Protocol"
/// "Only web links and email addresses without embedded credentials can be opened".
std::expected<quillpost_net::url::Url, quillpost_core::CoreError> check_external_link(std::string_view text);

/// Checks the link and runs "xdg-open" with its normalised form as the one argument, waiting for it to end.
/// Blocking: call it from the blocking pool. Errors: those of `check_external_link`; "Protocol" "Could not
/// open link in the system browser" (not started), "Protocol" "The system could not open this link. Check
/// your default browser or email app and try again" (unsuccessful exit).
std::expected<void, quillpost_core::CoreError> open_external_link(std::string_view text);

namespace commands {

/// `open_external_link` on `pool`: checks the link and runs "xdg-open" with its normalised form as the one
/// argument, on `pool`, waiting for it to end. Errors: those of `check_external_link`; "Protocol" "Could not
/// open link in the system browser" (not started), "...: The system could not open this link. Check your
/// default browser or email app and try again" (unsuccessful exit), "The system link handler stopped. Try
/// again".
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> open_external(
    quillpost_platform::BlockingPool* pool, std::string text);

}  // namespace commands

}  // namespace quillpost_ipc
