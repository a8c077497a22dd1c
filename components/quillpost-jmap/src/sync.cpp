// Folder synchronisation of the JMAP provider: a first pass lists the folder's query page by page, a later
// pass asks for the query's changes and the account's Email changes since the checkpoint.

#include <algorithm>
#include <iterator>
#include <set>

#include "mail.hpp"
#include "protocol_errors.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::sync {

namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::model::SyncWindow;
using OrderedJson = nlohmann::ordered_json;

using quillpost_jmap::errors::protocol;

// The ids one Email/query page asks for, and the most messages a window may hold (its ids and then its
// records are held together).
constexpr std::size_t kQueryPage = 200;
constexpr std::uint64_t kMostWindowMessages = 50000;
// The changes one Email/queryChanges and one Email/changes answer may carry.
constexpr std::size_t kQueryChanges = 50000;
constexpr std::size_t kEmailChanges = 200;

// The content of a checkpoint. Account, folder, window and cutoff tie it to the request it was
// made for, `after` repeats the date filter of the first pass, and `query` and `email` are the two
// server states the next pass starts from.
struct Token {
  std::string account;
  std::string folder;
  SyncWindow window;
  std::optional<DateTime> after;
  std::string query;
  std::string email;
  std::optional<DateTime> cutoff;
};

// Gives "All" or an object such as {"Days": 30}, the two forms read_window accepts; a change here
// needs the same change there.
Json window_json(const SyncWindow& window) {
  if (auto days = window.days()) return Json{{"Days", *days}};
  return "All";
}

std::optional<SyncWindow> read_window(const Json& value) {
  if (value == "All") return SyncWindow::all();
  // The upper bound keeps the cast to 16 bits exact: 65535 is read as it stands, while 65536 would
  // turn into 0 and is refused.
  if (value.is_object() && value.size() == 1 && value.contains("Days") &&
      value["Days"].is_number_unsigned() && value["Days"].get<std::uint64_t>() <= 65535)
    return SyncWindow::last_days(static_cast<std::uint16_t>(value["Days"].get<std::uint64_t>()));
  return std::nullopt;
}

// The outer optional tells whether the member could be read, the inner one whether it holds a
// date. Absent or null gives an empty date; a wrong type or a malformed date gives no result at
// all.
std::optional<std::optional<DateTime>> read_optional_date(const Json& token, const char* key) {
  auto it = token.find(key);
  if (it == token.end() || it->is_null()) return std::optional<DateTime>();
  if (!it->is_string()) return std::nullopt;
  auto parsed = quillpost_contracts::json::parse_date_time(it->get<std::string>());
  if (!parsed) return std::nullopt;
  return std::optional<DateTime>(*parsed);
}

