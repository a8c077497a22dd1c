#pragma once
// The provider registry the tests that talk to real mail servers use: what the program registers for IMAP
// and POP3.
// Include only from tests that link quillpost_core, quillpost_imap and quillpost_pop3.

#include <memory>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_imap/provider_builders.hpp"
#include "quillpost_pop3/pop3_provider.hpp"

namespace quillpost_test_support {

inline std::shared_ptr<quillpost_core::DefaultProviderFactory> imap_providers() {
  auto providers = std::make_shared<quillpost_core::DefaultProviderFactory>();
  providers->register_kind(quillpost_contracts::model::AccountKind::Imap,
                           &quillpost_imap::make_imap_provider);
  providers->register_kind(quillpost_contracts::model::AccountKind::Pop3,
                           &quillpost_pop3::make_pop3_provider);
  return providers;
}

}  // namespace quillpost_test_support
