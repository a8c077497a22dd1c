// The JMAP account provider's folders, synchronisation and reading.

#include "provider_class.hpp"

#include <algorithm>
#include <map>

#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::jmap_provider {

namespace {

// A mailbox and its ancestors.
constexpr std::size_t kDeepestFolder = 256;

// Maps a server role name to the model's role. The match is exact and case-sensitive, so "inbox"
// is found and "Inbox" is not. A missing role and a name outside the table both give an empty
// result, and the folder is then treated as an ordinary one, by delete_folder too.
std::optional<quillpost_contracts::model::FolderRole> role_of(const std::optional<std::string>& role) {
  using quillpost_contracts::model::FolderRole;
  if (!role) return std::nullopt;
  static const std::map<std::string, FolderRole> kRoles = {
      {"inbox", FolderRole::Inbox}, {"drafts", FolderRole::Drafts}, {"sent", FolderRole::Sent},
      {"junk", FolderRole::Junk},   {"trash", FolderRole::Trash},   {"archive", FolderRole::Archive},
      {"all", FolderRole::All}};
  auto it = kRoles.find(*role);
  if (it == kRoles.end()) return std::nullopt;
  return it->second;
}

// Clears every right that the listing sets, and leaves role, subscription and counts alone.
// Virtual folders and read-only accounts both rely on it, so a right added to the listing must be
// cleared here as well.
void withhold_rights(RemoteFolder& folder) {
  folder.can_write = folder.can_mark_seen = folder.can_mark_keywords = folder.can_add_items = false;
  folder.can_submit = folder.can_remove_items = folder.can_create_child = folder.can_rename = false;
  folder.can_delete = false;
}

// The shared-folder root and each shared account's folder: listed, never held on the server.
RemoteFolder virtual_folder(RemoteRef remote, std::string name, std::string path,
                            std::optional<RemoteRef> parent, std::optional<std::string> owner) {
  RemoteFolder folder;
  folder.remote = std::move(remote);
  folder.name = std::move(name);
  folder.full_path = std::move(path);
  folder.parent = std::move(parent);
  folder.owner = std::move(owner);
  folder.is_shared = true;
  folder.is_virtual = true;
  // Nothing on the server stands behind such a folder, so no change to it could be carried out.
  // Role and subscription keep their defaults.
  withhold_rights(folder);
  return folder;
}

}  // namespace

// The folders of every mail account of the session: the user's own accounts first, then, under one
// "Shared Folders" folder, a folder per shared account holding that account's mailboxes with the rights the
// server grants there.
ProviderFuture<std::vector<RemoteFolder>> JmapProvider::list_folders() {
  auto session = QP_CO_TRY(current_session());
  co_return co_await list_mailboxes(std::move(session));
}

