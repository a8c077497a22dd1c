/*
 * Reads members of Google items, splits iCalendar text into lines, and finds out what vanished
 * from a collection between two full listings. For the latter, load_id_set gives the ids of the
 * last pass, the caller gathers the present ones, and store_id_set saves these and reports the old
 * ids that are gone. The loaded set has to be handed back as `before`.
 */
#include "google_items.hpp"

#include "quillpost_gmail/calendar.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail::detail {

std::string text_or_empty(const Json& value, std::string_view key) {
  const auto* text = text_member(value, key);
  return text ? *text : std::string();
}

std::optional<std::string> if_match_of(const quillpost_contracts::identity::RemoteRef& ref) {
  if (!ref.remote_rev || ref.remote_rev->empty()) return std::nullopt;
  return ref.remote_rev;
}

Result<std::pair<std::string, std::string>> checked_pair(
    const GmailProvider& provider, const quillpost_contracts::identity::RemoteRef& ref) {
  // The account and length are checked before the id is split.
  QP_CHECK(provider.check_ref(ref));
  return parse_resource_pair(ref.remote_id);
}

std::vector<std::string> unfolded_lines(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Folds go before the text is split, so "SUMMARY:Lon\r\n ger" ends up as the one line
    // "SUMMARY:Longer".
    if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && text[i + 2] == ' ') {
      i += 2;
      continue;
    }
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ') {
      i += 1;
      continue;
    }
    joined += text[i];
  }
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // A blank line inside the text is kept as an empty entry, while a final line end adds none:
  // "A\r\n\r\nB\r\n" gives "A", "" and "B".
  while (pos < joined.size()) {
    auto eol = joined.find('\n', pos);
    std::string line = joined.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return lines;
}

Future<std::set<std::string>> load_id_set(GmailProvider* provider, std::string context,
                                          std::optional<std::string> token) {
  QP_CO_LET(auto previous, provider->load_checkpoint(std::move(context), std::move(token)));
  std::set<std::string> ids;
  // With an empty previous set, store_id_set has nothing to report as removed.
  if (!previous) co_return ids;
  if (!previous->is_array()) co_return std::unexpected(protocol_error("Invalid Google checkpoint"));
  for (const auto& id : *previous) {
    if (!id.is_string()) co_return std::unexpected(protocol_error("Invalid Google checkpoint"));
    ids.insert(id.get<std::string>());
  }
  co_return ids;
}

Future<IdSetUpdate> store_id_set(GmailProvider* provider, std::string context,
                                 std::optional<std::string> token, std::set<std::string> before,
                                 std::set<std::string> now) {
  IdSetUpdate update;
  // With {a, b, c} before and {b, d} now, a and c are reported and [b, d] is stored; the new d is
  // not reported.
  for (const auto& id : before)
    if (!now.contains(id)) update.removed.push_back(id);
  Json value = Json::array();
  for (const auto& id : now) value.push_back(id);
  QP_CO_LET(update.token, provider->store_checkpoint(std::move(context), std::move(token), std::move(value)));
  co_return update;
}

}  // namespace quillpost_gmail::detail
