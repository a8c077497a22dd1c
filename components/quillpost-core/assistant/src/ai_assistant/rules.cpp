/*
 * Checks, stores and loads the assistant's automation rules, and decides whether they let a
 * message go out without the user's approval. A save passes the format checks first, then takes
 * the assistant lock and runs one storage task that compares generations, looks up the sending
 * accounts and writes the record. The generation ties a save to the state its caller loaded: the
 * caller hands back the number it read, gets it raised by one, and is refused when the stored
 * number has moved on.
 */
#include "quillpost_core/assistant/ai_assistant/rules.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_core::ai_assistant {

namespace {

namespace json = quillpost_contracts::json;
using quillpost_contracts::identity::LocalId;
using quillpost_store::StoreError;

constexpr std::string_view kCheckRules = "Check the assistant automation rules";

// Spelled out as ASCII ranges, so neither the locale nor a negative char value can change the
// answer, as they could with std::isalnum.
bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The rules as stored: the eight members once each and no other.
std::expected<AssistantRules, StoreError> decode_rules(std::string_view text) {
  auto read = json::read_json<AssistantRules>(text);
  // A record that does not decode is an error and not a reason to fall back to default rules.
  if (!read) return std::unexpected(StoreError::json(read.error().text));
  return std::move(*read);
}

// Expects rules that passed check_rules and a caller holding the assistant lock, as update_rules
// arranges; it adds the checks that need the store.
std::expected<AssistantRules, StoreError> store_rules(const quillpost_store::Store& store,
                                                      AssistantRules rules) {
  auto text = QP_TRY(quillpost_store::load_assistant_rules_text(store));
  // With nothing stored the generation counts as 0, so a first save presents 0 and is written as
  // 1.
  std::uint64_t stored_generation = 0;
  if (text) stored_generation = QP_TRY(decode_rules(*text)).generation;
  // With 4 stored, presenting 3 or 5 is refused and presenting 4 is saved as 5.
  if (rules.generation != stored_generation) {
    return std::unexpected(
        StoreError::invalid("Assistant rules changed on this computer. Reload them first"));
  }
  if (!rules.send_account_ids.empty()) {
    auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
    for (const auto& id : rules.send_account_ids) {
      const bool usable = std::any_of(accounts.begin(), accounts.end(), [&](const auto& account) {
        return account.id == id && account.capabilities.mail && account.capabilities.drafts_on_server;
      });
      if (!usable)
        return std::unexpected(
            StoreError::invalid("Choose available sending accounts in the assistant rules"));
    }
  }
  // An unsigned counter would wrap to 0 here, the number that stands for nothing stored.
  if (stored_generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(StoreError::invalid("Assistant rule generation exhausted"));
  }
  rules.generation = stored_generation + 1;
  QP_TRY(quillpost_store::save_assistant_rules(store, stored_generation, stored_rules_json(rules)));
  return rules;
}

}  // namespace

bool is_email_address(std::string_view text) {
  for (char c : text) {
    // Also drops bytes from 0x80 up, whether char is signed (negative, so below 0x21) or unsigned
    // (above 0x7E).
    if (c < 0x21 || c > 0x7E || c == ',' || c == ';' || c == '<' || c == '>') return false;
  }
  // Splits at the first at sign; a second one lands in the domain, where the label check refuses
  // it.
  const auto at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.size() > 253 ||
      domain.find('.') == std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // Walks the dot-separated labels: "example.org" gives "example", then "org" with no dot after
  // it, which ends the loop. "example..org" and "example.org." both yield an empty label and fail.
  while (true) {
    const auto dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_label_character)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Holds only if all recipients match the allowlist. The limit is tested for 0 alone; messages
// already sent today are not counted here.
bool rules_allow_automatic_send(const AssistantRules& rules, LocalId account,
                                const std::vector<std::string>& recipients) {
  if (!rules.auto_send_mail || rules.daily_send_limit == 0) return false;
  const auto& accounts = rules.send_account_ids;
  if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) return false;
  // Without this, an empty recipient list would skip the loop below and be allowed.
  if (recipients.empty() || rules.send_allowlist.empty()) return false;
  for (const auto& recipient : recipients) {
    const std::string address = ascii_lower(recipient);
    const auto at = address.find('@');
    const bool allowed =
        std::any_of(rules.send_allowlist.begin(), rules.send_allowlist.end(), [&](const auto& e) {
          const std::string entry = ascii_lower(e);
          if (entry.starts_with('@'))
            return at != std::string::npos && address.compare(at, std::string::npos, entry) == 0;
          return entry == address;
        });
    if (!allowed) return false;
  }
  return true;
}

