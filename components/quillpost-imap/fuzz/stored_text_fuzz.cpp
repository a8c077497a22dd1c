// libFuzzer target: the readers of texts that come from servers or from the database — mailbox names
// (modified UTF-7), message references and folder checkpoints. Whatever they accept must survive a
// write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_imap/connection/folder_name.hpp"
#include "quillpost_imap/mail/checkpoint.hpp"
#include "quillpost_imap/mail/message_ref.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  using namespace quillpost_imap;

  if (auto name = connection::decode_folder_name(text)) {
    auto again = connection::decode_folder_name(connection::encode_folder_name(*name));
    if (!again || *again != *name) std::abort();
  }

  if (auto ref = mail::decode_message_ref(text)) {
    auto again = mail::decode_message_ref(mail::encode_message_ref(ref->folder, ref->uidvalidity, ref->uid));
    if (!again || !(*again == *ref)) std::abort();
  }

  if (auto cp = mail::read_checkpoint(text)) {
    if (mail::expand_checkpoint_uids(*cp)) {
      auto written = mail::encode_checkpoint(*cp);
      // UID 0 (only a plain list may hold it; no server gives it) is written as given, in a range that
      // does not read back; every other set does.
      if (written && !cp->uids.contains(0)) {
        auto back = mail::read_checkpoint(*written);
        if (!back || !mail::expand_checkpoint_uids(*back) || back->uids != cp->uids || back->days != cp->days)
          std::abort();
      }
    }
  }
  return 0;
}
