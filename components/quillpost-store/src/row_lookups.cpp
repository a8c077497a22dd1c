/*
 * Runs small fixed SQL statements for the rest of the store: each function binds its arguments to
 * one statement and hands back a single value, a tuple or a mapped record. Apart from two updates,
 * on blob reference counts and on a local operation, the statements read. Two styles of question
 * run through them: an EXISTS query yields a row holding false when nothing matches, while a plain
 * SELECT by id yields no row at all, which is a different outcome for the caller. Result types
 * carry the nullability a caller expects, so some queries exist twice, once with a plain and once
 * with an optional column. Account kinds are mostly not spelled out in the SQL but taken from the
 * account kind registry as a JSON list that json_each unfolds.
 */
#include "row_lookups_internal.hpp"

#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_mapping.hpp"

namespace quillpost_store {

namespace model = quillpost_contracts::model;

// Tells an absent row from a real database failure. Errors that carry no SQL error at all count as
// something else, hence the null check before the condition is read.
bool is_no_rows(const StoreError& error) {
  const SqlError* sql = error.sql_error();
  return sql != nullptr && sql->condition == SqlCondition::NoRows;
}

namespace lookup_detail {

// Names column and value in the text, so column 2 holding 70000 reads "column 2 value 70000 is out
// of range".
StoreError out_of_range(int column, std::int64_t value) {
  return StoreError::sql(
      SqlError{SqlCondition::IntegerOutOfRange, 0, 0,
               "column " + std::to_string(column) + " value " + std::to_string(value) + " is out of range"});
}

}  // namespace lookup_detail

// --- the two writes -------------------------------------------------------------------------------

namespace blobs {

// The refcount>0 condition keeps the count from going below zero: a count of 1 becomes 0, and a
// second release matches no row. The blob's row itself stays in the table, so removing
// unreferenced content is a separate step.
std::expected<std::int64_t, StoreError> release_blob_reference(Database& db, const Bytes& hash) {
  return run_update(db, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0", hash);
}

// A row whose count has dropped to 0 gives the same false as a hash that has no row.
std::expected<bool, StoreError> blob_is_retained(Database& db, const Bytes& hash) {
  return lookup_value<bool>(db, "SELECT EXISTS(SELECT 1 FROM blobs WHERE hash=?1 AND refcount>0)", hash);
}

}  // namespace blobs

// Sets the state without looking at the current one, so the caller must have made sure that this
// operation may be closed. Once done, it no longer counts in has_active_local_ops or
// has_unfinished_local_ops; the text in last_error remains as the record of why it ended without
// being sent.
std::expected<std::int64_t, StoreError> close_corrected_google_task_op(Database& db, std::int64_t op_id) {
  return run_update(
      db,
      "UPDATE local_ops SET state='done',last_error='Locally unsupported Google task corrected before "
      "transport' WHERE id=?1",
      op_id);
}

// --- accounts and identities ----------------------------------------------------------------------

std::expected<std::string, StoreError> account_kind(Database& db, std::int64_t account_id) {
  return lookup_value<std::string>(db, "SELECT kind FROM accounts WHERE id=?1", account_id);
}

// Gives the stored JSON text as it is; parsing it is left to the caller.
std::expected<std::string, StoreError> account_settings_json(Database& db, std::int64_t account_id) {
  return lookup_value<std::string>(db, "SELECT settings_json FROM accounts WHERE id=?1", account_id);
}

// The member pointer picks the registry flag, and the kinds that have it travel as one bound JSON
// parameter, so a new kind needs no change to the SQL. An unknown account gives no row rather than
// false.
std::expected<bool, StoreError> is_remote_account(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(db, "SELECT kind IN (SELECT value FROM json_each(?2)) FROM accounts WHERE id=?1",
                            account_id,
                            quillpost_contracts::provider::store_texts_where(
                                &quillpost_contracts::provider::AccountKindBehaviour::syncs_with_server));
}

// Two conditions must hold: the kind is one that sends invitations, and this account's own
// capabilities switch scheduling on. A capabilities text without that entry makes json_extract
// yield NULL, which coalesce turns into 0, so an account that has not reported the capability
// counts as not sending.
std::expected<bool, StoreError> account_sends_scheduling_messages(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(
      db,
      "SELECT kind IN (SELECT value FROM json_each(?2)) AND "
      "coalesce(json_extract(capabilities_json,'$.scheduling'),0) FROM accounts WHERE id=?1",
      account_id,
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::sends_invitations));
}

// As there is no EXISTS around it, an unknown account gives no row instead of false.
std::expected<bool, StoreError> is_ews_account(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(db, "SELECT kind='ews' FROM accounts WHERE id=?1", account_id);
}

std::expected<bool, StoreError> gmail_account_exists(Database& db, std::string_view email) {
  return lookup_value<bool>(
      db, "SELECT EXISTS(SELECT 1 FROM accounts WHERE kind='gmail' AND lower(email)=lower(?1))", email);
}

// Checks id, kind and address together, so a wrong id, another kind and a different address all
// give the same false.
std::expected<bool, StoreError> is_gmail_account_with_email(Database& db, std::int64_t account_id,
                                                            std::string_view email) {
  return lookup_value<bool>(
      db, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind='gmail' AND lower(email)=lower(?2))",
      account_id, email);
}

