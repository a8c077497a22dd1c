/*
 * Turns an edited draft into a MIME message, stores it as a local revision and asks for
 * synchronization. write_draft_revision goes through limits, account, sender, Drafts folder,
 * stored revision and attachment bytes before it builds and stores, so a failure on the way leaves
 * no new revision behind. Attachment bytes come from stored messages, chosen files and one chosen
 * picture, which share a single size budget. save_draft runs this as a store job and then starts
 * the sync, whose failure is noted on the account and does not undo the save.
 */
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "compose_internal.hpp"
#include "core_task_internal.hpp"
#include "quillpost_core/mail/compose/inline_pictures.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/mail/compose/senders.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_mime/message_builder.hpp"
#include "quillpost_mime/outgoing_message.hpp"
#include "quillpost_mime/quoted_html.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::compose::attachments {

namespace model = quillpost_contracts::model;
using quillpost_mime::AttachmentContent;

// Loads the bytes behind a draft's attachment references, in the order of the references. The
// limit applies to the sum over the sources, and one part that cannot be found fails the whole
// call.
std::expected<std::vector<AttachmentContent>, CoreError> resolve_draft_attachments(
    const quillpost_store::Store& store, const std::vector<DraftAttachment>& references,
    std::uint64_t limit) {
  if (references.empty()) return std::vector<AttachmentContent>{};
  // Positions are grouped by source message, so a body is read once however many of its parts are
  // used. References to sources 7, 3, 7 become 3 -> [1] and 7 -> [0, 2].
  std::map<std::int64_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < references.size(); ++i) groups[references[i].source_id.value()].push_back(i);
  // The map visits sources by id and not in draft order, so results go into slots by original
  // position and the order is restored at the end.
  std::vector<std::optional<AttachmentContent>> resolved(references.size());
  std::uint64_t total = 0;
  for (const auto& [source, members] : groups) {
    auto message = QP_TRY(detail::load_message_with_body(store, source));
    std::vector<std::string> part_ids;
    for (std::size_t i : members) {
      // The reference remembers the body it was made from. If the stored body is now another one,
      // the part id could point at different content, so the save stops here.
      if (references[i].fingerprint != message.blob_ref) {
        return std::unexpected(protocol_error("An attachment source changed; reopen it before attaching"));
      }
      part_ids.push_back(references[i].part_id);
    }
    auto raw = QP_TRY(detail::read_message_body(store, message));
    // The room left is held at 0, because the unsigned subtraction would wrap to a huge budget
    // once the total passed the limit. With a limit of 100 and 70 used, the next source gets 30.
    auto listed = quillpost_mime::list_attachments(raw, part_ids, limit > total ? limit - total : 0);
    if (!listed) return std::unexpected(provider_error_to_core(listed.error()));
    // The k-th listed part answers the k-th requested id. If fewer parts come back, the slots left
    // over stay empty and are caught below.
    for (std::size_t k = 0; k < members.size() && k < listed->size(); ++k) {
      total += (*listed)[k].content.size();
      resolved[members[k]] = std::move((*listed)[k]);
    }
  }
  std::vector<AttachmentContent> out;
  for (auto& content : resolved) {
    if (!content) return std::unexpected(core_error("NotFound", "Item not found", false));
    out.push_back(std::move(*content));
  }
  return out;
}

// Appends files from disk after the attachments already resolved. On an error the earlier files of
// the same call remain in the vector, so a caller must drop it, as write_draft_revision does by
// returning.
std::expected<void, CoreError> add_file_attachments(std::vector<AttachmentContent>& contents,
                                                    const std::vector<std::filesystem::path>& paths,
                                                    std::uint64_t limit) {
  // Counting starts with what the message already carries, so files and earlier attachments draw
  // on the same budget.
  std::uint64_t total = 0;
  for (const auto& c : contents) total += c.content.size();
  for (const auto& path : paths) {
    const std::string name = path.filename().string();
    // The name goes into the message, so it is checked before the file is read. A path that ends
    // in a separator has an empty filename and is refused here.
    if (name.empty() || name == "." || name == ".." || !detail::is_plain_text(name)) {
      return std::unexpected(
          protocol_error("Attachment filename must be valid text without control characters"));
    }
    // Read no more than the room left; a file past it is refused with the message budget.
    auto content = detail::read_selected_file(path, limit > total ? limit - total : 0);
    if (!content) {
      // The read was measured against the room left, so the error is rebuilt with the full message
      // limit. Other read errors pass through unchanged.
      if (content.error().code == ErrorCode("TooLarge")) return std::unexpected(detail::too_large(limit));
      return std::unexpected(std::move(content.error()));
    }
    // The cap of 256 includes the attachments that were in the vector before this call.
    if (contents.size() >= 256) return std::unexpected(protocol_error("Too many attachments"));
    total += content->size();
    contents.push_back(
        AttachmentContent{name, "application/octet-stream", std::move(*content), std::nullopt});
  }
  return {};
}

}  // namespace quillpost_core::compose::attachments

