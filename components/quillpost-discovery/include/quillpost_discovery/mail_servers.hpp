#pragma once
// Mail-server discovery: IMAP or POP3 with SMTP submission for an address, from the domain's service
// records, its autoconfiguration document and guessed host names, in that order of trust. Nothing is
// offered that has not answered a live probe.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/transport.hpp"
#include "quillpost_discovery/autoconfig.hpp"
#include "quillpost_discovery/environment.hpp"

namespace quillpost_discovery {

// What was found: settings of kind Imap or Pop3 with "imap_url"/"pop3_url" and "smtp_url", and the user
// name to suggest. The user must still give the password.
struct MailServerFinding {
  quillpost_contracts::support::AccountSettings settings;
  std::string suggested_username;
};

// Never fails: no domain, failed lookups, probes and fetches all end in nothing. Dropping the call stops
// every lookup, request and probe.
boost::asio::awaitable<std::optional<MailServerFinding>> discover_mail_servers(
    std::string email, DiscoveryEnvironment environment);

// The autoconfiguration fetch running beside discovery's other steps. Dropping it cancels its requests.
class RunningAutoconfig {
 public:
  // Starts the fetch on `executor`.
  RunningAutoconfig(boost::asio::any_io_executor executor, std::string email, std::string domain,
                    const DiscoveryEnvironment& environment);
  ~RunningAutoconfig();
  RunningAutoconfig(const RunningAutoconfig&) = delete;
  RunningAutoconfig& operator=(const RunningAutoconfig&) = delete;

  // Whether the fetch has ended, and what it found.
  bool done() const;
  const std::optional<FoundSettings>& result() const;
  // Waits for the fetch to end.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One probe pass while the autoconfiguration fetch goes on; the verified set of the candidates.
boost::asio::awaitable<std::set<std::string>> probe_with_autoconfig(
    std::vector<std::string> candidates, quillpost_connection::TrustAnchors anchors,
    RunningAutoconfig* autoconfig);

}  // namespace quillpost_discovery
