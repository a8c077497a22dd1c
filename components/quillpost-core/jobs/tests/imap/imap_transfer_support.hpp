#pragma once
// Helpers of the mail transfer tests against the real IMAP server.

#include <cstddef>
#include <random>
#include <string>

namespace quillpost_core::testing {

/// The message with CRLF line endings, as an IMAP server stores and answers it (its sizes count them).
inline std::string crlf(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out.push_back('\r');
    out.push_back(raw[i]);
  }
  return out;
}

/// `prefix` followed by a random number, for names that earlier runs on the same server did not use.
inline std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1'000'000'000);
}

}  // namespace quillpost_core::testing
