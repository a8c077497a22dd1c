#pragma once
// Verification that a copied message arrived unchanged.

#include <string_view>

namespace quillpost_mime {

/// The host name that the Gmail API's import service writes into its trace lines.
inline constexpr std::string_view kGmailImportTraceHost = "gmailapi.google.com";

/// True when `stored` equals `expected`, or is `expected` preceded by exactly one trace line of
/// the Gmail import service ("Received: from N named unknown by HOST with HTTPREST; DATE").
bool mime_matches_with_trace_header(std::string_view expected, std::string_view stored);

}  // namespace quillpost_mime