// Takes the session as a parameter so that a caller that has already fetched one, such as
// delete_folder, lists and then acts within the same session. An error in any account ends the
// whole listing; no partial list is returned.
ProviderFuture<std::vector<RemoteFolder>> JmapProvider::list_mailboxes(SessionPtr session) {
  std::vector<RemoteFolder> folders;
  const RemoteRef root{account_, "jv:shared", std::nullopt};
  // The root is added when the first shared account turns up and only once. A user without shared
  // accounts does not see it, and it always stands before the folders that name it as parent.
  bool root_listed = false;
  for (const auto& entry : session->accounts) {
    QP_CO_LET(auto mailboxes, mail::get_mailboxes(session, entry.id));
    // Holds pointers into mailboxes, so that vector must not be changed or moved while the map is
    // in use.
    std::map<std::string, const mail::WireMailbox*> by_id;
    for (const auto& mailbox : mailboxes) by_id[mailbox.id] = &mailbox;
    // Two mailboxes with one id fall onto the same key, which leaves the map smaller than the
    // list. They are refused because a parent id could then mean either of them.
    if (by_id.size() != mailboxes.size()) co_return std::unexpected(protocol("Duplicate remote folders"));
    const bool shared = !entry.personal;
    std::optional<RemoteRef> account_folder;
    if (shared) {
      if (!root_listed) {
        folders.push_back(
            virtual_folder(root, "Shared Folders", "Shared Folders", std::nullopt, std::nullopt));
        root_listed = true;
      }
      // The length precedes the account id: "u7" becomes "jv:2:u7". Since a digit always follows
      // the prefix, no account id can produce the id of the root, "jv:shared".
      account_folder = RemoteRef{account_, "jv:" + std::to_string(entry.id.size()) + ":" + entry.id, {}};
      folders.push_back(
          virtual_folder(*account_folder, entry.name, "Shared Folders/" + entry.name, root, entry.name));
    }
    for (const auto& mailbox : mailboxes) {
      RemoteFolder folder;
      folder.remote = {account_, encode_remote_id(entry.id, mailbox.id), std::nullopt};
      // A folder the provider could not be handed back is not listed: the whole listing is refused.
      QP_CO_CHECK(validate(folder.remote));
      folder.name = mailbox.name;
      // Up through the parents, which lie in the same account: at most 255 ancestors.
      std::string path = mailbox.name;
      // Starting with the folder itself catches a folder that is its own parent at the first step.
      // With A under B and B under A, the walk from A adds B, then fails to add A again and stops.
      // Without this a cycle in the server's data would never end.
      std::set<std::string> visited{mailbox.id};
      for (auto parent = mailbox.parent_id; parent;) {
        if (!visited.insert(*parent).second || visited.size() > kDeepestFolder)
          co_return std::unexpected(protocol("Remote folder hierarchy is cyclic or too deep"));
        auto it = by_id.find(*parent);
        if (it == by_id.end()) co_return std::unexpected(protocol("Remote folder parent is missing"));
        // The path grows from the leaf upwards: "2024" becomes "Work/2024" and then
        // "Inbox/Work/2024".
        path = it->second->name + "/" + path;
        parent = it->second->parent_id;
      }
      // In a shared account named "Team" the same folder reads "Shared
      // Folders/Team/Inbox/Work/2024", which agrees with the paths given to the virtual folders
      // above it.
      folder.full_path = shared ? "Shared Folders/" + entry.name + "/" + path : std::move(path);
      if (mailbox.parent_id) {
        folder.parent = RemoteRef{account_, encode_remote_id(entry.id, *mailbox.parent_id), {}};
      } else {
        // A top-level mailbox hangs below its account's virtual folder. For the user's own
        // accounts account_folder is empty, so the folder has no parent.
        folder.parent = account_folder;
      }
      folder.counts.total = static_cast<decltype(folder.counts.total)>(mailbox.total);
      folder.counts.unread = static_cast<decltype(folder.counts.unread)>(mailbox.unread);
      if (shared) {
        // Only what the owner granted: a right the server does not name is not held.
        auto granted = [&mailbox](const char* name) {
          auto it = mailbox.rights.find(name);
          return it != mailbox.rights.end() && it->second;
        };
        folder.is_shared = true;
        folder.owner = entry.name;
        // The role of a shared folder goes into shared_role and role stays empty, so code looking
        // at role alone never takes someone else's inbox for the user's own.
        folder.shared_role = role_of(mailbox.role);
        folder.can_mark_seen = granted("maySetSeen");
        folder.can_mark_keywords = granted("maySetKeywords");
        folder.can_add_items = granted("mayAddItems");
        folder.can_submit = granted("maySubmit");
        folder.can_remove_items = granted("mayRemoveItems");
        folder.can_create_child = granted("mayCreateChild");
        folder.can_rename = granted("mayRename");
        folder.can_delete = granted("mayDelete");
        // Means that the contents or the folder itself can be changed. Marking and submitting do
        // not count: a folder granted only maySetSeen has can_mark_seen set and can_write clear.
        folder.can_write = folder.can_add_items || folder.can_remove_items || folder.can_create_child ||
                           folder.can_rename || folder.can_delete;
        // A subscribed folder whose messages may not be read is reported as not subscribed.
        folder.is_subscribed = mailbox.subscribed && granted("mayReadItems");
      } else {
        // The user's own folders hold every right, whatever "myRights" says.
        folder.role = role_of(mailbox.role);
        folder.can_write = folder.can_mark_seen = folder.can_mark_keywords = folder.can_add_items = true;
        folder.can_submit = folder.can_remove_items = folder.can_create_child = folder.can_rename = true;
        folder.can_delete = true;
        folder.is_subscribed = mailbox.subscribed;
      }
      // Must come after both branches, because it overrides the rights they have just set. The
      // folder stays in the listing with its role and subscription.
      if (entry.read_only) withhold_rights(folder);
      folders.push_back(std::move(folder));
    }
  }
  co_return folders;
}

