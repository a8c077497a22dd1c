// libFuzzer target: message parsing and part extraction on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = quillpost_mime::parse_message(raw, {}, {});
  if (!parsed) return 0;
  std::vector<std::string> ids;
  for (const auto& a : parsed->message.attachments) {
    ids.push_back(a.part_id);
    (void)quillpost_mime::extract_part_content(raw, a.part_id);
  }
  (void)quillpost_mime::list_attachments(raw, ids, 1 << 20);
  (void)quillpost_mime::list_calendar_attachments(raw);
  (void)quillpost_mime::header_text(*parsed, "X-Quillpost-Sender-Mode");
  return 0;
}
