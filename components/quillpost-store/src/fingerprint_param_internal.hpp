#pragma once
// A content address bound as a statement's BLOB parameter.

#include <cstdint>
#include <span>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/statement.hpp"

namespace quillpost_store::fingerprint_params {

inline BlobParam blob_param(const quillpost_contracts::identity::Fingerprint& f) {
  return BlobParam{std::span<const std::uint8_t>(f.bytes)};
}

}  // namespace quillpost_store::fingerprint_params
