#pragma once
// The addresses of the loopback mail servers that the integration tests start
// (tests/servers/mailservers.sh writes them to ports.env in its state directory).

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_test_support {

/// The KEY=value lines of `state_dir`/ports.env; empty when the servers were not started there.
inline std::map<std::string, std::string> read_mail_server_env(const std::string& state_dir) {
  std::map<std::string, std::string> env;
  std::ifstream in(state_dir + "/ports.env");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

/// Why the real-server tests cannot run with `env`: the servers were not started, or TLS does not trust
/// the test CA through SSL_CERT_FILE. Empty when they can run.
inline std::string mail_servers_unusable(const std::map<std::string, std::string>& env) {
  if (env.empty()) return "mail servers not running (fixture mailservers)";
  const char* trusted = std::getenv("SSL_CERT_FILE");
  const auto ca = env.find("CA_FILE");
  if (trusted == nullptr || ca == env.end() || ca->second != trusted)
    return "the test CA must come through SSL_CERT_FILE";
  return {};
}

/// The IMAP (with SMTP submission) settings of the test user `user` ("alice", "bob", …) on these
/// servers; `imap_port_key` picks another IMAP listener of ports.env.
inline quillpost_contracts::support::AccountSettings test_account_settings(
    const std::map<std::string, std::string>& env, const std::string& user,
    const std::string& imap_port_key = "IMAPS_PORT") {
  quillpost_contracts::support::AccountSettings s;
  s.kind = quillpost_contracts::model::AccountKind::Imap;
  s.email = user + "@example.test";
  s.display_name = user;
  s.colour = "#0078d4";
  s.sync_window = quillpost_contracts::model::SyncWindow::all();
  s.endpoints = {{"imap_url", "imaps://localhost:" + env.at(imap_port_key)},
                 {"smtp_url", "smtp+starttls://localhost:" + env.at("SUBMISSION_PORT")}};
  return s;
}

}  // namespace quillpost_test_support
