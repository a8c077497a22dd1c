// The checkpoints behind the short tokens the sync engine keeps. A scope (a mail folder, a calendar, a
// task list, the contacts) has one state row, "checkpoints:" and the digest of the scope, whose members
// map tokens to their values: after each store, the token the engine presented and the new one.
//
// Earlier builds kept a value above 1 MiB in rows of its own, "<row key>:<token>:<n>", each a piece of its
// compact text, and listed it in the scope's row under "parts" as token -> number of pieces ("parts" can
// never be a token). Such a token still reads, so that an engine holding one carries on where it was; the
// next store puts its value into the scope's row like any other.

#include <algorithm>

#include "quillpost_gmail/provider.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

using detail::hex_digest;

namespace {

// The most compact text a state row takes.
constexpr std::size_t kLongestRow = 8388608;
constexpr std::string_view kParts = "parts";

bool valid_token(std::string_view token) {
  if (token.size() != 67 || !token.starts_with("g1:")) return false;
  return std::all_of(token.begin() + 3, token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string row_key(std::string_view scope) { return "checkpoints:" + hex_digest(scope); }

ProviderError missing_checkpoint() {
  return protocol_error("Google checkpoint is missing; resynchronize this account");
}

// The number of pieces an earlier build listed for `token` under "parts", none when it listed none (or
// listed something that is no positive count).
std::optional<std::size_t> pieces_of(const Json& row, const std::string& token) {
  auto parts = row.find(kParts);
  if (parts == row.end() || !parts->is_object()) return std::nullopt;
  auto count = parts->find(token);
  if (count == parts->end() || !count->is_number_unsigned() || count->get<std::size_t>() == 0)
    return std::nullopt;
  return count->get<std::size_t>();
}

// A value an earlier build kept in pieces, put together again; none when a piece is gone or the text does
// not read.
Future<std::optional<Json>> read_pieces(ProviderStateStore* state, std::string row, std::string token,
                                        std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    QP_CO_LET(auto piece, state->load_state(row + ":" + token + ":" + std::to_string(i)));
    if (!piece || !piece->is_string()) co_return std::optional<Json>();
    text += piece->get_ref<const std::string&>();
  }
  auto value = parse_state_text(text);
  if (value.is_discarded()) co_return std::optional<Json>();
  co_return std::optional<Json>(std::move(value));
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
  const auto count = pieces_of(*row, *token);
  if (!count) co_return std::unexpected(missing_checkpoint());
  QP_CO_LET(auto value, read_pieces(state_.get(), key, *token, *count));
  if (!value) co_return std::unexpected(missing_checkpoint());
  co_return std::move(value);
}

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

  Json row = Json::object();
  if (previous) {
    QP_CO_LET(auto kept, load_checkpoint(scope, *previous));
    row[*previous] = std::move(*kept);
  }
  row[token] = value;
  // Two id sets of a collection near the listing limit (a calendar of some 30,000 events with the long
  // ids of group calendars) can pass what one row takes while one alone fits: the row then keeps the new
  // value only, so that the collection keeps synchronising. An engine that missed the new token and
  // presents the old one again is told the checkpoint is missing and starts over.
  if (previous && *previous != token && row.dump().size() > kLongestRow) {
    row = Json::object();
    row[token] = std::move(value);
  }
  QP_CO_AWAIT_CHECK(state_->write_state(key, std::move(row)));
  co_return token;
}

}  // namespace quillpost_gmail
