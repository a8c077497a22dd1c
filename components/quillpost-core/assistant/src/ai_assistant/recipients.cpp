// Recipient candidates from the user's contacts and the account's directory.

#include "quillpost_core/assistant/ai_assistant/recipients.hpp"

#include <algorithm>
#include <vector>

#include "quillpost_core/ai/output_checks.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/mail/exchange_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/contact_store.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::ai_assistant {

namespace {

// These two bound what is read from storage for one term; kCandidates bounds what is left after
// sorting.
constexpr std::uint32_t kContacts = 100;
constexpr std::uint32_t kRecentMessages = 50;
constexpr std::size_t kCandidates = 20;

// Both sides of a comparison must pass through this, or case and outer spaces would decide the
// match.
std::string folded(std::string_view text) {
  return ai_runtime::unicode_lower(ai_runtime::unicode_trim(text));
}

// Text that is not valid UTF-8 counts as holding a control character and is refused with it.
bool has_control(std::string_view text) {
  auto decoded = quillpost_platform::unicode::decode_utf8(text);
  if (!decoded) return true;
  return std::any_of(decoded->begin(), decoded->end(),
                     [](char32_t c) { return quillpost_platform::unicode::is_control(c); });
}

}  // namespace

// Scores 100 for an exact match, 75 for the start of a name, 55 for a match anywhere inside, else
// 0. With the name "Ann Lee", "ann lee" gives 100, "ann" 75 and "lee" 55. An empty term would
// match the start of every name, so callers must pass a real one.
std::uint8_t score_recipient_match(std::string_view term, std::string_view name, std::string_view second_name,
                                   std::string_view address) {
  const std::string t = folded(term);
  const std::string n = folded(name);
  const std::string s = folded(second_name);
  const std::string a = folded(address);
  std::string label;
  if (const auto at = a.find('@'); at != std::string::npos) {
    label = a.substr(at + 1);
    label = label.substr(0, label.find('@'));
    label = label.substr(0, label.find('.'));
  }
  if (t == n || t == s || t == a || t == label) return 100;
  if (n.starts_with(t) || s.starts_with(t)) return 75;
  if (n.find(t) != std::string::npos || s.find(t) != std::string::npos || a.find(t) != std::string::npos)
    return 55;
  return 0;
}

// Keeps one candidate for each address, whatever its case. Only a strictly higher score replaces
// an entry, so on a tie the one offered first stays; contacts are offered before recent senders.
void merge_recipient_candidate(std::map<std::string, AssistantRecipientCandidate>& candidates,
                               AssistantRecipientCandidate candidate) {
  std::string key = ai_runtime::unicode_lower(candidate.email);
  if (key.find('@') == std::string::npos) return;
  const auto found = candidates.find(key);
  if (found == candidates.end()) {
    candidates.emplace(std::move(key), std::move(candidate));
  } else if (candidate.score > found->second.score) {
    found->second = std::move(candidate);
  }
}

