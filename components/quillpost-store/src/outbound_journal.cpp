/*
 * Replays queued local changes to the server, one row at a time for each account. Claiming takes
 * the lowest replayable row, checks its payload against the current database and puts it in the
 * context as the active operation; a row refused for its own content is closed as failed so that
 * the next can go on. Completing an attempt settles the row and clears the active operation, which
 * must happen before another claim. The helpers that load and check queued sends, drafts and
 * collaboration items compare what was queued with what is stored now.
 */
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <string_view>

#include "fingerprint_param_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/stored_values.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "replay_attempt_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store::send_replay {

// Closes an attempt as done or failed. The row must still be in flight with the same attempt
// number, so a late result of attempt 2 cannot settle a row that has been claimed again as attempt
// 3. If no row matches, the caller's `when_changed` error is returned.
std::expected<void, StoreError> settle_attempt(Database& db, std::int64_t account,
                                               const ActiveReplayOperation& op, bool failed,
                                               std::optional<std::string_view> error,
                                               StoreError when_changed) {
  auto changed = QP_TRY(raw_sql(db).execute(
      "UPDATE local_ops SET state=?4,last_error=?5 WHERE id=?1 AND account_id=?2 AND state='inflight' AND "
      "attempts=?3",
      op.id, account, static_cast<std::int64_t>(op.attempt), std::string_view(failed ? "failed" : "done"),
      error));
  if (changed != 1) return std::unexpected(std::move(when_changed));
  return {};
}

