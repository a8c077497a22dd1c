/*
 * Searches for working mail servers of an address in steps and stops at the first step that gives
 * verified incoming and outgoing endpoints. discover_mail_servers trims the address and moves the
 * work to a strand, where discover_on_strand goes through preferred service records, the remaining
 * records, the autoconfiguration document and guessed hosts. RunningAutoconfig fetches the
 * document from the start, as a task beside these steps. The object and its task share a State
 * without a lock, so it must be created, used and destroyed on that one strand.
 */
#include "quillpost_discovery/mail_servers.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_discovery/dns.hpp"
#include "quillpost_discovery/probe.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_discovery {

namespace asio = boost::asio;

// Owned jointly by RunningAutoconfig and run_fetch, so it lasts until the later of the two is
// finished. The stop signal lives here because the running task is bound to its slot.
struct RunningAutoconfig::State {
  explicit State(asio::any_io_executor executor)
      : finished(executor, asio::steady_timer::time_point::max()) {}
  bool done = false;
  std::optional<FoundSettings> result;
  // Cancelled when the fetch ends: its expiry never comes, so a wait on it is a wait for the fetch.
  asio::steady_timer finished;
  asio::cancellation_signal stop;
  DiscoveryEnvironment environment;
};

namespace {

asio::awaitable<void> run_fetch(std::shared_ptr<RunningAutoconfig::State> state, std::string email,
                                std::string domain) {
  auto found =
      co_await fetch_autoconfig(std::move(email), std::move(domain), std::nullopt, state->environment);
  // The result and the flag are set before the timer is cancelled, so a woken waiter finds both.
  // Cancelling wakes only waits already under way; a later wait() sees the flag and does not
  // suspend.
  state->result = std::move(found);
  state->done = true;
  state->finished.cancel();
}

// Trims by code point, so white space beyond ASCII goes too. Text that is not valid UTF-8 comes
// back unchanged, and white space alone comes back empty.
std::string trim_white_space(std::string_view text) {
  auto decoded = quillpost_platform::unicode::decode_utf8(text);
  if (!decoded) return std::string(text);
  std::size_t first = 0;
  std::size_t last = decoded->size();
  while (first < last && quillpost_platform::unicode::is_white_space((*decoded)[first])) ++first;
  while (last > first && quillpost_platform::unicode::is_white_space((*decoded)[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) quillpost_platform::unicode::append_utf8(out, (*decoded)[i]);
  return out;
}

std::vector<std::string> endpoint_values(const quillpost_contracts::support::AccountSettings& settings) {
  std::vector<std::string> values;
  for (const auto& [key, value] : settings.endpoints) values.push_back(value);
  return values;
}

// True for an empty list, so callers must make sure that there was something to verify.
bool all_verified(const std::vector<std::string>& values, const std::set<std::string>& verified) {
  return std::ranges::all_of(values, [&](const std::string& v) { return verified.contains(v); });
}

// Works on a copy and keeps the position of each list and the order within it, because
// settings_from_srv reads the service from the one and the preference from the other. URLs are
// matched by exact text.
dns::CandidateLists keep_verified(dns::CandidateLists lists, const std::set<std::string>& verified) {
  for (auto& list : lists)
    std::erase_if(list, [&](const std::string& url) { return !verified.contains(url); });
  return lists;
}

std::vector<std::string> flatten(const dns::CandidateLists& lists) {
  std::vector<std::string> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

MailServerFinding finding(FoundSettings found) {
  return MailServerFinding{std::move(found.first), std::move(found.second)};
}

}  // namespace

RunningAutoconfig::RunningAutoconfig(asio::any_io_executor executor, std::string email, std::string domain,
                                     const DiscoveryEnvironment& environment)
    : state_(std::make_shared<State>(executor)) {
  state_->environment = environment;
  // A task of its own, so the fetch goes on while discovery waits for other steps; it owns its state, so
  // dropping discovery early leaves it nothing dangling.
  asio::co_spawn(executor, run_fetch(state_, std::move(email), std::move(domain)),
                 asio::bind_cancellation_slot(state_->stop.slot(), asio::detached));
}

RunningAutoconfig::~RunningAutoconfig() {
  // Every early return from discover_on_strand comes through here and so ends a fetch that is no
  // longer needed. Asio's cancellation signals are not thread-safe, so this must run on the strand
  // of the task.
  if (!state_->done) state_->stop.emit(asio::cancellation_type::all);
}

bool RunningAutoconfig::done() const { return state_->done; }

const std::optional<FoundSettings>& RunningAutoconfig::result() const { return state_->result; }

asio::awaitable<void> RunningAutoconfig::wait() {
  // A share of its own keeps the timer alive while this coroutine is suspended.
  std::shared_ptr<State> state = state_;
  while (!state->done) {
    // The cancelled timer reports an error, which is the expected way to wake up and is dropped.
    // Only the flag tells whether the fetch has ended.
    boost::system::error_code ignored;
    co_await state->finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Cancellation of the waiter itself also wakes it: stop waiting then.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
  }
}

asio::awaitable<std::set<std::string>> probe_with_autoconfig(std::vector<std::string> candidates,
                                                             quillpost_connection::TrustAnchors anchors,
                                                             RunningAutoconfig* autoconfig) {
  // The fetch runs as its own task meanwhile and fills its slot the moment it completes; the answer is
  // always the probe's.
  (void)autoconfig;
  co_return co_await probe::probe_endpoints(std::move(candidates), anchors);
}

namespace {

asio::awaitable<std::optional<MailServerFinding>> discover_on_strand(std::string address, std::string domain,
                                                                     DiscoveryEnvironment environment) {
  // The executor here is the strand, so the fetch runs on it as well. Starting it before the DNS
  // lookups lets its waiting time overlap with theirs and with the first probes.
  RunningAutoconfig autoconfig(co_await asio::this_coro::executor, address, domain, environment);

  dns::SrvDiscovery srv = co_await dns::discover_srv(domain, environment);
  const quillpost_connection::TrustAnchors anchors = quillpost_connection::TrustAnchors::built_in();

  // First pass: only the endpoints the service records prefer.
  auto preferred = dns::settings_from_srv(address, srv.lists);
  std::vector<std::string> first_candidates;
  if (preferred) first_candidates = endpoint_values(preferred->first);
  std::set<std::string> verified = co_await probe_with_autoconfig(first_candidates, anchors, &autoconfig);
  // `preferred` must be tested first: without it first_candidates is empty, all_verified is true,
  // and the empty optional would be dereferenced.
  if (preferred && all_verified(first_candidates, verified)) co_return finding(std::move(*preferred));

  // Second pass: every other published endpoint; incoming and outgoing may come from different records.
  std::vector<std::string> rest;
  for (const std::string& url : flatten(srv.lists)) {
    if (std::ranges::find(first_candidates, url) == first_candidates.end()) rest.push_back(url);
  }
  std::set<std::string> more = co_await probe_with_autoconfig(rest, anchors, &autoconfig);
  // Results of the first pass are kept. If the preferred imaps URL answered but its smtps partner
  // did not, that imaps URL can now be paired with a verified submission URL on port 587.
  verified.insert(more.begin(), more.end());
  if (auto published = dns::settings_from_srv(address, keep_verified(srv.lists, verified))) {
    co_return finding(std::move(*published));
  }

  // The autoconfiguration document, when every endpoint it names answers.
  if (!autoconfig.done()) co_await autoconfig.wait();
  if (const auto& documented = autoconfig.result()) {
    std::vector<std::string> values = endpoint_values(documented->first);
    std::set<std::string> confirmed = co_await probe::probe_endpoints(values, anchors);
    // The document's endpoints stand or fall together: they share one user name, so a single
    // verified one is not combined with servers from another source.
    if (all_verified(values, confirmed)) co_return finding(*documented);
  }

  // Guessed host names last.
  dns::CandidateLists guesses = endpoint_url(srv.hosts);
  std::set<std::string> answered = co_await probe::probe_endpoints(flatten(guesses), anchors);
  // The service counts before the host: an imaps URL that answered on the last guessed host beats
  // an imap+starttls URL on the first, because settings_from_srv takes the first non-empty list.
  if (auto guessed = dns::settings_from_srv(address, keep_verified(guesses, answered))) {
    co_return finding(std::move(*guessed));
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<MailServerFinding>> discover_mail_servers(std::string email,
                                                                        DiscoveryEnvironment environment) {
  std::string address = trim_white_space(email);
  auto domain = email_domain(address);
  // An address without a domain ends here, before any lookup, request or probe.
  if (!domain) co_return std::nullopt;
  // Everything of one call runs on one strand: the fetch's slot is read and written there only.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Awaiting the spawned task brings its result back to the caller's own executor; only the inner
  // work stays on the strand.
  co_return co_await asio::co_spawn(
      strand, discover_on_strand(std::move(address), std::move(*domain), std::move(environment)),
      asio::use_awaitable);
}

}  // namespace quillpost_discovery
