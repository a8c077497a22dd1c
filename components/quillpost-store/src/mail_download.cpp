/*
 * Keeps the stored settings that decide how much mail an account holds on the device, and removes
 * cached messages that fall before a plan's cutoff. Download policies are JSON text in the
 * settings table, one row per account, while the device period of an account is a row of days and
 * generation that a running plan is checked against. Pruning works in pages: each page is one
 * write transaction that checks the plan, picks candidates by id, deletes the old unpinned ones
 * and reports where the next page starts. Unreferenced blobs are collected only after that
 * transaction has ended. The device tables are filled by init_mobile_policy, which does its larger
 * work just once.
 */
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_platform/result.hpp"

#include <limits>
#include <string>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "thread_rows_internal.hpp"

namespace quillpost_store::mail_download {

namespace {

// Account 7 gets the key internal.mail_download.v1.7, so each account has its own settings row.
std::string policy_key(std::int64_t account_id) {
  return "internal.mail_download.v1." + std::to_string(account_id);
}

}  // namespace

std::string serialize(const MailDownloadPolicy& policy) {
  return quillpost_contracts::json::to_json_text(policy);
}

// The text is parsed twice: once into the typed policy, which is what gets returned, and once into
// a tree that serves only to check how the window was written.
std::expected<MailDownloadPolicy, StoreError> read_stored_download_policy(std::string_view text) {
  auto parsed = quillpost_contracts::json::read_json<MailDownloadPolicy>(text);
  if (!parsed) return std::unexpected(StoreError::invalid("Invalid saved download policy"));
  // The window reader also takes {"All":null}, which is not the stored form of a window.
  auto tree = quillpost_contracts::json::parse_tree(text);
  if (!tree) return std::unexpected(StoreError::invalid("Invalid saved download policy"));
  // Points into `tree`, so it is valid only while that local lives; it stays null when the text
  // has no window member.
  const nlohmann::json* window = nullptr;
  if (tree->is_object()) {
    const auto member = tree->find("window");
    if (member != tree->end()) window = &*member;
  } else if (tree->is_array() && tree->size() == 2) {
    // A policy may also be written as an array of two values, with the window as the second.
    window = &(*tree)[1];
  }
  // A plain string or an object with a Days member passes, such as {"Days":30}. A null, a number
  // or {"All":null} has no such member and is refused, even though the typed reader took it.
  if (window == nullptr || !(window->is_string() || window->contains("Days")))
    return std::unexpected(StoreError::invalid("Invalid saved download policy"));
  return std::move(*parsed);
}

std::expected<void, StoreError> set_download_policy(const Store& store, std::int64_t account_id,
                                                    const MailDownloadPolicy& policy) {
  // An empty optional differs from one that holds 0, so a window without a day count passes here
  // and only an explicit zero is refused.
  if (policy.window.days() == std::optional<std::uint16_t>(0))
    return std::unexpected(StoreError::invalid("Choose a positive download period"));
  // The current policy is loaded for its error alone: if that fails, the call ends before anything
  // is written.
  QP_CHECK(load_download_policy(store, account_id));
  const std::string text = serialize(policy);
  auto written =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        // Checked in the same transaction as the insert, so the account cannot disappear between
        // the two and leave a settings row behind.
        auto exists = QP_TRY(
            raw_sql(db).query_value<bool>("SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account_id));
        if (!exists) return std::unexpected(StoreError::not_found());
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
            "value_json=excluded.value_json",
            policy_key(account_id), text));
        return {};
      });
  if (!written) return written;
  // Reached only once the write has succeeded, so listeners are not told of a change that was
  // refused.
  notify_settings_changed(store);
  return {};
}

// Clears the folder tokens of an account at most once. The marker row in settings records that it
// happened, and it is written in the same transaction as the reset, so neither is kept without the
// other.
std::expected<void, StoreError> reset_mail_sync_tokens(const Store& store, std::int64_t account_id) {
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
    auto marked = QP_TRY(raw_sql(db).execute(
        "INSERT OR IGNORE INTO settings(key,value_json) SELECT ?1,'true' FROM accounts WHERE id=?2",
        "internal.all_headers.v1." + std::to_string(account_id), account_id));
    if (marked == 0) return {};  // done before, or no such account
    QP_CHECK(raw_sql(db).execute("UPDATE folders SET sync_token=NULL WHERE account_id=?1", account_id));
    return {};
  });
}

