#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "folder_totals_internal.hpp"
#include "mail_rows_internal.hpp"
#include "message_statements_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/new_mail.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "replay_attempt_internal.hpp"

namespace quillpost_store {

namespace json = quillpost_contracts::json;
namespace support = quillpost_contracts::support;
using mail_internal::StatementCache;
using quillpost_contracts::identity::LocalId;

namespace {

constexpr std::string_view find_by_remote_sql =
    "SELECT id FROM messages WHERE account_id=?1 AND remote_id=?2 ORDER BY id LIMIT 1";

constexpr std::string_view update_flags_sql =
    "UPDATE messages SET seen=?2,flagged=?3,answered=?4,forwarded=?5,draft=?6,deleted=?7,junk=?8,"
    "keywords_json=?9,os_index_state=CASE WHEN body_cached=1 THEN 'stale' ELSE os_index_state END "
    "WHERE id=?1 AND json_extract(sidecar_json,'$.submission') IS NULL";

struct FolderInfo {
  std::optional<std::string> remote_id;
};

// The account may take the delta now: it is a server account, its device mail period is the one the
// delta was fetched for, an inbox preview still targets an empty account, and no outbound work appeared
// since the synchronisation began.
std::expected<void, StoreError> check_delta_account(Database& db, std::int64_t account_id,
                                                    const std::optional<mail_download::MobileMailPlan>& plan,
                                                    bool preview) {
  if (auto guard = ensure_not_local_account(db, account_id); !guard) return guard;
  if (plan) {
    if (plan->account_id != account_id)
      return std::unexpected(StoreError::invalid("Mobile plan account mismatch"));
    QP_CHECK(mail_download::ensure_mail_policy_unchanged(db, *plan));
  }
  if (preview) {
    auto busy = QP_TRY(raw_sql(db).query_value<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1) OR EXISTS(SELECT 1 FROM folders "
        "WHERE "
        "account_id=?1 AND sync_token IS NOT NULL)",
        account_id));
    if (busy)
      return std::unexpected(StoreError::conflict("Inbox preview no longer targets an empty account"));
  }
  {
    auto outbound = QP_TRY(raw_sql(db).query_value<std::int64_t>(
        "SELECT " + std::string(mail_internal::replayable_local_op_exists), account_id));
    if (outbound)
      return std::unexpected(StoreError::conflict("Outbound work appeared before inbound sync committed"));
  }
  return {};
}

// Every element is checked before anything is written: each folder once, a server folder of the account
// whose token is still the one the delta was fetched from, and envelopes, flag changes and removals that
// belong to the account and that folder without naming one message twice.
std::expected<void, StoreError> check_delta_elements(Database& db, std::int64_t account_id,
                                                     const std::vector<FolderDeltaBatch>& batch) {
  std::vector<FolderInfo> folders;
  folders.reserve(batch.size());
  std::unordered_set<std::int64_t> seen_folders;
  for (const auto& element : batch) {
    const std::int64_t folder_id = element.folder_id.value();
    if (!seen_folders.insert(folder_id).second)
      return std::unexpected(StoreError::invalid("Duplicate folder in sync batch"));
    auto stmt = QP_TRY(raw_sql(db).prepare(
        "SELECT account_id,remote_id,sync_token FROM folders WHERE id=?1 AND is_virtual=0"));
    QP_CHECK(stmt.bind_all(folder_id));
    auto row = QP_TRY(stmt.step());
    if (!row) return std::unexpected(StoreError::not_found());
    auto owner = stmt.get<std::int64_t>(0);
    auto remote = stmt.get<std::optional<std::string>>(1);
    auto token = stmt.get<std::optional<std::string>>(2);
    if (!owner || !remote || !token)
      return std::unexpected(!owner ? owner.error() : !remote ? remote.error() : token.error());
    if (*owner != account_id)
      return std::unexpected(StoreError::invalid("Folder sync crosses an account boundary"));
    if (*token != element.expected_token)
      return std::unexpected(StoreError::conflict("Folder sync token changed"));
    std::unordered_set<std::string_view> ids;
    for (const auto& envelope : element.delta.messages) {
      QP_CHECK(check_remote_ref(account_id, envelope.remote));
      if (!ids.insert(envelope.remote.remote_id).second) {
        return std::unexpected(StoreError::invalid("Duplicate message in server delta"));
      }
    }
    for (const auto& change : element.delta.flag_updates) {
      QP_CHECK(check_remote_ref(account_id, change.remote));
      if (!ids.insert(change.remote.remote_id).second) {
        return std::unexpected(StoreError::invalid("Duplicate message in server delta"));
      }
    }
    for (const auto& removal : element.delta.removed) {
      if (!is_valid_remote_id(removal) || !ids.insert(removal).second) {
        return std::unexpected(StoreError::invalid("Invalid or overlapping server removal"));
      }
    }
    for (const auto& envelope : element.delta.messages) {
      QP_CHECK(check_remote_ref(account_id, envelope.folder));
      if (!*remote || envelope.folder.remote_id != **remote ||
          envelope.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(StoreError::invalid("Envelope belongs to another folder or has invalid size"));
      }
    }
    folders.push_back(FolderInfo{std::move(*remote)});
  }
  return {};
}

// The server's removals, folder by folder: a message leaves that folder (deleted when it was its last,
// kept when it lives on elsewhere, deferred while local work holds it), and the folder takes its new
// token unless a removal was deferred.
std::expected<void, StoreError> apply_server_removals(Database& db, StatementCache& sc,
                                                      std::int64_t account_id,
                                                      const std::vector<FolderDeltaBatch>& batch,
                                                      bool regular, std::set<std::int64_t>& touched,
                                                      std::vector<std::int64_t>& removed,
                                                      MailDeltaOutcome& outcome) {
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const auto& element = batch[k];
    const std::int64_t folder_id = element.folder_id.value();
    bool deferred_here = false;
    for (const auto& remote_id : element.delta.removed) {
      auto found = QP_TRY(sc.query_optional<std::int64_t>(find_by_remote_sql, account_id, remote_id));
      if (!found) continue;
      if (*found < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
      auto member = QP_TRY(message_in_folder(db, *found, folder_id));
      if (!member) continue;
      auto result = QP_TRY(remove_message_from_server_folder(db, folder_id, *found));
      switch (result) {
        case ServerRemoval::Deleted:
          removed.push_back(*found);
          touched.erase(*found);
          break;
        case ServerRemoval::Kept:
          touched.insert(*found);
          break;
        case ServerRemoval::Deferred:
          outcome.deferred_removals.push_back(LocalId::from_row(*found));
          deferred_here = true;
          break;
      }
    }
    // With a removal deferred the old token stays, so the server reports it again: stored, the new token
    // would lose the removal, and a message gone from the server would stay here for good.
    if (regular && !deferred_here) {
      QP_CHECK(sc.execute("UPDATE folders SET sync_token=?2,last_sync_at=unixepoch() WHERE id=?1", folder_id,
                          element.delta.checkpoint));
    }
  }
  return {};
}

// A message the store has not seen: its thread (the server's, or a new one named by the subject), a new
// id from the allocator, the row with its search terms, and the full-text entry. Answers the new id.
template <class TakeId>
std::expected<std::int64_t, StoreError> insert_server_message(Database& db, StatementCache& sc,
                                                              std::int64_t account_id, std::int64_t folder_id,
                                                              const support::RemoteMessage& e,
                                                              TakeId& take_id) {
  const std::int64_t received = e.received_at.unix_seconds;
  std::optional<std::int64_t> thread;
  if (e.thread_id) {
    auto found = QP_TRY(sc.query_optional<std::int64_t>(
        "SELECT id FROM threads WHERE account_id=?1 AND remote_thread_id=?2 ORDER BY id LIMIT 1", account_id,
        *e.thread_id));
    thread = found;
  }
  if (!thread) {
    QP_CHECK(
        sc.execute("INSERT INTO threads(account_id,remote_thread_id,subject_norm,newest_at) "
                   "VALUES(?1,?2,?3,?4)",
                   account_id, e.thread_id, mail_internal::unicode_lower(e.subject), received));
    thread = db.last_insert_rowid();
  }
  auto new_id = QP_TRY(take_id());
  const std::int64_t id = new_id;
  MessageSidecar sidecar;
  sidecar.received_at = e.received_at;
  {
    quillpost_contracts::model::Message indexed;
    indexed.subject = e.subject;
    indexed.from = e.from;
    indexed.to = e.to;
    indexed.attachments = e.attachments;
    sidecar.index = build_search_document(indexed, "");
  }
  std::optional<std::int64_t> sent;
  if (e.sent_at) sent = e.sent_at->unix_seconds;
  QP_CHECK(sc.execute(
      "INSERT INTO "
      "messages(id,account_id,folder_id,remote_id,remote_rev,message_id,thread_id,size,received_"
      "at,"
      "sent_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,importance,has_"
      "attachments,"
      "attachments_json,sidecar_json,seen,flagged,answered,forwarded,draft,deleted,junk,keywords_json) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,"
      "?20,?21,?22,?23,?24,?25,?26,?27,?28,?29)",
      id, account_id, folder_id, e.remote.remote_id, e.remote.remote_rev, e.message_id, *thread,
      static_cast<std::int64_t>(e.size), received, sent, json::to_json_text(e.from), json::to_json_text(e.to),
      json::to_json_text(e.cc), json::to_json_text(e.bcc), json::to_json_text(e.reply_to), e.subject,
      e.snippet, quillpost_contracts::model::importance_to_store(e.importance), e.has_attachments,
      json::to_json_text(e.attachments), write_message_sidecar(sidecar), e.flags.seen, e.flags.flagged,
      e.flags.answered, e.flags.forwarded, e.flags.draft, e.flags.deleted, e.flags.junk,
      json::to_json_text(e.keywords)));
  QP_CHECK(mail_internal::index_message_text(sc, id, *sidecar.index));
  QP_CHECK(sc.execute("UPDATE threads SET newest_at=?2 WHERE id=?1 AND newest_at<?2", *thread, received));
  return id;
}

// The row a send from here recorded for the message `e` that the server lists in `folder_id`, when the
// send's receipt named no server copy (an Exchange send never does): the row lies in that folder, which is
// the account's Sent folder, without a server identity, and its send is done with a receipt of the same
// Message-ID. That row takes the server's copy, so that the message is listed once and keeps its local id.
std::expected<std::optional<std::int64_t>, StoreError> recorded_send_of(StatementCache& sc,
                                                                        std::int64_t account_id,
                                                                        std::int64_t folder_id,
                                                                        const support::RemoteMessage& e) {
  if (!e.message_id) return std::optional<std::int64_t>{};
  std::string_view wanted = *e.message_id;
  while (!wanted.empty() && (wanted.front() == '<' || wanted.front() == ' ')) wanted.remove_prefix(1);
  while (!wanted.empty() && (wanted.back() == '>' || wanted.back() == ' ')) wanted.remove_suffix(1);
  if (wanted.empty()) return std::optional<std::int64_t>{};
  return sc.query_optional<std::int64_t>(
      "SELECT m.id FROM messages m JOIN folders f ON f.id=m.folder_id AND f.role='sent' AND f.is_virtual=0 "
      "JOIN local_ops o ON o.id=CAST(json_extract(m.sidecar_json,'$.sent_submission') AS INTEGER) "
      "WHERE m.account_id=?1 AND m.remote_id IS NULL AND m.folder_id=?2 AND m.draft=0 "
      "AND json_extract(m.sidecar_json,'$.submission') IS NULL AND o.account_id=?1 AND o.kind='\"Send\"' "
      "AND o.state='done' AND (trim(m.message_id,'<> ')=?3 OR "
      "trim(json_extract(o.payload_json,'$.progress.receipt.message_id'),'<> ')=?3) "
      "ORDER BY m.id LIMIT 1",
      account_id, folder_id, std::string(wanted));
}

// One server delta as asked: the account, its folders' changes, and how it is applied (a regular
// pass, a staging of headers, or else an inbox preview).
struct DeltaRequest {
  std::int64_t account_id;
  const std::vector<FolderDeltaBatch>& batch;
  bool regular;
  const std::optional<mail_download::MobileMailPlan>& plan;
  bool staged;