namespace {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::LocalOpKind;

using quillpost_store::fingerprint_params::blob_param;

// A blob row whose count has dropped to 0 is treated like a missing one, since nothing holds its
// bytes any more.
std::expected<bool, StoreError> bytes_retained(Database& db, const Fingerprint& hash) {
  return raw_sql(db).query_value<bool>("SELECT EXISTS(SELECT 1 FROM blobs WHERE hash=?1 AND refcount>0)",
                                       blob_param(hash));
}

/// A refusal that belongs to the row itself, as opposed to a passing failure of the database.
bool refuses_row(const StoreError& error) {
  switch (error.kind()) {
    case StoreErrorKind::Invalid:
    case StoreErrorKind::Conflict:
    case StoreErrorKind::Json:
    case StoreErrorKind::NotFound:
    case StoreErrorKind::Unsupported:
      return true;
    // An SQL error counts against the row unless its condition is Sqlite. That condition, or an
    // error without details, passes as a failure of the database, and the claim returns it without
    // parking the row.
    case StoreErrorKind::Sql:
      return error.sql_error() != nullptr && error.sql_error()->condition != SqlCondition::Sqlite;
    default:
      return false;
  }
}

// Gives a parked row a text that is never empty: the error's own message, or a general one chosen
// by its kind.
std::string refusal_text(const StoreError& error) {
  if (!error.message().empty()) return std::string(error.message());
  if (error.kind() == StoreErrorKind::NotFound) return "Item not found";
  return "Local storage operation failed";
}

// One queue row as read, before its payload is trusted to be well formed.
struct Row {
  std::int64_t id = 0;
  // The default stays in place when the stored kind cannot be read. Such a row is parked without a
  // notice for the Sends scope.
  LocalOpKind kind = LocalOpKind::SetFlags;
  std::string payload;
  // Kept in the 64 bits of the column, so that a value out of range can be detected before it is
  // narrowed.
  std::int64_t attempts = 0;
  std::optional<std::int64_t> draft_id;  // the draft a parked row concerns, when known
};

// Result of a passed check: the operation to replay, and whether it has to be closed as
// unconfirmed instead.
struct Checked {
  ActiveReplayOperation operation;
  bool unconfirmed = false;
};

// True for a reference that belongs to this account and names something the server knows; a blank
// remote ID fails.
bool is_server_ref_of(const RemoteRef& ref, std::int64_t account) {
  return ref.account_id.value() == account && !ref.remote_id.empty();
}

// Turns a stored flag change into server references. Version 1 lists messages only, 1 to 256 of
// them. Version 2 needs at least one draft and may add messages, with 256 as the limit for both
// together: 200 messages and 56 drafts pass, 57 drafts do not.
std::expected<FlagChange, StoreError> check_flag_payload(Database& db, std::int64_t account,
                                                         std::string_view text) {
  auto payload = QP_TRY(read_stored_json<FlagPayload>(text));
  const std::size_t count = payload.messages.size() + payload.drafts.size();
  bool valid = false;
  if (payload.version == 1) {
    valid = payload.drafts.empty() && !payload.messages.empty() && payload.messages.size() <= 256;
  } else if (payload.version == 2) {
    // With drafts among the targets, the patch may leave the draft flag alone or set it but not
    // clear it, and it may not set the deleted flag.
    valid = !payload.drafts.empty() && count >= 1 && count <= 256 &&
            payload.patch.draft != std::optional(false) && payload.patch.deleted != std::optional(true);
  }
  for (const auto& ref : payload.messages) valid = valid && is_server_ref_of(ref, account);
  if (!valid) return std::unexpected(StoreError::invalid("Invalid outbound flag operation"));
  FlagChange change;
  change.patch = payload.patch;
  change.targets = payload.messages;
  // Drafts are queued by local ID, so their remote ID and revision are looked up at replay time.
  for (const auto& draft_id : payload.drafts) {
    auto draft = QP_TRY(load_managed_draft(db, draft_id.value()));
    if (draft.message.account_id.value() != account) {
      return std::unexpected(StoreError::invalid("Foreign draft flag target"));
    }
    auto remote = QP_TRY(lookup_row<std::optional<std::string>, std::optional<std::string>>(
        db, "SELECT remote_id,remote_rev FROM messages WHERE id=?1", draft_id.value()));
    auto& [remote_id, remote_rev] = remote;
    // A draft the server does not know yet cannot have its flags changed there, so the row is
    // refused as a conflict.
    if (!remote_id || remote_id->empty()) {
      return std::unexpected(StoreError::conflict("Draft upload must precede its flag changes"));
    }
    change.targets.push_back(
        RemoteRef{LocalId::from_row(account), std::move(*remote_id), std::move(remote_rev)});
  }
  auto kind = QP_TRY(account_kind(db, account));
  // For account kinds that ignore revisions in flag changes, the revision is dropped from the
  // messages and drafts alike.
  if (quillpost_contracts::provider::behaviour_of_store_text(kind).flag_changes_ignore_revision) {
    for (auto& target : change.targets) target.remote_rev.reset();
  }
  return change;
}

// Accepts a list of 1 to 256 references, all with a remote ID and of this account. Unreadable JSON
// gives the same error as a bad list, so the parser's message does not reach the row.
std::expected<std::vector<RemoteRef>, StoreError> check_deletion_list(std::int64_t account,
                                                                      std::string_view text) {
  auto refs = read_stored_json<std::vector<RemoteRef>>(text);
  bool valid = refs && !refs->empty() && refs->size() <= 256;
  if (valid) {
    for (const auto& ref : *refs) valid = valid && is_server_ref_of(ref, account);
  }
  if (!valid) return std::unexpected(StoreError::invalid("Invalid deletion replay"));
  return std::move(*refs);
}

// The version of a stored folder operation; the shared reader derives the rest.
struct TrashVersion {
  std::uint8_t version = 0;
  friend constexpr auto describe(std::type_identity<TrashVersion>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<TrashVersion>({"TrashVersion", "quillpost_store"},
                                   r::field("version", &TrashVersion::version));
  }
};

// Checks a trash or folder operation on three sides: the shape its version allows, what the
// account kind can replay, and whether the local folder is still the one it was queued for. The
// text is read twice, as the version is not part of the shared reader's result.
std::expected<TrashOperation, StoreError> check_folder_action(Database& db, std::int64_t account,
                                                              std::int64_t op_id, LocalOpKind kind,
                                                              std::string_view text) {
  auto operation = QP_TRY(read_trash_operation(text));
  auto version = QP_TRY(read_stored_json<TrashVersion>(text));
  // The folder must still be what the operation was queued for: the role-less folder this very
  // row marked for purge, or the account's Trash.
  auto exists = QP_TRY(matches_folder_op_target(db, operation.root.value(), account,
                                                operation.folder.remote_id, operation.delete_root, op_id));
  const auto& rules =
      quillpost_contracts::provider::behaviour_of_store_text(QP_TRY(account_kind(db, account)));
  // A rename counts here as well, because its stored form also has delete_root set.
  const bool deletion = kind == LocalOpKind::RenameFolder || kind == LocalOpKind::DeleteFolder;
  bool valid = false;
  const auto v = version.version;
  const bool moves = operation.move_to_trash;
  const bool renames = operation.rename_to.has_value();
  // Permitted forms: emptying the trash is version 1 and keeps the root folder; deleting is
  // version 1 for a direct deletion or version 2 for a move to the trash; renaming is version 3
  // with a new name. Version 2 deletions and renames also need the matching ability of the account
  // kind, so the same payload can pass for one account and fail for another.
  switch (kind) {
    case LocalOpKind::EmptyTrash:
      valid = v == 1 && !operation.delete_root && !moves && !renames;
      break;
    case LocalOpKind::DeleteFolder:
      valid = operation.delete_root && !renames &&
              ((v == 1 && !moves) || (v == 2 && moves && rules.queues_folder_tree_changes));
      break;
    case LocalOpKind::RenameFolder:
      valid = v == 3 && operation.delete_root && !moves && renames && rules.replays_folder_changes;
      break;
    default:
      break;
  }
  valid =
      valid && operation.delete_root == deletion && operation.folder.account_id.value() == account && exists;
  if (!valid) return std::unexpected(StoreError::invalid("Invalid trash emptying operation"));
  return operation;
}

// The payload's own flags must agree with the row's kind. For UpsertContact all three have to be
// false; a payload that has `tasks` set is refused there, before it can be looked up in the wrong
// table.
std::expected<CollaborationOperation, StoreError> check_collaboration(Database& db, std::int64_t account,
                                                                      LocalOpKind kind,
                                                                      std::string_view text) {
  auto operation = QP_TRY(read_stored_json<CollaborationOperation>(text));
  const bool event_kind = kind == LocalOpKind::UpsertEvent || kind == LocalOpKind::DeleteEvent;
  const bool task_kind = kind == LocalOpKind::UpsertTask || kind == LocalOpKind::DeleteTask;
  const bool delete_kind = kind == LocalOpKind::DeleteEvent || kind == LocalOpKind::DeleteContact ||
                           kind == LocalOpKind::DeleteTask;
  if (operation.events != event_kind || operation.tasks != task_kind ||
      operation.delete_item != delete_kind) {
    return std::unexpected(StoreError::invalid("Collaboration kind mismatch"));
  }
  return load_collaboration_replay_target(db, account, operation);
}

// Validates the payload for its kind and fills the matching part of the operation. It also writes
// the draft ID into `row` as soon as that is known, so that a row refused by a later check can
// still name its draft in the change notice.
std::expected<Checked, StoreError> check_row(Database& db, std::int64_t account, Row& row) {
  Checked checked;
  checked.operation.id = row.id;
  checked.operation.kind = row.kind;
  switch (row.kind) {
    case LocalOpKind::SetFlags: {
      auto change = QP_TRY(check_flag_payload(db, account, row.payload));
      checked.operation.flag_change = std::move(change);
      return checked;
    }
    case LocalOpKind::RenameFolder:
    case LocalOpKind::DeleteFolder:
    case LocalOpKind::EmptyTrash: {
      auto action = QP_TRY(check_folder_action(db, account, row.id, row.kind, row.payload));
      checked.operation.folder_action = std::move(action);
      return checked;
    }
    case LocalOpKind::UpsertEvent:
    case LocalOpKind::DeleteEvent:
    case LocalOpKind::UpsertContact:
    case LocalOpKind::DeleteContact:
    case LocalOpKind::UpsertTask:
    case LocalOpKind::DeleteTask: {
      auto collaboration = QP_TRY(check_collaboration(db, account, row.kind, row.payload));
      checked.operation.collaboration = std::move(collaboration);
      return checked;
    }
    // These kinds can be queued but not replayed. The Invalid error makes the claim park the row,
    // so it does not block the ones behind it.
    case LocalOpKind::SetKeywords:
    case LocalOpKind::Move:
    case LocalOpKind::Copy:
    case LocalOpKind::CreateFolder:
    case LocalOpKind::SetOof:
      return std::unexpected(StoreError::invalid("Outbound operation is not supported yet"));
    case LocalOpKind::CreateDraft:
    case LocalOpKind::UpdateDraft: {
      auto payload = QP_TRY(read_stored_json<DraftPayload>(row.payload));
      // Set before the snapshot check, which can fail, so that parking knows the draft.
      row.draft_id = payload.draft_id.value();
      auto snapshot = QP_TRY(check_queued_draft_snapshot(db, account, row.kind, payload));
      checked.operation.upload = std::move(snapshot);
      return checked;
    }
    case LocalOpKind::Send: {
      auto payload = QP_TRY(SendPayload::deserialize(row.payload));
      row.draft_id = payload.draft_id.value();
      auto queued = QP_TRY(load_queued_submission(db, account, row.id, payload));
      // A send stored as Submitting was already under way once. It passes the checks, but the
      // claim will close it instead of handing it out.
      checked.unconfirmed = payload.progress.value() == SendProgressState::Submitting;
      checked.operation.send = std::move(queued);
      return checked;
    }
    case LocalOpKind::Delete: {
      // A deletion has two stored shapes, told apart by the first character after JSON white
      // space: '[' starts a list of server messages, anything else is read as the discard of one
      // draft. Blank text takes the second path and fails in the JSON reader.
      const auto first = row.payload.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && row.payload[first] == '[') {
        auto targets = QP_TRY(check_deletion_list(account, row.payload));
        checked.operation.deletions = std::move(targets);
        return checked;
      }
      auto payload = QP_TRY(read_stored_json<DraftDiscardPayload>(row.payload));
      if (payload.version != 2) return std::unexpected(StoreError::invalid("Invalid queued draft discard"));
      row.draft_id = payload.draft_id.value();
      auto draft = QP_TRY(load_managed_draft(db, payload.draft_id.value()));
      // A sidecar without the mark reads as 0, which means not discarded. The draft must still
      // carry it, so that a draft restored after queueing is not deleted on the server.
      auto discarded = QP_TRY(raw_sql(db).query_value<bool>(
          "SELECT coalesce(json_extract(sidecar_json,'$.discarded'),0)=1 FROM messages WHERE id=?1",
          payload.draft_id.value()));
      if (draft.message.account_id.value() != account || !discarded) {
        return std::unexpected(StoreError::conflict("Discarded draft changed before deletion"));
      }
      auto remote = QP_TRY(message_remote_id(db, payload.draft_id.value()));
      // Without a remote ID there is nothing on the server to address, so the discard is refused
      // as a conflict.
      if (!remote || remote->empty())
        return std::unexpected(StoreError::conflict("Draft upload must precede discard"));
      checked.operation.discarded_draft = payload.draft_id.value();
      // The target is built without a revision, so the discard applies to the draft at whatever
      // revision the server holds.
      checked.operation.discard_target = RemoteRef{LocalId::from_row(account), *remote, std::nullopt};
      return checked;
    }
  }
  // Reached only for a kind value without a case above. claim_next_local_op compares this exact
  // text to tell the situation from other Unsupported errors, so both places must change together.
  return std::unexpected(
      StoreError::unsupported("Outbound replay of this operation kind is not available here"));
}

}  // namespace

