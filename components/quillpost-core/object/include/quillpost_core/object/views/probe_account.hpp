#pragma once
// Account discovery: turns an e-mail address into a suggested account configuration.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/views/probe_result.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_core::views {

/// The four discovery branches that the probe polls at once. A branch that fails answers nothing.
class DiscoveryBranches {
 public:
  virtual ~DiscoveryBranches() = default;
  /// Branch 0: JMAP discovery for the address; an answer ends the probe at once.
  virtual boost::asio::awaitable<std::optional<ProbeResult>> jmap(std::string address,
                                                                  std::string domain) = 0;
  /// Branch 1: whether Google hosts the domain's mail.
  virtual boost::asio::awaitable<bool> google_hosted(std::string domain) = 0;
  /// Branch 2: Exchange discovery.
  virtual boost::asio::awaitable<std::optional<ProbeResult>> exchange(std::string address,
                                                                      std::string domain) = 0;
  /// Branch 3: mail-server discovery.
  virtual boost::asio::awaitable<std::optional<ProbeResult>> mail_servers(std::string address,
                                                                          std::string domain) = 0;
  /// Branch 0 as the race runs it, within the race's own limit for it; by default `jmap`.
  virtual boost::asio::awaitable<std::optional<ProbeResult>> jmap_answer(std::string address,
                                                                         std::string domain);
  /// Whether `url` answers as a secure Exchange endpoint (asks for a usable sign-in, without signing in).
  /// The check of an address the user typed; no by default.
  virtual boost::asio::awaitable<bool> exchange_endpoint_answers(std::string url);
};

/// Branches that find nothing: the default of a program that registered no discovery of its own.
class NoDiscovery final : public DiscoveryBranches {
 public:
  boost::asio::awaitable<std::optional<ProbeResult>> jmap(std::string address, std::string domain) override;
  boost::asio::awaitable<bool> google_hosted(std::string domain) override;
  boost::asio::awaitable<std::optional<ProbeResult>> exchange(std::string address,
                                                              std::string domain) override;
  boost::asio::awaitable<std::optional<ProbeResult>> mail_servers(std::string address,
                                                                  std::string domain) override;
};

/// Whether the address (white space around it removed) is at one of Apple's iCloud Mail domains, compared
/// without regard to ASCII case.
bool is_icloud_address(std::string_view email);

/// "DiscoveryNotFound" "Account settings could not be detected. Enter the incoming and outgoing server
/// hostnames below.", retryable: nothing was found, or the probe ended without a result.
CoreError discovery_not_found_error();

/// The iCloud Mail preset for an address (IMAP with an app password). Error: "Protocol" "Enter a valid
/// iCloud Mail email address".
std::expected<ProbeResult, CoreError> icloud_mail_settings(std::string_view email);

/// The Gmail result: Gmail, the address without white space around it as e-mail, display name and user
/// name, colour "#0078D4", all mail, needs ["oauth"].
ProbeResult gmail_probe_result(const std::string& email);

/// The Exchange settings for an address and an EWS URL the user typed, once the URL answers as a secure
/// Exchange endpoint. The URL must be https with the path "/EWS/Exchange.asmx" and carry no user name,
/// password, query or fragment; it is stored as typed.
/// Error: "Protocol" "The EWS URL did not answer as a secure Exchange endpoint." for every refusal.
boost::asio::awaitable<std::expected<ProbeResult, CoreError>> probe_exchange(
    std::string email, std::string ews_url, std::shared_ptr<DiscoveryBranches> branches);

/// JMAP discovery alone, for the workspace service: the address without white space around it, at most
/// 12 s of `clock` time. Errors: "Unsupported" with "Het Workspace JMAP-adres is niet automatisch gevonden.
/// Controleer je e-mailadres, probeer opnieuw of stel de server handmatig in." when nothing is found, and
/// with "Deze Workspace-server vereist OAuth-aanmelding. Quillpost ondersteunt hier alleen een wachtwoord of
/// app-wachtwoord." when the server offers no password sign-in.
boost::asio::awaitable<std::expected<ProbeResult, CoreError>> probe_workspace(
    std::string email, std::shared_ptr<DiscoveryBranches> branches, quillpost_platform::Clock* clock);

/// iCloud addresses get the iCloud preset and Google consumer addresses the Gmail result, without network
/// work. Otherwise the four branches run concurrently for at most 12 s of `clock` time: a JMAP answer wins
/// at once; once JMAP has finished without one and the Google check has finished, the Gmail result (a
/// Google-hosted domain) or else the first answer of branch 2 or 3 is taken; otherwise the probe waits for
/// the remaining branches. Dropping the probe stops every branch.
/// Error: "DiscoveryNotFound" "Account settings could not be detected. Enter the incoming and outgoing server
/// hostnames below." (retryable) when nothing usable is found or the 12 s pass.
boost::asio::awaitable<std::expected<ProbeResult, CoreError>> probe_account(
    std::string email, std::shared_ptr<DiscoveryBranches> branches, quillpost_platform::Clock* clock);

}  // namespace quillpost_core::views
