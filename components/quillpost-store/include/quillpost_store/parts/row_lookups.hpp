#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"

/// The small questions store operations ask in the middle of their work. Each member runs one
/// fixed statement on the connection its caller holds (inside the caller's transaction, if
/// any), binds its values to ?1, ?2 ... after checking their number, reads at most the first
/// row and finalizes the statement on every path. Members never begin or end a transaction
/// and never send a notice.
///
/// A single-row lookup that finds nothing fails with `Sql` `NoRows`; the caller decides
/// whether that is a missing value (`is_no_rows`), `NotFound`, a `Conflict` or an error.
/// Results are read strictly: NULL or another storage class where a value is required is
/// `Sql` `ColumnConversion` (a flag is never NULL-as-false); an unsigned 16- or 32-bit result
/// outside its range is `Sql` `IntegerOutOfRange`.
namespace quillpost_store {

using Bytes = std::vector<std::uint8_t>;

/// Whether an error is the no-rows condition of a single-row lookup.
bool is_no_rows(const StoreError& error);

/// The no-rows condition as a missing value; other errors pass through.
template <class T>
std::expected<std::optional<T>, StoreError> absent_when_no_rows(std::expected<T, StoreError> result) {
  if (result) return std::optional<T>{std::move(*result)};
  if (is_no_rows(result.error())) return std::optional<T>{};
  return std::unexpected(result.error());
}

/// The collections whose snapshot application shares one lookup statement. The table and
/// column names come from this choice only, never from a caller's text.
enum class CollaborationKind : std::uint8_t { Contacts, Tasks };

// --- the two writes ---------------------------------------------------------------------------

namespace blobs {
/// Gives one reference back without checking it; a hash without a row or with a count of 0
/// changes nothing. Answers the number of changed rows (0 or 1). Errors: `Sql`.
std::expected<std::int64_t, StoreError> release_blob_reference(Database& db, const Bytes& hash);
/// Whether the blob exists with at least one reference. Errors: `Sql`.
std::expected<bool, StoreError> blob_is_retained(Database& db, const Bytes& hash);
}  // namespace blobs

/// Marks a refused Google task operation done with its fixed note. Errors: `Sql`.
std::expected<std::int64_t, StoreError> close_corrected_google_task_op(Database& db, std::int64_t op_id);

// --- accounts and identities --------------------------------------------------------------------

std::expected<std::string, StoreError> account_kind(Database& db, std::int64_t account_id);
std::expected<std::string, StoreError> account_settings_json(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> is_remote_account(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> account_sends_scheduling_messages(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> is_ews_account(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> gmail_account_exists(Database& db, std::string_view email);
std::expected<bool, StoreError> is_gmail_account_with_email(Database& db, std::int64_t account_id,
                                                            std::string_view email);
/// The address is compared exactly, case included; Local Folders identities never match.
std::expected<bool, StoreError> account_has_identity_email(Database& db, std::int64_t account_id,
                                                           std::string_view email);
std::expected<std::int64_t, StoreError> local_account_id(Database& db);

// --- account profiles ---------------------------------------------------------------------------

std::expected<bool, StoreError> account_profile_exists(Database& db, std::int64_t profile_id);
std::expected<std::int64_t, StoreError> account_profile_marker(Database& db, std::int64_t profile_id);
std::expected<std::int64_t, StoreError> account_profile_count(Database& db);

// --- settings and configuration records (see settings.hpp for setting_value_json and
// setting_exists) ------------------------------------------------------------------------------

std::expected<std::string, StoreError> stored_preferences_json(Database& db);
std::expected<std::string, StoreError> configuration_record_value_json(Database& db, std::string_view key);
std::expected<bool, StoreError> configuration_record_exists(Database& db, std::string_view key);
std::expected<std::optional<std::int64_t>, StoreError> configuration_account_id(Database& db,
                                                                                std::string_view uuid);
std::expected<bool, StoreError> configuration_account_linked(Database& db, std::string_view uuid);

// --- device cache, assistant and identifiers ------------------------------------------------------

std::expected<bool, StoreError> has_mobile_device_policy(Database& db);
std::expected<std::uint16_t, StoreError> assistant_sends_today(Database& db);
/// 32 lower-case hexadecimal digits of 16 random bytes.
std::expected<std::string, StoreError> random_token_hex(Database& db);

// --- messages, threads and message images ---------------------------------------------------------

std::expected<Bytes, StoreError> message_blob_hash(Database& db, std::int64_t message_id);
std::expected<std::optional<Bytes>, StoreError> message_blob_hash_nullable(Database& db,
                                                                           std::int64_t message_id);
std::expected<std::optional<std::string>, StoreError> message_remote_id(Database& db,
                                                                        std::int64_t message_id);
std::expected<std::tuple<std::optional<Bytes>, std::int64_t>, StoreError> message_blob_and_thread(
    Database& db, std::int64_t message_id);
std::expected<std::tuple<std::optional<std::string>, std::optional<std::string>>, StoreError>
message_remote_ref(Database& db, std::int64_t message_id);
std::expected<std::tuple<std::int64_t, Bytes>, StoreError> message_account_and_blob(Database& db,
                                                                                    std::int64_t message_id);
/// A message row's account, server id, stored body and thread; a missing row is the no-row failure.
using MessageIdentity =
    std::tuple<std::int64_t, std::optional<std::string>, std::optional<Bytes>, std::optional<std::int64_t>>;
std::expected<MessageIdentity, StoreError> load_message_identity(Database& db, std::int64_t message_id);
std::expected<std::tuple<std::int64_t, std::int64_t, bool>, StoreError> find_remote_message_submission(
    Database& db, std::int64_t account_id, std::string_view remote_id);
std::expected<std::int64_t, StoreError> message_id_by_remote_id(Database& db, std::int64_t account_id,
                                                                std::string_view remote_id);
std::expected<std::int64_t, StoreError> thread_id_by_remote_thread(Database& db, std::int64_t account_id,
                                                                   std::string_view remote_thread_id);
std::expected<bool, StoreError> remote_id_used_by_other_message(Database& db, std::int64_t account_id,
                                                                std::string_view remote_id,
                                                                std::int64_t message_id);
std::expected<bool, StoreError> is_draft_discarded(Database& db, std::int64_t message_id);
std::expected<bool, StoreError> message_is_protected(Database& db, std::int64_t message_id);
std::expected<bool, StoreError> is_verified_local_move_item(Database& db, std::int64_t job_id,
                                                            std::uint32_t seq, std::int64_t message_id,
                                                            quillpost_contracts::model::JobKind job_kind);
std::expected<std::tuple<std::int64_t, std::int64_t>, StoreError> message_image_usage(
    Database& db, std::int64_t message_id);

/// One value of a statement whose text is built at run time: NULL, an integer, a real, a text or a blob.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

/// The count a message list's count statement answers: `sql` takes exactly `values`, each bound by its
/// own kind, and its column 0 is read as an unsigned 32-bit number. Errors: `Sql` (compile, parameter
/// count, bind, step, `NoRows`, `ColumnConversion`, `IntegerOutOfRange`).
std::expected<std::uint32_t, StoreError> count_message_query(Database& db, std::string_view sql,
                                                             const std::vector<SqlValue>& values);
/// The first row of `sql` (one integer parameter, the message id) read as a whole message record, by the
/// mapper that needs the stored content ("SELECT * FROM messages WHERE id=?1" for keyword changes).
/// Errors: `NotFound` (no row); `Sql`, the mapper's.
std::expected<quillpost_contracts::model::Message, StoreError> query_message_record(Database& db,
                                                                                    std::string_view sql,
                                                                                    std::int64_t message_id);
/// The first row of `sql` (one integer parameter, the message id) read as a message list row, its folder
/// the `display_folder_id` column when the statement yields one. Errors: `Sql` (`NoRows` for no row, which
/// each caller turns into what a missing message means to it), the mapper's.
std::expected<message_rows::MessageRow, StoreError> query_message_by_id(Database& db, std::string_view sql,
                                                                        std::int64_t message_id);

// --- folders ----------------------------------------------------------------------------------

std::expected<std::string, StoreError> drafts_folder_remote_id(Database& db, std::int64_t folder_id,
                                                               std::int64_t account_id);
std::expected<std::string, StoreError> real_drafts_folder_remote_id(Database& db, std::int64_t folder_id,
                                                                    std::int64_t account_id);
/// The new name for a top-level folder, else the parent's full path, "/" and the new name.
std::expected<std::string, StoreError> folder_path_for_name(Database& db, std::int64_t folder_id,
                                                            std::string_view new_name);
/// One folder of the account by its id ("SELECT * FROM folders WHERE id=?1 AND account_id=?2").
/// Errors: `NotFound` (no such row), `Sql`.
std::expected<quillpost_contracts::model::Folder, StoreError> query_folder(Database& db,
                                                                           std::int64_t folder_id,
                                                                           std::int64_t account_id);
/// One folder of the account by its server id ("SELECT * FROM folders WHERE account_id=?1 AND
/// remote_id=?2"). Errors: `NotFound` (no such row), `Sql`.
std::expected<quillpost_contracts::model::Folder, StoreError> query_folder(Database& db,
                                                                           std::int64_t account_id,
                                                                           std::string_view remote_id);
std::expected<std::tuple<std::int64_t, std::string>, StoreError> trash_target_for_folder(
    Database& db, std::int64_t folder_id, std::int64_t account_id);
std::expected<std::tuple<std::int64_t, std::string, std::optional<std::string>>, StoreError> folder_sync_ref(
    Database& db, std::int64_t folder_id);
std::expected<std::int64_t, StoreError> sent_folder_id(Database& db, std::int64_t account_id);
std::expected<std::int64_t, StoreError> folder_id_by_path_excluding(Database& db, std::int64_t account_id,
                                                                    std::string_view full_path,
                                                                    std::int64_t folder_id);
std::expected<bool, StoreError> has_usable_trash_folder(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> is_folder_of_kind(Database& db, std::int64_t folder_id,
                                                  std::int64_t account_id, bool user_folder);
std::expected<bool, StoreError> is_inside_trash(Database& db, std::int64_t folder_id,
                                                std::int64_t account_id);
std::expected<bool, StoreError> purge_tree_has_blocked_folder(Database& db, std::int64_t root_folder_id);
std::expected<bool, StoreError> matches_folder_op_target(Database& db, std::int64_t folder_id,
                                                         std::int64_t account_id, std::string_view remote_id,
                                                         bool user_folder, std::int64_t op_id);
std::expected<bool, StoreError> is_remote_drafts_folder(Database& db, std::int64_t folder_id,
                                                        std::int64_t account_id, std::string_view remote_id);
std::expected<bool, StoreError> has_shared_inbox_for_owner(Database& db, std::int64_t account_id,
                                                           std::string_view owner);
std::expected<bool, StoreError> account_has_no_mail_state(Database& db, std::int64_t account_id);

// --- events and calendars -------------------------------------------------------------------------

std::expected<std::tuple<Bytes, std::string>, StoreError> event_blob_and_remote_id(Database& db,
                                                                                   std::int64_t event_id,
                                                                                   std::int64_t calendar_id);
std::expected<std::tuple<std::int64_t, Bytes>, StoreError> event_id_and_blob(Database& db,
                                                                             std::int64_t calendar_id,
                                                                             std::string_view remote_id);
std::expected<std::tuple<std::int64_t, std::optional<Bytes>>, StoreError> event_id_and_optional_blob(
    Database& db, std::int64_t calendar_id, std::string_view remote_id);
std::expected<std::tuple<std::int64_t, std::optional<std::string>>, StoreError> calendar_sync_ref(
    Database& db, std::int64_t account_id, std::string_view remote_id);
std::expected<std::int64_t, StoreError> calendar_id_by_remote_id(Database& db, std::int64_t account_id,
                                                                 std::string_view remote_id);
/// Whether an upsert or delete of events waits to be sent for the account (pending or in flight; a change
/// the server refused as a conflict stays failed and holds nothing back).
std::expected<bool, StoreError> has_pending_event_ops(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> event_uid_exists(Database& db, std::int64_t calendar_id,
                                                 std::string_view uid);

// --- contacts and tasks ---------------------------------------------------------------------------

std::expected<std::tuple<std::int64_t, Bytes>, StoreError> contact_id_and_blob(Database& db,
                                                                               std::int64_t addressbook_id,
                                                                               std::string_view uid);
/// The local item (id, blob hash, UID) of a server contact or task in a collection.
std::expected<std::tuple<std::int64_t, std::optional<Bytes>, std::string>, StoreError> collaboration_item_ref(
    Database& db, CollaborationKind kind, std::int64_t collection_id, std::string_view remote_id);
/// The local address book or task list (id, sync token) of a server collection.
std::expected<std::tuple<std::int64_t, std::optional<std::string>>, StoreError>
collaboration_collection_sync_ref(Database& db, CollaborationKind kind, std::int64_t account_id,
                                  std::string_view remote_id);
std::expected<std::string, StoreError> task_data_json(Database& db, std::int64_t task_id);
/// Whether an upsert or delete of contacts (or tasks) waits to be sent for the account (pending or in
/// flight; a change the server refused as a conflict stays failed and holds nothing back).
std::expected<bool, StoreError> has_pending_collaboration_ops(Database& db, std::int64_t account_id,
                                                              CollaborationKind kind);

// --- local operations and jobs ----------------------------------------------------------------------

std::expected<bool, StoreError> has_active_local_ops(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> has_unfinished_local_ops(Database& db, std::int64_t account_id);
/// Whether the account has outbound work the replay may run now: pending or in-flight
/// operations, a queued send only once in flight or when its `not_before` is not an integer
/// or has come.
std::expected<bool, StoreError> has_replayable_local_ops(Database& db, std::int64_t account_id);
std::expected<bool, StoreError> has_active_folder_op(Database& db, std::int64_t account_id,
                                                     quillpost_contracts::model::LocalOpKind kind,
                                                     std::int64_t root_folder_id);
/// Compares the stored account id as JSON text with the decimal text (a JSON number never
/// matches).
std::expected<bool, StoreError> has_unfinished_jobs_for_account_key(Database& db, std::int64_t account_id);
/// Compares both sides as text, so string and number forms of the stored account id match.
std::expected<bool, StoreError> has_unfinished_jobs_for_account(Database& db, std::int64_t account_id);

}  // namespace quillpost_store