// Wording kept as the row's last error. Applied has none, and complete_flag_change does not ask
// for it then.
std::string_view flag_outcome_text(FlagReplayOutcome outcome) {
  switch (outcome) {
    case FlagReplayOutcome::Applied:
      return {};
    case FlagReplayOutcome::Conflict:
      return "An older mail change conflicted with the server. Server flags were restored.";
    case FlagReplayOutcome::Missing:
      return "Some mail changes could not be applied because messages no longer exist on the server.";
    case FlagReplayOutcome::Forbidden:
      return "The server did not permit a mail change. Server flags were restored.";
    case FlagReplayOutcome::Unsupported:
      return "The server does not support a requested mail change. Server flags were restored.";
  }
  return {};
}

// Ends the active flag change with the server's answer. There must be an active operation and it
// must be a flag change and nothing else; otherwise a conflict is returned and the row is left as
// it is.
std::expected<void, StoreError> complete_flag_change(ReplayContext& context, FlagReplayOutcome outcome) {
  if (!context.active) return std::unexpected(StoreError::conflict("No active replay operation"));
  const ActiveReplayOperation& active = *context.active;
  if (!active.flag_change || active.deletes() || active.upload || active.send || active.collaboration ||
      active.folder_action) {
    return std::unexpected(StoreError::conflict("Active operation is not a flag change"));
  }
  const std::int64_t account = context.account_id;
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        const bool applied = outcome == FlagReplayOutcome::Applied;
        // Stays empty for an applied change, so that NULL is written and no error text remains on
        // the row.
        std::optional<std::string_view> text;
        if (!applied) text = flag_outcome_text(outcome);
        QP_CHECK(settle_attempt(db, account, active, !applied, text,
                                StoreError::conflict("Replay attempt changed")));
        if (!applied) {
          // The local flags stay; a full resynchronisation of every folder brings the server's back.
          QP_CHECK(raw_sql(db).execute("UPDATE folders SET sync_token=NULL WHERE account_id=?1", account));
        }
        return {};
      });
  // Cleared only when the write went through. After a failure the operation stays active, so the
  // result can be reported again, and no new row can be claimed until then.
  if (done) context.active.reset();
  return done;
}