  [[nodiscard]] bool preview() const { return !regular && !staged; }
};

// What applying a delta did: the messages it changed or added, the ones it deleted, whether the
// account was mid-staging, and whether anything changed at all.
struct DeltaEffects {
  std::set<std::int64_t> touched;
  std::vector<std::int64_t> removed;
  bool marker_existed = false;
  // With the marker: the folders the staging left uncounted, when it kept that list (a marker left by
  // an earlier version of the store has none, and has every folder of the account recounted).
  std::optional<std::set<std::int64_t>> uncounted;
  bool changed = false;
};

// Adds the first column of every row of `stmt` to `into`.
std::expected<void, StoreError> collect_ids(Statement& stmt, std::set<std::int64_t>& into) {
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) return {};
    auto id = QP_TRY(stmt.get<std::int64_t>(0));
    into.insert(id);
  }
}

// The key of the list of folders whose totals the account's staging left behind.
std::string uncounted_folders_key(std::int64_t account_id) {
  return "internal.sync_staging_folders." + std::to_string(account_id);
}

std::expected<std::optional<std::set<std::int64_t>>, StoreError> load_uncounted_folders(
    Database& db, std::int64_t account_id) {
  auto stored = QP_TRY(raw_sql(db).query_optional<std::string>("SELECT value_json FROM settings WHERE key=?1",
                                                               uncounted_folders_key(account_id)));
  if (!stored) return std::optional<std::set<std::int64_t>>();
  std::set<std::int64_t> folders;
  auto stmt = QP_TRY(raw_sql(db).prepare("SELECT value FROM json_each(?1) WHERE type='integer'"));
  QP_CHECK(stmt.bind_all(*stored));
  QP_CHECK(collect_ids(stmt, folders));
  return std::optional<std::set<std::int64_t>>(std::move(folders));
}

