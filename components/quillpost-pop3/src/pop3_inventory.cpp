#include "quillpost_pop3/pop3_inventory.hpp"
#include "quillpost_platform/result.hpp"

#include <set>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_pop3/pop3_provider.hpp"

namespace quillpost_pop3 {

namespace asio = boost::asio;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::support::RemoteMessage;

namespace {

// Splits at LF (a CR before it dropped); a final piece without LF counts as a line when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The fields of one line of valid UTF-8, separated by runs of Unicode white space.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  auto points = quillpost_platform::unicode::decode_utf8(line);
  if (!points) return fields;
  std::string current;
  bool open = false;
  for (char32_t cp : *points) {
    if (quillpost_platform::unicode::is_white_space(cp)) {
      if (open) fields.push_back(std::move(current));
      current.clear();
      open = false;
      continue;
    }
    quillpost_platform::unicode::append_utf8(current, cp);
    open = true;
  }
  if (open) fields.push_back(std::move(current));
  return fields;
}

// Decimal digits after an optional "+", at most `max`.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> read_number(const std::vector<std::string>& fields) {
  if (fields.empty()) return std::nullopt;
  auto n = read_decimal(fields[0], 4'294'967'295ULL);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

bool valid_unique_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxUniqueIdLength) return false;
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

ProviderError fail(const char* text) { return ProviderError::protocol(text); }

}  // namespace

Pop3Result<Pop3Inventory> parse_inventory(std::string_view uidl, std::string_view list) {
  if (!quillpost_platform::unicode::decode_utf8(list)) return std::unexpected(fail("Invalid POP3 inventory"));
  std::map<std::uint32_t, std::uint64_t> sizes;
  for (auto line : split_lines(list)) {
    const auto fields = split_fields(line);
    const auto number = read_number(fields);
    if (!number) return std::unexpected(fail("Invalid POP3 message index"));
    const auto size = fields.size() >= 2 ? read_decimal(fields[1], UINT64_MAX) : std::nullopt;
    if (!size) return std::unexpected(fail("Invalid POP3 message size"));
    if (fields.size() > 2 || sizes.contains(*number))
      return std::unexpected(fail("Duplicate POP3 inventory entry"));
    sizes.emplace(*number, *size);
  }

  if (!quillpost_platform::unicode::decode_utf8(uidl))
    return std::unexpected(fail("Invalid POP3 UIDL inventory"));
  Pop3Inventory inventory;
  std::set<std::uint32_t> numbers;
  for (auto line : split_lines(uidl)) {
    auto fields = split_fields(line);
    const auto number = read_number(fields);
    if (!number) return std::unexpected(fail("Invalid POP3 message index"));
    if (fields.size() < 2 || !valid_unique_id(fields[1])) return std::unexpected(fail("Invalid POP3 UIDL"));
    const auto listed = sizes.find(*number);
    if (listed == sizes.end()) return std::unexpected(fail("POP3 inventory changed during retrieval"));
    if (fields.size() > 2) return std::unexpected(fail("Duplicate POP3 UIDL"));
    if (inventory.contains(fields[1])) return std::unexpected(fail("Duplicate POP3 UIDL"));
    if (!numbers.insert(*number).second) return std::unexpected(fail("Duplicate POP3 UIDL"));
    if (inventory.size() >= kMaxInventoryEntries)
      return std::unexpected(fail("POP3 inventory exceeds its bounded source limit"));
    inventory.emplace(std::move(fields[1]), Pop3InventoryEntry{*number, listed->second});
  }
  if (inventory.size() != sizes.size())
    return std::unexpected(fail("POP3 inventory changed during retrieval"));
  return inventory;
}

asio::awaitable<Pop3Result<Pop3Inventory>> fetch_inventory(Pop3Session* session) {
  // Both answers are taken before either is read, so that one session's numbers describe both.
  QP_CO_LET(auto uidl, fetch_multiline(session, "UIDL", kInventoryBudget));
  QP_CO_LET(auto list, fetch_multiline(session, "LIST", kInventoryBudget));
  co_return parse_inventory(uidl, list);
}

std::string inventory_signature(const Pop3Inventory& inventory) {
  std::string array = "[";
  bool first = true;
  for (const auto& [id, entry] : inventory) {
    if (!first) array += ',';
    first = false;
    quillpost_contracts::json::write_string(array, id);
  }
  array += ']';
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(array));
}

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<DateTime> date_of_received(const std::string& field) {
  if (field.size() < 9) return std::nullopt;
  std::string lower = field.substr(0, 9);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower != "received:") return std::nullopt;
  const auto semicolon = field.rfind(';');
  if (semicolon == std::string::npos) return std::nullopt;
  return quillpost_contracts::provider::parse_rfc2822_date(
      trim(std::string_view(field).substr(semicolon + 1)));
}

}  // namespace

std::optional<DateTime> received_time_from_headers(std::string_view headers) {
  std::optional<std::string> field;
  for (auto line : split_lines(headers)) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && field) {
      *field += ' ';
      *field += trim(line);
      continue;
    }
    if (field) {
      if (auto date = date_of_received(*field)) return date;
    }
    field = std::string(line);
  }
  if (field) return date_of_received(*field);
  return std::nullopt;
}

asio::awaitable<Pop3Result<RemoteMessage>> fetch_header_summary(const Pop3Provider* provider,
                                                                Pop3Session* session, std::string unique_id,
                                                                std::uint32_t number, std::uint64_t size) {
  QP_CO_LET(auto headers, fetch_multiline(session, "TOP " + std::to_string(number) + " 0", kHeaderBudget));
  headers += "\r\n";  // the header block ends with its empty line
  const DateTime fetched = provider->now();
  const RemoteRef inbox{provider->account_id(), std::string(kInboxRemoteId), std::nullopt};
  quillpost_contracts::support::MessageMeta meta;
  meta.received_at = fetched;
  auto parsed = QP_CO_TRY(quillpost_mime::parse_message(headers, inbox, meta));
  RemoteMessage record = std::move(parsed.message);
  std::optional<DateTime> received;
  if (quillpost_platform::unicode::decode_utf8(headers)) received = received_time_from_headers(headers);
  record.received_at = received.value_or(fetched);
  record.size = size;
  record.remote = RemoteRef{provider->account_id(), unique_id, std::nullopt};
  record.folder = inbox;
  co_return record;
}

}  // namespace quillpost_pop3
