#pragma once
// Content fingerprints: the SHA-256 digest of a run of bytes.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::identity {

/// The SHA-256 digest of some content, in the digest's own byte order. Two items with equal
/// fingerprints have byte-identical content.
struct Fingerprint {
  std::array<std::uint8_t, 32> bytes{};

  friend constexpr auto operator<=>(const Fingerprint&, const Fingerprint&) = default;
  friend constexpr auto describe(std::type_identity<Fingerprint>) {
    return reflect::newtype({"Fingerprint", reflect::kIdentityModule}, &Fingerprint::bytes);
  }
};

/// SHA-256 (FIPS 180-4) of the bytes, in one pass. Cannot fail.
Fingerprint fingerprint_of(std::span<const std::byte> bytes);
Fingerprint fingerprint_of(std::string_view bytes);

/// 64 lowercase hexadecimal digits, two per byte in byte order, high digit first.
std::string fingerprint_to_hex(const Fingerprint& fingerprint);

}  // namespace quillpost_contracts::identity