// Looks at the account's identities rather than its own address, and finds nothing for accounts
// whose kind does not sync with a server. There is no lower() here, unlike in the Gmail lookups,
// so upper and lower case are compared as the column's collation has it.
std::expected<bool, StoreError> account_has_identity_email(Database& db, std::int64_t account_id,
                                                           std::string_view email) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM identities i JOIN accounts a ON a.id=i.account_id\n"
      "                WHERE i.account_id=?1 AND a.kind IN (SELECT value FROM json_each(?3)) AND i.email=?2)",
      account_id, email,
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::syncs_with_server));
}

// Relies on there being one account of a built-in kind: the query neither orders nor limits its
// rows.
std::expected<std::int64_t, StoreError> local_account_id(Database& db) {
  return lookup_value<std::int64_t>(db,
                                    "SELECT id FROM accounts WHERE kind IN (SELECT value FROM json_each(?1))",
                                    quillpost_contracts::provider::store_texts_where(
                                        &quillpost_contracts::provider::AccountKindBehaviour::built_in));
}

// --- account profiles -----------------------------------------------------------------------------

std::expected<bool, StoreError> account_profile_exists(Database& db, std::int64_t profile_id) {
  return lookup_value<bool>(db, "SELECT EXISTS(SELECT 1 FROM account_profiles WHERE id=?1)", profile_id);
}

// Yields no row for an unknown profile, where account_profile_exists yields a row holding false.
// It suits a caller that wants absence to arrive as an error it can pass on.
std::expected<std::int64_t, StoreError> account_profile_marker(Database& db, std::int64_t profile_id) {
  return lookup_value<std::int64_t>(db, "SELECT 1 FROM account_profiles WHERE id=?1", profile_id);
}

// An aggregate without GROUP BY gives one row even for an empty table, so no profiles means 0 and
// not a missing row.
std::expected<std::int64_t, StoreError> account_profile_count(Database& db) {
  return lookup_value<std::int64_t>(db, "SELECT count(*) FROM account_profiles");
}

// --- settings and configuration records -------------------------------------------------------------

std::expected<std::string, StoreError> stored_preferences_json(Database& db) {
  return lookup_value<std::string>(db, "SELECT value_json FROM settings WHERE key='ui.preferences'");
}

// Has no row for a key that was not stored; configuration_record_exists answers that question
// without reading the value.
std::expected<std::string, StoreError> configuration_record_value_json(Database& db, std::string_view key) {
  return lookup_value<std::string>(db, "SELECT value_json FROM configuration_records WHERE key=?1", key);
}

std::expected<bool, StoreError> configuration_record_exists(Database& db, std::string_view key) {
  return lookup_value<bool>(db, "SELECT EXISTS(SELECT 1 FROM configuration_records WHERE key=?1)", key);
}

// Keeps two kinds of absence apart: a uuid that is not in the table gives no row, while a known
// uuid not tied to an account here gives an empty optional.
std::expected<std::optional<std::int64_t>, StoreError> configuration_account_id(Database& db,
                                                                                std::string_view uuid) {
  return lookup_value<std::optional<std::int64_t>>(
      db, "SELECT account_id FROM configuration_accounts WHERE uuid=?1", uuid);
}

// Folds both absences of configuration_account_id into false: the uuid is unknown, or its
// account_id is null.
std::expected<bool, StoreError> configuration_account_linked(Database& db, std::string_view uuid) {
  return lookup_value<bool>(
      db, "SELECT EXISTS(SELECT 1 FROM configuration_accounts WHERE uuid=?1 AND account_id IS NOT NULL)",
      uuid);
}

// --- device cache, assistant and identifiers ----------------------------------------------------------

std::expected<bool, StoreError> has_mobile_device_policy(Database& db) {
  return lookup_value<bool>(db, "SELECT EXISTS(SELECT 1 FROM mobile_device_policy)");
}

// The day is the UTC day, since date('now') is in UTC, and the range includes its start but not
// its end. The comparison is between texts: a time of 23:59 on the day sorts after the bare date
// and before the next one, so it counts, while midnight of the next day does not. The result type
// is 16 bits wide, which bounds the count it can carry at 65535.
std::expected<std::uint16_t, StoreError> assistant_sends_today(Database& db) {
  return lookup_value<std::uint16_t>(db,
                                     "SELECT count(*) FROM assistant_action_receipts WHERE "
                                     "action_kind='send_mail' AND claimed_at>=date('now') AND "
                                     "claimed_at<date('now','+1 day')");
}