// Lists the folders afresh and returns the first one in the given account that has the role,
// whether the account is the user's own or shared.
ProviderFuture<RemoteRef> JmapProvider::find_role_folder(SessionPtr session, std::string account,
                                                         quillpost_contracts::model::FolderRole role) {
  QP_CO_LET(auto folders, list_mailboxes(session));
  for (RemoteFolder& folder : folders) {
    auto resolved = resolve(*session, folder.remote);
    // The listing spans all accounts, so the account has to match as well; otherwise the inbox of
    // another account could be returned. An entry whose id does not resolve is passed over, not
    // treated as an error.
    if (resolved && resolved->account_id == account && (folder.role == role || folder.shared_role == role))
      co_return std::move(folder.remote);
  }
  co_return std::unexpected(protocol("The account is missing a required role folder"));
}

ProviderFuture<RemoteFolder> JmapProvider::create_folder(std::optional<RemoteRef> parent, std::string name) {
  // Name and parent are checked first, so an invalid request is turned down before a writable
  // session is sought.
  QP_CO_CHECK(mail::validate_folder_name(name));
  if (parent) {
    QP_CO_CHECK(validate(*parent));
  }
  auto session = QP_CO_TRY(writable());
  // Without a parent the folder goes to the top level of the primary account. With one, the parent
  // decides the account too, which is how a folder is made in a shared account; parentId has
  // meaning only inside that account.
  std::string account = session->primary_account_id;
  Json mailbox{{"name", name}, {"parentId", nullptr}, {"isSubscribed", true}};
  if (parent) {
    auto resolved = QP_CO_TRY(resolve(*session, *parent));
    account = resolved.account_id;
    mailbox["parentId"] = resolved.object_id;
  }
  // "qp" is a creation id, valid only within this request. The server reports the outcome under
  // the same key, so the checks below must use the same text.
  Json arguments{{"create", Json{{"qp", mailbox}}}};
  QP_CO_LET(auto result, transport::call_method(session, account, "Mailbox/set", {}, std::move(arguments)));
  QP_CO_CHECK(mail::confirm_set_result(result, "created", "notCreated", "qp", false));
  // The confirmation also takes a list naming "qp"; only an object under it carries the new id.
  const auto created_it = result.find("created");
  if (created_it == result.end() || !created_it->is_object() || !created_it->contains("qp"))
    co_return std::unexpected(protocol("JMAP result field is missing"));
  auto id = QP_CO_TRY(required_result_field((*created_it)["qp"], "id"));
  // The folder as the listing shows it: its path below its parents (or below "Shared Folders"), its
  // rights and role.
  const std::string created = encode_remote_id(account, id);
  // The server's answer is not enough to fill in path, rights and role, so the folders are listed
  // again and the new one is picked out by its encoded id. An error from here on comes after the
  // server has confirmed the creation, so it does not mean that no folder was made.
  QP_CO_LET(auto listed, list_mailboxes(session));
  for (RemoteFolder& folder : listed) {
    if (folder.remote.remote_id == created) co_return std::move(folder);
  }
  co_return std::unexpected(ProviderError::not_found());
}