// Confirms that a queued calendar, task or contact change still fits the stored item, and returns
// the operation unchanged if so.
std::expected<CollaborationOperation, StoreError> load_collaboration_replay_target(
    Database& db, std::int64_t account_id, const CollaborationOperation& operation) {
  // Version 2 and scheduling messages go together, and only for events: version 1 with scheduling
  // is refused, and so is version 2 without it or for a task. Events and tasks exclude each other,
  // and neither of them means a contact.
  bool valid = (operation.version == 1 || operation.version == 2) && !(operation.events && operation.tasks) &&
               (!operation.send_scheduling_messages || (operation.version == 2 && operation.events)) &&
               (operation.version == 1 || operation.send_scheduling_messages) &&
               is_server_ref_of(operation.collection, account_id) && operation.item.value() > 0;
  // A change to an item already on the server must carry the revision it was based on.
  if (operation.existing) {
    valid = valid && operation.existing->account_id.value() == account_id &&
            operation.existing->remote_rev.has_value();
  }
  if (!valid) return std::unexpected(StoreError::invalid("Invalid collaboration replay target"));
  // Table and column names come from the record's kind only.
  std::string_view sql =
      operation.events ? "SELECT c.account_id,c.remote_id,i.ical_blob_hash FROM events i JOIN calendars c ON "
                         "c.id=i.calendar_id WHERE i.id=?1"
      : operation.tasks
          ? "SELECT c.account_id,c.remote_id,i.vtodo_blob_hash FROM tasks i JOIN task_lists c ON "
            "c.id=i.list_id WHERE i.id=?1"
          : "SELECT c.account_id,c.remote_id,i.vcard_blob_hash FROM contacts i JOIN addressbooks c ON "
            "c.id=i.addressbook_id WHERE i.id=?1";
  auto row = QP_TRY(lookup_row<std::int64_t, std::optional<std::string>, std::optional<Bytes>>(
      db, sql, operation.item.value()));
  const auto& [owner, collection, blob] = row;
  // The stored hash must equal the queued one, or the item was edited after queueing. The size is
  // tested first because this form of std::equal takes its length from the first range alone.
  const bool same_blob =
      blob && blob->size() == 32 && std::equal(blob->begin(), blob->end(), operation.blob.bytes.begin());
  // A collection without a remote ID compares as different from any queued one, so it is a
  // conflict too.
  if (owner != account_id || collection != std::optional(operation.collection.remote_id) || !same_blob) {
    return std::unexpected(StoreError::conflict("Collaboration replay source changed"));
  }
  return operation;
}