// Records that a body was left undownloaded and how many bytes it needs. The row is selected from
// messages, so an unknown message or one whose body is already cached adds nothing and still
// counts as success. A second call replaces the size: 4000 and then 9000 leaves 9000.
std::expected<void, StoreError> defer_body_download(const Store& store, std::int64_t message_id,
                                                    std::uint64_t required_bytes) {
  auto status = QP_TRY(content_cache::cache_status(store));
  // Without a cache status there is nothing to defer against, and the call succeeds without
  // writing.
  if (!status) return {};
  if (required_bytes == 0) required_bytes = 1;
  // SQLite integers are signed 64-bit, so a larger value would turn negative in the cast below.
  if (required_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(StoreError::invalid("Body size exceeds supported range"));
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(
      raw_sql(writer.db())
          .execute(
              "INSERT INTO mobile_deferred_bodies(message_id,required_bytes) SELECT id,?2 FROM messages "
              "WHERE id=?1 "
              "AND "
              "body_cached=0 ON CONFLICT(message_id) DO UPDATE SET required_bytes=excluded.required_bytes",
              message_id, static_cast<std::int64_t>(required_bytes)));
  return {};
}

std::expected<AccountMailPolicy, StoreError> account_mail_policy(Database& db, std::int64_t account_id) {
  auto stmt = QP_TRY(
      raw_sql(db).prepare("SELECT mail_days,generation FROM mobile_account_policy WHERE account_id=?1"));
  QP_CHECK(stmt.bind_all(account_id));
  auto row = QP_TRY(stmt.step());
  // An account without a row has the default period: 30 days, generation 0.
  if (!row) return AccountMailPolicy{};
  auto days = QP_TRY(stmt.get<std::int64_t>(0));
  auto generation = QP_TRY(stmt.get<std::int64_t>(1));
  // The schema keeps the days to 7, 30, 90 or 180.
  return AccountMailPolicy{static_cast<std::int16_t>(days), generation};
}

// Call this inside the transaction whose writes depend on the plan; checked earlier, the policy
// could change before they land. Both days and generation must match: a plan made for 30 days at
// generation 4 conflicts with 30 days at generation 5. A missing cache budget is a conflict too.
std::expected<void, StoreError> ensure_mail_policy_unchanged(Database& db, const MobileMailPlan& plan) {
  auto current = QP_TRY(account_mail_policy(db, plan.account_id));
  auto budget = QP_TRY(content_cache::mail_cache_budget(db));
  if (!budget || current != AccountMailPolicy{plan.mail_days, plan.generation}) {
    return std::unexpected(StoreError::conflict("Device mail period changed during synchronization"));
  }
  return {};
}

namespace {

// Must equal the LIMIT in prune_candidates, because a full page is recognised by comparing the row
// count with this number.
constexpr std::int64_t kPrunePage = 500;
// The seconds of the first and the last day that a date and time can carry (years -262143 to 262142).
constexpr std::int64_t kFirstSecond = -96'465'292LL * 86'400;
// The day count is the first day past the range, so one second less gives the last valid second,
// 8210266876799.
constexpr std::int64_t kLastSecond = 95'026'237LL * 86'400 - 1;

struct PruneCandidate {
  std::int64_t id = 0;
  std::int64_t received_seconds = 0;
  std::optional<std::string> precise_received;
};

// The exact receive time of a candidate: the sidecar's when it has one, else the whole seconds of the
// column.
std::expected<quillpost_contracts::DateTime, StoreError> received_time(const PruneCandidate& candidate) {
  if (candidate.precise_received) {
    auto parsed = quillpost_contracts::json::parse_date_time(*candidate.precise_received);
    if (!parsed) return std::unexpected(StoreError::invalid("Invalid received date"));
    return *parsed;
  }
  // Only the column value needs this range check, since the sidecar's text has already gone
  // through the date parser.
  if (candidate.received_seconds < kFirstSecond || candidate.received_seconds > kLastSecond)
    return std::unexpected(StoreError::invalid("Invalid received date"));
  return quillpost_contracts::DateTime{candidate.received_seconds, 0};
}

// Pages by id and not by offset: rows deleted from an earlier page do not shift the next one,
// which simply starts above `after_id`.
std::expected<std::vector<PruneCandidate>, StoreError> prune_candidates(Database& db,
                                                                        const MobileMailPlan& plan,
                                                                        std::int64_t after_id) {
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT id,received_at,json_extract(sidecar_json,'$.received_at') FROM messages WHERE account_id=?1 "
      "AND received_at<=?2 AND id>?3 ORDER BY id LIMIT 500"));
  // Whole seconds of the cutoff: a candidate is then compared to the nanosecond.
  QP_CHECK(stmt.bind_all(plan.account_id, plan.cutoff.unix_seconds, after_id));
  std::vector<PruneCandidate> out;
  while (QP_TRY(stmt.step())) {
    PruneCandidate candidate;
    candidate.id = QP_TRY(stmt.get<std::int64_t>(0));
    candidate.received_seconds = QP_TRY(stmt.get<std::int64_t>(1));
    candidate.precise_received = QP_TRY(stmt.get<std::optional<std::string>>(2));
    out.push_back(std::move(candidate));
  }
  return out;
}

// Removes one message with its search terms, one reference of its body and its thread when left empty.
std::expected<void, StoreError> remove_pruned_message(Database& db, std::int64_t message_id) {
  // Everything the clean-up needs is read from the row before it is deleted: the search terms
  // here, the blob and thread further down.
  auto sidecar = QP_TRY(load_message_sidecar(db, message_id));
  // Missing terms stop the removal even when the message has no index entry, because this test
  // comes before that lookup.
  if (!sidecar.index)
    return std::unexpected(StoreError::conflict("Missing original search terms for cache pruning"));
  // The index keeps no copy of its terms: an entry that was never written is not subtracted from it.
  if (QP_TRY(raw_sql(db).query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", message_id))) {
    QP_CHECK(remove_from_search_index(db, message_id, *sidecar.index));
  }
  const auto [blob, thread] = QP_TRY(message_blob_and_thread(db, message_id));
  QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", message_id));
  if (blob) {
    QP_CHECK(blobs::release_blob_reference(db, *blob));
  }
  // Runs after the delete, so that the message itself no longer keeps its thread in use.
  QP_CHECK(delete_thread_if_unused(db, thread));
  return {};
}

}  // namespace

