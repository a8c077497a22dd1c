#pragma once
// What server discovery needs from the program around it: where the resolver configuration comes from
// and the base options of the HTTP clients it builds. Tests point both at loopback stand-ins.

#include <filesystem>
#include <optional>
#include <string>

#include "quillpost_net/dns/resolver.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/blocking_pool.hpp"

namespace quillpost_discovery {

struct DiscoveryEnvironment {
  // Reads the resolver configuration file off the io threads. Required for DNS lookups unless
  // `resolver` is set.
  quillpost_platform::BlockingPool* blocking = nullptr;
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // A resolver configuration used instead of the file (tests: a scripted name server on loopback).
  std::optional<quillpost_net::dns::ResolverConfig> resolver{};
  // The options every HTTP client of discovery starts from (trust anchors, connect overrides in tests);
  // discovery sets its own time limits and body caps on top.
  quillpost_net::http::HttpClientOptions http{};
  // The host of the maker's configuration service, which JMAP discovery asks last, at
  // "https://{host}/v1/autoconfig" with the address. Empty (a build without the service): that source
  // finds nothing.
  std::string maker_autoconfig_host{};
};

}  // namespace quillpost_discovery
