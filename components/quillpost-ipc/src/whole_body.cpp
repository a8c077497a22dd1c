/*
 * Cuts one part out of a kept body by copying the bytes between two neighbouring ends, and repeats
 * the message-wide picture details in every part so that each can be shown alone.
 */
#include "whole_body.hpp"

namespace quillpost_ipc::commands {

WholeBodyPart PagedBody::part(std::size_t index) const {
  WholeBodyPart out;
  out.part = static_cast<std::uint32_t>(index);
  out.count = static_cast<std::uint32_t>(ends.size());
  // With ends {100, 250}, part 0 copies bytes 0 to 99 and part 1 the 150 bytes from 100.
  const std::size_t start = index == 0 ? 0 : ends[index - 1];
  std::string shown = body.substr(start, ends[index] - start);
  if (html) {
    out.html = std::move(shown);
  } else {
    out.text = std::move(shown);
  }
  out.remote_content_blocked = remote_content_blocked;
  out.image_summary = image_summary;
  return out;
}

}  // namespace quillpost_ipc::commands
