#include "quillpost_desktop/test_cloud_hosts.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace quillpost_desktop {

namespace {

constexpr std::string_view kCloudHosts[] = {
    "accounts.google.com",  "oauth2.googleapis.com",     "openidconnect.googleapis.com",
    "gmail.googleapis.com", "www.googleapis.com",        "people.googleapis.com",
    "tasks.googleapis.com", "login.microsoftonline.com", "graph.microsoft.com"};

}  // namespace

std::vector<LoopbackHost> test_cloud_hosts(std::string_view list) {
  std::vector<LoopbackHost> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto first = entry.find(':');
    if (first == std::string_view::npos) continue;
    const std::string_view host = entry.substr(0, first);
    const std::string_view rest = entry.substr(first + 1);
    constexpr std::string_view kTarget = "443:127.0.0.1:";
    if (!rest.starts_with(kTarget)) continue;
    const std::string_view digits = rest.substr(kTarget.size());
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) continue;
    if (std::find(std::begin(kCloudHosts), std::end(kCloudHosts), host) == std::end(kCloudHosts)) continue;
    out.push_back({std::string(host), static_cast<std::uint16_t>(port)});
  }
  return out;
}

}  // namespace quillpost_desktop
