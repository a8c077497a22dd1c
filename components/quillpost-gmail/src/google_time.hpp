#pragma once
// Date and time texts the Google calendar and task conversions write.

#include <string>

#include "quillpost_contracts/time.hpp"

namespace quillpost_gmail::detail {

// RFC 3339 in UTC with the offset written "+00:00" and a fraction of a second only when it is not zero.
std::string rfc3339_utc(quillpost_contracts::DateTime instant);
// "%Y%m%dT%H%M%SZ" (fractions dropped).
std::string basic_utc(quillpost_contracts::DateTime instant);

}  // namespace quillpost_gmail::detail
