#pragma once
// IMAP flags of a FETCH answer mapped onto the shared flag record.

#include <string>
#include <vector>

#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_imap/wire/response.hpp"

namespace quillpost_imap {

struct FetchedFlags {
  quillpost_contracts::model::Flags flags;
  std::vector<std::string> keywords;  // every other flag, in order received, as received
  friend bool operator==(const FetchedFlags&, const FetchedFlags&) = default;
};

/// System flags count only in their exact spelling ("\Seen"); "\Recent" and "\*" are ignored; "$Junk"
/// and "$Forwarded" (any ASCII case) set junk and forwarded; everything else is a keyword. Never fails.
FetchedFlags flags_from_fetch(const wire::Response& fetch);

}  // namespace quillpost_imap