ProviderFuture<std::optional<RemoteFolder>> JmapProvider::rename_folder(RemoteRef folder,
                                                                        std::string new_name) {
  QP_CO_CHECK(validate(folder));
  QP_CO_CHECK(mail::validate_folder_name(new_name));
  auto session = QP_CO_TRY(writable());
  auto resolved = QP_CO_TRY(resolve(*session, folder));
  Json arguments{{"update", Json{{resolved.object_id, Json{{"name", new_name}}}}}};
  QP_CO_LET(auto result,
            transport::call_method(session, resolved.account_id, "Mailbox/set", {}, std::move(arguments)));
  QP_CO_CHECK(mail::confirm_set_result(result, "updated", "notUpdated", resolved.object_id, false));
  // Success returns an empty optional: the rename is confirmed, but no new description of the
  // folder is supplied. The paths of folders below it contain the old name until they are listed
  // again.
  co_return std::optional<RemoteFolder>();
}

ProviderFuture<void> JmapProvider::delete_folder(RemoteRef folder) {
  QP_CO_CHECK(validate(folder));
  auto session = QP_CO_TRY(writable());
  auto resolved = QP_CO_TRY(resolve(*session, folder));
  // The reference carries no role, so a fresh listing is needed to learn whether the folder may be
  // deleted.
  QP_CO_LET(auto folders, list_mailboxes(session));
  const auto listed =
      std::ranges::find(folders, folder.remote_id,
                        [](const RemoteFolder& f) -> const std::string& { return f.remote.remote_id; });
  // Removed by another client since the last listing: nothing to delete, and nothing is sent.
  if (listed == folders.end()) co_return std::unexpected(ProviderError::not_found());
  // Both fields are tested because the listing fills role for the user's own folders and
  // shared_role for those of others.
  if (listed->role || listed->shared_role)
    co_return std::unexpected(protocol("Role folders cannot be deleted"));
  // With onDestroyRemoveEmails false a JMAP server refuses to destroy a mailbox that still
  // contains messages, and the refusal comes back through notDestroyed. Setting it to true would
  // remove the mail along with the folder.
  Json arguments{{"destroy", Json::array({resolved.object_id})}, {"onDestroyRemoveEmails", false}};
  QP_CO_LET(auto result,
            transport::call_method(session, resolved.account_id, "Mailbox/set", {}, std::move(arguments)));
  co_return mail::confirm_set_result(result, "destroyed", "notDestroyed", resolved.object_id, true);
}

ProviderFuture<quillpost_contracts::support::MailChanges> JmapProvider::sync_folder(
    RemoteRef folder, std::optional<std::string> checkpoint, quillpost_contracts::model::SyncWindow window) {
  // The check reads the folder and so has to run before the folder is moved into the sync call.
  auto session = QP_CO_TRY(checked(folder));
  co_return co_await sync::sync_mailbox(session, account_, std::move(folder), std::move(checkpoint), window,
                                        std::nullopt);
}

ProviderFuture<quillpost_contracts::support::MailChanges> JmapProvider::sync_folder_bounded(
    RemoteRef folder, std::optional<std::string> checkpoint, quillpost_contracts::support::SyncBound bound) {
  auto session = QP_CO_TRY(checked(folder));
  // Uses the same sync routine as sync_folder, with the window made from the bound's number of
  // days and the cutoff handed over as well, where sync_folder passes none.
  co_return co_await sync::sync_mailbox(session, account_, std::move(folder), std::move(checkpoint),
                                        quillpost_contracts::model::SyncWindow::last_days(bound.days),
                                        bound.cutoff);
}