// SQLite draws 16 random bytes and hex() writes two digits for each, so the token is 32 lower-case
// characters long. No table is read; the connection serves as the source of randomness.
std::expected<std::string, StoreError> random_token_hex(Database& db) {
  return lookup_value<std::string>(db, "SELECT lower(hex(randomblob(16)))");
}

// --- messages, threads and message images ---------------------------------------------------------------

std::expected<Bytes, StoreError> message_blob_hash(Database& db, std::int64_t message_id) {
  // For messages whose content is known to be stored: the result type has no place for a null
  // hash. Where the content may be absent, message_blob_hash_nullable is the one to use.
  return lookup_value<Bytes>(db, "SELECT blob_hash FROM messages WHERE id=?1", message_id);
}

std::expected<std::optional<Bytes>, StoreError> message_blob_hash_nullable(Database& db,
                                                                           std::int64_t message_id) {
  return lookup_value<std::optional<Bytes>>(db, "SELECT blob_hash FROM messages WHERE id=?1", message_id);
}

// An empty optional is a message that exists but has no server id, which differs from the missing
// row of an unknown message.
std::expected<std::optional<std::string>, StoreError> message_remote_id(Database& db,
                                                                        std::int64_t message_id) {
  return lookup_value<std::optional<std::string>>(db, "SELECT remote_id FROM messages WHERE id=?1",
                                                  message_id);
}

std::expected<std::tuple<std::optional<Bytes>, std::int64_t>, StoreError> message_blob_and_thread(
    Database& db, std::int64_t message_id) {
  return lookup_row<std::optional<Bytes>, std::int64_t>(
      db, "SELECT blob_hash,thread_id FROM messages WHERE id=?1", message_id);
}

// Reads id and revision from the same row in one statement, so the pair belongs together even if
// the message is written between two lookups.
std::expected<std::tuple<std::optional<std::string>, std::optional<std::string>>, StoreError>
message_remote_ref(Database& db, std::int64_t message_id) {
  return lookup_row<std::optional<std::string>, std::optional<std::string>>(
      db, "SELECT remote_id,remote_rev FROM messages WHERE id=?1", message_id);
}

std::expected<std::tuple<std::int64_t, Bytes>, StoreError> message_account_and_blob(Database& db,
                                                                                    std::int64_t message_id) {
  return lookup_row<std::int64_t, Bytes>(db, "SELECT account_id,blob_hash FROM messages WHERE id=?1",
                                         message_id);
}

// The order of the columns in the SQL has to follow the order of the types in the template list,
// and both have to agree with MessageIdentity; the tuple is filled by position, not by column
// name.
std::expected<MessageIdentity, StoreError> load_message_identity(Database& db, std::int64_t message_id) {
  return lookup_row<std::int64_t, std::optional<std::string>, std::optional<Bytes>,
                    std::optional<std::int64_t>>(
      db, "SELECT account_id,remote_id,blob_hash,thread_id FROM messages WHERE id=?1", message_id);
}

// The third value tells whether the sidecar has a submission entry. A null sidecar, a missing
// entry and an entry of JSON null all make json_extract yield NULL and so give false; other
// contents, even an empty object, give true.
std::expected<std::tuple<std::int64_t, std::int64_t, bool>, StoreError> find_remote_message_submission(
    Database& db, std::int64_t account_id, std::string_view remote_id) {
  return lookup_row<std::int64_t, std::int64_t, bool>(
      db,
      "SELECT id,folder_id,json_extract(sidecar_json,'$.submission') IS NOT NULL FROM messages WHERE "
      "account_id=?1 "
      "AND remote_id=?2",
      account_id, remote_id);
}

// The account is part of the condition because two accounts may hold the same remote id for
// different messages.
std::expected<std::int64_t, StoreError> message_id_by_remote_id(Database& db, std::int64_t account_id,
                                                                std::string_view remote_id) {
  return lookup_value<std::int64_t>(db, "SELECT id FROM messages WHERE account_id=?1 AND remote_id=?2",
                                    account_id, remote_id);
}

// Several threads may carry the same remote thread id; taking the lowest local id makes repeated
// calls settle on the same one as long as it exists.
std::expected<std::int64_t, StoreError> thread_id_by_remote_thread(Database& db, std::int64_t account_id,
                                                                   std::string_view remote_thread_id) {
  return lookup_value<std::int64_t>(
      db, "SELECT id FROM threads WHERE account_id=?1 AND remote_thread_id=?2 ORDER BY id LIMIT 1",
      account_id, remote_thread_id);
}

// Leaves out the message itself, so a message that already has this remote id does not count as
// its own conflict.
std::expected<bool, StoreError> remote_id_used_by_other_message(Database& db, std::int64_t account_id,
                                                                std::string_view remote_id,
                                                                std::int64_t message_id) {
  return lookup_value<bool>(
      db, "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND remote_id=?2 AND id<>?3)", account_id,
      remote_id, message_id);
}

