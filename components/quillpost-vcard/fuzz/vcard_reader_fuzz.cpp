// Any bytes through the vCard reader; a card that reads is written and read again unchanged: an equal card,
// field for field and property line for property line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_vcard/vcard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto card = quillpost_vcard::parse_vcard(text);
  if (!card) return 0;
  const std::string written = quillpost_vcard::write_vcard(*card);
  auto again = quillpost_vcard::parse_vcard(written);
  if (!again || !(*again == *card)) std::abort();
  return 0;
}