namespace quillpost_core::compose {

namespace model = quillpost_contracts::model;
using quillpost_store::Store;

namespace {

// 100 MiB in bytes (100 * 1024 * 1024), the upper bound that an account's own limit can lower but
// not raise.
constexpr std::uint64_t kMessageLimit = 104'857'600;

CoreError stale_draft() {
  return core_error("Conflict", "Draft changed or belongs to another account; reopen before saving", false);
}

// The counts, the size and the id/revision pair are within their limits.
std::expected<void, CoreError> check_draft_limits(const Draft& draft) {
  // The three recipient lists share one allowance: 600 in To and 401 in Cc are refused although
  // neither list passes 1000 alone.
  if (draft.attachments.size() > 256 || draft.to.size() + draft.cc.size() + draft.bcc.size() > 1000 ||
      draft.references.size() > 1000) {
    return std::unexpected(protocol_error("Too many recipients, references or attachments"));
  }
  // Text and HTML are counted together in bytes, and a sum of exactly 16 MiB still passes.
  if (draft.text.size() + (draft.html ? draft.html->size() : 0) > 16'777'216) {
    return std::unexpected(protocol_error("Editor content exceeds 16 MiB"));
  }
  // Later steps dereference the revision as soon as an id is present, so half a pair must not get
  // past this check.
  if (draft.id.has_value() != draft.revision.has_value()) {
    return std::unexpected(protocol_error("Draft ID and revision must be supplied together"));
  }
  return {};
}

// The account the draft belongs to, when it keeps drafts on its server.
std::expected<model::Account, CoreError> find_draft_account(const Store& store, const Draft& draft) {
  auto accounts = quillpost_store::accounts::list_accounts(store);
  if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
  auto account = std::find_if(accounts->begin(), accounts->end(),
                              [&](const model::Account& a) { return a.id == draft.account_id; });
  // An account that is gone is told apart from one that exists but cannot keep drafts on its
  // server.
  if (account == accounts->end()) return std::unexpected(core_error("NotFound", "Item not found", false));
  if (!account->capabilities.mail || !account->capabilities.drafts_on_server) {
    return std::unexpected(core_error(
        "Unsupported", "Not supported: Drafts require a connected mail provider with server drafts", false));
  }
  return std::move(*account);
}

// The Drafts folder: the shared one of the mailbox the identity sends for, else the account's own.
std::expected<model::Folder, CoreError> find_drafts_folder(const Store& store, const model::Account& account,
                                                           const model::Identity& identity) {
  auto folders = quillpost_store::list_folders(store, account.id);
  if (!folders) return std::unexpected(storage_error_to_core(folders.error()));
  // A shared folder has to match both the Drafts role and the owner's address; another owner's
  // Drafts folder is passed over.
  auto target = std::find_if(folders->begin(), folders->end(), [&](const model::Folder& f) {
    return f.is_shared && f.shared_role == model::FolderRole::Drafts && f.owner &&
           addresses_equal(*f.owner, identity.email);
  });
  if (target == folders->end()) {
    target = std::find_if(folders->begin(), folders->end(),
                          [](const model::Folder& f) { return f.has_own_role(model::FolderRole::Drafts); });
  }
  // A matching shared folder that refuses drafts ends in this error too. There is no second try
  // with the account's own folder, which would file the draft in the wrong mailbox.
  if (target == folders->end() || !target->accepts_drafts()) {
    return std::unexpected(protocol_error("Synchronize this account's Drafts folder first"));
  }
  return std::move(*target);
}

// The Message-ID of the stored draft this save replaces, or `refusal` when the stored one is another
// revision or belongs to another account.
std::expected<std::optional<std::string>, CoreError> stored_message_id(const Store& store, const Draft& draft,
                                                                       const model::Account& account,
                                                                       const CoreError& refusal) {
  // A draft whose send failed is given back to editing by the save itself.
  auto stored = quillpost_store::load_draft_for_saving(store, draft.id->value());
  if (!stored) return std::unexpected(storage_error_to_core(stored.error()));
  // Needs both the id and the revision to be set. The caller asks only for existing drafts, and
  // check_draft_limits has made sure that the two come together.
  if (stored->revision != *draft.revision || stored->message.id != *draft.id ||
      stored->message.account_id != account.id) {
    return std::unexpected(refusal);
  }
  // Handing the stored Message-ID on lets the new revision keep the identity of the one it
  // replaces.
  return stored->message.message_id;
}

// The message size budget of the account.
std::uint64_t message_limit(const model::Account& account) {
  std::uint64_t limit = kMessageLimit;
  // An account limit of 25 MiB gives 25 MiB, one of 150 MiB still gives 100 MiB, and an account
  // that states none gets the 100 MiB default.
  if (account.capabilities.max_message_size && *account.capabilities.max_message_size < limit) {
    limit = *account.capabilities.max_message_size;
  }
  return limit;
}

// The message as it is written to the server.
quillpost_mime::OutgoingMessage outgoing_draft(const Draft& draft, const model::Identity& identity,
                                               std::optional<std::string> message_id,
                                               std::vector<quillpost_mime::AttachmentContent> contents) {
  quillpost_mime::OutgoingMessage message;
  // For a delegated mailbox the owner appears in From, with the part before the @ as display name.
  // Without an @ the whole string becomes the name, since substr accepts npos as a length.
  if (draft.options.delegated_owner) {
    const std::string& owner = *draft.options.delegated_owner;
    message.from = model::Address{owner.substr(0, owner.find('@')), owner};
  } else {
    message.from = model::Address{identity.name, identity.email};
  }
  if (draft.options.sender_mode != quillpost_contracts::support::SenderMode::Own) {
    // In any mode other than Own, the identity that really writes is named in Sender, next to the
    // From chosen above.
    message.sender = model::Address{identity.name, identity.email};
  }
  if (identity.reply_to) message.reply_to = {model::Address{std::nullopt, *identity.reply_to}};
  message.to = draft.to;
  message.cc = draft.cc;
  message.bcc = draft.bcc;
  message.subject = draft.subject;
  message.message_id = std::move(message_id);
  message.in_reply_to = draft.in_reply_to;
  message.references = draft.references;
  message.text = draft.text;
  if (draft.html) {
    // Collects the ids of attachments that decode as images within the picture size limit, as the
    // pictures mark_quoted_html is told about. This has to happen before the contents are moved
    // into the message.
    std::vector<std::string> pictures;
    for (const auto& c : contents) {
      if (c.content_id && c.content.size() <= inline_pictures::kMaxPictureBytes &&
          images::decode_image_checked(c.content)) {
        pictures.push_back(*c.content_id);
      }
    }
    message.html = quillpost_mime::mark_quoted_html(*draft.html, pictures);
  }
  message.attachments = std::move(contents);
  message.options = draft.options;
  return message;
}

// Reads the built message back as the store will keep it and stores it as the draft's next revision
// (or its first).
// The stored draft and the parse of its bytes.
struct StoredDraft {
  // The store's row for the saved draft, with its id and revision.
  quillpost_store::ManagedDraft managed;
  // Kept so that the caller can build its answer without reading the body back.
  quillpost_mime::ParsedMessage parsed;
};

std::expected<StoredDraft, CoreError> store_draft_bytes(const Store& store, const Draft& draft,
                                                        const model::Folder& target,
                                                        const model::Address& from,
                                                        const std::string& bytes) {
  // One timestamp serves both the parse and the snapshot, so the two cannot disagree.
  const auto now = quillpost_contracts::DateTime::from_sys(std::chrono::system_clock::now());
  quillpost_mime::MessageMeta meta;
  meta.received_at = now;
  // The author has seen their own draft, so it is not stored as unread.
  meta.flags.seen = true;
  meta.flags.draft = true;
  auto parsed = quillpost_mime::parse_message(bytes, target.remote, meta);
  if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));
  // Checks that the address survived the trip through MIME: the parser must find exactly one
  // sender, equal to the one intended. A malformed identity address could otherwise be stored as
  // no sender, several senders or another one.
  if (parsed->message.from.size() != 1 || !addresses_equal(parsed->message.from.front().email, from.email)) {
    return std::unexpected(protocol_error("The account identity has an invalid sender address"));
  }

