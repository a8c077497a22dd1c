// The mail interface of the Exchange provider: creating, renaming and deleting folders.

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "mail_support.hpp"
#include "provider_results.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/mail_requests.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_ews {

using namespace mail_support;

// ---------------------------------------------------------------------------------------------
// Folders

quillpost_contracts::provider::ProviderFuture<RemoteFolder> EwsProvider::create_folder(
    std::optional<RemoteRef> parent, std::string name) {
  // owns also refuses an empty remote id, so a parent that passes here always gives the request a
  // usable id.
  if (parent && !owns(*parent)) co_return denied();
  if (xml::is_blank(name)) co_return fail(ProviderError::protocol("Folder name is empty"));
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  std::string parent_id;
  if (parent) {
    parent_id = parent->remote_id;
  } else {
    // Without a parent the folder goes directly below the mailbox root, whose id open_session
    // stored in the session under this name.
    auto root = (*session)->distinguished_folders.find("msgfolderroot");
    if (root == (*session)->distinguished_folders.end()) {
      co_return fail(ProviderError::protocol("Missing Exchange root folder"));
    }
    parent_id = root->second;
  }
  auto request = xml::create_folder_request(parent_id, name);
  if (!request) co_return fail(request.error());
  auto reply = co_await transport::send_with_retries((*session)->transport, std::move(*request));
  if (!reply) co_return fail(reply.error());
  auto created = xml::read_created_folder_id(*reply);
  if (!created) co_return fail(created.error());
  // The reply is read for the new folder's id alone; the full record comes from a fresh listing.
  // The folder already exists on the server by now, so an error from here on, NotFound included,
  // does not mean that nothing was created.
  const std::string id = std::move(created->id);
  auto listed = co_await list_folders();
  if (!listed) co_return fail(listed.error());
  for (auto& folder : *listed) {
    if (folder.remote.remote_id == id) co_return std::move(folder);
  }
  co_return fail(ProviderError::not_found());
}