ProviderFuture<std::vector<quillpost_contracts::support::RemoteMessage>> JmapProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  auto session = QP_CO_TRY(checked(folder));
  auto mailbox = QP_CO_TRY(resolve(*session, folder));
  std::vector<std::string> ids;
  for (const auto& message : messages) {
    auto resolved = QP_CO_TRY(resolve(*session, message));
    // One Email/get addresses one account, and an id has meaning only within its own. A single
    // message from another account therefore refuses the whole request before anything is fetched.
    if (resolved.account_id != mailbox.account_id)
      co_return std::unexpected(
          ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
    ids.push_back(std::move(resolved.object_id));
  }
  std::vector<quillpost_contracts::support::RemoteMessage> out;
  // Without ids there is nothing to ask the server. The folder has still been checked by now, so a
  // bad folder is an error even with an empty list.
  if (ids.empty()) co_return out;
  QP_CO_LET(auto records, mail::get_email_records(session, mailbox.account_id, ids));
  for (const auto& record : records) {
    // A message may have left the folder since the caller learned of it. Such records are dropped,
    // as are those marked false for the mailbox, so the result can be shorter than the request and
    // should be matched by reference, not by position.
    auto in = record.mailbox_ids.find(mailbox.object_id);
    if (in == record.mailbox_ids.end() || !in->second) continue;
    out.push_back(mail::message_from_email(record, account_, mailbox.account_id, folder));
  }
  co_return out;
}

ProviderFuture<quillpost_contracts::support::SharedBytes> JmapProvider::fetch_raw_message(RemoteRef message) {
  auto session = QP_CO_TRY(checked(message));
  auto resolved = QP_CO_TRY(resolve(*session, message));
  // The reference names only the message, so its record is fetched first to learn which blob holds
  // the raw bytes and how large it is.
  QP_CO_LET(auto record, mail::get_email_record(session, resolved.account_id, resolved.object_id));
  QP_CO_LET(auto bytes, mail::download_blob(session, resolved.account_id, record.blob_id, record.size));
  co_return std::make_shared<const std::string>(std::move(bytes));
}

ProviderFuture<quillpost_contracts::support::SharedBytes> JmapProvider::fetch_message_part(
    RemoteRef message, std::string part_id) {
  auto session = QP_CO_TRY(checked(message));
  auto resolved = QP_CO_TRY(resolve(*session, message));
  QP_CO_LET(auto record, mail::get_email_record(session, resolved.account_id, resolved.object_id));
  // Only the parts the server lists as attachments, the first one of the id; one without a blob cannot be
  // fetched.
  auto part =
      std::ranges::find(record.attachments, std::optional<std::string>(part_id), &mail::WirePart::part_id);
  // Attachments without a part id never match, because an empty optional differs from one holding
  // text, even empty text. The end test has to come first, as the iterator may not be dereferenced
  // otherwise.
  if (part == record.attachments.end() || !part->blob_id)
    co_return std::unexpected(ProviderError::not_found());
  QP_CO_LET(auto bytes, mail::download_blob(session, resolved.account_id, *part->blob_id, part->size));
  co_return std::make_shared<const std::string>(std::move(bytes));
}

ProviderFuture<std::vector<RemoteRef>> JmapProvider::search(quillpost_contracts::support::SearchQuery query) {
  // A limit of 0 can yield nothing, so it is answered before a session is needed.
  if (query.limit == 0) co_return std::vector<RemoteRef>();
  auto session = QP_CO_TRY(current_session());
  co_return co_await mail::search_emails(session, account_, std::move(query));
}

// The message's bytes and state, with those candidate folders that hold it (in the given order).
ProviderFuture<quillpost_contracts::support::MessageState> JmapProvider::find_messages(
    RemoteRef message, std::vector<RemoteRef> candidate_folders) {
  // A malformed reference, even among the candidates, fails the whole call. This is stricter than
  // the loop further down, which skips a well-formed candidate that does not resolve.
  QP_CO_CHECK(validate(message));
  for (const auto& folder : candidate_folders) {
    QP_CO_CHECK(validate(folder));
  }
  auto session = QP_CO_TRY(current_session());
  auto resolved = QP_CO_TRY(resolve(*session, message));
  QP_CO_LET(auto records, mail::get_email_records(session, resolved.account_id,
                                                  std::vector<std::string>(1, resolved.object_id)));
  // The record is looked up by id instead of taking the first, since the server leaves out
  // messages it does not have and the list may be empty.
  auto record = std::ranges::find(records, resolved.object_id, &mail::WireEmail::id);
  if (record == records.end()) co_return std::unexpected(ProviderError::not_found());
  quillpost_contracts::support::MessageState state;
  for (const auto& folder : candidate_folders) {
    // A candidate that names no mailbox of this session is simply not among the message's folders.
    auto mailbox = resolve_remote_id(*session, folder.remote_id);
    // Mailbox ids are unique only within an account. Comparing a candidate from another account
    // could match by chance, so it is skipped before the lookup.
    if (!mailbox || mailbox->account_id != resolved.account_id) continue;
    auto held = record->mailbox_ids.find(mailbox->object_id);
    if (held != record->mailbox_ids.end() && held->second) state.folders.push_back(folder);
  }
  // The download is left until the message is known to exist, and a failure here discards the
  // folders already gathered.
  QP_CO_LET(auto raw, mail::download_blob(session, resolved.account_id, record->blob_id, record->size));
  state.raw = std::make_shared<const std::string>(std::move(raw));
  state.received_at = record->received_at;
  // The server's keywords are split in two: those the model knows as flags, and the remainder kept
  // as keywords.
  state.flags = mail::flags_from_keywords(record->keywords);
  state.keywords = mail::other_keywords(record->keywords);
  co_return state;
}

