/*
 * Lowercases UTF-8 text, plain ASCII byte by byte and anything else through ICU's UTF-16
 * functions, and returns the input unchanged when ICU reports a failure.
 */
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <string>
#include <vector>

#include "mail_rows_internal.hpp"

namespace quillpost_store::mail_internal {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // A measuring call without a buffer: it reports the needed length in units, and the overflow
  // status is its normal result.
  u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::vector<UChar> source(static_cast<std::size_t>(units) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(source.data(), units + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Lowercasing can lengthen text: U+0130 becomes an i and a combining dot, two units from one.
  std::vector<UChar> lowered(static_cast<std::size_t>(units) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lowered_units =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), units, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit needs at most three UTF-8 bytes, so this always has room.
  std::string out(static_cast<std::size_t>(lowered_units) * 3 + 1, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lowered.data(), lowered_units, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

}  // namespace quillpost_store::mail_internal