// A draft whose sidecar lacks the entry counts as not discarded, through COALESCE. An unknown
// message id gives no row, so it is not mistaken for a draft that is still wanted.
std::expected<bool, StoreError> is_draft_discarded(Database& db, std::int64_t message_id) {
  return lookup_value<bool>(
      db, "SELECT COALESCE(json_extract(sidecar_json,'$.discarded'),0) FROM messages WHERE id=?1",
      message_id);
}

// Any one of three reasons is enough: the account's kind keeps its mail locally, the message is
// flagged, or it has at least one category. The kind comes first in the text, but the order has no
// effect on the answer. An unknown message gives no row rather than false, so a caller cannot read
// it as unprotected by accident.
std::expected<bool, StoreError> message_is_protected(Database& db, std::int64_t message_id) {
  return lookup_value<bool>(
      db,
      "SELECT a.kind IN (SELECT value FROM json_each(?2)) OR m.flagged<>0\n"
      "                 OR EXISTS(SELECT 1 FROM message_categories WHERE message_id=m.id)\n"
      "                 FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1",
      message_id,
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::mail_kept_locally));
}

// Holds when the item was verified and nothing has moved since. The fingerprint must still equal
// the message's blob hash, which rules out content changed after the check, and in_flight_job_id
// must name this very job, which rules out a message taken over by another one. The job itself
// must be queued or running, so an item of a finished or cancelled job gives false. A null blob
// hash also gives false, as a comparison with NULL does not match.
std::expected<bool, StoreError> is_verified_local_move_item(Database& db, std::int64_t job_id,
                                                            std::uint32_t seq, std::int64_t message_id,
                                                            model::JobKind job_kind) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id JOIN messages m ON "
      "m.id=i.local_id JOIN "
      "accounts a ON a.id=m.account_id WHERE i.job_id=?1 AND i.seq=?2 AND i.local_id=?3 AND "
      "i.state='verified' AND "
      "i.fingerprint=m.blob_hash AND m.in_flight_job_id=j.id AND a.kind IN (SELECT value FROM json_each(?5)) "
      "AND j.kind=?4 AND j.state "
      "IN('queued','running'))",
      job_id, seq, message_id, model::to_store_text(job_kind),
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::mail_kept_locally));
}

// Gives the number of images and their total bytes: images of 300 and 500 bytes give 2 and 800.
// The coalesce is needed because sum() over no rows is NULL, while count(*) is already 0. A blob
// that the message uses twice is counted twice, since the join goes by image row.
std::expected<std::tuple<std::int64_t, std::int64_t>, StoreError> message_image_usage(
    Database& db, std::int64_t message_id) {
  return lookup_row<std::int64_t, std::int64_t>(db,
                                                "SELECT count(*),coalesce(sum(b.size),0) FROM message_images "
                                                "i JOIN blobs b ON b.hash=i.image_blob_hash WHERE "
                                                "i.message_id=?1",
                                                message_id);
}

// Runs a count whose SQL the caller put together. The statement must deliver the count in its
// first column, and values must be in the order of its parameters.
std::expected<std::uint32_t, StoreError> count_message_query(Database& db, std::string_view sql,
                                                             const std::vector<SqlValue>& values) {
  auto stmt = QP_TRY(raw_sql(db).prepare(sql));
  // Checked before binding, because SQLite treats a parameter that was not bound as NULL: two
  // values for a statement with three parameters would otherwise give a plausible but wrong count.
  if (stmt.parameter_count() != static_cast<int>(values.size())) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::ParameterCount, 0, 0,
                                 "statement takes " + std::to_string(stmt.parameter_count()) + " values, " +
                                     std::to_string(values.size()) + " given"}));
  }
  int index = 0;
  for (const SqlValue& value : values) {
    // Raised before use, as SQLite numbers its parameters from 1.
    ++index;
    QP_CHECK(std::visit(
        [&](const auto& v) -> std::expected<void, StoreError> {
          using V = std::decay_t<decltype(v)>;
          // The alternative is chosen at compile time, since each type needs its own bind call. An
          // empty variant becomes SQL NULL and bytes become a blob; the remaining types are handed
          // to bind unchanged.
          if constexpr (std::is_same_v<V, std::monostate>) {
            return stmt.bind(index, NullParam{});
          } else if constexpr (std::is_same_v<V, Bytes>) {
            return stmt.bind(index, BlobParam{v});
          } else {
            return stmt.bind(index, v);
          }
        },
        value));
  }
  // A count normally has a row; this covers a caller's statement that returns none, such as one
  // with a GROUP BY over no matches.
  if (!QP_TRY(stmt.step())) return std::unexpected(Database::no_rows_error());
  return lookup_detail::read_result<std::uint32_t>(stmt, 0);
}