// The folders whose totals a staged delta changed: the batch's, and every folder its messages are in.
std::expected<std::set<std::int64_t>, StoreError> folders_of_staged_delta(Database& db,
                                                                          const DeltaRequest& rq,
                                                                          const DeltaEffects& fx) {
  std::set<std::int64_t> folders;
  for (const auto& element : rq.batch) folders.insert(element.folder_id.value());
  auto stmt = QP_TRY(
      raw_sql(db).prepare("WITH ids AS MATERIALIZED (SELECT DISTINCT value AS id FROM json_each(?1)) "
                          "SELECT m.folder_id FROM ids JOIN messages m ON m.id=ids.id UNION "
                          "SELECT mf.folder_id FROM ids JOIN message_folders mf ON mf.message_id=ids.id"));
  QP_CHECK(stmt.bind_all(quillpost_contracts::json::to_json_text(fx.touched)));
  QP_CHECK(collect_ids(stmt, folders));
  return folders;
}

// The longest sync token the account's kind takes; an account being removed is not found.
std::expected<std::size_t, StoreError> account_token_limit(const Store& store, std::int64_t account_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto found =
      QP_TRY(raw_sql(reader.db())
                 .query_optional<std::string>(
                     "SELECT kind FROM accounts WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
                     "key='internal.account_removal.'||?1)",
                     account_id));
  if (!found) return std::unexpected(StoreError::not_found());
  return quillpost_contracts::provider::behaviour_of_store_text(*found).sync_token_limit;
}