// Closes a send whose delivery is unknown. Only a row in flight matches, so a caller holding a
// queued row has to move it to that state first; otherwise the result is a conflict.
std::expected<void, StoreError> fail_submission_attempt(Database& db, std::int64_t account_id,
                                                        std::int64_t operation_id) {
  auto changed = QP_TRY(raw_sql(db).execute(
      "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND account_id=?2 AND state='inflight'",
      operation_id, account_id, std::string_view(kUnconfirmedDeliveryText)));
  if (changed != 1) return std::unexpected(StoreError::conflict("Submission attempt changed"));
  return {};
}

// Gives back one reference to the message bytes. The refcount condition keeps the count from going
// below 0: a release at 0 or for an unknown hash changes no row and is a conflict.
std::expected<void, StoreError> release_submission_bytes(Database& db, const Fingerprint& hash) {
  auto changed = QP_TRY(raw_sql(db).execute(
      "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0", blob_param(hash)));
  if (changed != 1) return std::unexpected(StoreError::conflict("Submission bytes are not retained"));
  return {};
}

// Loads a queued send and proves that nothing about it moved: same account, same draft revision,
// the draft linked to this very operation, its bytes still held and the draft on the server.
std::expected<QueuedSubmission, StoreError> load_queued_submission(Database& db, std::int64_t account_id,
                                                                   std::int64_t operation_id,
                                                                   const SendPayload& payload) {
  // Version 1 is accepted only while Preparing; later progress states need version 2. Revision 0
  // is refused in both.
  if ((payload.version != 1 && payload.version != 2) || payload.revision == 0 ||
      (payload.version == 1 && payload.progress.value() != SendProgressState::Preparing)) {
    return std::unexpected(StoreError::invalid("Invalid queued submission version"));
  }
  auto draft = QP_TRY(load_managed_draft(db, payload.draft_id.value()));
  // The revision must match exactly, unlike for a queued upload, where the draft may be newer:
  // what is sent has to be the version the user submitted.
  if (draft.message.account_id.value() != account_id || draft.revision != payload.revision) {
    return std::unexpected(StoreError::conflict("Submission source changed"));
  }
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT json_extract(sidecar_json,'$.submission'),remote_id,remote_rev FROM messages WHERE id=?1"));
  QP_CHECK(stmt.bind_all(payload.draft_id.value()));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  // Only a JSON string counts as a link. For operation 42 the sidecar must hold "42" as text; the
  // number 42 or a missing entry leaves the link empty and ends in a conflict.
  const bool linked = stmt.column_type(0) == ColumnType::Text;
  std::optional<std::string> link;
  if (linked) {
    auto text = QP_TRY(stmt.get<std::string>(0));
    link = std::move(text);
  }
  auto remote_id = QP_TRY(stmt.get<std::optional<std::string>>(1));
  auto remote_rev = QP_TRY(stmt.get<std::optional<std::string>>(2));
  if (!link || *link != std::to_string(operation_id)) {
    return std::unexpected(StoreError::conflict("Submission link changed"));
  }
  auto folder = QP_TRY(raw_sql(db).query_value<std::optional<std::string>>(
      "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND role='drafts' AND is_virtual=0",
      draft.message.folder_id.value(), account_id));
  auto retained = QP_TRY(bytes_retained(db, payload.blob_ref));
  if (!retained || !remote_id || remote_id->empty()) {
    return std::unexpected(StoreError::conflict("Submission requires retained bytes and an uploaded draft"));
  }
  QueuedSubmission queued;
  queued.operation_id = operation_id;
  queued.account_id = account_id;
  queued.draft_id = payload.draft_id.value();
  queued.payload = payload;
  queued.draft_ref = RemoteRef{LocalId::from_row(account_id), *remote_id, remote_rev};
  // A drafts folder without a remote ID does not stop the send; the field is left empty.
  queued.drafts_folder_remote_id = folder.value_or("");
  return queued;
}

