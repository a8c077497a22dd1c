/*
 * Converts stored message rows into in-memory records and writes the parts of a message kept
 * beside its plain columns: the sidecar JSON, the server flags and the full-text search entry. A
 * stored value of the wrong form gives an error, not a default. The sidecar load and the two
 * search index functions that take a Database build a StatementCache for that one call and pass it
 * to the mail_internal function of the same name. A message's search data lies in two tables,
 * messages_fts and messages_fts_map, under the message's own id in both.
 */
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "mail_rows_internal.hpp"
#include "message_columns_internal.hpp"
#include "message_statements_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace json = quillpost_contracts::json;
namespace model = quillpost_contracts::model;
using mail_internal::conversion_error;
using mail_internal::has_column;
using mail_internal::json_column;
using mail_internal::positive_id;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// Optional members are left out when empty, not written as null, so a plain message has just
// received_at and index. apply_server_flags relies on this: it looks for $.submission in the
// stored text.
std::string write_message_sidecar(const MessageSidecar& sidecar) {
  std::string out = "{";
  // This member has to stay first. received_at_sidecar_front knows a sidecar by its opening
  // characters alone, and with another member in front read_received_json would have to use its
  // slower or coarser sources.
  json::write_member(out, "received_at", sidecar.received_at);
  out.push_back(',');
  json::write_member(out, "index", sidecar.index);
  if (sidecar.draft) {
    out.push_back(',');
    json::write_member(out, "draft", *sidecar.draft);
  }
  if (sidecar.submission) {
    out.push_back(',');
    json::write_member(out, "submission", *sidecar.submission);
  }
  if (sidecar.sent_submission) {
    out.push_back(',');
    json::write_member(out, "sent_submission", *sidecar.sent_submission);
  }
  out.push_back('}');
  return out;
}

std::expected<MessageSidecar, StoreError> read_message_sidecar(std::string_view text) {
  auto parsed = json::read_json<MessageSidecar>(text);
  if (!parsed) return std::unexpected(StoreError::json(parsed.error().message()));
  return std::move(*parsed);
}

std::expected<MessageSidecar, StoreError> load_message_sidecar(Database& db, std::int64_t message_id) {
  mail_internal::StatementCache sc(db);
  return mail_internal::load_message_sidecar(sc, message_id);
}