std::expected<void, StoreError> check_delta_size(const std::vector<FolderDeltaBatch>& batch,
                                                 std::size_t token_limit) {
  if (batch.size() > 50000)
    return std::unexpected(StoreError::invalid("Server delta exceeds its size limit"));
  for (const auto& element : batch) {
    if (element.delta.checkpoint.size() > token_limit) {
      return std::unexpected(StoreError::invalid("Server delta exceeds its size limit"));
    }
  }
  return {};
}

// A regular pass sets where each folder's new-mail notices start: a folder synchronised before keeps
// its floor, a folder's first pass starts it now.
std::expected<void, StoreError> open_notification_floors(StatementCache& sc,
                                                         const std::vector<FolderDeltaBatch>& batch) {
  for (const auto& element : batch) {
    QP_CHECK(
        element.expected_token
            ? sc.execute("INSERT OR IGNORE INTO mail_notification_floors(folder_id,started_at) VALUES(?1,0)",
                         element.folder_id.value())
            : sc.execute("INSERT INTO mail_notification_floors(folder_id,started_at) VALUES(?1,unixepoch()) "
                         "ON CONFLICT(folder_id) DO UPDATE SET started_at=excluded.started_at",
                         element.folder_id.value()));
  }
  return {};
}

// The messages the delta names as they are now, and the number of new ids to take from the
// allocator.
struct NamedMessages {
  std::set<std::int64_t> ids;
  std::int64_t expected_new = 0;
};

