#pragma once
// The addresses of the loopback mail servers that the integration tests start
// (tests/servers/mailservers.sh writes them to ports.env in its state directory).

#include <fstream>
#include <map>
#include <string>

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

}  // namespace quillpost_test_support