  // A partial message that serves just to build the search document; the full parsed message is
  // what goes to the store.
  model::Message record;
  record.subject = parsed->message.subject;
  record.from = parsed->message.from;
  record.to = parsed->message.to;
  record.attachments = parsed->message.attachments;
  const auto search = quillpost_store::build_search_document(record, parsed->text);
  quillpost_store::CanonicalDraftSnapshot snapshot;
  snapshot.bytes.assign(bytes.begin(), bytes.end());
  // Parse, snapshot and fingerprint are made from the same bytes, which keeps the stored body and
  // its metadata in agreement.
  snapshot.fingerprint = quillpost_contracts::identity::fingerprint_of(bytes);
  snapshot.received_at = now;
  snapshot.flags = meta.flags;
  // Stays empty for a first save. Otherwise the expected revision goes to the store along with the
  // id of the draft being replaced.
  std::optional<quillpost_store::ExistingDraft> replaces;
  if (draft.id) replaces = quillpost_store::ExistingDraft{draft.id->value(), *draft.revision};
  auto saved = quillpost_store::save_draft_snapshot(store, target.id.value(), replaces, snapshot,
                                                    parsed->message, search);
  if (!saved) return std::unexpected(storage_error_to_core(saved.error()));
  return StoredDraft{std::move(*saved), std::move(*parsed)};
}

}  // namespace