// Flag changes and removals count only when the folder totals are kept incrementally, as their
// messages' share of the totals before the change.
std::expected<NamedMessages, StoreError> messages_named_before(StatementCache& sc, std::int64_t account_id,
                                                               const std::vector<FolderDeltaBatch>& batch,
                                                               bool incremental_totals) {
  NamedMessages named;
  std::unordered_set<std::string_view> looked_up;
  auto lookup_all = [&](std::string_view remote_id, bool is_envelope) -> std::expected<void, StoreError> {
    if (!looked_up.insert(remote_id).second) return {};
    auto stmt = QP_TRY(sc.get("SELECT id FROM messages WHERE account_id=?1 AND remote_id=?2"));
    QP_CHECK((stmt)->bind_all(account_id, remote_id));
    bool any = false;
    for (;;) {
      auto row = QP_TRY((stmt)->step());
      if (!row) break;
      auto id = QP_TRY((stmt)->get<std::int64_t>(0));
      named.ids.insert(id);
      any = true;
    }
    if (!any && is_envelope) ++named.expected_new;
    return {};
  };
  for (const auto& element : batch) {
    for (const auto& e : element.delta.messages) {
      const std::int64_t before = named.expected_new;
      QP_CHECK(lookup_all(e.remote.remote_id, true));
      if (named.expected_new == before) continue;
      // A recorded send that takes the server's copy is counted as it stands, and needs no new id.
      auto recorded = QP_TRY(recorded_send_of(sc, account_id, element.folder_id.value(), e));
      if (!recorded) continue;
      named.ids.insert(*recorded);
      --named.expected_new;
    }
    if (!incremental_totals) continue;
    for (const auto& c : element.delta.flag_updates) {
      QP_CHECK(lookup_all(c.remote.remote_id, false));
    }
    for (const auto& r : element.delta.removed) {
      QP_CHECK(lookup_all(r, false));
    }
  }
  return named;
}

// New message ids come from the store's allocator, in one block of the expected size; should more be
// needed, one at a time.
class MessageIdBlock {
 public:
  MessageIdBlock(Database& db, std::int64_t expected) : db_(db), expected_(expected) {}