// The caller's SQL takes the message id as its parameter and must select what message_from_row
// reads. An absent row is turned into the store's not-found error here; other failures pass
// through unchanged.
std::expected<model::Message, StoreError> query_message_record(Database& db, std::string_view sql,
                                                               std::int64_t message_id) {
  auto record = query_record(
      db, sql, [](const Statement& row) { return message_from_row(row); }, message_id);
  if (!record && is_no_rows(record.error())) return std::unexpected(StoreError::not_found());
  return record;
}

// Unlike query_message_record, leaves an absent row as the error that query_record gives, so the
// caller can test it with is_no_rows.
std::expected<message_rows::MessageRow, StoreError> query_message_by_id(Database& db, std::string_view sql,
                                                                        std::int64_t message_id) {
  return query_record(
      db, sql, [](const Statement& row) { return message_rows::MessageRow::from_row(row); }, message_id);
}

// --- folders ---------------------------------------------------------------------------------------------

std::expected<std::string, StoreError> drafts_folder_remote_id(Database& db, std::int64_t folder_id,
                                                               std::int64_t account_id) {
  return lookup_value<std::string>(
      db, "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND role='drafts'", folder_id,
      account_id);
}

// Adds is_virtual=0 to the condition of drafts_folder_remote_id, so a virtual drafts folder gives
// no row here though it does there.
std::expected<std::string, StoreError> real_drafts_folder_remote_id(Database& db, std::int64_t folder_id,
                                                                    std::int64_t account_id) {
  return lookup_value<std::string>(
      db, "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND role='drafts' AND is_virtual=0",
      folder_id, account_id);
}

// Works out the path without renaming anything. A top-level folder gets the bare name; below a
// parent with the path Work, the name Old gives Work/Old. Paths of the folder's own children are
// not covered, and whether the new path is free is a question for folder_id_by_path_excluding.
std::expected<std::string, StoreError> folder_path_for_name(Database& db, std::int64_t folder_id,
                                                            std::string_view new_name) {
  return lookup_value<std::string>(
      db,
      "SELECT CASE WHEN parent_id IS NULL THEN ?2 ELSE (SELECT full_path FROM folders "
      "parent WHERE parent.id=f.parent_id)||'/'||?2 END FROM folders f WHERE f.id=?1",
      folder_id, new_name);
}

namespace {

// Shared by both query_folder overloads, so that an absent folder looks the same to callers
// whichever way it was asked for.
std::expected<model::Folder, StoreError> folder_or_not_found(
    std::expected<model::Folder, StoreError> folder) {
  if (!folder && is_no_rows(folder.error())) return std::unexpected(StoreError::not_found());
  return folder;
}

}  // namespace

// Mind the order of arguments: the folder id comes first here, while the overload by remote id
// starts with the account. A folder that belongs to another account is reported as not found.
std::expected<model::Folder, StoreError> query_folder(Database& db, std::int64_t folder_id,
                                                      std::int64_t account_id) {
  return folder_or_not_found(query_record(db, "SELECT * FROM folders WHERE id=?1 AND account_id=?2",
                                          folder_from_row, folder_id, account_id));
}

std::expected<model::Folder, StoreError> query_folder(Database& db, std::int64_t account_id,
                                                      std::string_view remote_id) {
  return folder_or_not_found(query_record(db, "SELECT * FROM folders WHERE account_id=?1 AND remote_id=?2",
                                          folder_from_row, account_id, remote_id));
}

// Pairs the account's trash folder with the path the given folder would have directly below it: a
// folder named Old that sits in Work gets Trash/Old, as its name alone is appended. Joining on the
// account keeps both folders in the same one. There is no row if the folder is unknown or the
// trash is virtual or itself waiting to be purged.
std::expected<std::tuple<std::int64_t, std::string>, StoreError> trash_target_for_folder(
    Database& db, std::int64_t folder_id, std::int64_t account_id) {
  return lookup_row<std::int64_t, std::string>(
      db,
      "SELECT t.id,t.full_path||'/'||f.name FROM folders t JOIN folders f ON f.id=?1 AND "
      "f.account_id=t.account_id "
      "WHERE t.account_id=?2 AND t.role='trash' AND t.is_virtual=0 AND t.pending_purge IS NULL",
      folder_id, account_id);
}

// A virtual folder gives no row, just as an unknown one does. An empty token in the result means
// that none is stored for the folder.
std::expected<std::tuple<std::int64_t, std::string, std::optional<std::string>>, StoreError> folder_sync_ref(
    Database& db, std::int64_t folder_id) {
  return lookup_row<std::int64_t, std::string, std::optional<std::string>>(
      db, "SELECT account_id,remote_id,sync_token FROM folders WHERE id=?1 AND is_virtual=0", folder_id);
}

// Takes the lowest id if several folders have the sent role, so the choice does not vary from call
// to call.
std::expected<std::int64_t, StoreError> sent_folder_id(Database& db, std::int64_t account_id) {
  return lookup_value<std::int64_t>(
      db, "SELECT id FROM folders WHERE account_id=?1 AND role='sent' AND is_virtual=0 ORDER BY id LIMIT 1",
      account_id);
}