// Any defect gives no token, which sync_mailbox answers with a conflict rather than a partial
// sync. The size is tested before parsing, so an oversized checkpoint costs no parsing work.
std::optional<Token> read_token(std::string_view text) {
  if (text.size() > kCheckpointLimit) return std::nullopt;
  // A member given twice would be read as its last occurrence; such a token was not written here.
  bool repeated = false;
  std::set<std::string> seen;
  Json parsed_text = quillpost_contracts::json::parse_limited_or_discarded(
      text, [&repeated, &seen](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 is the token's own object, so a repeated key inside a nested value does not
        // count. The callback only watches: it returns true for each event and so drops nothing
        // from the parsed value.
        if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
          repeated = true;
        return true;
      });
  if (parsed_text.is_discarded() || repeated) return std::nullopt;
  if (!parsed_text.is_object()) return std::nullopt;
  const Json& value = parsed_text;
  auto version = value.find("version");
  if (version == value.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return std::nullopt;
  Token token;
  for (auto [key, field] : {std::pair{"account", &token.account}, std::pair{"folder", &token.folder},
                            std::pair{"query", &token.query}, std::pair{"email", &token.email}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  auto window = value.find("window");
  if (window == value.end()) return std::nullopt;
  auto read = read_window(*window);
  if (!read) return std::nullopt;
  token.window = *read;
  auto after = read_optional_date(value, "after");
  auto cutoff = read_optional_date(value, "cutoff");
  // This tests the outer optionals, that is, whether both members were readable; tokens without a
  // date pass.
  if (!after || !cutoff) return std::nullopt;
  token.after = *after;
  token.cutoff = *cutoff;
  return token;
}

OrderedJson optional_date_json(const std::optional<DateTime>& value) {
  if (!value) return nullptr;
  return quillpost_contracts::json::format_date_time(*value);
}

// Members are written in a fixed order, as the ordered JSON type keeps the order of insertion.
// dump() throws on a string that is not UTF-8, which is why sync_mailbox calls this inside a try
// block.
std::string write_token(const Token& token) {
  OrderedJson out = OrderedJson::object();
  out["version"] = 1;
  out["account"] = token.account;
  out["folder"] = token.folder;
  // The window is built in the other JSON type, so it is carried over as text.
  out["window"] = OrderedJson::parse(window_json(token.window).dump());
  out["after"] = optional_date_json(token.after);
  out["query"] = token.query;
  out["email"] = token.email;
  out["cutoff"] = optional_date_json(token.cutoff);
  return out.dump();
}

// The ids a pass found and the states it ends in.
struct Listed {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::set<std::string> updated;
  std::string query_state;
  std::string email_state;
};

// A first pass: the account's Email state, then every id of the window, page by page.
boost::asio::awaitable<std::expected<Listed, ProviderError>> list_window(mail::SessionPtr session,
                                                                         std::string account, Json filter,
                                                                         Json sort) {
  Listed listed;
  // An Email/get without ids fetches no messages and still returns the account's state. It is
  // asked for before the listing, so a change made while the pages are read shows up in the next
  // pass; taken afterwards, such a change could be missed.
  Json probe_arguments{{"ids", Json::array()}, {"properties", Json::array({"id"})}};
  QP_CO_LET(auto probe,
            transport::call_method(session, account, "Email/get", {}, std::move(probe_arguments)));
  auto state = QP_CO_TRY(required_result_field(probe, "state"));
  listed.email_state = std::move(state);
  // The listing holds every id of the window and then every record: a window is refused past
  // kMostWindowMessages rather than read without end.
  std::optional<std::string> first_state;
  for (;;) {
    // The position is the number of ids held so far. A folder of 450 messages is read at positions
    // 0, 200 and 400, and the loop ends when 450 ids are held.
    Json arguments{{"filter", filter},
                   {"sort", sort},
                   {"position", listed.added.size()},
                   {"limit", kQueryPage},
                   {"calculateTotal", true}};
    QP_CO_LET(auto page, transport::call_method(session, account, "Email/query", {}, std::move(arguments)));
    auto page_state = QP_CO_TRY(required_result_field(page, "queryState"));
    // A new query state between pages means positions may have shifted, so ids could be skipped or
    // listed twice; the pass gives up with a conflict.
    if (first_state && *first_state != page_state) co_return std::unexpected(ProviderError::conflict());
    first_state = page_state;
    auto ids = QP_CO_TRY(read_id_list(page, "ids"));
    auto total_it = page.find("total");
    if (total_it == page.end() || !total_it->is_number_unsigned())
      co_return std::unexpected(protocol("JMAP query total is missing"));
    const std::uint64_t total = total_it->get<std::uint64_t>();
    // The total is checked on each page before its ids are kept, so a window that is too large is
    // refused on the first answer.
    if (total > kMostWindowMessages)
      co_return std::unexpected(protocol("Sync window exceeds 50000 messages; choose a shorter window"));
    // An empty page would be asked for again at the same position.
    if (ids.empty() && listed.added.size() < total)
      co_return std::unexpected(protocol("JMAP query made no progress"));
    std::ranges::move(ids, std::back_inserter(listed.added));
    if (listed.added.size() >= total) break;
  }
  listed.query_state = first_state.value_or("");
  co_return listed;
}

// A later pass: the folder query's changes since the token, then the account's Email changes.
boost::asio::awaitable<std::expected<Listed, ProviderError>> list_changes(mail::SessionPtr session,
                                                                          std::string account, Json filter,
                                                                          Json sort, Token token) {
  // Two sources are joined: the query's changes say which messages entered or left the folder's
  // window, and Email/changes says which messages of the whole account were altered, for instance
  // in their keywords.
  Listed listed;
  Json arguments{{"filter", filter},
                 {"sort", sort},
                 {"sinceQueryState", token.query},
                 {"maxChanges", kQueryChanges},
                 {"calculateTotal", true}};
  QP_CO_LET(auto delta,
            transport::call_method(session, account, "Email/queryChanges", {}, std::move(arguments)));
  if (!delta.contains("added") || !delta["added"].is_array())
    co_return std::unexpected(protocol("JMAP query delta is missing added records"));
  for (const Json& entry : delta["added"]) {
    auto id = QP_CO_TRY(required_result_field(entry, "id"));
    listed.added.push_back(std::move(id));
  }
  auto gone = QP_CO_TRY(read_id_list(delta, "removed"));
  listed.removed = std::move(gone);
  listed.email_state = token.email;
  // Each round starts from the state the previous one returned. Only "updated" is read, because
  // arrivals and departures come from the query's changes; the set merges an id that several
  // rounds report.
  for (int call = 1;; ++call) {
    Json change_arguments{{"sinceState", listed.email_state}, {"maxChanges", kEmailChanges}};
    QP_CO_LET(auto changes,
              transport::call_method(session, account, "Email/changes", {}, std::move(change_arguments)));
    auto ids = QP_CO_TRY(read_id_list(changes, "updated"));
    listed.updated.insert(ids.begin(), ids.end());
    auto new_state = QP_CO_TRY(required_result_field(changes, "newState"));
    auto more = changes.find("hasMoreChanges");
    if (more == changes.end() || !more->is_boolean())
      co_return std::unexpected(protocol("JMAP change-page marker is missing"));
    // More changes with an unchanged state would repeat the same request and get the same answer.
    if (more->get<bool>() && new_state == listed.email_state)
      co_return std::unexpected(protocol("JMAP changes made no progress"));
    listed.email_state = std::move(new_state);
    if (!more->get<bool>()) break;
    // With 200 changes a call, 1000 calls cover at most 200000. If the last of them still
    // announces more, the pass ends in a conflict.
    if (call == 1000) co_return std::unexpected(ProviderError::conflict());
  }
  auto new_query = QP_CO_TRY(required_result_field(delta, "newQueryState"));
  listed.query_state = std::move(new_query);
  co_return listed;
}

}  // namespace

// Without a checkpoint the window is listed in full; with one, only the changes since it are read.
// Both ways fill a Listed, from which full messages, flag updates, removals and the next
// checkpoint are made.
boost::asio::awaitable<std::expected<quillpost_contracts::support::MailChanges, ProviderError>> sync_mailbox(
    mail::SessionPtr session, quillpost_contracts::identity::LocalId local_account,
    quillpost_contracts::identity::RemoteRef folder, std::optional<std::string> checkpoint, SyncWindow window,
    std::optional<DateTime> cutoff) {
  auto resolved = QP_CO_TRY(resolve_remote_id(*session, folder.remote_id));
  const std::string account = resolved.account_id;
  const std::string mailbox = resolved.object_id;

  std::optional<Token> token;
  if (checkpoint) {
    token = read_token(*checkpoint);
    // The server states are only meaningful for the same account, folder and window, so a token
    // made for another request is refused.
    bool usable =
        token && token->account == account && token->folder == folder.remote_id && token->window == window;
    if (usable) {
      // The cutoff may stay or move forward: a token of 1 March serves a cutoff of 10 March. An
      // earlier cutoff would need messages the first pass did not list, and a cutoff on one side
      // alone does not match either.
      usable = (!token->cutoff && !cutoff) || (token->cutoff && cutoff && *token->cutoff <= *cutoff);
    }
    if (!usable) co_return std::unexpected(ProviderError::conflict());
  }

  std::optional<DateTime> after;
  if (token) {
    // The date is taken from the token and not worked out again from the clock: the query state
    // belongs to one exact filter, and a date that moved with the time of day would make it a
    // different query.
    after = token->after;
  } else if (cutoff) {
    // A cutoff takes the place of the window's days. Otherwise 30 days, for example, give a start
    // 2592000 seconds before now.
    after = cutoff;
  } else if (auto days = window.days()) {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    after = DateTime::from_sys(now - std::chrono::seconds(86400LL * *days));
  }
  Json filter = Json::object();
  filter["inMailbox"] = mailbox;
  if (after) filter["after"] = quillpost_contracts::json::format_date_time(*after);
  const Json sort = Json::array({Json{{"property", "receivedAt"}, {"isAscending", false}}});

  Listed listed;
  if (token) {
    QP_CO_LET(auto changed, list_changes(session, account, filter, sort, *token));
    listed = std::move(changed);
  } else {
    QP_CO_LET(auto window_ids, list_window(session, account, filter, sort));
    listed = std::move(window_ids);
  }
  std::vector<std::string>& added = listed.added;
  std::vector<std::string>& removed = listed.removed;

  // An id listed both as removed and as added is in the folder now: a message that changed its place, or
  // (Cyrus reports every new message so) one that just arrived. Its header is given in full, which the
  // caller stores whether it knew the message or not; reporting it as a state change only would lose
  // every new message of such a server.
  const std::set<std::string> still_added(added.begin(), added.end());
  std::erase_if(removed, [&](const std::string& id) { return still_added.contains(id); });

  quillpost_contracts::support::MailChanges changes;
  if (!added.empty()) {
    QP_CO_LET(auto records, mail::get_email_records(session, account, added));
    changes.messages.reserve(records.size());
    for (const auto& record : records) {
      // The records are fetched after the listing, so a message may have left the folder in
      // between. It counts as present only if the mailbox is in its map with the value true.
      auto in = record.mailbox_ids.find(mailbox);
      if (in == record.mailbox_ids.end() || !in->second) continue;
      // In a later pass the filter still has the token's older date. With a token from 1 March and
      // a cutoff of 10 March, a message of 5 March matches the query and is dropped here.
      if (cutoff && record.received_at < *cutoff) continue;
      changes.messages.push_back(mail::message_from_email(record, local_account, account, folder));
    }
  }
  // Messages just added are given in full above, so a separate flag update for them would be
  // redundant.
  std::vector<std::string> refresh;
  for (const auto& id : listed.updated)
    if (!still_added.contains(id)) refresh.push_back(id);
  if (!refresh.empty()) {
    QP_CO_LET(auto records, mail::get_email_records(session, account, refresh));
    for (const auto& record : records) {
      // Email/changes covers the whole account and knows nothing of the query's filter, so folder,
      // start date and cutoff are all tested again for each record.
      auto in = record.mailbox_ids.find(mailbox);
      if (in == record.mailbox_ids.end() || !in->second) continue;
      if (after && record.received_at < *after) continue;
      if (cutoff && record.received_at < *cutoff) continue;
      quillpost_contracts::support::RemoteMessageUpdate update;
      update.remote = {local_account, encode_remote_id(account, record.id), std::nullopt};
      update.keywords = mail::other_keywords(record.keywords);
      update.flags = mail::flags_from_keywords(record.keywords);
      changes.flag_updates.push_back(std::move(update));
    }
  }
  // What is left in `removed` are ids that were not added again; they are qualified with the
  // account to match the remote ids of the messages above.
  changes.removed = qualify_remote_ids(std::move(removed), account);
  // The start date is handed on unchanged and the cutoff is the current one, so the next pass
  // repeats the same filter and compares its cutoff with this one.
  Token next{account, folder.remote_id, window, after, listed.query_state, listed.email_state, cutoff};
  try {
    changes.checkpoint = write_token(next);
  } catch (const std::exception&) {
    co_return std::unexpected(protocol("Cannot encode JMAP sync token"));
  }
  co_return changes;
}

}  // namespace quillpost_jmap::sync