  std::expected<std::int64_t, StoreError> operator()() {
    if (next_ > last_) {
      const std::int64_t count = std::max<std::int64_t>(expected_, 1);
      auto high = QP_TRY(next_local_id(db_, LocalIdKind::Message, count));
      last_ = high;
      next_ = high - count + 1;
      expected_ = 0;
    }
    if (next_ < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
    return next_++;
  }

 private:
  Database& db_;
  std::int64_t expected_;
  std::int64_t next_ = 0;
  std::int64_t last_ = -1;
};

std::expected<int, StoreError> apply_flags(StatementCache& sc, std::int64_t id,
                                           const quillpost_contracts::model::Flags& f,
                                           const std::vector<std::string>& keywords) {
  return sc.execute(update_flags_sql, id, f.seen, f.flagged, f.answered, f.forwarded, f.draft, f.deleted,
                    f.junk, json::to_json_text(keywords));
}

// The server's envelopes of one folder: a known message takes the folder as a further one and the
// server's revision and flags (one being submitted is left alone), an unknown one is added, and in a
// regular pass over a folder synchronised before it is queued for a new-mail notice.
std::expected<void, StoreError> apply_server_envelopes(Database& db, StatementCache& sc,
                                                       const DeltaRequest& rq,
                                                       const FolderDeltaBatch& element,
                                                       MessageIdBlock& take_id, DeltaEffects& fx) {
  std::set<std::int64_t>& touched = fx.touched;
  const std::int64_t account_id = rq.account_id;
  const std::int64_t folder_id = element.folder_id.value();
  for (const auto& e : element.delta.messages) {
    auto stmt = QP_TRY(
        sc.get("SELECT id,folder_id,json_extract(sidecar_json,'$.submission') IS NOT NULL FROM messages "
               "WHERE account_id=?1 AND remote_id=?2 ORDER BY id LIMIT 1"));
    QP_CHECK((stmt)->bind_all(account_id, e.remote.remote_id));
    auto row = QP_TRY((stmt)->step());
    std::int64_t id = 0;
    if (row) {
      auto existing = (stmt)->get<std::int64_t>(0);
      auto home = (stmt)->get<std::int64_t>(1);
      auto submission = (stmt)->get<bool>(2);
      if (!existing || !home || !submission) {
        return std::unexpected(!existing ? existing.error() : !home ? home.error() : submission.error());
      }
      (stmt)->reset();
      // A message being sent keeps its row as the send left it.
      if (*submission) continue;
      if (*existing < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
      id = *existing;
      if (*home != folder_id) {
        QP_CHECK(sc.execute("INSERT OR IGNORE INTO message_folders(message_id,folder_id) VALUES(?1,?2)", id,
                            folder_id));
      }
      QP_CHECK(sc.execute("UPDATE messages SET remote_rev=?2 WHERE id=?1", id, e.remote.remote_rev));
      QP_CHECK(apply_flags(sc, id, e.flags, e.keywords));
    } else {
      (stmt)->reset();
      auto recorded = QP_TRY(recorded_send_of(sc, account_id, folder_id, e));
      if (recorded) {
        // The sent message recorded here without its server copy takes that copy's identity and flags.
        id = *recorded;
        QP_CHECK(sc.execute(
            "UPDATE messages SET remote_id=?2,remote_rev=?3,message_id=coalesce(message_id,?4) WHERE id=?1",
            id, e.remote.remote_id, e.remote.remote_rev, e.message_id));
        QP_CHECK(apply_flags(sc, id, e.flags, e.keywords));
        touched.insert(id);
        continue;
      }
      // A new row is inserted with the envelope's revision, flags and keywords.
      auto inserted = QP_TRY(insert_server_message(db, sc, account_id, folder_id, e, take_id));
      id = inserted;
      if (rq.regular && element.expected_token) {
        QP_CHECK(mail_notifications::queue_new_mail_notice(db, folder_id, id, e.received_at.unix_seconds));
      }
    }
    touched.insert(id);
  }
  return {};
}

// The server's flag changes of one folder, for the messages the store has in that folder.
std::expected<void, StoreError> apply_server_flag_updates(StatementCache& sc, std::int64_t account_id,
                                                          const FolderDeltaBatch& element,
                                                          std::set<std::int64_t>& touched) {
  const std::int64_t folder_id = element.folder_id.value();
  for (const auto& c : element.delta.flag_updates) {
    auto found = QP_TRY(sc.query_optional<std::int64_t>(find_by_remote_sql, account_id, c.remote.remote_id));
    if (!found) continue;
    if (*found < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
    auto member = QP_TRY(sc.query_optional<std::int64_t>(
        "SELECT 1 FROM messages WHERE id=?1 AND (folder_id=?2 OR EXISTS(SELECT 1 FROM "
        "message_folders WHERE "
        "message_id=?1 AND folder_id=?2))",
        *found, folder_id));
    if (!member) continue;
    QP_CHECK(sc.execute("UPDATE messages SET remote_rev=?2 WHERE id=?1", *found, c.remote.remote_rev));
    QP_CHECK(apply_flags(sc, *found, c.flags, c.keywords));
    touched.insert(*found);
  }
  return {};
}

// The folder totals after the delta: a staging pass that changed something leaves the staging marker
// for the pass that ends it, which recounts the account's totals and clears the marker; otherwise the
// totals move by the changed messages' share, before and after.
std::expected<void, StoreError> settle_folder_totals(Database& db, const DeltaRequest& rq,
                                                     const std::string& marker_key,
                                                     const std::set<std::int64_t>& named_before,
                                                     const FolderContributions& before,
                                                     const DeltaEffects& fx) {
  // This delta's own changes, by their share of the totals before and after.
  auto count_own_changes = [&]() -> std::expected<void, StoreError> {
    std::set<std::int64_t> named_after = named_before;
    named_after.insert(fx.touched.begin(), fx.touched.end());
    auto after = QP_TRY(folder_contributions(db, rq.account_id, named_after));
    return apply_folder_contribution_change(db, rq.account_id, before, after);
  };
  if (rq.staged) {
    // The marker, and beside it the folders left uncounted; a marker without that list stays so.
    if (fx.changed && (!fx.marker_existed || fx.uncounted)) {
      auto folders = QP_TRY(folders_of_staged_delta(db, rq, fx));
      if (fx.uncounted) folders.insert(fx.uncounted->begin(), fx.uncounted->end());
      QP_CHECK(put_setting(db, uncounted_folders_key(rq.account_id),
                           quillpost_contracts::json::to_json_text(folders)));
    }
    if (fx.changed && !fx.marker_existed) {
      QP_CHECK(put_setting(db, marker_key, "true"));
    }
  } else if (fx.marker_existed) {
    if (fx.uncounted) {
      // The folders the staging left are counted afresh, after this delta's own changes.
      if (fx.changed) {
        QP_CHECK(count_own_changes());
      }
      QP_CHECK(recount_folder_totals_of(db, rq.account_id, *fx.uncounted));
    } else {
      QP_CHECK(recount_folder_totals(db, rq.account_id));
    }
    QP_CHECK(raw_sql(db).execute("DELETE FROM settings WHERE key IN (?1,?2)", marker_key,
                                 uncounted_folders_key(rq.account_id)));
  } else if (fx.changed) {
    QP_CHECK(count_own_changes());
  }
  return {};
}

// The delta's writes, in one transaction: every check first, then envelopes and flag changes folder
// by folder, the removals, and the folder totals.
std::expected<void, StoreError> write_server_delta(Database& db, const DeltaRequest& rq, DeltaEffects& fx,
                                                   MailDeltaOutcome& outcome) {
  QP_CHECK(check_delta_account(db, rq.account_id, rq.plan, rq.preview()));
  QP_CHECK(check_delta_elements(db, rq.account_id, rq.batch));

  StatementCache sc(db);
  if (rq.regular) {
    QP_CHECK(open_notification_floors(sc, rq.batch));
  }
  const std::string marker_key = "internal.sync_staging." + std::to_string(rq.account_id);
  auto marker =
      QP_TRY(raw_sql(db).query_optional<std::int64_t>("SELECT 1 FROM settings WHERE key=?1", marker_key));
  fx.marker_existed = marker.has_value();
  if (fx.marker_existed) {
    auto uncounted = QP_TRY(load_uncounted_folders(db, rq.account_id));
    fx.uncounted = std::move(uncounted);
  }
  // Without the marker, or with the list of the folders it left uncounted, this delta's own changes
  // move the totals by their share.
  const bool incremental_totals = !rq.staged && (!fx.marker_existed || fx.uncounted.has_value());

  auto named = QP_TRY(messages_named_before(sc, rq.account_id, rq.batch, incremental_totals));
  FolderContributions before;
  if (incremental_totals) {
    auto counted = QP_TRY(folder_contributions(db, rq.account_id, named.ids));
    before = std::move(counted);
  }

  MessageIdBlock take_id(db, named.expected_new);
  for (const auto& element : rq.batch) {
    QP_CHECK(apply_server_envelopes(db, sc, rq, element, take_id, fx));
    QP_CHECK(apply_server_flag_updates(sc, rq.account_id, element, fx.touched));
  }
  QP_CHECK(
      apply_server_removals(db, sc, rq.account_id, rq.batch, rq.regular, fx.touched, fx.removed, outcome));

  fx.changed = !fx.touched.empty() || !fx.removed.empty();
  return settle_folder_totals(db, rq, marker_key, named.ids, before, fx);
}

// Tells the store's listeners what the delta changed: the messages changed or added, the ones
// deleted, and (unless it only staged headers) the folders it covered.
void broadcast_delta_changes(const Store& store, const DeltaRequest& rq, const DeltaEffects& fx) {
  const LocalId account = LocalId::from_row(rq.account_id);
  if (!fx.touched.empty()) {
    StoreChange change{ChangeScope::Messages, ChangeKind::Changed, account, std::nullopt, {}};
    for (auto id : fx.touched) change.ids.push_back(LocalId::from_row(id));
    broadcast_change(store, std::move(change));
  }
  if (!fx.removed.empty()) {
    StoreChange change{ChangeScope::Messages, ChangeKind::Removed, account, std::nullopt, {}};
    for (auto id : fx.removed) change.ids.push_back(LocalId::from_row(id));
    broadcast_change(store, std::move(change));
  }
  if (!rq.staged && (fx.marker_existed || fx.changed)) {
    std::vector<std::int64_t> ids;
    for (const auto& element : rq.batch) ids.push_back(element.folder_id.value());
    std::sort(ids.begin(), ids.end());
    StoreChange change{ChangeScope::Folders, ChangeKind::Changed, account, std::nullopt, {}};
    for (auto id : ids) change.ids.push_back(LocalId::from_row(id));
    broadcast_change(store, std::move(change));
  }
}

}  // namespace

std::expected<MailDeltaOutcome, StoreError> apply_server_mail_delta(
    const Store& store, std::int64_t account_id, const std::vector<FolderDeltaBatch>& batch, bool regular,
    const std::optional<mail_download::MobileMailPlan>& plan, bool staged) {
  MailDeltaOutcome outcome;
  if (batch.empty()) return outcome;
  const DeltaRequest rq{account_id, batch, regular, plan, staged};
  auto token_limit = QP_TRY(account_token_limit(store, account_id));
  QP_CHECK(check_delta_size(batch, token_limit));

  DeltaEffects fx;
  QP_CHECK(
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        return write_server_delta(db, rq, fx, outcome);
      }));
  broadcast_delta_changes(store, rq, fx);
  return outcome;
}

