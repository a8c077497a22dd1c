#pragma once
// Building URLs from parts: path segments and form-encoded query pairs.

#include <string_view>

#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_net::url {

/// Appends one path segment, percent-encoding everything but RFC 3986 unreserved characters and
/// sub-delimiters, so that "/", "?", "#" and "%" inside the segment stay data. A path that ends in "/"
/// takes the segment in place of its empty last segment. Only for URLs with a hierarchical path.
void append_path_segment(Url& url, std::string_view segment);

/// Replaces the query with the form encoding of `pairs` (no query when `pairs` is empty).
void set_query_pairs(Url& url, const form::Pairs& pairs);

/// Appends one pair to the query, keeping the pairs already there as they are written.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

/// The query read as form pairs (empty without a query).
form::Pairs query_pairs(const Url& url);

}  // namespace quillpost_net::url
