// libFuzzer target: message parsing and part extraction on arbitrary bytes. Every attachment the parsed
// message lists can be opened by its part id, and a listing of them all gives the same contents in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = quillpost_mime::parse_message(raw, {}, {});
  if (!parsed) return 0;
  std::vector<std::string> ids;
  std::vector<quillpost_mime::SharedBytes> contents;
  for (const auto& a : parsed->message.attachments) {
    ids.push_back(a.part_id);
    auto content = quillpost_mime::extract_part_content(raw, a.part_id);
    if (!content || *content == nullptr) std::abort();
    contents.push_back(std::move(*content));
  }
  if (auto listed = quillpost_mime::list_attachments(raw, ids, 1 << 20)) {
    if (listed->size() != ids.size()) std::abort();
    for (std::size_t i = 0; i < ids.size(); ++i)
      if ((*listed)[i].content != *contents[i]) std::abort();
  }
  (void)quillpost_mime::list_calendar_attachments(raw);
  (void)quillpost_mime::header_text(*parsed, "X-Quillpost-Sender-Mode");
  return 0;
}
