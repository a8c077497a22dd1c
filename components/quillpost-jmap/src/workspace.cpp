// Contacts and tasks of a workspace account over DAV.

#include "workspace.hpp"

#include <utility>

#include "quillpost_ical/tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_jmap::workspace {

namespace {

using quillpost_contracts::provider::AuthError;
namespace support = quillpost_contracts::support;

// Names for the `tasks` argument that the shared helpers and the DAV calls take, so that a call
// site shows which kind it handles.
constexpr bool kTasks = true;
constexpr bool kContacts = false;

// The account's session as it stands when the call's own checks have passed.
dav::Result<dav::SessionPtr> connected(const Context& context) {
  // When `current` is set its answer is final: a null from it gives SignInRequired even if
  // `context.session` holds a session.
  dav::SessionPtr session = context.current ? context.current() : context.session;
  if (!session) return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  return session;
}

// The session, for a write: a read-only account is refused.
dav::Result<dav::SessionPtr> writable(const Context& context) {
  // The connection is tested before the permission, so a missing session is SignInRequired and
  // never PermissionDenied.
  auto session = QP_TRY(connected(context));
  if (session->read_only) return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  return session;
}

// Stamps the context's account on the reference, which is what lets check_reference accept it when
// the caller hands it back.
RemoteRef reference(const Context& context, std::string href, std::optional<std::string> etag) {
  return RemoteRef{context.account, std::move(href), std::move(etag)};
}

// Wraps each changed resource in the entry form the readers take, keeping the order and moving the
// texts.
std::vector<dav::DavResourceEntry> entries_of(std::vector<dav::DavResource> changed) {
  std::vector<dav::DavResourceEntry> entries;
  entries.reserve(changed.size());
  for (auto& resource : changed)
    entries.push_back({dav::DavResourceEntry::Resource{std::move(resource.href), std::move(resource.etag),
                                                       std::move(resource.body)}});
  return entries;
}

// Shared by both fetches. The parameters are taken by value because the coroutine frame must own
// them across the suspension in the request.
Task<std::string> fetch_checked(Context context, RemoteRef item, bool tasks) {
  QP_CO_CHECK(check_reference(context, item));
  auto session = QP_CO_TRY(connected(context));
  QP_CO_LET(auto fetched, dav::get_resource(std::move(session), item.remote_rev, item.remote_id));
  // The parsed result is dropped: parsing serves only to refuse a body its reader cannot take, and
  // the caller gets the stored text itself.
  if (tasks) {
    QP_CO_CHECK(quillpost_ical::edits::parse_task_calendar(fetched.body));
  } else {
    QP_CO_CHECK(quillpost_vcard::parse_vcard(fetched.body));
  }
  co_return std::move(fetched.body);
}

// Writes text whose reader already gave its UID.
Task<RemoteRef> write_checked(Context context, RemoteRef collection, std::string text, std::string uid,
                              std::optional<RemoteRef> existing, bool tasks) {
  // Taken after the caller has checked references and text, so a malformed item is reported as
  // such even on a read-only account.
  auto session = QP_CO_TRY(writable(context));
  QP_CO_LET(auto written, dav::put_resource(std::move(session), collection.remote_id, std::move(uid),
                                            std::move(text), std::move(existing), tasks));
  // The reference is built from the href and entity tag that the write answered, not from
  // `existing`, so the caller should keep this one for its next change. `context` was not moved
  // above because it is needed here.
  co_return reference(context, std::move(written.href), std::move(written.etag));
}

Task<void> delete_checked(Context context, RemoteRef item, bool tasks) {
  QP_CO_CHECK(check_reference(context, item));
  auto session = QP_CO_TRY(writable(context));
  co_return co_await dav::delete_resource(std::move(session), std::move(item), tasks);
}

}  // namespace

dav::Result<void> check_reference(const Context& context, const RemoteRef& reference) {
  if (reference.account_id != context.account)
    return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  // Counts bytes, not characters: an id of 4,096 bytes passes and one of 4,097 is refused.
  if (reference.remote_id.size() > kMaxReferenceBytes)
    return std::unexpected(ProviderError::protocol("DAV reference exceeds limits"));
  return {};
}

Task<std::vector<support::RemoteAddressBook>> list_address_books(Context context) {
  auto session = QP_CO_TRY(connected(context));
  QP_CO_LET(auto collections, dav::discover_dav_collections(std::move(session)));
  std::vector<support::RemoteAddressBook> books;
  for (auto& collection : collections) {
    // Discovery answers every kind of collection together; one flagged for both contacts and tasks
    // appears in this list and in that of list_task_lists.
    if (!collection.contacts) continue;
    support::RemoteAddressBook book;
    // A collection reference carries no entity tag; only items have one.
    book.remote = reference(context, collection.href, std::nullopt);
    book.name = collection.name;
    book.can_write = collection.writable;
    books.push_back(std::move(book));
  }
  co_return books;
}

