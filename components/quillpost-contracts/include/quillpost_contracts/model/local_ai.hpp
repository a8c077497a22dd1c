#pragma once
// Download progress and speed measurements of the local language models.

#include <cstdint>
#include <string>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// The download of one model file.
struct AiDownload {
  std::string id;
  std::string filename;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t verified_bytes = 0;
  bool verified = false;

  friend bool operator==(const AiDownload&, const AiDownload&) = default;
  friend constexpr auto describe(std::type_identity<AiDownload>) {
    using R = AiDownload;
    return reflect::record<R>({"AiDownload", reflect::kModelModule}, reflect::field("id", &R::id),
                              reflect::field("filename", &R::filename), reflect::field("bytes", &R::bytes),
                              reflect::field("total", &R::total),
                              reflect::field("verified_bytes", &R::verified_bytes),
                              reflect::field("verified", &R::verified));
  }
};

/// One speed measurement of a local model; also kept in the local AI state file.
struct AiBenchmark {
  std::string model_id;
  std::string model_sha256;
  std::uint32_t generated_tokens = 0;
  /// Written null when not finite.
  double tokens_per_second = 0;
  /// When it was measured, as the measurement stored it.
  std::string measured_at;

  friend bool operator==(const AiBenchmark&, const AiBenchmark&) = default;
  friend constexpr auto describe(std::type_identity<AiBenchmark>) {
    using R = AiBenchmark;
    return reflect::record<R>({"AiBenchmark", reflect::kModelModule},
                              reflect::field("model_id", &R::model_id),
                              reflect::field("model_sha256", &R::model_sha256),
                              reflect::field("generated_tokens", &R::generated_tokens),
                              reflect::field("tokens_per_second", &R::tokens_per_second),
                              reflect::field("measured_at", &R::measured_at));
  }
};

}  // namespace quillpost_contracts::model
