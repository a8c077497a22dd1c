// The mail interface of the Local Folders provider: folders, synchronisation from the change histories,
// content, message state, drafts and import, all answered from the store.

#include <chrono>
#include <utility>

#include "local_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_local/change_history.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_local {

namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
namespace support = quillpost_contracts::support;
using provider::ProviderError;
using provider::ProviderFuture;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

namespace {

constexpr std::uint32_t kSyncPage = 500;

using detail::mapped;

}  // namespace

namespace detail {

support::RemoteFolder remote_folder_from_row(const model::Folder& folder,
                                             const std::vector<model::Folder>& folders) {
  support::RemoteFolder out;
  out.remote = folder.remote;
  if (folder.parent_id) {
    for (const model::Folder& candidate : folders) {
      if (candidate.id == *folder.parent_id) {
        out.parent = candidate.remote;
        break;
      }
    }
  }
  out.name = folder.name;
  out.full_path = folder.full_path;
  out.role = folder.role;
  out.counts = folder.counts;
  out.is_subscribed = folder.is_subscribed;
  return out;
}

support::RemoteMessage message_header_from_row(const model::Message& message, const RemoteRef& folder) {
  support::RemoteMessage header;
  header.remote = message.remote;
  header.folder = folder;
  header.message_id = message.message_id;
  header.thread_id = std::to_string(message.thread_id.value());
  header.size = message.size;
  header.received_at = message.received_at;
  header.sent_at = message.sent_at;
  header.from = message.from;
  header.to = message.to;
  header.cc = message.cc;
  header.bcc = message.bcc;
  header.reply_to = message.reply_to;
  header.subject = message.subject;
  header.snippet = message.snippet;
  header.flags = message.flags;
  header.keywords.assign(message.keywords.begin(), message.keywords.end());
  header.importance = message.importance;
  header.has_attachments = message.has_attachments;
  header.attachments = message.attachments;
  return header;
}

}  // namespace detail

using detail::all_owned;
using detail::permission_denied;
using detail::run_local_storage;

