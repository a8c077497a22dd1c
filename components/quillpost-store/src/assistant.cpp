/*
 * Stores the assistant's action receipts and rules, and answers its lookups of message
 * fingerprints and sender addresses. An action is first claimed under its request key and later
 * resolved once, as completed or uncertain; its receipt can be loaded at either stage. Claiming a
 * new action and saving rules both fail with a conflict when the rules generation the caller saw
 * is no longer current. Those checks share a write transaction with the writes they guard.
 */
#include "quillpost_store/parts/assistant.hpp"

#include "mail_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/parts/preferences.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/search_text.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::model::JsonValue;

// Returns true when this call made the claim and false when the key already has a receipt, so a
// caller can tell a first run from a repeat. The size limits count bytes.
std::expected<bool, StoreError> claim_assistant_action(const Store& store, std::string_view request_key,
                                                       std::string_view plan_id, std::uint8_t action_index,
                                                       std::string_view action_kind, bool counts_toward_limit,
                                                       std::uint16_t daily_limit,
                                                       std::uint64_t expected_generation) {
  if (request_key.empty() || request_key.size() > 300 || plan_id.size() > 256 || action_kind.size() > 40) {
    return std::unexpected(StoreError::invalid("Invalid assistant action key"));
  }
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<bool, StoreError> {
    auto existing = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
        "SELECT 1 FROM assistant_action_receipts WHERE request_key=?1", std::string(request_key)));
    // Tested before the generation and the limit, so a repeated request gets false even after the
    // rules changed or the day's quota ran out.
    if (existing) return false;
    if (QP_TRY(assistant_rules_generation(db)) != expected_generation) {
      return std::unexpected(StoreError::conflict("Assistant rules changed. Review the plan again"));
    }
    // The day's count is read only for actions that use the quota. With a limit of 5, a count of 4
    // passes and a count of 5 fails; a limit of 0 refuses every such action.
    if (counts_toward_limit && QP_TRY(assistant_sends_today(db)) >= daily_limit) {
      return std::unexpected(StoreError::conflict("Daily assistant send limit reached"));
    }
    QP_CHECK(raw_sql(db).execute(
        "INSERT INTO assistant_action_receipts(request_key,plan_id,action_index,action_kind,state,claimed_at,"
        "updated_at) VALUES(?1,?2,?3,?4,'claimed',datetime('now'),datetime('now'))",
        std::string(request_key), std::string(plan_id), static_cast<std::int64_t>(action_index),
        std::string(action_kind)));
    return true;
  });
}

// Moves a receipt out of 'claimed' once. The state test sits in the UPDATE itself, so a second
// call changes no row and gets the conflict, as does a key that was never claimed.
std::expected<void, StoreError> resolve_assistant_action(const Store& store, std::string_view request_key,
                                                         std::string_view state, const JsonValue& result) {
  if (state != "completed" && state != "uncertain") {
    return std::unexpected(StoreError::invalid("Invalid assistant receipt state"));
  }
  auto writer = QP_TRY(writer_connection(store));
  auto changed = QP_TRY(
      raw_sql(writer.db())
          .execute("UPDATE assistant_action_receipts SET state=?2,result_json=?3,updated_at=datetime('now') "
                   "WHERE request_key=?1 AND state='claimed'",
                   std::string(request_key), std::string(state), write_stored_json(result)));
  if (changed != 1) return std::unexpected(StoreError::conflict("Assistant action was already resolved"));
  return {};
}

// A key without a receipt gives an empty optional, not an error. A claim that has not been
// resolved has no result yet, so result_json stays unset.
std::expected<std::optional<AssistantActionReceipt>, StoreError> load_assistant_receipt(
    const Store& store, std::string_view request_key) {
  auto reader = QP_TRY(reader_connection(store));
  auto statement =
      QP_TRY(raw_sql(reader.db())
                 .prepare("SELECT request_key,plan_id,action_index,action_kind,state,result_json FROM "
                          "assistant_action_receipts "
                          "WHERE request_key=?1"));
  QP_CHECK(statement.bind_all(std::string(request_key)));
  if (!QP_TRY(statement.step())) return std::nullopt;
  AssistantActionReceipt receipt;
  receipt.request_key = QP_TRY(statement.column_text(0));
  receipt.plan_id = QP_TRY(statement.column_text(1));
  const std::int64_t index = QP_TRY(statement.column_int64(2));
  // Without this check the cast to 8 bits would silently turn 256 into 0 and point at a different
  // action.
  if (index < 0 || index > 255) return std::unexpected(StoreError::invalid("Invalid assistant receipt"));
  receipt.action_index = static_cast<std::uint8_t>(index);
  receipt.action_kind = QP_TRY(statement.column_text(3));
  receipt.state = QP_TRY(statement.column_text(4));
  if (!statement.column_is_null(5)) {
    receipt.result_json = QP_TRY(read_stored_json<JsonValue>(QP_TRY(statement.column_text(5))));
  }
  return receipt;
}

std::expected<std::optional<std::string>, StoreError> load_assistant_rules_text(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  return setting_value_json(reader.db(), kAssistantRulesKey);
}