// Reads the message as find_messages does but takes no candidates, so folders stays empty in the
// result; that says nothing about where the message lies. The raw bytes are downloaded in full
// each time.
ProviderFuture<quillpost_contracts::support::MessageState> JmapProvider::refresh_message_state(
    RemoteRef message) {
  auto session = QP_CO_TRY(checked(message));
  auto resolved = QP_CO_TRY(resolve(*session, message));
  std::vector<std::string> ids(1, resolved.object_id);
  QP_CO_LET(auto records, mail::get_email_records(session, resolved.account_id, std::move(ids)));
  auto record = std::ranges::find(records, resolved.object_id, &mail::WireEmail::id);
  if (record == records.end()) co_return std::unexpected(ProviderError::not_found());
  QP_CO_LET(auto raw, mail::download_blob(session, resolved.account_id, record->blob_id, record->size));
  quillpost_contracts::support::MessageState state;
  state.raw = std::make_shared<const std::string>(std::move(raw));
  state.received_at = record->received_at;
  state.flags = mail::flags_from_keywords(record->keywords);
  state.keywords = mail::other_keywords(record->keywords);
  co_return state;
}

// Email/get of the id and its mailboxes alone: no body, no blob.
ProviderFuture<std::vector<RemoteRef>> JmapProvider::locate_message(RemoteRef message) {
  auto session = QP_CO_TRY(checked(message));
  auto resolved = QP_CO_TRY(resolve(*session, message));
  Json arguments{{"ids", Json::array({resolved.object_id})},
                 {"properties", Json::array({"id", "mailboxIds"})}};
  QP_CO_LET(auto result,
            transport::call_method(session, resolved.account_id, "Email/get", {}, std::move(arguments)));
  const auto list = result.find("list");
  if (list == result.end() || !list->is_array())
    co_return std::unexpected(protocol("Invalid Email/get response"));
  for (const auto& record : *list) {
    // Looking up a key in a JSON value that is not an object gives the end iterator, so odd list
    // entries are skipped without an exception, as are records with a different id.
    const auto id = record.find("id");
    if (!record.is_object() || id == record.end() || *id != resolved.object_id) continue;
    const auto mailboxes = record.find("mailboxIds");
    // Once the right record is found, missing or misshapen mailboxes are a protocol error. Passing
    // over it would end in not_found and make an existing message look deleted.
    if (mailboxes == record.end() || !mailboxes->is_object())
      co_return std::unexpected(protocol("Invalid Email/get response"));
    // Takes only mailboxes whose value is true. If there are none, the result is an empty list,
    // which differs from not_found: the message exists but no folder was named.
    std::vector<RemoteRef> held;
    for (const auto& [mailbox, in] : mailboxes->items())
      if (in == true) held.push_back(RemoteRef{account_, encode_remote_id(resolved.account_id, mailbox), {}});
    co_return held;
  }
  co_return std::unexpected(ProviderError::not_found());
}

}  // namespace quillpost_jmap::jmap_provider
