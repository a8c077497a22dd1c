#pragma once
// Address books and contacts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// Whether an address book holds the user's own contacts or lists a directory of people.
enum class AddressBookKind : std::uint8_t { Personal, Directory };

constexpr auto describe(std::type_identity<AddressBookKind>) {
  return reflect::enumeration<AddressBookKind>({"AddressBookKind", reflect::kModelModule},
                                               {"Personal", "Directory"});
}

/// "personal" or "directory", the store's text of the kind.
std::string_view to_store_text(AddressBookKind kind);
/// The kind a stored text names: "directory" is `Directory`, every other text `Personal`.
AddressBookKind address_book_kind_from_store_text(std::string_view text);

/// One address book of one account.
struct AddressBook {
  identity::LocalId id;
  identity::LocalId account_id;
  std::string name;
  /// The owning account, the server's identifier of the collection (unique within the account)
  /// and the server's revision of it.
  identity::RemoteRef remote;
  /// The change token the next incremental synchronisation continues from.
  std::optional<std::string> sync_token;
  bool is_default = false;
  bool can_write = true;
  AddressBookKind kind = AddressBookKind::Personal;

  friend bool operator==(const AddressBook&, const AddressBook&) = default;
  friend constexpr auto describe(std::type_identity<AddressBook>) {
    using R = AddressBook;
    return reflect::record<R>({"AddressBook", reflect::kModelModule}, reflect::field("id", &R::id),
                              reflect::field("account_id", &R::account_id), reflect::field("name", &R::name),
                              reflect::field("remote", &R::remote),
                              reflect::field("sync_token", &R::sync_token),
                              reflect::field("is_default", &R::is_default),
                              reflect::field("can_write", &R::can_write), reflect::field("kind", &R::kind));
  }
};

/// One labelled entry of a contact: an e-mail address, a phone number or a postal address.
struct Labelled {
  /// The first TYPE parameter of the card property, quotes removed and case kept ("work",
  /// "HOME", "work,voice"); empty when the property has none.
  std::string label;
  /// The address, the number (without "tel:"), or the seven ";"-separated ADR components.
  std::string value;

  friend bool operator==(const Labelled&, const Labelled&) = default;
  friend constexpr auto describe(std::type_identity<Labelled>) {
    using R = Labelled;
    return reflect::record<R>({"Labelled", reflect::kModelModule}, reflect::field("label", &R::label),
                              reflect::field("value", &R::value));
  }
};

/// Limits of a contact edit (entries read from servers are not held to them).
inline constexpr std::size_t kMaxLabelledEntries = 50;
inline constexpr std::size_t kMaxLabelledValueBytes = 4096;

/// Whether a label can be written back into a card as a TYPE parameter: ASCII letters, digits
/// and "-" only. The empty label is allowed (it writes no parameter).
bool is_editable_label(std::string_view label);

/// Whether one list of an edited contact keeps the edit limits: at most 50 entries, each with an
/// editable label and a value of at most 4096 bytes without a NUL character.
bool labelled_list_is_editable(std::span<const Labelled> entries);

/// One contact. The vCard text in the blob store is authoritative; the record holds its identities
/// and the fields that lists, search and the editor need. The name and text fields are never
/// absent: what the card does not give is the empty text.
struct Contact {
  identity::LocalId id;
  identity::LocalId addressbook_id;
  /// The account of the address book, the server's identifier (the decimal `id` while there is
  /// none) and the entity tag of the stored version.
  identity::RemoteRef remote;
  /// The card's UID, unique within the address book.
  std::string uid;
  /// The fingerprint of the stored vCard text: the contact's revision.
  identity::Fingerprint vcard_blob_ref;
  /// FN; never empty for a contact read from a card.
  std::string display_name;
  /// Second component of N.
  std::string given;
  /// First component of N.
  std::string family;
  std::string org;
  std::string title;
  std::vector<Labelled> emails;
  std::vector<Labelled> phones;
  std::vector<Labelled> addresses;
  std::optional<identity::Fingerprint> photo_blob_ref;
  std::string notes;
  /// Always the same as the revision in `remote`.
  std::optional<std::string> etag;

  friend bool operator==(const Contact&, const Contact&) = default;
  friend constexpr auto describe(std::type_identity<Contact>) {
    using R = Contact;
    return reflect::record<R>(
        {"Contact", reflect::kModelModule}, reflect::field("id", &R::id),
        reflect::field("addressbook_id", &R::addressbook_id), reflect::field("remote", &R::remote),
        reflect::field("uid", &R::uid), reflect::field("vcard_blob_ref", &R::vcard_blob_ref),
        reflect::field("display_name", &R::display_name), reflect::field("given", &R::given),
        reflect::field("family", &R::family), reflect::field("org", &R::org),
        reflect::field("title", &R::title), reflect::field("emails", &R::emails),
        reflect::field("phones", &R::phones), reflect::field("addresses", &R::addresses),
        reflect::field("photo_blob_ref", &R::photo_blob_ref), reflect::field("notes", &R::notes),
        reflect::field("etag", &R::etag));
  }
};

}  // namespace quillpost_contracts::model
