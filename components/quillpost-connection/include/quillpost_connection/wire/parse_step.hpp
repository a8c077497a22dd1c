#pragma once
// What the wire parsers of every mail protocol answer besides a parsed item: more bytes are needed, or
// the bytes break the grammar at a known place.

#include <cstddef>
#include <string>

namespace quillpost_connection::wire {

struct ParseError {
  std::size_t offset = 0;  // into the response's bytes
  std::string rule;        // grammar rule that failed ("tag", "literal", "list", ...)
  std::string excerpt;     // up to 32 bytes from the offset, printable
};

/// The bytes so far end inside an item; call again once more have arrived.
struct NeedMore {};

}  // namespace quillpost_connection::wire