// Here a found row is the conflict and no row is the good case for a rename or move. The folder
// itself is left out, so keeping its present path is no clash. Virtual folders and folders waiting
// to be purged do count, as the query does not filter them.
std::expected<std::int64_t, StoreError> folder_id_by_path_excluding(Database& db, std::int64_t account_id,
                                                                    std::string_view full_path,
                                                                    std::int64_t folder_id) {
  return lookup_value<std::int64_t>(db,
                                    "SELECT id FROM folders WHERE account_id=?1 AND full_path=?2 AND id<>?3",
                                    account_id, full_path, folder_id);
}

// Uses the same conditions on the trash as trash_target_for_folder, so false here means that the
// other lookup has no target to offer.
std::expected<bool, StoreError> has_usable_trash_folder(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM folders WHERE account_id=?1 AND role='trash' AND is_virtual=0 "
      "AND pending_purge IS NULL)",
      account_id);
}

// The flag chooses between two tests: true asks for a folder without any role, false for the trash
// folder. An inbox therefore gives false either way, as do virtual folders and those of another
// account.
std::expected<bool, StoreError> is_folder_of_kind(Database& db, std::int64_t folder_id,
                                                  std::int64_t account_id, bool user_folder) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1 AND account_id=?2 AND is_virtual=0 AND "
      "((?3 AND role IS NULL) OR (NOT ?3 AND role='trash')))",
      folder_id, account_id, user_folder);
}

// Climbs from the folder through its parents and looks for the trash role on the way. For Trash >
// A > B, asking about B collects B, A and Trash and gives true. The start must be a non-virtual
// folder without a role, so the trash folder itself gives false. UNION, unlike UNION ALL, drops
// rows already seen, which ends the recursion even if parent links form a loop.
std::expected<bool, StoreError> is_inside_trash(Database& db, std::int64_t folder_id,
                                                std::int64_t account_id) {
  return lookup_value<bool>(
      db,
      "WITH RECURSIVE ancestors(id,parent_id,role) AS (SELECT id,parent_id,role FROM folders WHERE id=?1 AND "
      "account_id=?2 AND role IS NULL AND is_virtual=0 UNION SELECT f.id,f.parent_id,f.role FROM folders f "
      "JOIN "
      "ancestors a ON a.parent_id=f.id WHERE f.account_id=?2) SELECT EXISTS(SELECT 1 FROM ancestors WHERE "
      "role='trash')",
      folder_id, account_id);
}

// Reads the table purge_tree, which must already hold the ids of the folders concerned when this
// is called. A folder already waiting to be purged blocks the tree, the root included. A role or
// being virtual blocks it below the root but not at the root, so a trash folder can be the root
// while an inbox inside the tree stops it.
std::expected<bool, StoreError> purge_tree_has_blocked_folder(Database& db, std::int64_t root_folder_id) {
  return lookup_value<bool>(db,
                            "SELECT EXISTS(SELECT 1 FROM folders WHERE id IN (SELECT id FROM purge_tree) AND "
                            "(pending_purge IS NOT NULL OR (id<>?1 AND (role IS NOT NULL OR is_virtual=1))))",
                            root_folder_id);
}

// Confirms that the folder is still the one an operation was queued for, remote id included. A
// user folder must also carry this operation's id in pending_purge, so a mark left by a different
// operation does not match; for the trash folder op_id plays no part.
std::expected<bool, StoreError> matches_folder_op_target(Database& db, std::int64_t folder_id,
                                                         std::int64_t account_id, std::string_view remote_id,
                                                         bool user_folder, std::int64_t op_id) {
  return lookup_value<bool>(db,
                            "SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1 AND account_id=?2 AND "
                            "remote_id=?3 AND is_virtual=0 AND ((?4 "
                            "AND role IS NULL AND pending_purge=?5) OR (NOT ?4 AND role='trash')))",
                            folder_id, account_id, remote_id, user_folder, op_id);
}

// Combines the folder's identity, its drafts role and the account's kind in one answer: a drafts
// folder of an account that does not sync with a server gives false.
std::expected<bool, StoreError> is_remote_drafts_folder(Database& db, std::int64_t folder_id,
                                                        std::int64_t account_id, std::string_view remote_id) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM folders f JOIN accounts a ON a.id=f.account_id\n"
      "        WHERE f.id=?1 AND f.account_id=?2 AND f.remote_id=?3 AND f.role='drafts'\n"
      "        AND f.is_virtual=0 AND a.kind IN (SELECT value FROM json_each(?4)))",
      folder_id, account_id, remote_id,
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::syncs_with_server));
}