boost::asio::awaitable<std::expected<AssistantRecipientResolution, CoreError>> resolve_recipient(
    Core core, std::optional<quillpost_contracts::identity::LocalId> account, std::string term) {
  const std::string trimmed(ai_runtime::unicode_trim(term));
  // Counted in bytes after trimming, so a single two-byte letter is long enough.
  if (trimmed.size() < 2 || trimmed.size() > 128 || has_control(trimmed)) {
    co_return std::unexpected(protocol_error("Enter a recipient name or email address"));
  }
  AssistantRecipientResolution resolution{trimmed, {}, std::nullopt, false};
  // A full address needs no look-up: it becomes the only candidate and is picked at once. Its
  // score of 120 lies above anything score_recipient_match returns.
  if (is_email_address(trimmed)) {
    resolution.candidates.push_back(AssistantRecipientCandidate{
        trimmed, trimmed, AssistantRecipientSource::ExplicitAddress, account, std::nullopt, 120});
    resolution.auto_selected = 0;
    co_return resolution;
  }
  // The contacts and the senders of recent mail, read together in one task.
  struct Local {
    std::vector<quillpost_contracts::model::Contact> contacts;
    std::vector<quillpost_contracts::model::Address> senders;
  };
  // The task gets a pointer into this coroutine's frame, so `trimmed` must stay alive and
  // unchanged until the read has ended.
  const std::string* query = &trimmed;
  QP_CO_LET(
      auto local,
      run_storage_task(
          core,
          [query](const quillpost_store::Store& store) -> std::expected<Local, quillpost_store::StoreError> {
            auto contacts = QP_TRY(
                quillpost_store::contact_rows::list_contacts(store, std::nullopt, *query, 0, kContacts));
            auto senders =
                QP_TRY(quillpost_store::search_assistant_recipients(store, *query, kRecentMessages));
            return Local{std::move(contacts), std::move(senders)};
          }));
  std::map<std::string, AssistantRecipientCandidate> found;
  for (const auto& contact : local.contacts) {
    for (const auto& email : contact.emails) {
      // Each address is scored by itself: a contact whose name matches exactly but who has two
      // addresses gives two candidates, and the user must choose.
      const auto score = score_recipient_match(trimmed, contact.display_name, contact.org, email.value);
      if (score == 0) continue;
      merge_recipient_candidate(
          found,
          AssistantRecipientCandidate{contact.display_name, email.value, AssistantRecipientSource::Contact,
                                      contact.remote.account_id, contact.id, score});
    }
  }
  for (const auto& sender : local.senders) {
    const std::string name = sender.name.value_or(sender.email);
    const auto score = score_recipient_match(trimmed, name, "", sender.email);
    if (score == 0) continue;
    merge_recipient_candidate(
        found, AssistantRecipientCandidate{name, sender.email, AssistantRecipientSource::RecentMail,
                                           std::nullopt, std::nullopt, score});
  }
  // The directory is asked only when nothing was found locally and an account is known. Its
  // failure is not an error; the result just stays without candidates.
  if (found.empty() && account) {
    auto entries = co_await exchange_services::search_directory(core, *account, trimmed);
    if (entries) {
      // Set whenever the directory answered, even if it found nobody.
      resolution.used_directory = true;
      for (const auto& entry : *entries) {
        for (const auto& email : entry.emails) {
          const auto score =
              score_recipient_match(trimmed, entry.display_name, entry.org.value_or(""), email);
          if (score == 0) continue;
          merge_recipient_candidate(found, AssistantRecipientCandidate{entry.display_name, email,
                                                                       AssistantRecipientSource::Directory,
                                                                       account, std::nullopt, score});
        }
      }
    }
  }
  for (auto& [key, candidate] : found) resolution.candidates.push_back(std::move(candidate));
  // Best score first, then by name and address, so the same candidates come out in the same order
  // each time.
  std::stable_sort(resolution.candidates.begin(), resolution.candidates.end(),
                   [](const auto& a, const auto& b) {
                     if (a.score != b.score) return a.score > b.score;
                     if (a.name != b.name) return a.name < b.name;
                     return a.email < b.email;
                   });
  // Must follow the sort, so that the weakest matches are the ones dropped.
  if (resolution.candidates.size() > kCandidates) resolution.candidates.resize(kCandidates);
  // Picks only a lone exact match. A lone candidate scoring 75 waits for the user, and so do two
  // scoring 100.
  if (resolution.candidates.size() == 1 && resolution.candidates.front().score == 100)
    resolution.auto_selected = 0;
  co_return resolution;
}

// An empty optional means time ran out; otherwise it holds the resolver's result or error, so
// callers have to test both layers.
boost::asio::awaitable<std::optional<std::expected<AssistantRecipientResolution, CoreError>>>
resolve_recipient_within(Core core, std::optional<quillpost_contracts::identity::LocalId> account,
                         std::string term, quillpost_platform::Clock::Duration limit) {
  auto& clock = core.clock();
  // Uses the steady clock, so a change of the system time neither shortens nor stretches the
  // limit.
  const auto deadline = clock.steady_now() + limit;
  auto looked_up = co_await quillpost_platform::with_timeout(
      clock, limit, resolve_recipient(core, account, std::move(term)));
  // An answer that arrives at the deadline or later is dropped even if the timeout let it through:
  // with a limit of 6 seconds, one after 5.9 counts and one after 6 does not.
  if (!looked_up || clock.steady_now() >= deadline) co_return std::nullopt;
  co_return std::move(*looked_up);
}

}  // namespace quillpost_core::ai_assistant
