// The fixtures of assistant_harness.hpp, compiled once for the test sources that use them; the planner's
// half is in assistant_planning.cpp.

#include "assistant_harness.hpp"

#include <random>

#include <nlohmann/json.hpp>

#include "quillpost_imap/imap_provider.hpp"

namespace quillpost_sync::testing {

namespace qc = quillpost_contracts;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// The generator is seeded once per process and shared by all calls, without a lock. The suffix is
// a number below 1,000,000,000 without leading zeros, so its length varies from one to nine
// digits; a repeat is unlikely but possible.
std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1'000'000'000);
}

std::string raw_action(const std::string& kind, const std::string& recipient, const std::string& subject,
                       const std::string& body) {
  // Each key is written even when it has no value, so the text has the same shape for every kind.
  // dump escapes quotes and line breaks in the arguments, and json::array() makes attendees an
  // empty list where {} would give null.
  return nlohmann::json{{"kind", kind},
                        {"delivery", "draft"},
                        {"recipient", recipient},
                        {"account", ""},
                        {"subject", subject},
                        {"body", body},
                        {"title", ""},
                        {"start", ""},
                        {"end", ""},
                        {"calendar", ""},
                        {"attendees", nlohmann::json::array()},
                        {"location", ""},
                        {"meeting_url", ""},
                        {"question", ""},
                        {"search_query", ""}}
      .dump();
}

// Uses the same keys as raw_action, with the kind, delivery and calendar fixed. Start and end are
// passed on as given, without a check, so a test can also hand in malformed times.
std::string raw_event(const std::string& title, const std::string& start, const std::string& end) {
  return nlohmann::json{{"kind", "create_event"},
                        {"delivery", "draft"},
                        {"recipient", ""},
                        {"account", ""},
                        {"subject", ""},
                        {"body", ""},
                        {"title", title},
                        {"start", start},
                        {"end", end},
                        {"calendar", "Work"},
                        {"attendees", nlohmann::json::array()},
                        {"location", ""},
                        {"meeting_url", ""},
                        {"question", ""},
                        {"search_query", ""}}
      .dump();
}

// Turns the digits of a random number into letters, 0 to a and 9 to j, so "407" becomes "eah" and
// no digit is added to the prefix.
std::string unique_name(const std::string& prefix) {
  std::string out = prefix;
  for (char c : unique("")) out.push_back(static_cast<char>('a' + (c - '0')));
  return out;
}

void AssistantHarness::open_with(std::shared_ptr<quillpost_core::DefaultProviderFactory> providers) {
  // The base class name is needed here and in the forwarding members below: an unqualified call
  // would find this member again and recurse without end.
  SyncedCoreHarness::open_with(std::move(providers));
}

std::int64_t AssistantHarness::add(const qc::support::AccountSettings& settings,
                                   const qc::support::Credentials& credentials) {
  return SyncedCoreHarness::add(settings, credentials);
}

std::int64_t AssistantHarness::add_radicale_account(const std::string& url) {
  return SyncedCoreHarness::add_radicale_account(url);
}

void AssistantHarness::sync_and_wait(std::int64_t account) { SyncedCoreHarness::sync_and_wait(account); }

// Reads the folder through the given provider, so a test can compare the server's content with
// what the harness stored. A failed sync also gives an empty list, so an empty result alone does
// not prove that the folder is empty.
std::vector<qc::support::RemoteMessage> AssistantHarness::on_server(quillpost_imap::ImapProvider& server,
                                                                    std::int64_t account,
                                                                    const std::string& folder) {
  const RemoteRef ref{LocalId::from_row(account), folder, std::nullopt};
  auto changes = run(server.sync_folder(ref, std::nullopt, qc::model::SyncWindow::all()));
  if (!changes) return {};
  return changes->messages;
}

}  // namespace quillpost_sync::testing
