#pragma once
// Contacts and tasks of a workspace account: the address books and VTODO calendars that DAV discovery finds
// on the session's origin, read and written through the DAV requests. References carry the account, the
// absolute URL text of the collection or resource, and for a resource its strong entity tag. Nothing is
// kept between calls: the sync token is the checkpoint text of the collection's synchronisation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dav.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/contact_changes.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/remote_address_book.hpp"
#include "quillpost_contracts/support/remote_task_list.hpp"
#include "quillpost_contracts/support/task_changes.hpp"

namespace quillpost_jmap::workspace {

using dav::RemoteRef;
using dav::Task;

inline constexpr std::size_t kMaxReferenceBytes = 4096;

// The provider's account and where one call takes its session. Each operation checks what it is given
// first, and only then takes the session, as it stands at that step; none (the account not connected) is
// then Auth SignInRequired.
struct Context {
  quillpost_contracts::identity::LocalId account;
  // The session to use when `current` is not set.
  dav::SessionPtr session;
  // The bytes of texts one synchronisation of a collection reads before it leaves the rest for the next.
  std::uint64_t sync_limit = dav::kSyncBodyLimit;
  // The account's session at the moment it is asked for (the provider's published one).
  std::function<dav::SessionPtr()> current = {};
};

// A reference of the provider's account (else Auth PermissionDenied) whose remote id is at most 4,096 bytes
// (else Protocol "DAV reference exceeds limits").
dav::Result<void> check_reference(const Context& context, const RemoteRef& reference);

Task<std::vector<quillpost_contracts::support::RemoteAddressBook>> list_address_books(Context context);
Task<std::vector<quillpost_contracts::support::RemoteTaskList>> list_task_lists(Context context);

// Without a token every item is in `created`; an item whose body its reader refuses fails the whole sync.
Task<quillpost_contracts::support::ContactChanges> sync_contacts(Context context, RemoteRef book,
                                                                 std::optional<std::string> token);
Task<quillpost_contracts::support::TaskChanges> sync_tasks(Context context, RemoteRef list,
                                                           std::optional<std::string> token);

// The body as stored, checked by its reader; Conflict when it changed since the reference's revision.
Task<std::string> fetch_contact(Context context, RemoteRef contact);
Task<std::string> fetch_task(Context context, RemoteRef task);

// Writes the checked text (a new item under the name its UID gives, so a repeated creation reaches the same
// resource). Errors: Auth PermissionDenied for a read-only session; those of the reader and the write.
Task<RemoteRef> save_contact(Context context, RemoteRef book, std::string vcard,
                             std::optional<RemoteRef> existing);
Task<RemoteRef> save_task(Context context, RemoteRef list, std::string vtodo,
                          std::optional<RemoteRef> existing);

Task<void> delete_contact(Context context, RemoteRef contact);
Task<void> delete_task(Context context, RemoteRef task);

// An item of the same UID that the collection holds already is answered and nothing is written; otherwise
// the text is saved. `import_contact` refuses a card whose UID is not `uid` ("Contact UID mismatch").
Task<quillpost_contracts::support::ImportOutcome> import_contact(Context context, RemoteRef book,
                                                                 std::string vcard, std::string uid);
Task<RemoteRef> create_task(Context context, RemoteRef list, std::string vtodo);

}  // namespace quillpost_jmap::workspace