// Does the whole save synchronously within a store job. New files and the picture are passed apart
// from the draft, because the draft itself refers to parts of stored messages.
std::expected<Draft, CoreError> write_draft_revision(const Store& store, const Draft& draft,
                                                     const std::vector<std::filesystem::path>& paths,
                                                     const std::optional<std::filesystem::path>& picture) {
  // Must come first, since the steps below rely on id and revision being set together.
  QP_CHECK(check_draft_limits(draft));
  const bool existing = draft.id.has_value();
  auto account = QP_TRY(find_draft_account(store, draft));
  auto identity = QP_TRY(check_draft_sender(store, account, draft.identity_email, draft.options));
  auto target = QP_TRY(find_drafts_folder(store, account, identity));

  std::optional<std::string> message_id;
  if (existing) {
    message_id = QP_TRY(stored_message_id(store, draft, account, stale_draft()));
  }

  const std::uint64_t limit = message_limit(account);
  auto contents = QP_TRY(attachments::resolve_draft_attachments(store, draft.attachments, limit));
  if (!paths.empty()) {
    QP_CHECK(attachments::add_file_attachments(contents, paths, limit));
    if (existing) {
      // Reading files from disk takes time in which the draft may have been saved elsewhere, so
      // the revision is checked again. The returned Message-ID is not needed, as it was taken
      // above.
      QP_CHECK(stored_message_id(store, draft, account,
                                 core_error("Conflict", "Draft changed while attaching files", false)));
    }
  }
  if (picture) {
    // Added last, so that its budget check sees the resolved attachments and the chosen files.
    QP_CHECK(inline_pictures::add_inline_picture(contents, *picture, limit));
  }

  const auto message = outgoing_draft(draft, identity, std::move(message_id), std::move(contents));
  // The limit is applied once more to the message as built, because encoding and headers make it
  // larger than the raw attachment bytes counted so far.
  auto built = quillpost_mime::build_draft_mime(message, limit);
  if (!built) return std::unexpected(provider_error_to_core(built.error()));
  auto saved = QP_TRY(store_draft_bytes(store, draft, target, message.from, **built));
  // The answer is built from the row just stored and the parse of its bytes, not read again.
  return draft_from_saved(saved.managed, saved.parsed);
}

boost::asio::awaitable<std::expected<Draft, CoreError>> save_draft(Core core, Draft draft) {
  // Capturing by reference works because the draft is a parameter kept in this coroutine's frame,
  // which lives until the awaited job has finished.
  auto job = [&draft](const Store& store) { return write_draft_revision(store, draft, {}, std::nullopt); };
  auto written = co_await quillpost_core::detail::run_core_task(core, job);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Reached only after a successful write, and it hands back the written draft with its new
  // revision even when the sync could not start.
  auto result = co_await sync_after_draft_save(core, std::move(*written));
  co_return result;
}

boost::asio::awaitable<void> start_account_sync(Core core, std::string_view detail,
                                                quillpost_contracts::identity::LocalId account) {
  // Through the lifecycle's gate, not the scheduler alone: a supervisor started after the program stopped, or
  // for an account removed on another device, would run with nothing left to stop it.
  auto requested = co_await request_sync(core, account);
  if (requested) co_return;
  // The view is read after a suspension, so the caller's text must outlive the wait; the callers
  // here pass string literals. The copy then stays in the frame while the job refers to it.
  const std::string text(detail);
  auto note = [&text, account](const Store& store) {
    return quillpost_store::set_account_status(store, account,
                                               model::AccountStatus{model::AccountStatus::Error{text}});
  };
  // The change stays queued either way; a status that cannot be written is not the caller's failure.
  (void)co_await run_storage_task(core, note);
}

// Passes the draft through unchanged, so a save can end with this call and still return its
// result.
boost::asio::awaitable<Draft> sync_after_draft_save(Core core, Draft draft) {
  co_await start_account_sync(core, "Draft saved locally; synchronization could not start", draft.account_id);
  co_return draft;
}

}  // namespace quillpost_core::compose
