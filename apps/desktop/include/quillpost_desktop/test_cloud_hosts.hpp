#pragma once
// Test builds only: where the end-to-end tests send the Google and Microsoft hosts (fake services on
// loopback). The program reads the list from QUILLPOST_TEST_CLOUD_CONNECT_TO only when built with the tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_desktop {

struct LoopbackHost {
  std::string host;    // a Google or Microsoft host name, reached on port 443
  std::uint16_t port;  // the loopback port that answers for it
};

/// The entries "HOST:443:127.0.0.1:PORT" of a comma-separated list (the form curl's --connect-to takes).
/// Only the Google and Microsoft sign-in and mail hosts are taken, only on port 443 and only towards
/// 127.0.0.1 with a port of 1 to 65535; any other entry is left out, so the list can never send the
/// program's tokens anywhere but the loopback interface.
std::vector<LoopbackHost> test_cloud_hosts(std::string_view list);

}  // namespace quillpost_desktop
