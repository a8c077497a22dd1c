// The scripted name server as a program, for end-to-end tests of the desktop program: reads records from
// a file, prints the loopback port it answers on, and answers until its standard input closes.
//
// Record lines:   SRV <name> <priority> <weight> <port> <target>
//                 MX <name> <preference> <exchange>
//                 A <name> <a.b.c.d>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quillpost_test_support/fake_dns.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillpost_fake_dns_server RECORDS_FILE\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  quillpost_test_support::FakeDnsServer dns;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string type, name;
    if (!(fields >> type >> name) || type.starts_with('#')) continue;
    if (type == "SRV") {
      quillpost_test_support::FakeDnsServer::Srv record;
      fields >> record.priority >> record.weight >> record.port >> record.target;
      dns.add_srv(name, record);
    } else if (type == "MX") {
      quillpost_test_support::FakeDnsServer::Mx record;
      fields >> record.preference >> record.exchange;
      dns.add_mx(name, record);
    } else if (type == "A") {
      std::string address;
      fields >> address;
      std::array<std::uint8_t, 4> bytes{};
      unsigned a = 0, b = 0, c = 0, d = 0;
      if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
        bytes = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                 static_cast<std::uint8_t>(d)};
        dns.add_a(name, bytes);
      }
    }
  }
  std::cout << dns.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