// A missing message and a missing sidecar are told apart: no row gives the no-rows error, while a
// row whose sidecar_json is NULL gives a default-constructed MessageSidecar.
std::expected<MessageSidecar, StoreError> mail_internal::load_message_sidecar(StatementCache& sc,
                                                                              std::int64_t message_id) {
  auto& stmt = *QP_TRY(sc.get("SELECT sidecar_json FROM messages WHERE id=?1"));
  QP_CHECK(stmt.bind_all(message_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  // The cached statement is reset before anything is answered, an error included.
  auto read = stmt.get<std::optional<std::string>>(0);
  // The text is already in a string of its own here; SQLite's column memory does not last beyond a
  // reset.
  stmt.reset();
  const auto text = QP_TRY(std::move(read));
  MessageSidecar sidecar;
  if (text) sidecar = QP_TRY(read_message_sidecar(*text));
  return sidecar;
}

namespace {

// The sidecar read for its receive time alone; other members are skipped.
struct ReceivedOnly {
  // Empty when the sidecar gives no receive time; read_received_json then goes on to the
  // received_at column.
  std::optional<DateTime> received_at;
  friend constexpr auto describe(std::type_identity<ReceivedOnly>) {
    return quillpost_contracts::reflect::record<ReceivedOnly>(
        {"ReceivedOnly", "quillpost_store"},
        quillpost_contracts::reflect::field("received_at", &ReceivedOnly::received_at));
  }
};

// The receive time at the front of a sidecar of its writer's shape, from the sidecar's first
// characters (`head`); none when the sidecar has another shape.
std::expected<std::optional<DateTime>, StoreError> received_at_sidecar_front(std::string_view head) {
  constexpr std::string_view front = R"({"received_at":")";
  // Another shape is no error, so the caller can try its next source. Once these characters match,
  // a value that can't be read is an error and nothing else is tried.
  if (!head.starts_with(front)) return std::nullopt;
  // Starts at the value's first character, index 16. An escape is stepped over as two characters,
  // so an escaped quote does not end the value; a backslash as the last character read moves the
  // index one past the size, which the >= test below covers. For a 20-character value the loop
  // stops on the closing quote at 36.
  std::size_t end = front.size();
  while (end < head.size() && head[end] != '"') end += head[end] == '\\' ? 2 : 1;
  // A date and time is far shorter than the bytes read.
  if (end >= head.size())
    return std::unexpected(conversion_error("precise_received_at: not a date and time"));
  // Both quotes are included, so the slice is a complete JSON string and its escapes are decoded.
  // With the closing quote at 36 this takes 22 characters from index 15.
  auto text = json::read_json<std::string>(head.substr(front.size() - 1, end - front.size() + 2));
  if (!text) return std::unexpected(conversion_error("precise_received_at: " + text.error().message()));
  auto parsed = json::parse_date_time(*text);
  if (!parsed)
    return std::unexpected(conversion_error("precise_received_at: " + std::string(parsed.error())));
  return *parsed;
}

}  // namespace

// Tries the sources a query may have selected, from the cheapest precise one down: the sidecar's
// first characters, the time extracted by SQL, the whole sidecar, and last the received_at column,
// which holds whole seconds. A NULL source leads on to a later one, but text that fails to parse
// ends the read with an error.
std::expected<DateTime, StoreError> read_received_json(const Statement& row) {
  if (has_column(row, "sidecar_head")) {
    auto head = QP_TRY(row.get<std::optional<std::string>>("sidecar_head"));
    if (head) {
      auto front = QP_TRY(received_at_sidecar_front(*head));
      if (front) return *front;
    }
  }
  // The sidecar_json branch hangs on this column being absent, not on its being NULL. A query that
  // selects both, as page_folder_messages does, goes straight to the seconds when the extracted
  // value is NULL and never parses the sidecar.
  if (has_column(row, "precise_received_at")) {
    auto precise = QP_TRY(row.get<std::optional<std::string>>("precise_received_at"));
    if (precise) {
      auto parsed = json::parse_date_time(*precise);
      if (!parsed)
        return std::unexpected(conversion_error("precise_received_at: " + std::string(parsed.error())));
      return *parsed;
    }
  } else if (has_column(row, "sidecar_json")) {
    auto sidecar = QP_TRY(row.get<std::optional<std::string>>("sidecar_json"));
    if (sidecar) {
      auto parsed = json::read_json<ReceivedOnly>(*sidecar);
      if (!parsed) return std::unexpected(conversion_error("sidecar_json: " + parsed.error().message()));
      if (parsed->received_at) return *parsed->received_at;
    }
  }
  auto seconds = QP_TRY(row.get<std::int64_t>("received_at"));
  return mail_internal::from_unix(seconds);
}

// Lets one reader serve queries with and without a computed display folder; without one, the
// message's own folder_id is used.
std::expected<std::int64_t, StoreError> read_display_folder_id(const Statement& row) {
  return positive_id(row, has_column(row, "display_folder_id") ? "display_folder_id" : "folder_id");
}

namespace {

std::expected<Fingerprint, StoreError> hash_column(const Statement& row, std::string_view name) {
  auto bytes = QP_TRY(row.get<std::vector<std::uint8_t>>(name));
  // std::copy writes as many bytes as the blob holds, so the length is settled first: a longer
  // blob would overrun the fingerprint and a shorter one would leave its tail unfilled.
  if (bytes.size() != 32) return std::unexpected(conversion_error(std::string(name) + " is not 32 bytes"));
  Fingerprint out;
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

std::expected<std::optional<DateTime>, StoreError> optional_time(const Statement& row,
                                                                 std::string_view name) {
  auto seconds = QP_TRY(row.get<std::optional<std::int64_t>>(name));
  // NULL stays an empty time, distinct from a stored 0, which is the Unix epoch.
  if (!seconds) return std::optional<DateTime>{};
  return std::optional<DateTime>{mail_internal::from_unix(*seconds)};
}

}  // namespace

std::expected<model::Message, StoreError> message_from_row(const Statement& row) {
  model::Message m;
  // Has to run first, because the remote reference below copies the account_id it fills in.
  QP_CHECK(mail_internal::read_message_columns(row, m));
  const auto remote_id = QP_TRY(row.get<std::optional<std::string>>("remote_id"));
  m.remote.account_id = m.account_id;
  m.remote.remote_id = model::stored_remote_id(remote_id);
  m.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  m.fingerprint = QP_TRY(hash_column(row, "blob_hash"));
  m.blob_ref = m.fingerprint;
  m.bcc = QP_TRY(json_column<std::vector<model::Address>>(row, "bcc_json"));
  m.reply_to = QP_TRY(json_column<std::vector<model::Address>>(row, "reply_to_json"));
  m.attachments = QP_TRY(json_column<std::vector<model::AttachmentMeta>>(row, "attachments_json"));
  const auto index_state = QP_TRY(row.get<std::optional<std::string>>("os_index_state"));
  // NULL leaves the state the model starts with, while a text the model does not know fails the
  // whole row.
  if (index_state) {
    auto state = model::os_index_state_from_store_text(*index_state);
    if (!state) return std::unexpected(conversion_error("unknown os_index_state"));
    m.os_index_state = *state;
  }
  m.os_index_at = QP_TRY(optional_time(row, "os_index_at"));
  return m;
}

// Replaces all seven flags and the keyword list together, so the caller passes the full state, not
// a change. A message whose sidecar has a submission is left alone, and that case, like an unknown
// id, still returns success. A NULL sidecar counts as having no submission. The index state
// becomes 'stale' only when the body is cached; otherwise it is kept.
std::expected<void, StoreError> apply_server_flags(Database& db, std::int64_t message_id,
                                                   const model::Flags& flags,
                                                   const std::vector<std::string>& keywords) {
  QP_CHECK(raw_sql(db).execute(
      "UPDATE messages SET seen=?2,flagged=?3,answered=?4,forwarded=?5,draft=?6,deleted=?7,junk=?8,"
      "keywords_json=?9,os_index_state=CASE WHEN body_cached=1 THEN 'stale' ELSE os_index_state END "
      "WHERE id=?1 AND json_extract(sidecar_json,'$.submission') IS NULL",
      message_id, flags.seen, flags.flagged, flags.answered, flags.forwarded, flags.draft, flags.deleted,
      flags.junk, json::to_json_text(keywords)));
  return {};
}

// Accepts 1 to 4096 bytes, counted as bytes and not characters, without control characters.
bool is_valid_remote_id(std::string_view remote_id) {
  if (remote_id.empty() || remote_id.size() > 4096) return false;
  for (std::size_t i = 0; i < remote_id.size(); ++i) {
    // Plain char may be signed, and a byte such as C3 would then be negative and fail the test for
    // values below 20 hex.
    auto c = static_cast<unsigned char>(remote_id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < remote_id.size()) {
      // The second byte decides: C2 85 is refused as a control character, while C2 A0, a no-break
      // space, passes.
      auto next = static_cast<unsigned char>(remote_id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::expected<void, StoreError> check_remote_ref(std::int64_t account_id, const RemoteRef& remote) {
  if (remote.account_id.value() != account_id || !is_valid_remote_id(remote.remote_id)) {
    return std::unexpected(StoreError::invalid("Remote reference crosses an account boundary or is invalid"));
  }
  return {};
}

std::expected<void, StoreError> index_message_text(Database& db, std::int64_t message_id,
                                                   const SearchDocument& terms) {
  mail_internal::StatementCache sc(db);
  return mail_internal::index_message_text(sc, message_id, terms);
}

std::expected<void, StoreError> remove_from_search_index(Database& db, std::int64_t message_id,
                                                         const SearchDocument& terms) {
  mail_internal::StatementCache sc(db);
  return mail_internal::remove_from_search_index(sc, message_id, terms);
}

namespace {

constexpr std::string_view kAddSearchEntry =
    "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
    "VALUES(?1,?2,?3,?4,?5,?6)";
// This is the FTS5 'delete' command, given as an insert into the column named after the table.
// FTS5 takes the tokens out by the values passed here, so they must equal the ones indexed; other
// text leaves stale tokens behind and damages the index.
constexpr std::string_view kRemoveSearchEntry =
    "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,to_text,body,attachment_names) "
    "VALUES('delete',?1,?2,?3,?4,?5,?6)";

// One of the search index's own statements, with a message's id and its terms as ?1 to ?6.
std::expected<void, StoreError> run_with_terms(mail_internal::StatementCache& sc, std::string_view sql,
                                               std::int64_t message_id, const SearchDocument& terms) {
  // Both statements number their parameters alike, since 'delete' is a literal in the second one.
  // A column added to one needs the same place in the other and here.
  QP_CHECK(sc.execute(sql, message_id, terms.subject, terms.from_text, terms.to_text, terms.body,
                      terms.attachment_names));
  return {};
}

}  // namespace

std::expected<void, StoreError> mail_internal::write_search_entry(StatementCache& sc, std::int64_t message_id,
                                                                  const SearchDocument& terms) {
  return run_with_terms(sc, kAddSearchEntry, message_id, terms);
}

std::expected<void, StoreError> mail_internal::erase_search_entry(StatementCache& sc, std::int64_t message_id,
                                                                  const SearchDocument& terms) {
  return run_with_terms(sc, kRemoveSearchEntry, message_id, terms);
}

// Message 42 gets the row (42,42), and running it again sets the same value, so unlike the insert
// in index_message_text it can be repeated.
std::expected<void, StoreError> mail_internal::map_search_entry(StatementCache& sc, std::int64_t message_id) {
  QP_CHECK(
      sc.execute("INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1) "
                 "ON CONFLICT(message_id) DO UPDATE SET fts_rowid=excluded.fts_rowid",
                 message_id));
  return {};
}

// Runs two statements without a transaction of its own. If the map insert fails, the entry already
// written stays unless the caller rolls back.
std::expected<void, StoreError> mail_internal::index_message_text(StatementCache& sc, std::int64_t message_id,
                                                                  const SearchDocument& terms) {
  QP_CHECK(write_search_entry(sc, message_id, terms));
  // A message indexed already keeps its map row, so this fails: its entry is removed first.
  QP_CHECK(sc.execute("INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1)", message_id));
  return {};
}

// The map is not consulted first, so the caller must know that the message is indexed and with
// which terms.
std::expected<void, StoreError> mail_internal::remove_from_search_index(StatementCache& sc,
                                                                        std::int64_t message_id,
                                                                        const SearchDocument& terms) {
  QP_CHECK(erase_search_entry(sc, message_id, terms));
  QP_CHECK(sc.execute("DELETE FROM messages_fts_map WHERE message_id=?1", message_id));
  return {};
}

}  // namespace quillpost_store