// Stores the text as given, without parsing it. On a generation mismatch the stored rules stay
// untouched, so an edit based on outdated rules does not overwrite newer ones.
std::expected<void, StoreError> save_assistant_rules(const Store& store, std::uint64_t expected_generation,
                                                     std::string_view rules_json) {
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
    auto generation = QP_TRY(assistant_rules_generation(db));
    if (generation != expected_generation) {
      return std::unexpected(StoreError::conflict("Assistant rules changed. Reload them first"));
    }
    QP_CHECK(raw_sql(db).execute(
        "INSERT INTO settings(key,value_json) VALUES('internal.ai.assistant.rules.v1',?1) "
        "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json",
        std::string(rules_json)));
    return {};
  });
}

}  // namespace quillpost_store

namespace quillpost_store {

// An unknown message is an error, while a known one without a fingerprint gives an empty optional.
// A blob of the wrong length counts as no fingerprint, which also keeps the copy within the
// fixed-size array.
std::expected<std::optional<quillpost_contracts::identity::Fingerprint>, StoreError> message_fingerprint(
    const Store& store, std::int64_t message_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto statement = QP_TRY(raw_sql(reader.db()).prepare("SELECT fingerprint FROM messages WHERE id=?1"));
  QP_CHECK(statement.bind_all(message_id));
  if (!QP_TRY(statement.step())) return std::unexpected(StoreError::not_found());
  if (statement.column_is_null(0)) return std::nullopt;
  auto bytes = QP_TRY(statement.column_blob(0));
  quillpost_contracts::identity::Fingerprint fingerprint;
  if (bytes.size() != fingerprint.bytes.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), fingerprint.bytes.begin());
  return fingerprint;
}

namespace {

// `text` without Unicode white space at either end, or none when it is not UTF-8 or holds a control
// character.
std::optional<std::string> trimmed_search(std::string_view text) {
  namespace unicode = quillpost_platform::unicode;
  auto characters = unicode::decode_utf8(text);
  if (!characters) return std::nullopt;
  auto first = characters->begin();
  auto last = characters->end();
  while (first != last && unicode::is_white_space(*first)) ++first;
  while (last != first && unicode::is_white_space(*(last - 1))) --last;
  std::string out;
  // Control characters are looked for only after trimming, so a newline at the end is dropped
  // while a tab between two letters rejects the whole text.
  for (auto c = first; c != last; ++c) {
    if (unicode::is_control(*c)) return std::nullopt;
    unicode::append_utf8(out, *c);
  }
  return out;
}

}  // namespace

// Finds senders in stored mail, newest message first. The term is measured in UTF-8 bytes after
// trimming, so a single two-byte letter is long enough. The limit bounds the messages examined,
// not the addresses returned; several messages from one sender yield one entry.
std::expected<std::vector<quillpost_contracts::model::Address>, StoreError> search_assistant_recipients(
    const Store& store, std::string_view search, std::uint32_t limit) {
  using quillpost_contracts::model::Address;
  auto term = trimmed_search(search);
  if (!term || term->size() < 2 || term->size() > 128 || limit < 1 || limit > 50) {
    return std::unexpected(StoreError::invalid("Invalid assistant recipient search"));
  }
  // The column prefix confines the match to sender text, and the quotes make the term a phrase
  // rather than query syntax.
  const std::string phrase = "from_text:\"" + quote_fts_text(*term) + "\"";
  auto reader = QP_TRY(reader_connection(store));
  auto ids = QP_TRY(raw_sql(reader.db())
                        .query_column<std::int64_t>("SELECT m.id FROM messages_fts JOIN messages_fts_map f "
                                                    "ON f.fts_rowid=messages_fts.rowid JOIN messages m "
                                                    "ON m.id=f.message_id WHERE messages_fts MATCH ?1 AND "
                                                    "m.pending_purge IS NULL AND m.deleted=0 AND "
                                                    "m.junk=0 ORDER BY m.received_at DESC,m.id DESC LIMIT ?2",
                                                    phrase, static_cast<std::int64_t>(limit)));
  const std::string wanted = mail_internal::unicode_lower(*term);
  std::vector<Address> found;
  std::vector<std::string> taken;
  for (std::int64_t id : ids) {
    auto text = QP_TRY(
        raw_sql(reader.db()).query_optional<std::string>("SELECT from_json FROM messages WHERE id=?1", id));
    if (!text) continue;
    auto senders = quillpost_contracts::json::read_json<std::vector<Address>>(*text);
    // One unreadable sender list fails the whole search instead of being skipped.
    if (!senders) return std::unexpected(StoreError::json("Stored sender list is not valid JSON"));
    for (auto& sender : *senders) {
      std::string email = mail_internal::unicode_lower(sender.email);
      // The full-text match picks whole messages, and a message can list several senders, so each
      // one is tested again by address and name.
      const bool named =
          email.find(wanted) != std::string::npos ||
          (sender.name && mail_internal::unicode_lower(*sender.name).find(wanted) != std::string::npos);
      // The lowercased address is the duplicate key. Because ids run from newest to oldest, the
      // name and spelling kept are those of the newest message in which that sender matched.
      if (!named || std::find(taken.begin(), taken.end(), email) != taken.end()) continue;
      taken.push_back(std::move(email));
      found.push_back(std::move(sender));
    }
  }
  return found;
}

}  // namespace quillpost_store