// Handles one page; the caller passes the returned `after_id` back in while `more` is true. A
// missing `after_id` starts from the lowest id.
std::expected<PrunePage, StoreError> prune_messages_outside_period(const Store& store,
                                                                   const MobileMailPlan& plan,
                                                                   std::optional<std::int64_t> after_id) {
  PrunePage page;
  QP_CHECK(run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(ensure_mail_policy_unchanged(db, plan));
        auto candidates = QP_TRY(prune_candidates(db, plan, after_id.value_or(0)));
        std::vector<quillpost_contracts::identity::LocalId> removed;
        for (const PruneCandidate& candidate : candidates) {
          const auto received = QP_TRY(received_time(candidate));
          // The query let in the whole second of the cutoff, and the exact time decides here. With
          // a cutoff at 1000.5, a message from 1000.2 goes and one from 1000.7 stays, as does one
          // at exactly 1000.5.
          if (!(received < plan.cutoff)) continue;
          if (QP_TRY(content_cache::is_pinned_message(db, candidate.id))) continue;
          if (removed.empty()) {
            // The ids of the removed messages must not come back for later mail.
            QP_CHECK(next_local_id(db, LocalIdKind::Message, 0));
          }
          QP_CHECK(remove_pruned_message(db, candidate.id));
          removed.push_back(quillpost_contracts::identity::LocalId::from_row(candidate.id));
        }
        // Totals are recounted once per page, and one change carries all removed ids. A page that
        // removes nothing causes neither.
        if (!removed.empty()) {
          QP_CHECK(recount_folder_totals(db, plan.account_id));
          changes.push_back(StoreChange{ChangeScope::Messages, ChangeKind::Evicted,
                                        quillpost_contracts::identity::LocalId::from_row(plan.account_id),
                                        std::nullopt, removed});
        }
        // Counts candidates and not removals, so a page of 500 pinned messages still continues. If
        // exactly 500 were left, one more page follows; it is empty and returns `more` false with
        // `after_id` 0.
        page.more = candidates.size() == static_cast<std::size_t>(kPrunePage);
        page.after_id = candidates.empty() ? 0 : candidates.back().id;
        page.removed = static_cast<std::int64_t>(removed.size());
        return {};
      }));
  if (page.removed > 0) {
    // The removals stay committed whatever the collection answers.
    QP_CHECK(blobs::collect_garbage(store));
  }
  return page;
}

// Can run repeatedly: INSERT OR IGNORE leaves an existing budget and existing use records as they
// are.
std::expected<void, StoreError> init_mobile_policy(const Store& store) {
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
    // Content of kinds kept only on this device is never a cache to budget.
    const std::string kept_locally = quillpost_contracts::provider::store_texts_where(
        &quillpost_contracts::provider::AccountKindBehaviour::mail_kept_locally);
    auto created = QP_TRY(
        raw_sql(db).execute("INSERT OR IGNORE INTO mobile_device_policy(id,mail_cache_bytes) VALUES(1,?1)",
                            content_cache::kMobileFirstBudget));
    // Only the call that creates the policy row takes this branch. The row and the three
    // statements share a transaction, so a failure among them does not leave the row behind as a
    // sign of finished work.
    if (created != 0) {
      for (
          const char* sql : {
              "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT m.blob_hash FROM messages m JOIN "
              "accounts a "
              "ON a.id=m.account_id WHERE m.blob_hash IS NOT NULL AND a.kind NOT IN (SELECT value FROM "
              "json_each(?1))",
              "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT i.image_blob_hash FROM message_images i "
              "JOIN messages m ON m.id=i.message_id JOIN accounts a ON a.id=m.account_id WHERE a.kind NOT IN "
              "(SELECT value FROM json_each(?1))",
              // Every server account synchronises afresh under the device mode.
              "UPDATE folders SET sync_token=NULL WHERE account_id IN(SELECT id FROM accounts WHERE kind NOT "
              "IN (SELECT value FROM json_each(?1)))",
          }) {
        // Each statement takes the same single parameter, a JSON list of account kinds that
        // json_each unfolds into rows to exclude.
        QP_CHECK(raw_sql(db).execute(sql, kept_locally));
      }
    }
    // Every cached body of a server account has a use record; one without counts as the oldest.
    QP_CHECK(raw_sql(db).execute(
        "INSERT OR IGNORE INTO content_access SELECT m.id,0 FROM messages m JOIN accounts a ON "
        "a.id=m.account_id WHERE a.kind NOT IN (SELECT value FROM json_each(?1)) AND m.body_cached=1",
        kept_locally));
    return {};
  });
}

}  // namespace quillpost_store::mail_download