// Checks a queued draft upload and gathers what the upload needs. The snapshot takes revision,
// flags and bytes from the payload, not from the draft, so what is uploaded is the state at the
// time of queueing.
std::expected<DraftUploadSnapshot, StoreError> check_queued_draft_snapshot(Database& db,
                                                                           std::int64_t account_id,
                                                                           LocalOpKind kind,
                                                                           const DraftPayload& payload) {
  bool valid = payload.revision != 0 && payload.folder.account_id.value() == account_id &&
               !payload.folder.remote_id.empty();
  // Version 1 must not carry flags. Version 2 must, with the draft flag set and the deleted flag
  // clear. Other versions are refused.
  if (payload.version == 1) {
    valid = valid && !payload.flags;
  } else if (payload.version == 2) {
    valid = valid && payload.flags && payload.flags->draft && !payload.flags->deleted;
  } else {
    valid = false;
  }
  // The first revision is the one that creates the draft, so CreateDraft needs revision 1 and
  // UpdateDraft 2 or more.
  valid = valid && (kind == LocalOpKind::CreateDraft ? payload.revision == 1 : payload.revision > 1);
  if (!valid) return std::unexpected(StoreError::invalid("Invalid queued draft snapshot"));
  auto draft = QP_TRY(load_managed_draft(db, payload.draft_id.value()));
  // The draft may have been edited since: a queued revision 3 is fine while the draft is at 5. A
  // draft at 2 could not have produced it and is a conflict.
  if (draft.message.account_id.value() != account_id || draft.revision < payload.revision) {
    return std::unexpected(StoreError::conflict("Draft no longer matches its queued operation"));
  }
  auto folder_ok = QP_TRY(
      is_remote_drafts_folder(db, draft.message.folder_id.value(), account_id, payload.folder.remote_id));
  if (!folder_ok) return std::unexpected(StoreError::conflict("Queued draft folder changed"));
  auto stmt = QP_TRY(raw_sql(db).prepare("SELECT remote_id,remote_rev FROM messages WHERE id=?1"));
  QP_CHECK(stmt.bind_all(payload.draft_id.value()));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  auto remote_id = QP_TRY(stmt.get<std::optional<std::string>>(0));
  auto remote_rev = QP_TRY(stmt.get<std::optional<std::string>>(1));
  // Refuses both mismatches at once: a creation for a draft that already has a remote ID, which
  // could make a second copy, and an update for one that has none.
  if ((kind == LocalOpKind::CreateDraft) == remote_id.has_value()) {
    return std::unexpected(StoreError::conflict("Queued draft has an unexpected server mapping"));
  }
  auto retained = QP_TRY(bytes_retained(db, payload.blob_ref));
  if (!retained) return std::unexpected(StoreError::conflict("Queued draft bytes are not retained"));
  DraftUploadSnapshot snapshot;
  snapshot.kind = kind;
  snapshot.folder = payload.folder;
  snapshot.remote_id = std::move(remote_id);
  snapshot.remote_rev = std::move(remote_rev);
  snapshot.account_id = account_id;
  snapshot.draft_id = payload.draft_id.value();
  snapshot.blob_ref = payload.blob_ref;
  snapshot.revision = payload.revision;
  snapshot.flags = payload.flags;
  return snapshot;
}

