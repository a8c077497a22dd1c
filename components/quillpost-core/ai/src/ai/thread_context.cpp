// The reference text of composing: the conversation of the source message and the user's own earlier
// mail to the same recipients, read from the local store only.

#include <algorithm>
#include <set>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_core/ai/composing.hpp"
#include "quillpost_core/ai/output_checks.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::ai_compose {

namespace {

using quillpost_contracts::identity::LocalId;

// Passed to the store as the size of its query, so the source message that load_thread_context may
// append comes on top of it.
constexpr std::uint32_t kThreadMessages = 12;
// Limits the body alone, after the quoted part is cut. The header lines of an entry are not
// counted here, but they do count in budget_thread.
constexpr std::size_t kThreadBodyCharacters = 3000;
// The scan for style examples looks at no more than this many rows and stops earlier once
// kStyleExamples of them match.
constexpr std::uint32_t kStyleCandidates = 150;
constexpr std::size_t kStyleExamples = 3;
constexpr std::size_t kStyleCharacters = 700;

std::string addresses(const std::vector<quillpost_contracts::model::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += a.email;
  }
  return out;
}

/// "2023-11-14 22:13:20 UTC" (a fraction only when the time has one).
std::string utc_text(quillpost_contracts::DateTime when) {
  // The contract's JSON form is reshaped: "2023-11-14T22:13:20Z" loses its T and its Z before "
  // UTC" is added.
  std::string text = quillpost_contracts::json::format_date_time(when);
  if (const auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  if (text.ends_with('Z')) {
    text.pop_back();
  } else if (text.size() > 6 && (text.ends_with("+00:00") || text.ends_with("-00:00"))) {
    text.resize(text.size() - 6);
  }
  return text + " UTC";
}

// Carries the row's account out of the storage task together with the ids, so that the caller can
// compare accounts before it loads a body.
struct ThreadRows {
  std::vector<std::int64_t> ids;
  std::int64_t source_account = 0;
};

struct StyleCandidates {
  std::vector<std::int64_t> ids;
};

}  // namespace

// Steps over whole UTF-8 sequences, so a cut does not split a character: for "aéb" and a count of
// 2 it moves 1 + 2 bytes and returns "aé". The result is a view into text, and the caller must
// keep that buffer alive.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const std::size_t length = quillpost_platform::unicode::utf8_sequence_length(text, at);
    // A length of zero still moves one byte, otherwise the same position would be counted until
    // the count ran out.
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, std::min(at, text.size()));
}