// Sends the new name together with the folder's change key, since the update request is refused
// without one. The key comes from the caller's reference or, failing that, from a fresh listing.
// Success returns an empty optional: no updated record is read back.
quillpost_contracts::provider::ProviderFuture<std::optional<RemoteFolder>> EwsProvider::rename_folder(
    RemoteRef folder, std::string new_name) {
  if (!owns(folder)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  // A revision given by the caller is used as it stands and saves the listing.
  std::optional<std::string> change_key = folder.remote_rev;
  if (!change_key) {
    auto listed = co_await list_folders();
    if (!listed) co_return fail(listed.error());
    for (const auto& record : *listed) {
      if (record.remote.remote_id == folder.remote_id) {
        change_key = record.remote.remote_rev;
        break;
      }
    }
    // Reached both when the folder is not listed and when it is listed without a revision.
    if (!change_key) co_return fail(ProviderError::not_found());
  }
  auto request = xml::rename_folder_request(folder.remote_id, *change_key, new_name);
  if (!request) co_return fail(request.error());
  auto reply = co_await transport::send_with_retries((*session)->transport, std::move(*request));
  if (!reply) co_return fail(reply.error());
  // The reply is only checked for success; its content is not used.
  if (auto checked = xml::response_messages(*reply, "UpdateFolderResponseMessage"); !checked) {
    co_return fail(checked.error());
  }
  co_return std::nullopt;
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_folder(RemoteRef folder) {
  // False asks for a move to Deleted Items. delete_folder_tree turns this into a success without a
  // request when the folder is already there.
  co_return co_await delete_folder_tree(std::move(folder), false);
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_folder_permanently(RemoteRef folder) {
  // True asks for removal for good, which delete_folder_tree grants only to a folder below Deleted
  // Items.
  co_return co_await delete_folder_tree(std::move(folder), true);
}

// Tells whether a folder must not be deleted. The tests run from known ids through kind and class
// to the user's rights, and the first one that objects decides. delete_folder_tree asks this for
// the target and for each folder below it, so one protected descendant stops the whole delete.
bool EwsProvider::is_protected_folder(const provider::EwsSession& session, const xml::XmlElement& folder,
                                      std::string_view id) {
  for (const auto& [name, distinguished] : session.distinguished_folders) {
    if (distinguished == id) return true;
  }
  // The listing itself can mark a folder as distinguished, which also covers names that the
  // session's map does not hold.
  if (const xml::XmlElement* named = xml::find_child(folder, "DistinguishedFolderId");
      named != nullptr && !named->text.empty()) {
    return true;
  }
  // Calendars, address books, task lists and search folders have elements of their own.
  if (folder.name != "Folder") return true;
  // A missing or empty class passes, but any other class must match exactly: "IPF.Appointment" is
  // protected, and so is a longer name that merely begins with "IPF.Note".
  if (const xml::XmlElement* folder_class = xml::find_child(folder, "FolderClass");
      folder_class != nullptr && !folder_class->text.empty() && folder_class->text != "IPF.Note") {
    return true;
  }
  if (const xml::XmlElement* rights = xml::find_child(folder, "EffectiveRights")) {
    if (const xml::XmlElement* can_delete = xml::find_child(*rights, "Delete")) {
      // An XML boolean may be written as "1" or "true"; any other text counts as no right to
      // delete.
      return can_delete->text != "1" && can_delete->text != "true";
    }
  }
  // A listing that gives no Delete right is no reason to protect the folder.
  return false;
}

// Proves from one listing of the mailbox that the target may go, then sends a single request. It
// first indexes the folders, next checks the whole subtree downwards, then climbs the parents to
// learn whether the target lies in Deleted Items. Whatever the listing leaves unproven, such as a
// broken parent chain, ends in denied before anything is sent.
asio::awaitable<Result<void>> EwsProvider::delete_folder_tree(RemoteRef folder, bool permanent) {
  if (!owns(folder)) co_return denied();
  const std::string target = folder.remote_id;
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  const auto& distinguished = (*session)->distinguished_folders;
  // The mailbox's own folders (Inbox, Sent Items, the root...) are never removed.
  for (const auto& [name, id] : distinguished) {
    if (id == target) co_return denied();
  }
  // The climb below ends at one of these two folders, so neither may be unknown.
  auto trash = distinguished.find("deleteditems");
  auto root = distinguished.find("msgfolderroot");
  if (trash == distinguished.end() || root == distinguished.end()) co_return denied();
  auto listed = co_await find_all_folders(*session);
  if (!listed) co_return fail(listed.error());
  if (listed->empty()) co_return Result<void>{};
  // The pointers lead into the elements of listed, which must stay alive and unchanged until the
  // last use of by_id.
  std::map<std::string, const xml::XmlElement*> by_id;
  std::map<std::string, std::vector<std::string>> children;
  for (const xml::XmlElement& element : *listed) {
    auto id_element = xml::require_child(element, "FolderId");
    if (!id_element) co_return fail(id_element.error());
    const std::string id = xml::attribute_or_empty(**id_element, "Id");
    // A missing or repeated id would make the tree ambiguous, so the delete is refused rather than
    // based on either entry.
    if (id.empty() || !by_id.emplace(id, &element).second) co_return denied();
    // A folder without a parent element is still indexed but appears in no child list.
    if (const xml::XmlElement* parent = xml::find_child(element, "ParentFolderId")) {
      children[xml::attribute_or_empty(*parent, "Id")].push_back(id);
    }
  }
  // Already gone: what the caller asked for holds.
  if (!by_id.contains(target)) co_return Result<void>{};
  // The folder and everything below it must be mail folders the user may delete: Exchange would take
  // calendars, address books and task lists below it along to Deleted Items.
  std::vector<std::string> pending{target};
  std::set<std::string> checked;
  // Walks the subtree with a stack instead of recursion, so deep nesting costs no call stack.
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    // In a proper tree each folder is reached once. A second visit means a loop or a folder listed
    // below two parents.
    if (!checked.insert(id).second) co_return denied();
    if (is_protected_folder(**session, *by_id.at(id), id)) co_return denied();
    if (auto below = children.find(id); below != children.end()) {
      for (const std::string& child : below->second) {
        if (!by_id.contains(child)) co_return denied();
        pending.push_back(child);
      }
    }
  }
  // Where the folder lives: below Deleted Items or below the mailbox root, proven by its parents.
  constexpr std::size_t kMaxAncestors = 256;
  bool in_trash = false;
  std::set<std::string> ancestors{target};
  // Climbs one parent at a time. For a target in folder B, with B in Deleted Items, the first step
  // finds B and moves on to it, and the second finds the trash id and sets in_trash.
  for (const xml::XmlElement* at = by_id.at(target);;) {
    const xml::XmlElement* parent = xml::find_child(*at, "ParentFolderId");
    if (parent == nullptr) co_return denied();
    const std::string parent_id = xml::attribute_or_empty(*parent, "Id");
    // Tested at each step before the root, so a folder inside Deleted Items is recognised before
    // the climb could go past it.
    if (parent_id == trash->second) {
      in_trash = true;
      break;
    }
    if (parent_id == root->second) break;
    // A repeated parent means a loop. The set counts the target too, so at most 255 folders may
    // lie between it and the end of the climb.
    if (!ancestors.insert(parent_id).second || ancestors.size() > kMaxAncestors) co_return denied();
    auto next = by_id.find(parent_id);
    if (next == by_id.end()) co_return denied();
    at = next->second;
  }
  // Equal flags go on to the request: false and false moves the folder to Deleted Items, true and
  // true removes it from there for good.
  if (permanent != in_trash) {
    // A folder outside Deleted Items is never removed for good; one inside it is where a delete puts it.
    if (permanent) co_return denied();
    co_return Result<void>{};
  }
  auto request = xml::delete_folder_request(target, permanent);
  if (!request) co_return fail(request.error());
  auto reply = co_await transport::send_with_retries((*session)->transport, std::move(*request));
  if (!reply) {
    // The folder can vanish between the listing and the request. That is the state the caller
    // wanted, so NotFound counts as success here and in the checked response below.
    if (reply.error().is(ProviderErrorKind::NotFound)) co_return Result<void>{};
    co_return fail(reply.error());
  }
  if (auto checked_reply = provider::check_operation_response(*reply, "DeleteFolder"); !checked_reply) {
    if (checked_reply.error().is(ProviderErrorKind::NotFound)) co_return Result<void>{};
    co_return fail(checked_reply.error());
  }
  co_return Result<void>{};
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::empty_trash_recursively(RemoteRef trash) {
  if (!owns(trash)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto known = (*session)->distinguished_folders.find("deleteditems");
  // The request removes everything in the folder for good, subfolders included, so only the id the
  // session itself holds for Deleted Items is accepted.
  if (known == (*session)->distinguished_folders.end() || known->second != trash.remote_id)
    co_return denied();
  std::string body = fmt::format(
      "<m:EmptyFolder DeleteType=\"HardDelete\" DeleteSubFolders=\"true\"><m:FolderIds><t:FolderId "
      "Id=\"{}\"/>"
      "</m:FolderIds></m:EmptyFolder>",
      xml::escape_xml_text(trash.remote_id));
  // execute_operation adds the SOAP envelope, so the body is passed bare, unlike the finished
  // requests from mail_requests.cpp.
  auto emptied = co_await provider::execute_operation(*session, "EmptyFolder", std::move(body));
  if (!emptied) co_return fail(emptied.error());
  co_return Result<void>{};
}

quillpost_contracts::provider::ProviderFuture<std::unique_ptr<quillpost_contracts::provider::PushStream>>
EwsProvider::watch_push(std::vector<RemoteRef> /*folders*/) {
  // The folder list is ignored, and the call fails the same way whether or not a session exists.
  co_return fail(ProviderError::unsupported("Exchange uses background polling"));
}

}  // namespace quillpost_ews
