/*
 * Holds the snapshot of the local AI as plain values, with field and value names attached so that
 * reflection code can walk them. AiStatus gathers the rest: the user's choice, the phase, the
 * hardware, the downloads and the measured speeds. Nothing here changes a state or checks that its
 * parts agree. Readers combine the parts themselves: check_models_ready tests choice and phase
 * together, then verified_language_model looks up language_model_id among the downloads.
 */
#pragma once
// The state of the local AI as every "ai." status command answers it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_core::ai {

inline constexpr std::string_view kAiModule = "quillpost_core::ai";

/// The user's decision about local AI.
enum class AiChoice : std::uint8_t { Undecided, Later, Never, Enabled };

// An enum cannot hold friends, so this overload stands beside it in the namespace.
// Argument-dependent lookup still finds it, through the template argument of std::type_identity.
constexpr auto describe(std::type_identity<AiChoice>) {
  namespace r = quillpost_contracts::reflect;
  // The names carry no values, so keep them in the enumerators' order and extend both lists
  // together.
  return r::enumeration<AiChoice>({"AiChoice", kAiModule}, {"Undecided", "Later", "Never", "Enabled"},
                                  r::Rename::snake_case);
}

/// Where the model download and check stand.
enum class AiPhase : std::uint8_t {
  Disabled,
  Downloading,
  Paused,
  Verifying,
  Benchmarking,
  // The one phase check_models_ready accepts, and only while the choice is Enabled.
  ModelsReady,
  Error
};

constexpr auto describe(std::type_identity<AiPhase>) {
  namespace r = quillpost_contracts::reflect;
  // The page reads the phases by their snake-case words ("models_ready").
  return r::enumeration<AiPhase>(
      {"AiPhase", kAiModule},
      {"Disabled", "Downloading", "Paused", "Verifying", "Benchmarking", "ModelsReady", "Error"},
      r::Rename::snake_case);
}

/// What the computer offers the local model.
struct AiHardware {
  std::string tier;
  // Empty is distinct from zero: an absent value and 0 compare unequal.
  std::optional<std::uint64_t> memory_bytes;
  std::size_t cpu_cores = 0;
  std::optional<std::uint64_t> free_disk_bytes;

  friend bool operator==(const AiHardware&, const AiHardware&) = default;
  friend constexpr auto describe(std::type_identity<AiHardware>) {
    namespace r = quillpost_contracts::reflect;
    using H = AiHardware;
    // The quoted names stand apart from the C++ members: renaming a member leaves its name here
    // unchanged, and a member without an entry is not described.
    return r::record<H>({"AiHardware", kAiModule}, r::field("tier", &H::tier),
                        r::field("memory_bytes", &H::memory_bytes), r::field("cpu_cores", &H::cpu_cores),
                        r::field("free_disk_bytes", &H::free_disk_bytes));
  }
};

/// One model file being downloaded.
struct AiDownload {
  std::string id;
  std::string filename;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t verified_bytes = 0;
  // verified_language_model goes by this flag, not by the counters: with bytes and total both 500
  // but the flag false, the entry is passed over.
  bool verified = false;

  friend bool operator==(const AiDownload&, const AiDownload&) = default;
  friend constexpr auto describe(std::type_identity<AiDownload>) {
    namespace r = quillpost_contracts::reflect;
    using D = AiDownload;
    return r::record<D>({"AiDownload", kAiModule}, r::field("id", &D::id), r::field("filename", &D::filename),
                        r::field("bytes", &D::bytes), r::field("total", &D::total),
                        r::field("verified_bytes", &D::verified_bytes), r::field("verified", &D::verified));
  }
};

/// One measured speed of a model on this computer.
struct AiBenchmark {
  std::string model_id;
  std::string model_sha256;
  std::uint32_t generated_tokens = 0;
  double tokens_per_second = 0;
  std::string measured_at;

  // Speeds compare exactly, so 12.5 and 12.5001 differ, and a NaN speed makes a benchmark unequal
  // even to itself.
  friend bool operator==(const AiBenchmark&, const AiBenchmark&) = default;
  friend constexpr auto describe(std::type_identity<AiBenchmark>) {
    namespace r = quillpost_contracts::reflect;
    using B = AiBenchmark;
    return r::record<B>(
        {"AiBenchmark", kAiModule}, r::field("model_id", &B::model_id),
        r::field("model_sha256", &B::model_sha256), r::field("generated_tokens", &B::generated_tokens),
        r::field("tokens_per_second", &B::tokens_per_second), r::field("measured_at", &B::measured_at));
  }
};

/// The local AI's whole state.
struct AiStatus {
  AiChoice choice = AiChoice::Undecided;
  // With these defaults a fresh status fails check_models_ready on both choice and phase.
  AiPhase phase = AiPhase::Disabled;
  AiHardware hardware;
  // Matched against AiDownload::id; the first verified entry with this id supplies the filename.
  std::string language_model_id;
  std::vector<AiDownload> downloads;
  std::optional<std::string> error;
  bool runtime_available = false;
  std::vector<AiBenchmark> benchmarks;

  // Compares the lists element by element and in order, so one more downloaded byte, or the same
  // downloads in another order, makes two statuses differ.
  friend bool operator==(const AiStatus&, const AiStatus&) = default;
  friend constexpr auto describe(std::type_identity<AiStatus>) {
    namespace r = quillpost_contracts::reflect;
    using S = AiStatus;
    return r::record<S>(
        {"AiStatus", kAiModule}, r::field("choice", &S::choice), r::field("phase", &S::phase),
        r::field("hardware", &S::hardware), r::field("language_model_id", &S::language_model_id),
        r::field("downloads", &S::downloads), r::field("error", &S::error),
        r::field("runtime_available", &S::runtime_available), r::field("benchmarks", &S::benchmarks));
  }
};

}  // namespace quillpost_core::ai