ProviderFuture<std::vector<support::RemoteFolder>> LocalProvider::list_folders() {
  auto work = [this]() -> std::expected<std::vector<support::RemoteFolder>, ProviderError> {
    auto folders = QP_TRY(mapped(storage_->list_folders(account_)));
    std::vector<support::RemoteFolder> out;
    out.reserve(folders.size());
    for (const model::Folder& folder : folders)
      out.push_back(detail::remote_folder_from_row(folder, folders));
    return out;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::RemoteFolder> LocalProvider::create_folder(std::optional<RemoteRef> parent,
                                                                   std::string name) {
  if (parent && parent->account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &parent, &name]() -> std::expected<support::RemoteFolder, ProviderError> {
    std::vector<model::Folder> known;
    std::optional<LocalId> parent_id;
    if (parent) {
      auto found = QP_TRY(mapped(storage_->find_folder(*parent)));
      parent_id = found.id;
      known.push_back(std::move(found));
    }
    auto created = QP_TRY(mapped(storage_->create_folder(account_, parent_id, name)));
    // The parent found above names the new folder's parent: no second read that could fail after the
    // folder exists.
    return detail::remote_folder_from_row(created, known);
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<std::optional<support::RemoteFolder>> LocalProvider::rename_folder(RemoteRef folder,
                                                                                  std::string new_name) {
  if (folder.account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &folder,
               &new_name]() -> std::expected<std::optional<support::RemoteFolder>, ProviderError> {
    auto found = QP_TRY(mapped(storage_->find_folder(folder)));
    QP_CHECK(mapped(storage_->rename_folder(found.id, new_name)));
    return std::nullopt;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<void> LocalProvider::delete_folder(RemoteRef folder) {
  if (folder.account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &folder]() -> std::expected<void, ProviderError> {
    auto found = QP_TRY(mapped(storage_->find_folder(folder)));
    return mapped(storage_->delete_empty_folder(found.id));
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::MailChanges> LocalProvider::sync_folder(RemoteRef folder,
                                                                std::optional<std::string> checkpoint,
                                                                model::SyncWindow window) {
  (void)window;
  if (folder.account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &folder, &checkpoint]() -> std::expected<support::MailChanges, ProviderError> {
    auto found = QP_TRY(mapped(storage_->find_folder(folder)));
    std::vector<support::RemoteMessage> headers;
    for (std::uint64_t total = 1; headers.size() < total;) {
      auto page = QP_TRY(mapped(storage_->page_folder_messages(found.id, headers.size(), kSyncPage)));
      total = page.total;
      if (page.messages.empty()) break;
      for (const model::Message& message : page.messages)
        headers.push_back(detail::message_header_from_row(message, folder));
    }
    std::vector<HistoryItem> items;
    items.reserve(headers.size());
    for (const support::RemoteMessage& header : headers)
      items.push_back({header.remote.remote_id, quillpost_contracts::json::to_json_text(header)});
    auto changes = QP_TRY(changes_since(*storage_, mail_scope_key(found.id), items, checkpoint));
    support::MailChanges out;
    for (std::size_t i : changes.created) out.messages.push_back(headers[i]);
    for (std::size_t i : changes.changed)
      out.flag_updates.push_back({headers[i].remote, headers[i].keywords, headers[i].flags});
    out.removed = std::move(changes.removed);
    out.checkpoint = std::move(changes.token);
    return out;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<std::vector<support::RemoteMessage>> LocalProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  // Only the folder is checked: a message is named by its remote id and always looked up in this account.
  if (folder.account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &folder,
               &messages]() -> std::expected<std::vector<support::RemoteMessage>, ProviderError> {
    auto found = QP_TRY(mapped(storage_->find_folder(folder)));
    std::vector<support::RemoteMessage> out;
    out.reserve(messages.size());
    for (const RemoteRef& ref : messages) {
      auto message = QP_TRY(mapped(storage_->find_message(account_, ref.remote_id)));
      if (message.folder_id != found.id) return std::unexpected(ProviderError::not_found());
      out.push_back(detail::message_header_from_row(message, folder));
    }
    return out;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::SharedBytes> LocalProvider::fetch_raw_message(RemoteRef message) {
  if (message.account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &message]() -> std::expected<support::SharedBytes, ProviderError> {
    auto found = QP_TRY(mapped(storage_->find_message(account_, message.remote_id)));
    return mapped(storage_->read_shared_content(found.blob_ref));
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::SharedBytes> LocalProvider::fetch_message_part(RemoteRef message,
                                                                       std::string part_id) {
  QP_CO_LET(auto raw, fetch_raw_message(std::move(message)));
  // Parsing is blocking work too: it runs on the pool, never on the runtime's threads.
  auto work = [&raw, &part_id]() -> std::expected<support::SharedBytes, ProviderError> {
    return quillpost_mime::extract_part_content(*raw, part_id);
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<std::unique_ptr<provider::PushStream>> LocalProvider::watch_push(
    std::vector<RemoteRef> folders) {
  (void)folders;
  co_return std::unexpected(ProviderError::unsupported("Local changes use store events"));
}

ProviderFuture<void> LocalProvider::set_flags(std::vector<RemoteRef> messages, support::FlagsPatch patch) {
  if (!all_owned(messages, account_)) co_return std::unexpected(permission_denied());
  if (messages.empty()) co_return std::expected<void, ProviderError>{};
  auto work = [this, &messages, &patch]() -> std::expected<void, ProviderError> {
    // One message after the other, each its own write: what was done before a failure stays.
    for (const RemoteRef& ref : messages) {
      auto message = QP_TRY(mapped(storage_->find_message(account_, ref.remote_id)));
      QP_CHECK(mapped(storage_->apply_flags(message.id, patch)));
    }
    return {};
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<void> LocalProvider::set_keywords(std::vector<RemoteRef> messages,
                                                 std::vector<std::string> add,
                                                 std::vector<std::string> remove) {
  if (!all_owned(messages, account_)) co_return std::unexpected(permission_denied());
  if (messages.empty()) co_return std::expected<void, ProviderError>{};
  auto work = [this, &messages, &add, &remove]() -> std::expected<void, ProviderError> {
    for (const RemoteRef& ref : messages) {
      auto message = QP_TRY(mapped(storage_->find_message(account_, ref.remote_id)));
      QP_CHECK(mapped(storage_->set_keywords(message.id, add, remove)));
    }
    return {};
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<std::vector<RemoteRef>> LocalProvider::move_messages(std::vector<RemoteRef> messages,
                                                                    RemoteRef target) {
  if (target.account_id != account_ || !all_owned(messages, account_))
    co_return std::unexpected(permission_denied());
  auto work = [this, &messages, &target]() -> std::expected<std::vector<RemoteRef>, ProviderError> {
    auto folder = QP_TRY(mapped(storage_->find_folder(target)));
    std::vector<LocalId> ids;
    std::vector<RemoteRef> moved;
    ids.reserve(messages.size());
    for (const RemoteRef& ref : messages) {
      auto message = QP_TRY(mapped(storage_->find_message(account_, ref.remote_id)));
      ids.push_back(message.id);
      // A moved message keeps its reference.
      moved.push_back(RemoteRef{account_, message.remote.remote_id, std::nullopt});
    }
    QP_CHECK(mapped(storage_->move_messages(ids, folder.id)));
    return moved;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<std::vector<RemoteRef>> LocalProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                    RemoteRef target) {
  if (target.account_id != account_ || !all_owned(messages, account_))
    co_return std::unexpected(permission_denied());
  std::vector<RemoteRef> copies;
  copies.reserve(messages.size());
  for (RemoteRef& ref : messages) {
    QP_CO_LET(auto state, refresh_message_state(std::move(ref)));
    support::MessageImport item;
    item.fingerprint = quillpost_contracts::identity::fingerprint_of(state.bytes());
    item.raw = std::move(state.raw);
    item.meta = support::MessageMeta{state.received_at, state.flags, std::move(state.keywords)};
    QP_CO_LET(auto imported, import_message(target, std::move(item)));
    copies.push_back(imported.remote());
  }
  co_return copies;
}

ProviderFuture<void> LocalProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  if (!all_owned(messages, account_)) co_return std::unexpected(permission_denied());
  if (!permanent) {
    QP_CO_LET(auto folders, list_folders());
    const support::RemoteFolder* trash = nullptr;
    for (const support::RemoteFolder& folder : folders) {
      if (folder.role == model::FolderRole::Trash) {
        trash = &folder;
        break;
      }
    }
    if (!trash) co_return std::unexpected(ProviderError::not_found());
    QP_CO_AWAIT_CHECK(move_messages(std::move(messages), trash->remote));
    co_return std::expected<void, ProviderError>{};
  }
  if (messages.empty()) co_return std::expected<void, ProviderError>{};
  auto work = [this, &messages]() -> std::expected<void, ProviderError> {
    for (const RemoteRef& ref : messages) {
      auto message = QP_TRY(mapped(storage_->find_message(account_, ref.remote_id)));
      // The content must still read as the message it was indexed as: bytes that no longer match their
      // address, or are no message, are refused and the message is kept.
      auto raw = QP_TRY(mapped(storage_->read_shared_content(message.blob_ref)));
      auto folder = QP_TRY(mapped(storage_->get_folder(message.folder_id)));
      const support::MessageMeta meta{
          message.received_at, message.flags,
          std::vector<std::string>(message.keywords.begin(), message.keywords.end())};
      QP_CHECK(quillpost_mime::parse_message(raw ? std::string_view(*raw) : std::string_view(), folder.remote,
                                             meta));
      QP_CHECK(mapped(storage_->remove_message(message.id)));
    }
    return {};
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<RemoteRef> LocalProvider::save_draft(RemoteRef folder, std::string raw,
                                                    std::optional<RemoteRef> replaces) {
  if (replaces && replaces->account_id != account_) co_return std::unexpected(permission_denied());
  if (folder.account_id != account_) co_return std::unexpected(permission_denied());
  support::MessageImport item;
  item.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(std::move(raw));
  item.meta.received_at = quillpost_contracts::DateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  item.meta.flags.draft = true;
  QP_CO_LET(auto imported, import_message(folder, std::move(item)));
  RemoteRef stored = imported.remote();
  if (replaces && replaces->remote_id != stored.remote_id) {
    // The new draft stays stored when the old one cannot be removed.
    std::vector<RemoteRef> old{*replaces};
    QP_CO_AWAIT_CHECK(delete_messages(std::move(old), true));
  }
  co_return stored;
}

ProviderFuture<support::SendReceipt> LocalProvider::send_message(std::string raw,
                                                                 support::SmtpEnvelope envelope,
                                                                 bool keep_in_sent) {
  (void)raw;
  (void)envelope;
  (void)keep_in_sent;
  co_return std::unexpected(ProviderError::unsupported("Local Folders has no mail transport"));
}

ProviderFuture<std::vector<RemoteRef>> LocalProvider::search(support::SearchQuery query) {
  (void)query;
  co_return std::unexpected(ProviderError::unsupported("Use offline store search"));
}

ProviderFuture<support::MessageState> LocalProvider::refresh_message_state(RemoteRef message) {
  if (message.account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &message]() -> std::expected<support::MessageState, ProviderError> {
    auto found = QP_TRY(mapped(storage_->find_message(account_, message.remote_id)));
    auto raw = QP_TRY(mapped(storage_->read_shared_content(found.blob_ref)));
    auto folder = QP_TRY(mapped(storage_->get_folder(found.folder_id)));
    support::MessageState state;
    state.raw = std::move(raw);
    state.received_at = found.received_at;
    state.flags = found.flags;
    state.keywords.assign(found.keywords.begin(), found.keywords.end());
    state.folders.push_back(folder.remote);
    return state;
  };
  co_return co_await run_local_storage(pool_, &work);
}

ProviderFuture<support::ImportOutcome> LocalProvider::import_message(RemoteRef folder,
                                                                     support::MessageImport item) {
  if (folder.account_id != account_) co_return std::unexpected(permission_denied());
  auto work = [this, &folder, &item]() -> std::expected<support::ImportOutcome, ProviderError> {
    auto found = QP_TRY(mapped(storage_->find_folder(folder)));
    auto parsed = QP_TRY(quillpost_mime::parse_message(item.bytes(), found.remote, item.meta));
    return mapped(storage_->import_message(found.id, item, parsed.message, parsed.text));
  };
  co_return co_await run_local_storage(pool_, &work);
}

}  // namespace quillpost_local