// Copies lines until the first one that starts with ">" after trimming, and drops that line with
// everything below it. "Hi\r\n> old\nbye" gives "Hi".
std::string unquoted_body(std::string_view body) {
  std::string out;
  for (bool first = true;; first = false) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A carriage return belongs to the line end only when a line feed follows, so one at the very
    // end of the body stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (ai_runtime::unicode_trim(line).starts_with('>')) break;
    // The separator goes before each line but the first, so a cut at a quote leaves no line feed
    // behind the last kept line.
    if (!first) out += '\n';
    out.append(line);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

std::string thread_entry_text(quillpost_contracts::DateTime when,
                              const std::vector<quillpost_contracts::model::Address>& from,
                              const std::vector<quillpost_contracts::model::Address>& to,
                              std::string_view subject, std::string_view body) {
  std::string text = "Date: " + utc_text(when);
  text += "\nFrom: " + addresses(from);
  text += "\nTo: " + addresses(to);
  text += "\nSubject: ";
  text.append(subject);
  text += "\nBody:\n";
  // The unquoted body is a temporary that first_characters only views. It lives until the end of
  // this statement, and append has copied the characters by then.
  text.append(first_characters(unquoted_body(body), kThreadBodyCharacters));
  return text;
}

// One storage task reads the ids and the owning account, then the bodies are loaded message by
// message. Without a source message the result is an empty list, not an error.
boost::asio::awaitable<std::expected<std::vector<ThreadContextEntry>, CoreError>> load_thread_context(
    Core core, std::optional<LocalId> source_id, LocalId account_id) {
  std::vector<ThreadContextEntry> entries;
  if (!source_id) co_return entries;
  const std::int64_t source = source_id->value();
  QP_CO_LET(auto rows,
            run_storage_task(
                core,
                [source](const quillpost_store::Store& store)
                    -> std::expected<ThreadRows, quillpost_store::StoreError> {
                  auto row = QP_TRY(quillpost_store::get_message(store, source));
                  auto ids = QP_TRY(quillpost_store::list_thread_context(store, source, kThreadMessages));
                  // The source message joins the conversation even if the store's list leaves it
                  // out, but only when its body is cached.
                  if (row.body_cached && std::find(ids.begin(), ids.end(), source) == ids.end()) {
                    ids.push_back(source);
                  }
                  return ThreadRows{.ids = std::move(ids), .source_account = row.account_id.value()};
                }));
  // Checked before any body is loaded, so a source message from another account gives an error and
  // none of its conversation.
  if (rows.source_account != account_id.value()) {
    co_return std::unexpected(protocol_error("The conversation belongs to another account"));
  }
  std::reverse(rows.ids.begin(), rows.ids.end());
  for (const std::int64_t id : rows.ids) {
    auto detail = co_await views::message_detail(core, LocalId::from_row(id));
    // A message that cannot be loaded is left out, and the others still form the context.
    if (!detail) continue;
    const auto& h = detail->headers;
    // The time of receipt stands in for a missing sending time.
    entries.push_back({.id = LocalId::from_row(id),
                       .text = thread_entry_text(h.sent_at.value_or(h.received_at), h.from, h.to, h.subject,
                                                 detail->body_text)});
  }
  co_return entries;
}

// Spends the budget from the last entry backwards, so the earliest entries are the ones cut or
// left out. In tier "C", three entries of 2500 characters keep the last two whole and 1000
// characters of the first. Any tier other than "B" or "C" gets 20000.
ThreadBudget budget_thread(const std::vector<ThreadContextEntry>& entries, std::string_view tier) {
  std::size_t budget = 20000;
  if (tier == "B") budget = 12000;
  if (tier == "C") budget = 6000;
  ThreadBudget out;
  for (auto it = entries.rbegin(); it != entries.rend() && budget > 0; ++it) {
    const std::string_view piece = first_characters(it->text, budget);
    // The budget is unsigned. Taking the smaller value keeps it from wrapping around if the two
    // ways of counting characters ever differ.
    budget -= std::min(budget, ai_runtime::unicode_length(piece));
    out.thread.emplace_back(piece);
  }
  // The pieces were gathered from the back, so this restores the order of the entries.
  std::reverse(out.thread.begin(), out.thread.end());
  out.sources_used = static_cast<std::uint32_t>(out.thread.size());
  return out;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> choose_style_examples(
    Core core, LocalId account_id, std::vector<std::string> recipients) {
  std::vector<std::string> examples;
  if (recipients.empty()) co_return examples;
  std::set<std::string> wanted;
  for (const auto& r : recipients) wanted.insert(ai_runtime::unicode_lower(r));
  const std::int64_t account = account_id.value();
  // The set stays in this coroutine's frame while the storage task is awaited, so the lambda can
  // hold a pointer instead of a copy.
  const std::set<std::string>* wanted_ptr = &wanted;
  QP_CO_LET(auto chosen,
            run_storage_task(
                core,
                [account, wanted_ptr](const quillpost_store::Store& store)
                    -> std::expected<StyleCandidates, quillpost_store::StoreError> {
                  StyleCandidates out;
                  auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
                  std::set<std::string> own;
                  for (const auto& a : accounts) {
                    if (a.id.value() != account) continue;
                    for (const auto& identity : a.identities)
                      own.insert(ai_runtime::unicode_lower(identity.email));
                  }
                  // With no address of its own the account cannot have a matching sender, so the
                  // query is spared.
                  if (own.empty()) return out;
                  auto ids = QP_TRY(quillpost_store::list_style_samples(store, account, kStyleCandidates));
                  for (const std::int64_t id : ids) {
                    // A failed read here ends the whole search with an error, whereas a body that
                    // cannot be loaded further down is merely skipped.
                    auto row = QP_TRY(quillpost_store::get_message(store, id));
                    const bool from_own = std::any_of(row.from.begin(), row.from.end(), [&](const auto& a) {
                      return own.contains(ai_runtime::unicode_lower(a.email));
                    });
                    const bool to_wanted = std::any_of(row.to.begin(), row.to.end(), [&](const auto& a) {
                      return wanted_ptr->contains(ai_runtime::unicode_lower(a.email));
                    });
                    // Both sides were lowercased, so case does not matter. One wanted address
                    // among the recipients is enough.
                    if (from_own && to_wanted) out.ids.push_back(id);
                    if (out.ids.size() == kStyleExamples) break;
                  }
                  return out;
                }));
  for (const std::int64_t id : chosen.ids) {
    auto detail = co_await views::message_detail(core, LocalId::from_row(id));
    if (!detail) continue;
    examples.emplace_back(first_characters(unquoted_body(detail->body_text), kStyleCharacters));
  }
  co_return examples;
}

}  // namespace quillpost_core::ai_compose
