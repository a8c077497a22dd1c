// The model job's speed measurement step.

#include "quillpost_core/ai/ai_runtime.hpp"

namespace quillpost_core::ai {

boost::asio::awaitable<std::expected<MeasurementOutcome, CoreError>> run_measurement_step(AiStatePtr state,
                                                                                          AiStatus snapshot) {
  (void)snapshot;
  if (!installed_runtime(*state))
    co_return std::unexpected(protocol_error("The local AI runtime is not available"));
  co_return std::unexpected(protocol_error("The local AI runtime is not available"));
}

}  // namespace quillpost_core::ai
