#pragma once

#include <type_traits>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/type_registry.hpp"

namespace quillpost_store::mail_download {

/// An account's offline download policy: whether a body is downloaded when its message is
/// opened, and the period of mail kept for offline reading.
struct MailDownloadPolicy {
  bool download_on_open = false;
  quillpost_contracts::model::SyncWindow window;

  friend bool operator==(const MailDownloadPolicy&, const MailDownloadPolicy&) = default;
  friend constexpr auto describe(std::type_identity<MailDownloadPolicy>) {
    namespace reflect = quillpost_contracts::reflect;
    using P = MailDownloadPolicy;
    return reflect::strict_record<P>({"MailDownloadPolicy", "quillpost_store::mail_download"},
                                     reflect::field("download_on_open", &P::download_on_open),
                                     reflect::field("window", &P::window));
  }
};

}  // namespace quillpost_store::mail_download

namespace quillpost_store {

/// Registers the store's records that reach the interface as they are (message rows and
/// cursor pages, the unified folder counts, the download policy), together with the shared
/// records they refer to, so the interface bindings can be generated from the registry.
void register_store_interface_types(quillpost_contracts::types::TypeRegistry& registry);

}  // namespace quillpost_store