// Takes the next row of the account and reports what became of it: nothing to do, claimed, parked
// with a refusal, or a send closed as unconfirmed. One row is handled per call, so after a parked
// or unconfirmed one the caller has to call again to reach the next.
std::expected<ClaimOutcome, StoreError> claim_next_local_op(ReplayContext& context) {
  if (context.active) return std::unexpected(StoreError::conflict("A replay operation is still active"));
  const std::int64_t account = context.account_id;
  std::optional<ActiveReplayOperation> claimed;
  std::optional<std::int64_t> notice_draft;
  auto outcome = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<ClaimOutcome, StoreError> {
        // The lowest ID goes first, so changes are replayed in the order they were queued; a
        // draft's upload comes before the flag change that depends on it.
        auto stmt = QP_TRY(raw_sql(db).prepare(
            std::string(
                "SELECT id,kind,payload_json,attempts,created_at FROM local_ops WHERE account_id=?1 AND ") +
            kReplayableCondition + " ORDER BY id LIMIT 1"));
        QP_CHECK(stmt.bind_all(account));
        auto found = QP_TRY(stmt.step());
        if (!found) return ClaimOutcome{};
        Row row;
        auto id = QP_TRY(stmt.get<std::int64_t>(0));
        auto kind_text = QP_TRY(stmt.get<std::string>(1));
        auto payload = QP_TRY(stmt.get<std::string>(2));
        auto attempts = QP_TRY(stmt.get<std::int64_t>(3));
        auto created_at = QP_TRY(stmt.get<std::int64_t>(4));
        // Ends the read before the same table is updated below. The values were copied out above
        // and stay valid.
        stmt.reset();
        row.id = id;
        row.payload = std::move(payload);
        row.attempts = attempts;
        auto park = [&](std::string text) -> std::expected<ClaimOutcome, StoreError> {
          // The row is closed as failed with its refusal so that the rows behind it go on. Like every
          // failed row it keeps the reference its payload holds: closing the refused change or removing
          // the account gives it back.
          QP_CHECK(raw_sql(db).execute("UPDATE local_ops SET state='failed',last_error=?2 WHERE id=?1",
                                       row.id, text));
          // A failed send is listed under its row ID in the Sends scope, in addition to the
          // Messages notice that every parked row gets.
          if (row.kind == LocalOpKind::Send) {
            changes.push_back({ChangeScope::Sends,
                               ChangeKind::Changed,
                               LocalId::from_row(account),
                               std::nullopt,
                               {LocalId::from_row(row.id)}});
          }
          std::vector<LocalId> ids;
          // When the draft is not known, the list stays empty and the notice names only the
          // account.
          if (row.draft_id && *row.draft_id > 0) ids.push_back(LocalId::from_row(*row.draft_id));
          changes.push_back({ChangeScope::Messages, ChangeKind::Changed, LocalId::from_row(account),
                             std::nullopt, std::move(ids)});
          return ClaimOutcome{ClaimOutcome::Kind::Parked, row.id, std::move(text)};
        };
        // Values that no proper row can hold park it at once, before the attempts are narrowed to
        // 32 bits and before the payload is read.
        if (row.id < 1 || row.attempts < 0 || row.attempts > UINT32_MAX ||
            !utc_from_unix_seconds(created_at)) {
          return park("Local storage operation failed");
        }
        auto kind = quillpost_contracts::model::local_op_kind_from_store_text(kind_text);
        if (!kind) return park("Local storage operation failed");
        row.kind = *kind;
        auto checked = check_row(db, account, row);
        if (!checked) {
          // refuses_row counts Unsupported as the row's own fault, so this one case is picked out
          // first: it is returned as an error, and the row is not closed as failed.
          if (checked.error().kind() == StoreErrorKind::Unsupported &&
              checked.error().message() == "Outbound replay of this operation kind is not available here") {
            return std::unexpected(checked.error());
          }
          // A passing database failure says nothing about the row, so it is returned as it is and
          // the row can be tried again later.
          if (!refuses_row(checked.error())) return std::unexpected(checked.error());
          return park(refusal_text(checked.error()));
        }
        if (checked->unconfirmed) {
          // An attempt began and no receipt was stored: it may have reached the server, so it
          // is never submitted again on its own.
          QP_CHECK(raw_sql(db).execute("UPDATE local_ops SET state='inflight' WHERE id=?1", row.id));
          // Matches only a row in flight, which is why the state is set just before, even though
          // no attempt starts here.
          QP_CHECK(fail_submission_attempt(db, account, row.id));
          changes.push_back({ChangeScope::Messages,
                             ChangeKind::Changed,
                             LocalId::from_row(account),
                             std::nullopt,
                             {LocalId::from_row(checked->operation.send->draft_id)}});
          changes.push_back({ChangeScope::Sends,
                             ChangeKind::Changed,
                             LocalId::from_row(account),
                             std::nullopt,
                             {LocalId::from_row(row.id)}});
          return ClaimOutcome{ClaimOutcome::Kind::SendUnconfirmed, row.id, kUnconfirmedDeliveryText};
        }
        // 4294967295 passes the range check above, but adding 1 would wrap to 0 in 32 bits, and
        // attempt numbers would start to repeat.
        if (row.attempts == UINT32_MAX) return park("Replay attempts exhausted");
        const auto attempt = static_cast<std::uint32_t>(row.attempts + 1);
        // The raised number is stored with the state and kept in the operation, and settle_attempt
        // later demands both. The old error text goes, as it belonged to an earlier attempt.
        QP_CHECK(raw_sql(db).execute(
            "UPDATE local_ops SET state='inflight',attempts=?2,last_error=NULL WHERE id=?1", row.id,
            static_cast<std::int64_t>(attempt)));
        checked->operation.attempt = attempt;
        claimed = std::move(checked->operation);
        return ClaimOutcome{ClaimOutcome::Kind::Claimed, row.id, {}};
      });
  (void)notice_draft;
  // The operation becomes active only after the write transaction succeeded, so the context never
  // holds a claim that the database does not.
  if (outcome && outcome->kind == ClaimOutcome::Kind::Claimed) context.active = std::move(claimed);
  return outcome;
}

}  // namespace quillpost_store::send_replay

namespace quillpost_store {

// Refuses an empty name, ASCII control characters, DEL, both slashes and C1 controls; the name is
// checked byte by byte and not changed.
std::expected<void, StoreError> validate_folder_name_for_operation(std::string_view name) {
  if (name.empty()) return std::unexpected(StoreError::invalid("Invalid folder name"));
  // C1 controls are the two-byte sequences C2 80 to C2 9F; other multi-byte sequences pass.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // C2 85 is refused, while C2 A0 and C3 A9 pass. The length test covers a name that ends in a
    // lone C2, where there is no next byte to read.
    const bool c1 = byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80;
    if (byte < 32 || byte == 127 || byte == '/' || byte == '\\' || c1) {
      return std::unexpected(StoreError::invalid("Invalid folder name"));
    }
  }
  return {};
}

}  // namespace quillpost_store