std::expected<void, StoreError> apply_inbox_preview(const Store& store, std::int64_t inbox_folder_id,
                                                    const std::vector<support::RemoteMessage>& envelopes) {
  if (envelopes.size() > 50) return std::unexpected(StoreError::invalid("Inbox preview exceeds 50 messages"));
  std::int64_t account_id = 0;
  {
    auto reader = QP_TRY(reader_connection(store));
    auto stmt =
        QP_TRY(raw_sql(reader.db()).prepare("SELECT account_id,role,is_virtual FROM folders WHERE id=?1"));
    QP_CHECK(stmt.bind_all(inbox_folder_id));
    auto row = QP_TRY(stmt.step());
    if (!row) return std::unexpected(StoreError::not_found());
    auto account = stmt.get<std::int64_t>(0);
    auto role = stmt.get<std::optional<std::string>>(1);
    auto is_virtual = stmt.get<bool>(2);
    if (!account || !role || !is_virtual)
      return std::unexpected(!account ? account.error() : !role ? role.error() : is_virtual.error());
    if (*role != std::optional<std::string>("inbox") || *is_virtual)
      return std::unexpected(StoreError::forbidden());
    account_id = *account;
  }
  FolderDeltaBatch element;
  element.delta.messages = envelopes;
  element.folder_id = LocalId::from_row(inbox_folder_id);
  QP_CHECK(apply_server_mail_delta(store, account_id, {element}, false, std::nullopt, false));
  return {};
}

