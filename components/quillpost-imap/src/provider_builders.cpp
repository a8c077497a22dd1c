/*
 * Creates the IMAP provider behind the general AccountProvider interface, bound to an account when
 * an id is given; the settings play no part.
 */
#include "quillpost_imap/provider_builders.hpp"

#include "quillpost_imap/imap_provider.hpp"

namespace quillpost_imap {

std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_imap_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> /*settings*/,
    std::optional<quillpost_contracts::identity::LocalId> account) {
  if (account) return std::make_shared<ImapProvider>(*account);
  return std::make_shared<ImapProvider>();
}

}  // namespace quillpost_imap