std::expected<void, CoreError> check_rules(const AssistantRules& rules) {
  auto ids = rules.send_account_ids;
  // Sorting a copy brings duplicates side by side and leaves the caller's order alone.
  std::sort(ids.begin(), ids.end(), [](LocalId a, LocalId b) { return a.value() < b.value(); });
  if (ids.size() > 100 || std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return std::unexpected(protocol_error(kCheckRules));
  }
  if (rules.send_allowlist.size() > 100) return std::unexpected(protocol_error(kCheckRules));
  for (const auto& entry : rules.send_allowlist) {
    if (entry.empty() || entry.size() > 254) return std::unexpected(protocol_error(kCheckRules));
    auto characters = quillpost_platform::unicode::decode_utf8(entry);
    if (!characters ||
        std::any_of(characters->begin(), characters->end(), quillpost_platform::unicode::is_white_space)) {
      return std::unexpected(protocol_error(kCheckRules));
    }
    if (entry.find('*') != std::string::npos) return std::unexpected(protocol_error(kCheckRules));
    const bool valid = entry.front() == '@' ? is_email_address("rule" + entry) : is_email_address(entry);
    if (!valid) return std::unexpected(protocol_error(kCheckRules));
  }
  if (rules.daily_send_limit > 100) return std::unexpected(protocol_error(kCheckRules));
  // A limit of 0 or empty lists are fine as long as automatic sending is off.
  if (rules.auto_send_mail &&
      (rules.send_account_ids.empty() || rules.send_allowlist.empty() || rules.daily_send_limit == 0)) {
    return std::unexpected(protocol_error(kCheckRules));
  }
  return {};
}

std::string stored_rules_json(const AssistantRules& rules) {
  // The tree's objects keep their members sorted by name.
  return json::dump_tree(json::to_tree(rules));
}

boost::asio::awaitable<std::expected<AssistantRules, CoreError>> load_rules(Core core) {
  auto loaded = co_await run_storage_task(
      core, [](const quillpost_store::Store& store) -> std::expected<AssistantRules, StoreError> {
        auto text = QP_TRY(quillpost_store::load_assistant_rules_text(store));
        if (!text) return AssistantRules{};
        return decode_rules(*text);
      });
  co_return loaded;
}

// The format checks run before the lock is taken, so malformed rules never wait for it. The guard
// lives in the coroutine frame and holds the lock until the save has finished.
boost::asio::awaitable<std::expected<AssistantRules, CoreError>> update_rules(Core core,
                                                                              AssistantRules rules) {
  QP_CO_CHECK(check_rules(rules));
  // The one place the rules save takes the assistant lock; executions and plan edits wait behind it.
  auto guard = co_await core.assistant_lock().lock();
  if (!guard) co_return std::unexpected(protocol_error(texts::kStorageWorkerStopped));
  // The task refers to the frame's record only (no owning captures through the coroutine parameter).
  const AssistantRules* presented = &rules;
  auto saved = co_await run_storage_task(
      core, [presented](const quillpost_store::Store& store) { return store_rules(store, *presented); });
  co_return saved;
}

}  // namespace quillpost_core::ai_assistant
