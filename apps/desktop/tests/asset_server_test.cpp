#include <gtest/gtest.h>

#include <map>

#include "quillpost_desktop/asset_server.hpp"

namespace quillpost_desktop {
namespace {

std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (const char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

class AssetServer : public ::testing::Test {
 protected:
  std::map<std::string, std::vector<std::byte>, std::less<>> table_ = {
      {"/index.html", bytes("<!doctype html>")},  {"/assets/index-abc.js", bytes("export{}")},
      {"/assets/index-abc.css", bytes("body{}")}, {"/assets/mark.png", bytes("\x89PNG")},
      {"/assets/unknown.bin", bytes("x")},
  };
  AssetLookup lookup_ = [this](std::string_view path) -> std::optional<std::span<const std::byte>> {
    const auto it = table_.find(path);
    if (it == table_.end()) return std::nullopt;
    return std::span<const std::byte>(it->second);
  };

  static std::string header(const AssetResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name) return value;
    }
    return {};
  }
};

TEST_F(AssetServer, ServesTableEntriesWithTypeAndPolicy) {
  const struct {
    const char* uri;
    const char* type;
    const char* body;
  } cases[] = {
      {"quillpost-app://app/index.html", "text/html", "<!doctype html>"},
      {"quillpost-app://app/index.html?view=message&id=4", "text/html", "<!doctype html>"},
      {"quillpost-app://app/", "text/html", "<!doctype html>"},
      {"quillpost-app://app", "text/html", "<!doctype html>"},
      {"quillpost-app://app/assets/index-abc.js#x", "text/javascript", "export{}"},
      {"quillpost-app://app/assets/index-abc.css", "text/css", "body{}"},
      {"quillpost-app://app/assets/mark.png", "image/png", "\x89PNG"},
  };
  for (const auto& c : cases) {
    const auto response = serve_asset(c.uri, lookup_);
    EXPECT_EQ(response.status, 200) << c.uri;
    EXPECT_EQ(response.content_type, c.type) << c.uri;
    EXPECT_EQ(response.body, bytes(c.body)) << c.uri;
    EXPECT_EQ(header(response, "Content-Security-Policy"), kContentSecurityPolicy) << c.uri;
    EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << c.uri;
  }
}

TEST_F(AssetServer, RefusesOtherOriginsTraversalAndUnknownPaths) {
  for (const char* uri : {"quillpost-app://app/missing.js", "quillpost-app://app/assets/../index.html",
                          "quillpost-app://app/assets/%2e%2e/index.html", "quillpost-app://app//index.html",
                          "quillpost-app://app/assets\\index-abc.js", "quillpost-app://apps/index.html",
                          "quillpost-app://app.evil/index.html", "quillpost-app://app:80/index.html",
                          "quillpost-app://evil/index.html", "quillpost-app://ipc/index.html",
                          "https://app/index.html", "quillpost://app/index.html",
                          "quillpost-app://app/assets/unknown.bin", "quillpost-app://app/INDEX.HTML"}) {
    const auto response = serve_asset(uri, lookup_);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_TRUE(response.body.empty()) << uri;
    // Even refusals carry the policy, so an error page can never run anything.
    EXPECT_EQ(header(response, "Content-Security-Policy"), kContentSecurityPolicy) << uri;
  }
}

TEST(ContentSecurityPolicy, AllowsOnlyTheProgramsOwnContent) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: quillpost-app://ipc; frame-src 'self'");
}

// Every window's page runs under the one policy, the settings window's included, however the query is
// written.
TEST_F(AssetServer, EveryWindowsPageHasTheOnePolicy) {
  for (const char* uri : {
           "quillpost-app://app/index.html?view=settings",
           "quillpost-app://app/?view=settings#agents",
           "quillpost-app://app/index.html?theme=dark&view=settings",
           "quillpost-app://app/index.html?view=accounts",
           "quillpost-app://app/index.html?view=compose&kind=New&theme=dark",
           "quillpost-app://app/index.html",
       }) {
    const auto response = serve_asset(uri, lookup_);
    EXPECT_EQ(response.status, 200) << uri;
    EXPECT_EQ(header(response, "Content-Security-Policy"), kContentSecurityPolicy) << uri;
  }
}

}  // namespace
}  // namespace quillpost_desktop