// Needs a shared inbox that also permits submitting; one that can merely be read does not count.
// NOCASE makes the owner's ASCII letters match in either case.
std::expected<bool, StoreError> has_shared_inbox_for_owner(Database& db, std::int64_t account_id,
                                                           std::string_view owner) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM folders WHERE account_id=?1 AND is_shared=1 AND is_virtual=0 "
      "AND shared_role='inbox' AND owner=?2 COLLATE NOCASE AND can_submit=1)",
      account_id, owner);
}

// Both halves are needed: an empty mailbox that was synchronised has no messages but does have a
// token, and so gives false. An account id without any rows gives true, so this does not prove
// that the account exists.
std::expected<bool, StoreError> account_has_no_mail_state(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(
      db,
      "SELECT NOT EXISTS(SELECT 1 FROM messages WHERE account_id=?1) AND NOT EXISTS(SELECT 1 "
      "FROM folders WHERE account_id=?1 AND sync_token IS NOT NULL)",
      account_id);
}

// --- events and calendars ---------------------------------------------------------------------------------

std::expected<std::tuple<Bytes, std::string>, StoreError> event_blob_and_remote_id(Database& db,
                                                                                   std::int64_t event_id,
                                                                                   std::int64_t calendar_id) {
  return lookup_row<Bytes, std::string>(
      db, "SELECT ical_blob_hash,remote_id FROM events WHERE id=?1 AND calendar_id=?2", event_id,
      calendar_id);
}

// Takes for granted that the event has content. event_id_and_optional_blob asks the same query but
// lets the hash be null.
std::expected<std::tuple<std::int64_t, Bytes>, StoreError> event_id_and_blob(Database& db,
                                                                             std::int64_t calendar_id,
                                                                             std::string_view remote_id) {
  return lookup_row<std::int64_t, Bytes>(
      db, "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND remote_id=?2", calendar_id,
      remote_id);
}

std::expected<std::tuple<std::int64_t, std::optional<Bytes>>, StoreError> event_id_and_optional_blob(
    Database& db, std::int64_t calendar_id, std::string_view remote_id) {
  return lookup_row<std::int64_t, std::optional<Bytes>>(
      db, "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND remote_id=?2", calendar_id,
      remote_id);
}

// An empty token belongs to a calendar that exists without one; a calendar not known under this
// remote id gives no row.
std::expected<std::tuple<std::int64_t, std::optional<std::string>>, StoreError> calendar_sync_ref(
    Database& db, std::int64_t account_id, std::string_view remote_id) {
  return lookup_row<std::int64_t, std::optional<std::string>>(
      db, "SELECT id,sync_token FROM calendars WHERE account_id=?1 AND remote_id=?2", account_id, remote_id);
}

std::expected<std::int64_t, StoreError> calendar_id_by_remote_id(Database& db, std::int64_t account_id,
                                                                 std::string_view remote_id) {
  return lookup_value<std::int64_t>(db, "SELECT id FROM calendars WHERE account_id=?1 AND remote_id=?2",
                                    account_id, remote_id);
}

// The kind column holds JSON text with its quotes, as in "UpsertEvent", so json_extract unwraps it
// before the comparison with bare names. Failed operations are not counted, as they are neither
// pending nor in flight.
std::expected<bool, StoreError> has_pending_event_ops(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND json_extract(kind,'$') IN "
      "('UpsertEvent','DeleteEvent') AND state IN ('pending','inflight'))",
      account_id);
}

// The check is limited to one calendar, so the same uid in another calendar does not count.
std::expected<bool, StoreError> event_uid_exists(Database& db, std::int64_t calendar_id,
                                                 std::string_view uid) {
  return lookup_value<bool>(db, "SELECT EXISTS(SELECT 1 FROM events WHERE calendar_id=?1 AND uid=?2)",
                            calendar_id, uid);
}

// --- contacts and tasks -----------------------------------------------------------------------------------

std::expected<std::tuple<std::int64_t, Bytes>, StoreError> contact_id_and_blob(Database& db,
                                                                               std::int64_t addressbook_id,
                                                                               std::string_view uid) {
  return lookup_row<std::int64_t, Bytes>(
      db, "SELECT id,vcard_blob_hash FROM contacts WHERE addressbook_id=?1 AND uid=?2", addressbook_id, uid);
}

// Both statements return the same three columns in the same order, which lets one result type
// serve contacts and tasks. Table and column names cannot be bound as parameters, so each kind has
// its full text here. Whatever is not Contacts takes the task branch, so a further kind would need
// a branch of its own.
std::expected<std::tuple<std::int64_t, std::optional<Bytes>, std::string>, StoreError> collaboration_item_ref(
    Database& db, CollaborationKind kind, std::int64_t collection_id, std::string_view remote_id) {
  // The template "SELECT id,{},uid FROM {} WHERE {}=?1 AND remote_id=?2", filled per kind.
  std::string_view sql =
      kind == CollaborationKind::Contacts
          ? "SELECT id,vcard_blob_hash,uid FROM contacts WHERE addressbook_id=?1 AND remote_id=?2"
          : "SELECT id,vtodo_blob_hash,uid FROM tasks WHERE list_id=?1 AND remote_id=?2";
  return lookup_row<std::int64_t, std::optional<Bytes>, std::string>(db, sql, collection_id, remote_id);
}

