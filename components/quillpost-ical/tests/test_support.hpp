#pragma once
// Helpers shared by the calendar engine's tests.

#include <chrono>
#include <string>
#include <string_view>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_ical::testing {

/// The instant the edit tests take as now: 2024-03-09T16:00:00Z.
inline constexpr quillpost_contracts::DateTime kNow{1'710'000'000, 0};

/// A VCALENDAR holding `body` (its components, each with its CRLF line ends).
inline std::string calendar(std::string_view body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(body) + "END:VCALENDAR\r\n";
}

/// The instant of a UTC date and time.
inline quillpost_contracts::DateTime utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  const auto day = std::chrono::sys_days(std::chrono::year(y) / m / d);
  return {std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + h * 3600 +
              mi * 60 + s,
          0};
}

/// The message of a Protocol or Unsupported error, else the error's code.
inline std::string message(const quillpost_contracts::provider::ProviderError& error) {
  using quillpost_contracts::provider::ProviderError;
  if (const auto* p = std::get_if<ProviderError::Protocol>(&error.value)) return p->detail;
  if (const auto* u = std::get_if<ProviderError::Unsupported>(&error.value))
    return std::string(u->feature.view());
  return std::string(error.code());
}

}  // namespace quillpost_ical::testing
