#pragma once
// Placing staged messages into the server's folders, and the inventory of a mailbox being moved.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/inventory_page.hpp"
#include "quillpost_contracts/support/message_import.hpp"

namespace quillpost_contracts::provider {

// The feature text of the refusing default.
inline constexpr std::string_view kMailMigrationInventory = "Mail migration inventory";

/// Imports messages the transfer engine staged, and lists a mailbox for its migration. The common
/// rules (ownership, completion, cancellation, the errors any operation may answer) are those of
/// `MailProvider`.
///
/// The transfer engine journals each item before it asks for its import and records the answer
/// after it; an item whose answer was lost (a cancellation, a dropped connection) is asked for
/// again when the job goes on, so an import must find a copy it made before instead of adding a
/// second one.
class MailImport {
 public:
  virtual ~MailImport() = default;

  /// The identity of the account's mailbox on its server, in a form of the provider's own, so that
  /// a migration can tell two accounts of one mailbox apart. Never changes the server. Default:
  /// nothing.
  virtual ProviderFuture<std::optional<std::string>> migration_identity();

  /// One page of the folder's message inventory from `cursor` (absent: the first page); the page
  /// names the cursor of the next. Reads only. Errors: Conflict when the folder changed since the
  /// cursor was answered: the caller starts the inventory again; the common ones.
  /// Default: Unsupported "Mail migration inventory".
  virtual ProviderFuture<support::InventoryPage> migration_inventory_page(identity::RemoteRef folder,
                                                                          std::optional<std::string> cursor);

  /// Imports a staged message into `folder` and answers the copy; refuses bytes that do not match
  /// the fingerprint. Before adding, looks in `folder` for a copy with the item's fingerprint and
  /// answers that one. Errors belonging to the item: Protocol (bytes refused), TooLarge, Conflict
  /// (the server left the outcome unknown: the copy may exist). Every error fails the job's run
  /// with the item left unimported; the run is tried again when the job goes on.
  virtual ProviderFuture<support::ImportOutcome> import_message(identity::RemoteRef folder,
                                                                support::MessageImport item) = 0;

  /// Imports several staged messages into `folder`, one answer per item in input order, each what
  /// import_message would answer for it (an item whose bytes are refused, too large or whose fate the
  /// server left unknown keeps that answer and the others go on). Any other failure (connection,
  /// sign-in, permission on the folder, throttling) fails the whole call, as it would fail every item.
  /// The transfer records each item imported; an item's own error is that item's outcome only when
  /// it is the run's first item, the others are left for the next run. Default: import_message for
  /// each item in turn, stopping at such a failure.
  virtual ProviderFuture<std::vector<std::expected<support::ImportOutcome, ProviderError>>> import_messages(
      identity::RemoteRef folder, std::vector<support::MessageImport> items);
};

}  // namespace quillpost_contracts::provider
