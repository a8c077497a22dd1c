#pragma once
// Helpers shared by the tests against the real servers.

#include <random>
#include <string>

namespace quillpost_imap::testing {

/// `prefix` and a random number, so that folders and subjects of one run meet nothing left by another.
inline std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1'000'000'000);
}

}  // namespace quillpost_imap::testing
