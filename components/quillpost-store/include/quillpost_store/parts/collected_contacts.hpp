#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

// The recipients of confirmed sends: their recent use, and a contact in the Local Folders
// account's "Collected contacts" book for every address no stored contact holds yet.
namespace quillpost_store::collected_contacts {

/// One recipient of a confirmed send.
struct CollectedRecipient {
  /// Lower case.
  std::string email;
  /// The display name, or the address itself when the message gives none.
  std::string name;
  /// The UID of the contact to create; the card carries the same text.
  std::string uid;
  /// The recipient's card, already in the blob store.
  quillpost_contracts::identity::Fingerprint vcard_blob_hash;
  /// Set when this call created a contact for the recipient (its card reference then belongs
  /// to the contact).
  bool collected = false;
};

/// What a recording created.
struct RecordedRecipients {
  std::optional<std::int64_t> local_account_id;
  std::vector<std::int64_t> created_contacts;
};

/// Records the recipients on the caller's connection, inside its write transaction.
/// Errors: `Invalid` "ID must be a positive SQLite row ID", the allocator's, `Sql`.
std::expected<RecordedRecipients, StoreError> record_recipients(std::vector<CollectedRecipient>& recipients,
                                                                Database& db);

/// The UID of an address's collected contact: "recipient-", the SHA-256 of the lower-cased
/// address in hexadecimal, "@quillpost.local".
std::string recipient_uid(std::string_view lowered_address);

/// Writes the card of a collected recipient from its UID, name and address, or answers none when no card
/// can be written. The store keeps cards but does not write vCard text: the sync engine passes the vCard
/// component's writer.
using RecipientCardWriter = std::function<std::optional<std::string>(
    std::string_view uid, std::string_view name, std::string_view email)>;

/// The recipients of a send: the envelope addresses trimmed and ASCII-lower-cased, without the
/// sender and without repeats, each named by the first draft address (To, Cc, then Bcc) with
/// the same address and a display name beyond white space, else by the address. UIDs are
/// filled in; the card hashes are left to the caller.
std::vector<CollectedRecipient> recipients_of_send(
    std::string_view envelope_from, const std::vector<std::string>& envelope_to,
    const std::vector<quillpost_contracts::model::Address>& draft_addresses);

}  // namespace quillpost_store::collected_contacts
