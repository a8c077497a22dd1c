#pragma once
// A fake model hub: files served over HTTPS under the hub's host names, with "Range: bytes=N-" answered
// by 206 and a Content-Range (RFC 9110, sections 14.2 and 14.4), redirects to the hub's content
// domain, and fault switches (stall mid-body, ignore or misstate the range, serve other bytes).
//
//   FakeModelHub hub;
//   auto file = hub.add_file("/org/model/resolve/abc/m.gguf", hub.random_bytes(4096, 1));
//   settings.connect_overrides = hub.connect_overrides();   // hub.test and dl.hubcontent.test -> loopback
//   ... manifest url "https://hub.test/org/model/resolve/abc/m.gguf", sha256 FakeModelHub::sha256(bytes)

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_test_support {

struct HubConnectOverride {
  std::string host;
  std::uint16_t to_port = 0;
};

/// How the hub answers one file.
struct HubFaults {
  /// Send this many body bytes of the answer, then hold the connection without sending more.
  std::optional<std::size_t> stall_after{};
  /// Answer every request with 200 and the whole file, ignoring Range.
  bool ignore_range = false;
  /// Answer a range with this Content-Range instead of the right one.
  std::optional<std::string> content_range{};
  /// Serve these bytes instead of the file's (a corrupted mirror).
  std::optional<std::string> served_bytes{};
  /// Answer with this status and no body.
  std::optional<int> status{};
  /// Redirect to the same path on this host (kContentHost, or kUntrustedHost).
  std::optional<std::string> redirect_host{};
  /// Redirect to the same path with "/again" appended this many times before serving.
  int redirect_chain = 0;
};

class FakeModelHub {
 public:
  static constexpr const char* kMainDomain = "hub.test";
  static constexpr const char* kContentDomain = "hubcontent.test";
  static constexpr const char* kContentHost = "dl.hubcontent.test";
  static constexpr const char* kUntrustedHost = "elsewhere.test";

  using Faults = HubFaults;

  FakeModelHub();
  ~FakeModelHub();

  /// Serves `bytes` at `path` on every host of the hub.
  void add_file(const std::string& path, std::string bytes, Faults faults = {});
  void set_faults(const std::string& path, Faults faults);

  std::vector<fake_https::Request> requests() const;
  std::uint16_t port() const;
  std::string url(const std::string& path) const;  // "https://hub.test" + path (port 443, overridden)
  std::vector<HubConnectOverride> connect_overrides() const;
  const std::string& ca_file() const;

  static std::string random_bytes(std::size_t size, std::uint32_t seed);
  static std::string sha256(const std::string& bytes);

 private:
  fake_https::Response answer(const fake_https::Request& request);

  struct File {
    std::string bytes;
    Faults faults;
  };
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  fake_https::FakeHttpsServer server_;
};

}  // namespace quillpost_test_support
