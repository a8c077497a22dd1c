#pragma once
// The addresses of the loopback mail servers that the integration tests start
// (tests/servers/mailservers.sh writes them to ports.env in its state directory).

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_test_support {

/// The state directory of the servers this test program uses: the one the program was built with
/// (`built_in`, the shared servers of the build tree), unless QP_MAILSERVERS_DIR names the directory of
/// servers started for this program alone (tests/servers/with_private_servers.sh).
inline std::string mail_servers_dir(const std::string& built_in) {
  const char* own = std::getenv("QP_MAILSERVERS_DIR");
  return own != nullptr && *own != '\0' ? std::string(own) : built_in;
}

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

namespace mail_servers_internal {

/// Writes the process ids of the test Dovecot's IMAP processes (of `user` alone when it is not empty), as
/// `doveadm who` lists them, to `pid_file`. False when doveadm failed.
inline bool list_imap_processes(const std::string& conf, const std::string& user,
                                const std::string& pid_file) {
  const std::string list = "doveadm -c " + conf + " who " + user +
                           " 2>/dev/null | sed -n 's/.* imap *(\\([0-9 ]*\\)).*/\\1/p' > " + pid_file;
  return std::system(list.c_str()) == 0;
}

/// Waits until every process of `pid_file` has ended, then removes the file. A signalled IMAP process
/// serves its connection until it gets to the signal, which on a busy machine takes a while: until then
/// a client's next command may still be answered. False when one is still running after ten seconds.
inline bool wait_for_processes_to_end(const std::string& pid_file) {
  const std::string check =
      "for p in $(cat " + pid_file + "); do kill -0 $p 2>/dev/null && exit 1; done; exit 0";
  for (int i = 0; i < 200; ++i) {
    if (std::system(check.c_str()) == 0) {
      (void)std::system(("rm -f " + pid_file).c_str());
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace mail_servers_internal

/// Ends every IMAP connection of `user` (with its domain) on the test Dovecot of `state_dir`, as an
/// administrator or an idle time-out would, and answers once the processes that served them have ended,
/// so that no command after it can still reach them. False when doveadm failed or they did not end.
inline bool kick_imap_user(const std::string& state_dir, const std::string& user) {
  const std::string conf = state_dir + "/dovecot/dovecot.conf";
  const std::string pids = state_dir + "/dovecot/imap-pids-before-kick";
  if (!mail_servers_internal::list_imap_processes(conf, user, pids)) return false;
  const std::string command = "doveadm -c " + conf + " kick " + user + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  return mail_servers_internal::wait_for_processes_to_end(pids);
}

/// Stops the test Dovecot of `state_dir` and starts it again with the same configuration. A stopped
/// master leaves its IMAP processes serving their connections, so those (listed by `doveadm who` before
/// the stop) are ended by their process ids, as a machine restart would end them, and waited for. False
/// when Dovecot did not come back.
inline bool restart_imap_server(const std::string& state_dir) {
  const std::string conf = state_dir + "/dovecot/dovecot.conf";
  const std::string pids = state_dir + "/dovecot/imap-pids-before-restart";
  if (!mail_servers_internal::list_imap_processes(conf, "", pids)) return false;
  if (std::system(("doveadm -c " + conf + " stop >/dev/null 2>&1").c_str()) != 0) return false;
  (void)std::system(("for p in $(cat " + pids + "); do kill $p 2>/dev/null; done").c_str());
  if (!mail_servers_internal::wait_for_processes_to_end(pids)) return false;
  // A new master refuses to start (and its listeners cannot bind) while the old one is still ending.
  for (int i = 0; i < 100; ++i) {
    if (std::system(("dovecot -c " + conf + " </dev/null >/dev/null 2>&1").c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace quillpost_test_support
