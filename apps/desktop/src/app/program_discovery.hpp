#pragma once
// The discovery sources the program ships for account probing.

#include "quillpost_core/views/probe_account.hpp"
#include "quillpost_imap/discovery/environment.hpp"

namespace quillpost_desktop {

// JMAP discovery, the Google check, Exchange endpoints and mail servers (service records,
// autoconfiguration, host guesses, all probed). The maker's configuration service is not configured in
// this build, so JMAP discovery ends with its own domain's sources.
class ProgramDiscovery final : public quillpost_core::views::DiscoveryBranches {
 public:
  explicit ProgramDiscovery(quillpost_imap::discovery::DiscoveryEnvironment environment)
      : environment_(std::move(environment)) {}

  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> jmap(std::string address,
                                                                                 std::string domain) override;
  boost::asio::awaitable<bool> google_hosted(std::string domain) override;
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> exchange(
      std::string address, std::string domain) override;
  boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>> mail_servers(
      std::string address, std::string domain) override;
  boost::asio::awaitable<bool> exchange_endpoint_answers(std::string url) override;
  boost::asio::awaitable<std::optional<JmapAnswer>> jmap_answer(std::string address,
                                                                std::string domain) override;

 private:
  quillpost_imap::discovery::DiscoveryEnvironment environment_;
};

}  // namespace quillpost_desktop