Task<std::vector<support::RemoteTaskList>> list_task_lists(Context context) {
  auto session = QP_CO_TRY(connected(context));
  QP_CO_LET(auto collections, dav::discover_dav_collections(std::move(session)));
  std::vector<support::RemoteTaskList> lists;
  for (auto& collection : collections) {
    if (!collection.tasks) continue;
    support::RemoteTaskList list;
    list.remote = reference(context, collection.href, std::nullopt);
    list.name = collection.name;
    list.can_write = collection.writable;
    lists.push_back(std::move(list));
  }
  co_return lists;
}

// Reads what changed since `token`, has the vCard reader take the whole batch, then sorts the
// items into created and updated. The remaining parts of the delta pass through unchanged.
Task<support::ContactChanges> sync_contacts(Context context, RemoteRef book,
                                            std::optional<std::string> token) {
  QP_CO_CHECK(check_reference(context, book));
  auto session = QP_CO_TRY(connected(context));
  QP_CO_LET(auto delta, dav::sync_collection(std::move(session), std::move(token), book.remote_id, kContacts,
                                             context.sync_limit));
  // One refused card ends the call here, before any checkpoint is handed out, so the caller still
  // holds its old token and the next sync starts from the same point.
  auto listed = QP_CO_TRY(contact_from_vcard(entries_of(std::move(delta.changed)), 0));
  support::ContactChanges changes;
  for (auto& entry : listed) {
    // Must come before the next statement, which moves the href away.
    bool created = delta.created.contains(entry.href);
    support::RemoteContact contact{reference(context, std::move(entry.href), std::move(entry.etag)),
                                   std::move(entry.uid), std::move(entry.text)};
    (created ? changes.created : changes.updated).push_back(std::move(contact));
  }
  changes.removed = std::move(delta.deleted);
  // The checkpoint belongs with the changes above it and should be stored only once they are
  // applied. With `deferred` not empty, a further sync from it reads on, as find_contact does.
  changes.checkpoint = std::move(delta.checkpoint);
  changes.unreadable = std::move(delta.unreadable);
  changes.deferred = std::move(delta.deferred);
  co_return changes;
}

// Works as sync_contacts does, except that a RemoteTask carries only its reference and text, no
// UID; find_task therefore parses each text again.
Task<support::TaskChanges> sync_tasks(Context context, RemoteRef list, std::optional<std::string> token) {
  QP_CO_CHECK(check_reference(context, list));
  auto session = QP_CO_TRY(connected(context));
  QP_CO_LET(auto delta, dav::sync_collection(std::move(session), std::move(token), list.remote_id, kTasks,
                                             context.sync_limit));
  auto listed = QP_CO_TRY(task_from_vtodo(entries_of(std::move(delta.changed)), 0));
  support::TaskChanges changes;
  for (auto& entry : listed) {
    bool created = delta.created.contains(entry.href);
    support::RemoteTask task{reference(context, std::move(entry.href), std::move(entry.etag)),
                             std::move(entry.text)};
    (created ? changes.created : changes.updated).push_back(std::move(task));
  }
  changes.removed = std::move(delta.deleted);
  changes.checkpoint = std::move(delta.checkpoint);
  changes.unreadable = std::move(delta.unreadable);
  changes.deferred = std::move(delta.deferred);
  co_return changes;
}

Task<std::string> fetch_contact(Context context, RemoteRef contact) {
  co_return co_await fetch_checked(std::move(context), std::move(contact), kContacts);
}

Task<std::string> fetch_task(Context context, RemoteRef task) {
  co_return co_await fetch_checked(std::move(context), std::move(task), kTasks);
}

// Both references are checked, since `existing` comes from the caller separately from `book` and
// could name another account.
Task<RemoteRef> save_contact(Context context, RemoteRef book, std::string vcard,
                             std::optional<RemoteRef> existing) {
  QP_CO_CHECK(check_reference(context, book));
  if (existing) {
    QP_CO_CHECK(check_reference(context, *existing));
  }
  // Parsing yields the UID and proves the text readable; what is written is the text as given, not
  // a form rebuilt from the card.
  auto card = QP_CO_TRY(quillpost_vcard::parse_vcard(vcard));
  co_return co_await write_checked(std::move(context), std::move(book), std::move(vcard), std::move(card.uid),
                                   std::move(existing), kContacts);
}