std::expected<MailDeltaOutcome, StoreError> apply_folder_deltas(const Store& store, std::int64_t account_id,
                                                                const std::vector<FolderDeltaBatch>& batch) {
  if (batch.empty()) return MailDeltaOutcome{};
  return apply_server_mail_delta(store, account_id, batch, true, std::nullopt, false);
}

std::expected<void, StoreError> stage_server_headers(const Store& store, std::int64_t account_id,
                                                     quillpost_contracts::identity::LocalId folder,
                                                     std::optional<std::string> current_token,
                                                     quillpost_contracts::support::MailChanges chunk) {
  if (!chunk.removed.empty() || chunk.messages.size() + chunk.flag_updates.size() > kHeaderStagingLimit) {
    return std::unexpected(
        StoreError::invalid("Header staging requires at most 200 non-destructive envelopes"));
  }
  std::vector<FolderDeltaBatch> batch(1);
  batch[0].folder_id = folder;
  batch[0].expected_token = std::move(current_token);
  batch[0].delta = std::move(chunk);
  QP_CHECK(apply_server_mail_delta(store, account_id, batch, false, std::nullopt, true));
  return {};
}

std::expected<bool, StoreError> account_mail_is_empty(const Store& store, std::int64_t account_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto busy = QP_TRY(raw_sql(reader.db())
                         .query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM messages WHERE "
                                                    "account_id=?1) OR EXISTS(SELECT 1 FROM folders WHERE "
                                                    "account_id=?1 "
                                                    "AND sync_token IS NOT NULL)",
                                                    account_id));
  return busy == 0;
}

std::expected<SearchDocument, StoreError> load_search_terms_for_deletion(const Store& store,
                                                                         std::int64_t message_id) {
  return run_read_transaction(store, [&](Database& db) -> std::expected<SearchDocument, StoreError> {
    auto sidecar = QP_TRY(load_message_sidecar(db, message_id));
    if (!sidecar.index) {
      return std::unexpected(StoreError::conflict("Cached search terms need reconciliation before deletion"));
    }
    return *sidecar.index;
  });
}

}  // namespace quillpost_store
