/*
 * Computes SHA-256 fingerprints of byte sequences and prints them as lower-case hex.
 */
#include "quillpost_contracts/identity/fingerprint.hpp"

#include <openssl/sha.h>

namespace quillpost_contracts::identity {

Fingerprint fingerprint_of(std::span<const std::byte> bytes) {
  Fingerprint f;
  // SHA256 writes 32 bytes, so f.bytes must have room for that many.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), f.bytes.data());
  return f;
}

// Hashes the characters as they are, so a text and its raw bytes share one fingerprint.
Fingerprint fingerprint_of(std::string_view bytes) {
  return fingerprint_of(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string fingerprint_to_hex(const Fingerprint& fingerprint) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < fingerprint.bytes.size(); ++i) {
    // The high four bits come first, so byte 0x3c becomes "3c" and 32 bytes fill the 64 characters
    // exactly.
    out[2 * i] = kDigits[fingerprint.bytes[i] >> 4];
    out[2 * i + 1] = kDigits[fingerprint.bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace quillpost_contracts::identity