Task<RemoteRef> save_task(Context context, RemoteRef list, std::string vtodo,
                          std::optional<RemoteRef> existing) {
  // Same order as save_contact: references, then text, then session, so nothing is sent for input
  // that fails a check.
  QP_CO_CHECK(check_reference(context, list));
  if (existing) {
    QP_CO_CHECK(check_reference(context, *existing));
  }
  auto task = QP_CO_TRY(quillpost_ical::edits::parse_task_calendar(vtodo));
  co_return co_await write_checked(std::move(context), std::move(list), std::move(vtodo), std::move(task.uid),
                                   std::move(existing), kTasks);
}

Task<void> delete_contact(Context context, RemoteRef contact) {
  co_return co_await delete_checked(std::move(context), std::move(contact), kContacts);
}

Task<void> delete_task(Context context, RemoteRef task) {
  co_return co_await delete_checked(std::move(context), std::move(task), kTasks);
}

namespace {

// The contact of the UID that the address book holds, read from its start. A book larger than one sync reads
// is read on, sync after sync, until nothing is left: a member left for the next sync may be the one.
Task<std::optional<RemoteRef>> find_contact(Context context, RemoteRef book, std::string uid) {
  // Starts without a token, so the first round reads the collection from its beginning.
  std::optional<std::string> token;
  for (;;) {
    // `context` and `book` are copied because the next round needs them. Each round also takes the
    // session anew, so a session replaced during a long search is picked up.
    QP_CO_LET(auto held, sync_contacts(context, book, token));
    // Rounds after the first run with a token, so the wanted card may be in either list. The
    // pointers avoid copying the vectors.
    for (auto* items : {&held.created, &held.updated})
      for (auto& contact : *items)
        if (contact.uid == uid) co_return std::optional<RemoteRef>(std::move(contact.remote));
    // Nothing deferred means the whole book was seen. If five cards were read two to a sync,
    // rounds one and two would leave some deferred and round three would end the search here.
    if (held.deferred.empty()) co_return std::optional<RemoteRef>();
    token = std::move(held.checkpoint);
  }
}

// As find_contact, for the task of the UID in a task list.
Task<std::optional<RemoteRef>> find_task(Context context, RemoteRef list, std::string uid) {
  std::optional<std::string> token;
  for (;;) {
    QP_CO_LET(auto held, sync_tasks(context, list, token));
    for (auto* items : {&held.created, &held.updated})
      for (auto& item : *items) {
        // The UID exists only inside the text, so each task is parsed; a failure ends the search
        // with that error instead of passing over the item.
        auto parsed = QP_CO_TRY(quillpost_ical::edits::parse_task_calendar(item.vtodo));
        if (parsed.uid == uid) co_return std::optional<RemoteRef>(std::move(item.remote));
      }
    if (held.deferred.empty()) co_return std::optional<RemoteRef>();
    token = std::move(held.checkpoint);
  }
}

}  // namespace

Task<quillpost_contracts::support::ImportOutcome> import_contact(Context context, RemoteRef book,
                                                                 std::string vcard, std::string uid) {
  using quillpost_contracts::support::ImportOutcome;
  auto card = QP_CO_TRY(quillpost_vcard::parse_vcard(vcard));
  // Compared before the first request, so a mismatch costs no traffic.
  if (card.uid != uid) co_return std::unexpected(ProviderError::protocol("Contact UID mismatch"));
  // This step needs a session but not write permission: on a read-only account a contact already
  // held is still answered as present, and only a missing one fails, in save_contact.
  QP_CO_LET(auto held, find_contact(context, book, card.uid));
  if (held) co_return ImportOutcome::already_present(std::move(*held));
  // No existing reference is passed, so the card is written as a new item.
  QP_CO_LET(auto saved, save_contact(std::move(context), std::move(book), std::move(vcard), std::nullopt));
  co_return ImportOutcome::imported(std::move(saved));
}

Task<RemoteRef> create_task(Context context, RemoteRef list, std::string vtodo) {
  auto task = QP_CO_TRY(quillpost_ical::edits::parse_task_calendar(vtodo));
  QP_CO_LET(auto held, find_task(context, list, task.uid));
  // The answer is the stored task's reference with its current entity tag. The given text is
  // dropped even where it differs from the stored one; changing a held task takes save_task with
  // `existing`.
  if (held) co_return std::move(*held);
  co_return co_await save_task(std::move(context), std::move(list), std::move(vtodo), std::nullopt);
}

}  // namespace quillpost_jmap::workspace
