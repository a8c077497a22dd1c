#pragma once
// The local model server's runtime object and the speed measurement of the model job.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/ai/ai_state.hpp"

namespace quillpost_core::ai {

/// What the measurement step leaves the job to do.
enum class MeasurementOutcome : std::uint8_t {
  Finished,      // the models are ready (or a stop dropped the result)
  WalkDownloads  // the standard model was too slow: the fallback model is to be fetched and measured
};

/// Measures the selected language model and acts on its speed. Errors: the measurement's texts, and
/// "The local AI runtime is not available" when no runtime was installed.
boost::asio::awaitable<std::expected<MeasurementOutcome, CoreError>> run_measurement_step(AiStatePtr state,
                                                                                          AiStatus snapshot);

}  // namespace quillpost_core::ai
