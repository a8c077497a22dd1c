#include "quillpost_core/object/views/probe_account.hpp"
#include "quillpost_core/object/provider_factory.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "compose_internal.hpp"
#include "quillpost_net/form/email_domain.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/mpsc.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::views {

namespace model = quillpost_contracts::model;

namespace {

// Apple's iCloud Mail domains and servers, and Google's consumer mail domains, as they publish them.
constexpr std::array<std::string_view, 3> kIcloudDomains = {"icloud.com", "me.com", "mac.com"};
constexpr std::string_view kIcloudImapHost = "imap.mail.me.com";
constexpr std::string_view kIcloudSmtpHost = "smtp.mail.me.com";
constexpr std::array<std::string_view, 2> kGoogleDomains = {"gmail.com", "googlemail.com"};
constexpr auto kDiscoveryLimit = std::chrono::seconds(12);

CoreError not_found() { return discovery_not_found_error(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// White space as Unicode defines it, around the address.
std::string_view trimmed(std::string_view text) { return compose::detail::trim_white_space(text); }

// ASCII letters, digits and hyphens, neither first nor last.
bool label_form(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// An address of iCloud Mail's form: at most 320 bytes, no control or white space character, something
// before the first at sign and a dotted domain of ASCII letters, digits and inner hyphens after it. The
// servers are Apple's whatever the domain, so it is not held to the limits of a name looked up in DNS.
bool valid_icloud_address(std::string_view email) {
  namespace unicode = quillpost_platform::unicode;
  const auto characters = unicode::decode_utf8(email);
  if (email.size() > 320 || !characters) return false;
  if (std::any_of(characters->begin(), characters->end(), [](char32_t c) {
        return c < 0x21 || unicode::is_control(c) || unicode::is_white_space(c);
      }))
    return false;
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    const auto label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label_form(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

/// What one finished branch reported.
struct BranchReport {
  int branch = 0;
  std::optional<ProbeResult> result;
  bool google = false;
};

boost::asio::awaitable<void> run_branch(int branch, std::shared_ptr<DiscoveryBranches> branches,
                                        std::string address, std::string domain,
                                        quillpost_platform::MpscSender<BranchReport> reports,
                                        quillpost_platform::CancellationToken stop) {
  BranchReport report{branch, std::nullopt, false};
  switch (branch) {
    case 0: {
      auto answer =
          co_await quillpost_platform::with_cancellation(stop, branches->jmap_answer(address, domain));
      if (answer) report.result = std::move(*answer);
      break;
    }
    case 1: {
      // Without a domain the Google check can read, the answer is no without a lookup.
      if (domain.empty()) break;
      auto answer = co_await quillpost_platform::with_cancellation(stop, branches->google_hosted(domain));
      report.google = answer && *answer;
      break;
    }
    case 2: {
      auto answer = co_await quillpost_platform::with_cancellation(stop, branches->exchange(address, domain));
      if (answer) report.result = std::move(*answer);
      break;
    }
    default: {
      auto answer =
          co_await quillpost_platform::with_cancellation(stop, branches->mail_servers(address, domain));
      if (answer) report.result = std::move(*answer);
      break;
    }
  }
  if (stop.is_cancelled()) co_return;
  (void)reports.try_send(std::move(report));
}

/// Waits for the branches' reports and decides; none when every branch finished without a usable answer.
boost::asio::awaitable<std::optional<ProbeResult>> decide(
    quillpost_platform::MpscReceiver<BranchReport>* reports, std::string email) {
  std::array<bool, 4> finished{};
  std::optional<ProbeResult> preferred;
  std::optional<ProbeResult> fallback;
  for (;;) {
    if (finished[0] && finished[1]) {
      if (preferred) co_return preferred;
      if (fallback) co_return fallback;
    }
    if (finished[0] && finished[1] && finished[2] && finished[3]) co_return std::nullopt;
    auto report = co_await reports->recv();
    if (!report) co_return std::nullopt;
    finished[static_cast<std::size_t>(report->branch)] = true;
    // A JMAP answer ends the probe at once, whatever the other branches are doing.
    if (report->branch == 0 && report->result) co_return report->result;
    if (report->branch == 1 && report->google) preferred = gmail_probe_result(email);
    if ((report->branch == 2 || report->branch == 3) && report->result && !fallback)
      fallback = std::move(report->result);
  }
}

}  // namespace

CoreError discovery_not_found_error() {
  return core_error(
      "DiscoveryNotFound",
      "Account settings could not be detected. Enter the incoming and outgoing server hostnames below.",
      true);
}

boost::asio::awaitable<std::optional<ProbeResult>> NoDiscovery::jmap(std::string, std::string) {
  co_return std::nullopt;
}
boost::asio::awaitable<bool> NoDiscovery::google_hosted(std::string) { co_return false; }
boost::asio::awaitable<std::optional<ProbeResult>> NoDiscovery::exchange(std::string, std::string) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<ProbeResult>> NoDiscovery::mail_servers(std::string, std::string) {
  co_return std::nullopt;
}

boost::asio::awaitable<bool> DiscoveryBranches::exchange_endpoint_answers(std::string) { co_return false; }

boost::asio::awaitable<std::optional<ProbeResult>> DiscoveryBranches::jmap_answer(std::string address,
                                                                                  std::string domain) {
  co_return co_await jmap(std::move(address), std::move(domain));
}

bool is_icloud_address(std::string_view email) {
  email = trimmed(email);
  const auto at = email.find('@');
  if (at == std::string_view::npos) return false;
  const std::string domain = ascii_lower(email.substr(at + 1));
  for (auto d : kIcloudDomains) {
    if (domain == d) return true;
  }
  return false;
}

std::expected<ProbeResult, CoreError> icloud_mail_settings(std::string_view email) {
  email = compose::detail::trim_white_space(email);
  if (!valid_icloud_address(email))
    return std::unexpected(protocol_error("Enter a valid iCloud Mail email address"));
  ProbeResult result;
  result.kind = model::AccountKind::Imap;
  result.settings.kind = model::AccountKind::Imap;
  result.settings.email = std::string(email);
  result.settings.display_name = std::string(email);
  result.settings.colour = "#0078D4";
  result.settings.sync_window = model::SyncWindow::all();
  result.settings.endpoints = {{"imap_url", "imaps://" + std::string(kIcloudImapHost) + ":993"},
                               {"smtp_url", "smtp+starttls://" + std::string(kIcloudSmtpHost) + ":587"}};
  result.suggested_username = std::string(email);
  result.needs = {"app_password"};
  return result;
}

ProbeResult gmail_probe_result(const std::string& address) {
  const std::string email(trimmed(address));
  ProbeResult result;
  result.kind = model::AccountKind::Gmail;
  result.settings.kind = model::AccountKind::Gmail;
  result.settings.email = email;
  result.settings.display_name = email;
  result.settings.colour = "#0078D4";
  result.settings.sync_window = model::SyncWindow::all();
  result.suggested_username = email;
  result.needs = {"oauth"};
  return result;
}

boost::asio::awaitable<std::expected<ProbeResult, CoreError>> probe_account(
    std::string email, std::shared_ptr<DiscoveryBranches> branches, quillpost_platform::Clock* clock) {
  if (is_icloud_address(email)) co_return icloud_mail_settings(email);
  // The Google checks' reading of the domain, the one the Google check of the race makes too.
  auto domain = quillpost_net::form::email_domain(email, quillpost_net::form::kGoogleDomainRules);
  if (domain) {
    for (auto d : kGoogleDomains) {
      if (*domain == d) co_return gmail_probe_result(email);
    }
  }
  // Past the presets each source reads the address by its own rules (the mail servers' source trims it,
  // the Google check wants a dotted domain); only an address without an at sign asks none of them.
  if (email.find('@') == std::string::npos || !branches) co_return std::unexpected(not_found());

  // The branches report into a channel that holds all four reports, so that none of them ever waits; the
  // token stops every branch when the probe ends, however it ends.
  auto [sender, receiver] = quillpost_platform::mpsc_channel<BranchReport>(4);
  quillpost_platform::CancellationToken stop;
  struct StopOnExit {
    quillpost_platform::CancellationToken token;
    ~StopOnExit() { token.cancel(); }
  } stop_on_exit{stop};
  auto executor = co_await boost::asio::this_coro::executor;
  for (int branch = 0; branch < 4; ++branch) {
    boost::asio::co_spawn(executor, run_branch(branch, branches, email, domain.value_or(""), sender, stop),
                          boost::asio::detached);
  }
  auto decided = co_await quillpost_platform::with_timeout(*clock, kDiscoveryLimit, decide(&receiver, email));
  if (!decided || !*decided) co_return std::unexpected(not_found());
  co_return std::move(**decided);
}

boost::asio::awaitable<std::expected<ProbeResult, CoreError>> probe_exchange(
    std::string email, std::string ews_url, std::shared_ptr<DiscoveryBranches> branches) {
  const auto refused = [] {
    return std::unexpected(protocol_error("The EWS URL did not answer as a secure Exchange endpoint."));
  };
  auto url = quillpost_net::url::parse(ews_url);
  if (!url || url->scheme != "https" || url->path != "/EWS/Exchange.asmx" || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment || !branches) {
    co_return refused();
  }
  if (!co_await branches->exchange_endpoint_answers(url->href())) co_return refused();
  ProbeResult result;
  result.kind = model::AccountKind::ExchangeEws;
  result.settings.kind = model::AccountKind::ExchangeEws;
  result.settings.email = email;
  result.settings.display_name = email;
  result.settings.colour = "#0078D4";
  result.settings.sync_window = model::SyncWindow::all();
  result.settings.endpoints = {{"ews_url", ews_url}};
  result.suggested_username = email;
  result.needs = {"password"};
  co_return result;
}

boost::asio::awaitable<std::expected<ProbeResult, CoreError>> probe_workspace(
    std::string email, std::shared_ptr<DiscoveryBranches> branches, quillpost_platform::Clock* clock) {
  const auto unsupported = [](std::string_view text) {
    return std::unexpected(core_error("Unsupported", "Not supported: " + std::string(text), false));
  };
  constexpr std::string_view kNotFound =
      "Het Workspace JMAP-adres is niet automatisch gevonden. Controleer je e-mailadres, probeer opnieuw of "
      "stel de "
      "server handmatig in.";
  constexpr std::string_view kOauthOnly =
      "Deze Workspace-server vereist OAuth-aanmelding. Quillpost ondersteunt hier alleen een wachtwoord of "
      "app-wachtwoord.";
  std::string address(trimmed(email));
  auto at = address.rfind('@');
  if (!branches || at == std::string::npos) co_return unsupported(kNotFound);
  auto found = co_await quillpost_platform::with_timeout(*clock, kDiscoveryLimit,
                                                         branches->jmap(address, address.substr(at + 1)));
  if (!found || !*found) co_return unsupported(kNotFound);
  ProbeResult result = std::move(**found);
  if (std::ranges::find(result.needs, "password") == result.needs.end()) co_return unsupported(kOauthOnly);
  result.suggested_username = result.settings.email;
  co_return result;
}

}  // namespace quillpost_core::views

namespace quillpost_core {

// The factory's discovery lives with the probe: a factory that names no branches probes nothing.
std::shared_ptr<views::DiscoveryBranches> ProviderFactory::discovery() const {
  return std::make_shared<views::NoDiscovery>();
}

}  // namespace quillpost_core
