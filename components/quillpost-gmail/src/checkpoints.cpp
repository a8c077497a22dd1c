// The checkpoints behind the short tokens the sync engine keeps. A scope (a mail folder, a calendar, a
// task list, the contacts) has one state row, "checkpoints:" and the digest of the scope, that maps the
// latest token and the one presented before it to their values.
//
// A value whose compact text is small stays in that row under its token. A larger one (the id set of a big
// calendar, twice over, would not fit one row) is cut into pieces of its compact text, each kept in a row
// of its own, "<row key>:<token>:<n>"; the scope's row then lists it under "parts" as token -> number of
// pieces. "parts" can never be a token, so rows written before values were cut read as they always did.

#include <algorithm>
#include <map>

#include "quillpost_gmail/provider.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

using detail::hex_digest;

namespace {

// Values up to this size stay in the scope's row, so that the row holds at most two of them.
constexpr std::size_t kInlineBytes = std::size_t{1} << 20;
// Bytes of compact text per piece. A piece is stored as a JSON string, which at worst doubles it (every
// quote and backslash escaped), so a piece stays well below the store's 8 MiB per value.
constexpr std::size_t kPieceBytes = std::size_t{3} << 20;
constexpr std::string_view kParts = "parts";

bool valid_token(std::string_view token) {
  if (token.size() != 67 || !token.starts_with("g1:")) return false;
  return std::all_of(token.begin() + 3, token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string row_key(std::string_view scope) { return "checkpoints:" + hex_digest(scope); }

std::string piece_key(std::string_view row, std::string_view token, std::size_t index) {
  return std::string(row) + ":" + std::string(token) + ":" + std::to_string(index);
}

ProviderError missing_checkpoint() {
  return protocol_error("Google checkpoint is missing; resynchronize this account");
}

// The compact text cut into pieces of at most `most` bytes, never inside a UTF-8 sequence.
std::vector<std::string> cut_into_pieces(std::string_view text, std::size_t most) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    std::size_t end = std::min(most, text.size());
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    pieces.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return pieces;
}

// token -> number of pieces, from the "parts" member of a scope's row; entries that are not a positive
// count are left out (they cannot be read back).
std::map<std::string, std::size_t> parts_of(const Json& row) {
  std::map<std::string, std::size_t> out;
  if (!row.is_object()) return out;
  auto parts = row.find(kParts);
  if (parts == row.end() || !parts->is_object()) return out;
  for (const auto& [token, count] : parts->items())
    if (count.is_number_unsigned() && count.get<std::size_t>() > 0)
      out.emplace(token, count.get<std::size_t>());
  return out;
}

// A value kept in pieces, put together again; none when a piece is gone or the text does not read.
Future<std::optional<Json>> read_pieces(ProviderStateStore* state, std::string row, std::string token,
                                        std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    QP_CO_LET(auto piece, state->load_state(piece_key(row, token, i)));
    if (!piece || !piece->is_string()) co_return std::optional<Json>();
    text += piece->get_ref<const std::string&>();
  }
  auto value = parse_state_text(text);
  if (value.is_discarded()) co_return std::optional<Json>();
  co_return std::optional<Json>(std::move(value));
}

Future<void> remove_pieces(ProviderStateStore* state, std::string row, std::string token, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    QP_CO_AWAIT_CHECK(state->remove_state(piece_key(row, token, i)));
  }
  co_return Result<void>();
}

}  // namespace

Future<std::optional<Json>> GmailProvider::load_checkpoint(std::string scope,
                                                           std::optional<std::string> token) {
  if (!token) co_return std::optional<Json>();
  if (!valid_token(*token)) co_return std::unexpected(protocol_error("Invalid Google checkpoint"));
  const std::string key = row_key(scope);
  QP_CO_LET(auto row, state_->load_state(key));
  if (!row || !row->is_object()) co_return std::unexpected(missing_checkpoint());
  if (auto found = row->find(*token); found != row->end()) co_return std::optional<Json>(*found);
  const auto parts = parts_of(*row);
  auto count = parts.find(*token);
  if (count == parts.end()) co_return std::unexpected(missing_checkpoint());
  QP_CO_LET(auto value, read_pieces(state_.get(), key, *token, count->second));
  if (!value) co_return std::unexpected(missing_checkpoint());
  co_return std::move(value);
}

// The pieces of the new value are written first and the row last, so that a failure on the way leaves the
// tokens already handed out readable. Pieces of the tokens that are dropped go before the row is replaced:
// a row that still names them after a failure answers "missing" for them, which sends the engine back to a
// full pass, and the next store removes what is left.
Future<std::string> GmailProvider::store_checkpoint(std::string scope, std::optional<std::string> previous,
                                                    Json value) {
  std::string bytes;
  try {
    bytes = value.dump();
  } catch (const nlohmann::json::exception&) {
    co_return std::unexpected(protocol_error("Invalid Google checkpoint"));
  }
  std::string token = "g1:" + hex_digest(bytes);
  const std::string key = row_key(scope);

  if (previous && !valid_token(*previous))
    co_return std::unexpected(protocol_error("Invalid Google checkpoint"));
  std::optional<Json> stored_row;
  QP_CO_LET(auto loaded, state_->load_state(key));
  if (loaded && loaded->is_object()) stored_row = std::move(*loaded);
  const auto stored_parts = stored_row ? parts_of(*stored_row) : std::map<std::string, std::size_t>();

  Json row = Json::object();
  std::map<std::string, std::size_t> parts;
  if (previous) {
    if (stored_row && stored_row->contains(*previous))
      row[*previous] = std::move((*stored_row)[*previous]);
    else if (auto kept = stored_parts.find(*previous); kept != stored_parts.end())
      parts.insert(*kept);
    else
      co_return std::unexpected(missing_checkpoint());
  }
  if (bytes.size() <= kInlineBytes) {
    parts.erase(token);
    row[token] = std::move(value);
  } else if (auto kept = stored_parts.find(token); kept != stored_parts.end()) {
    // The same value is already kept in pieces (its token names its content).
    parts.insert(*kept);
    row.erase(token);
  } else {
    const auto pieces = cut_into_pieces(bytes, kPieceBytes);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto written = co_await state_->write_state(piece_key(key, token, i), Json(pieces[i]));
      if (!written) {
        auto undone = co_await remove_pieces(state_.get(), key, token, i);
        static_cast<void>(undone);  // the failure of the write is the one to report
        co_return std::unexpected(std::move(written.error()));
      }
    }
    parts[token] = pieces.size();
    row.erase(token);
  }

  for (const auto& [old, count] : stored_parts) {
    if (parts.contains(old)) continue;
    QP_CO_AWAIT_CHECK(remove_pieces(state_.get(), key, old, count));
  }
  if (!parts.empty()) {
    Json listed = Json::object();
    for (const auto& [kept, count] : parts) listed[kept] = count;
    row[std::string(kParts)] = std::move(listed);
  }
  QP_CO_AWAIT_CHECK(state_->write_state(key, std::move(row)));
  co_return token;
}

}  // namespace quillpost_gmail