std::expected<std::tuple<std::int64_t, std::optional<std::string>>, StoreError>
collaboration_collection_sync_ref(Database& db, CollaborationKind kind, std::int64_t account_id,
                                  std::string_view remote_id) {
  std::string_view sql = kind == CollaborationKind::Contacts
                             ? "SELECT id,sync_token FROM addressbooks WHERE account_id=?1 AND remote_id=?2"
                             : "SELECT id,sync_token FROM task_lists WHERE account_id=?1 AND remote_id=?2";
  return lookup_row<std::int64_t, std::optional<std::string>>(db, sql, account_id, remote_id);
}

std::expected<std::string, StoreError> task_data_json(Database& db, std::int64_t task_id) {
  return lookup_value<std::string>(db, "SELECT data_json FROM tasks WHERE id=?1", task_id);
}

// Covers edits and deletions of the one kind asked for. Unlike has_pending_event_ops, it compares
// the kind column directly with the store text of the enum, so no unwrapping is needed.
std::expected<bool, StoreError> has_pending_collaboration_ops(Database& db, std::int64_t account_id,
                                                              CollaborationKind kind) {
  bool contacts = kind == CollaborationKind::Contacts;
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND kind IN (?2,?3) AND state IN "
      "('pending','inflight'))",
      account_id,
      model::to_store_text(contacts ? model::LocalOpKind::UpsertContact : model::LocalOpKind::UpsertTask),
      model::to_store_text(contacts ? model::LocalOpKind::DeleteContact : model::LocalOpKind::DeleteTask));
}

// --- local operations and jobs
// -------------------------------------------------------------------------------

std::expected<bool, StoreError> has_active_local_ops(Database& db, std::int64_t account_id) {
  // Counts work that is waiting or under way; a failed operation does not keep this true.
  return lookup_value<bool>(
      db, "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state IN ('pending','inflight'))",
      account_id);
}

// Wider than has_active_local_ops: a failed operation counts here as well, since it is not done.
// With one failed operation and nothing else, this gives true and the other false.
std::expected<bool, StoreError> has_unfinished_local_ops(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(
      db, "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state!='done')", account_id);
}

// Narrows the active operations by leaving out a pending send whose not_before still lies ahead.
// If that is 60 seconds from now, has_active_local_ops is true at once and this turns true a
// minute later. A send already in flight counts whatever its time. IS NOT is used because
// json_type gives NULL for a missing not_before, and a plain <> would then yield NULL and drop a
// send without a delay.
std::expected<bool, StoreError> has_replayable_local_ops(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state IN ('pending','inflight') AND "
      "(kind<>'\"Send\"' OR state='inflight' OR json_type(payload_json,'$.not_before') IS NOT 'integer' OR "
      "json_extract(payload_json,'$.not_before')<=unixepoch()))",
      account_id);
}

// The folder id is bound as text, and SQLite does not treat the text 12 and the number 12 as equal
// here. The payload must therefore hold root as a JSON string: {"root":"12"} matches folder 12,
// {"root":12} does not.
std::expected<bool, StoreError> has_active_folder_op(Database& db, std::int64_t account_id,
                                                     model::LocalOpKind kind, std::int64_t root_folder_id) {
  return lookup_value<bool>(
      db,
      "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND kind=?2 AND state IN "
      "('pending','inflight') AND json_extract(payload_json,'$.root')=?3)",
      account_id, model::to_store_text(kind), std::to_string(root_folder_id));
}

// Matches account ids stored as JSON strings, as the id is bound as text. A job counts if the
// account is its source or its target, and a side without an account_id does not hinder a match on
// the other. States other than done and cancelled all count as unfinished.
std::expected<bool, StoreError> has_unfinished_jobs_for_account_key(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(db,
                            "SELECT EXISTS(SELECT 1 FROM jobs WHERE state NOT IN ('done','cancelled') AND "
                            "(json_extract(source_json,'$.account_id')=?1 OR "
                            "json_extract(target_json,'$.account_id')=?1))",
                            std::to_string(account_id));
}

// Asks the same as has_unfinished_jobs_for_account_key but casts both sides to text, so the job
// may hold the account id as the number 7 or as the string "7".
std::expected<bool, StoreError> has_unfinished_jobs_for_account(Database& db, std::int64_t account_id) {
  return lookup_value<bool>(db,
                            "SELECT EXISTS(SELECT 1 FROM jobs WHERE state NOT IN ('done','cancelled') AND "
                            "(CAST(json_extract(source_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT) OR "
                            "CAST(json_extract(target_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)))",
                            account_id);
}

}  // namespace quillpost_store
