#pragma once
// Addresses, answers and errors of Microsoft Graph requests: how resource addresses are built, how a
// paging or delta link from the service is accepted, how a refused request becomes a provider error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_graph {

using quillpost_contracts::provider::ProviderError;
using Url = quillpost_net::url::Url;

/// Protocol "Invalid Microsoft Graph response or continuation": every malformed answer, member, link or
/// input reference. Nothing in it says which item failed.
ProviderError invalid_response_error();

/// Protocol "Microsoft {what} exceeds the safe synchronization limit of {limit} {units}": a listing that goes
/// on past what any real mailbox or calendar holds (a service whose continuation never ends). Unlike the
/// invalid-response error it names the bound, so that the user sees why the listing stopped.
ProviderError limit_error(std::string_view what, std::uint64_t limit, std::string_view units);

/// The largest JSON answer read, and the largest error body looked at.
inline constexpr std::uint64_t kJsonLimit = 4194304;
inline constexpr std::size_t kErrorBodyLimit = 8192;
/// The longest paging or delta link accepted.
inline constexpr std::size_t kLongestLink = 32768;
/// The delay asked for when the service throttles without a usable "retry-after".
inline constexpr std::uint64_t kDefaultRetrySeconds = 60;

/// The service root followed by each segment, percent-encoded. A segment "." or ".." is refused with the
/// invalid-response error (it would make the address name another resource); "/", "?", "#", "%", blanks,
/// controls and non-ASCII bytes of a segment are escaped.
std::expected<Url, ProviderError> resource_url(const Url& root, const std::vector<std::string>& segments);

/// The segments as a list (built outside coroutine frames, where g++ 12 cannot hold initializer lists).
template <class... S>
std::vector<std::string> path(S&&... segments) {
  std::vector<std::string> out;
  out.reserve(sizeof...(segments));
  (out.emplace_back(std::forward<S>(segments)), ...);
  return out;
}

/// Appends name/value pairs to the address's query in the form encoding ("$select" travels as %24select).
Url with_query(Url url, const std::vector<std::pair<std::string, std::string>>& pairs);
/// The same with one pair, and with two pairs in order.
Url with_query(Url url, std::string name, std::string value);
Url with_query(Url url, std::string name1, std::string value1, std::string name2, std::string value2);

/// The delay in seconds of a throttled answer's "retry-after" header: an unsigned decimal number with an
/// optional leading "+" and nothing else; 0 reads as 1.
/// Anything else (absent, empty, a date, a sign alone, a value above 64 bits) gives 60.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);

/// The Throttled error of a 429 or 503 answer, with the delay of `retry_after_seconds` and the
/// server's details; for a `change`, a written 0 stays 0.
ProviderError throttled_error(std::optional<std::string_view> header, int status, const Url& url,
                              bool change = false);

/// "Microsoft Graph rejected the request (HTTP {status}, {code})" when the body is a Graph error object
/// whose "error"."code" is 1 to 128 letters, digits, "." or "_"; else without the code. Only the first
/// 8192 bytes of the body are read.
std::string rejection_text(int status, std::string_view body);

/// Whether `link` (a "@odata.nextLink" or "@odata.deltaLink", or a link kept in a cursor) may continue the
/// request `expected`: at most 32768 bytes, an absolute URL of the service root's origin without user,
/// password or fragment, whose path is that of `expected` or its key form (mailFolders('id') or
/// calendars('id') in place of the plain id). The query is the service's and is not examined.
std::expected<Url, ProviderError> continuation_url(const Url& root, std::string_view link,
                                                   const Url& expected);

/// True when the text is not UTF-8 or holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view text);

/// Parses a whole text as one JSON value; nothing when it is not one.
std::optional<nlohmann::json> parse_json(std::string_view text);

/// The text of member `name` of an object (the empty text included); else the invalid-response error.
std::expected<std::string, ProviderError> required_string_field(const nlohmann::json& value,
                                                                std::string_view name);

/// The member `name` of `value` when `value` is an object holding it, else nullptr.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name);

/// The member's text when it is a non-empty string, else nothing.
std::optional<std::string> non_empty_string(const nlohmann::json& value, std::string_view name);

}  // namespace quillpost_graph
