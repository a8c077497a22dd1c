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
  for (const char* uri :
       {"quillpost-app://app/missing.js", "quillpost-app://app/assets/../index.html",
        "quillpost-app://app/assets/%2e%2e/index.html", "quillpost-app://app//index.html",
        "quillpost-app://app/assets\\index-abc.js", "quillpost-app://apps/index.html",
        "quillpost-app://app.evil/index.html", "quillpost-app://app:80/index.html",
        "quillpost-app://evil/index.html", "https://app/index.html", "quillpost://app/index.html",
        "quillpost-app://app/assets/unknown.bin", "quillpost-app://app/INDEX.HTML"}) {
    const auto response = serve_asset(uri, lookup_);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_TRUE(response.body.empty()) << uri;
    // Even refusals carry the policy, so an error page can never run anything.
    EXPECT_EQ(header(response, "Content-Security-Policy"), kContentSecurityPolicy) << uri;
  }
}

TEST(ContentSecurityPolicy, ClosesEverythingThePageDoesNotNeed) {
  const std::string_view policy = kContentSecurityPolicy;
  for (const char* directive : {"default-src 'self'", "script-src 'self';", "connect-src 'none'",
                                "object-src 'none'", "base-uri 'none'", "form-action 'none'",
                                "frame-src 'self' http: https: mailto:;", "img-src 'self' data:"}) {
    EXPECT_NE(policy.find(directive), std::string_view::npos) << directive;
  }
  // No way to run inline or evaluated script from the page.
  EXPECT_EQ(policy.find("unsafe-eval"), std::string_view::npos);
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string_view::npos);
}

// The settings window's page, however its query is written, gets the stricter policy; every other page
// keeps the usual one.
TEST_F(AssetServer, TheSettingsWindowsPageHasTheStrictPolicy) {
  const struct {
    const char* uri;
    bool strict;
  } cases[] = {
      {"quillpost-app://app/index.html?view=settings", true},
      {"quillpost-app://app/?view=settings#agents", true},
      {"quillpost-app://app/index.html?theme=dark&view=settings", true},
      {"quillpost-app://app/index.html?view=main&view=settings", true},
      {"quillpost-app://app/index.html?view=settingsx", false},
      {"quillpost-app://app/index.html?xview=settings", false},
      {"quillpost-app://app/index.html#view=settings", false},
      {"quillpost-app://app/index.html?view=accounts", false},
      {"quillpost-app://app/index.html", false},
  };
  for (const auto& c : cases) {
    const auto response = serve_asset(c.uri, lookup_);
    EXPECT_EQ(response.status, 200) << c.uri;
    EXPECT_EQ(header(response, "Content-Security-Policy"),
              c.strict ? kSettingsContentSecurityPolicy : kContentSecurityPolicy)
        << c.uri;
  }
}

TEST(ContentSecurityPolicy, TheSettingsPolicyLoadsNothingFromElsewhere) {
  const std::string_view policy = kSettingsContentSecurityPolicy;
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "connect-src 'none'", "frame-src 'self';",
        "child-src 'self';", "worker-src 'none'", "object-src 'none'", "base-uri 'none'",
        "form-action 'none'", "frame-ancestors 'none'", "img-src 'self' data:;"}) {
    EXPECT_NE(policy.find(directive), std::string_view::npos) << directive;
  }
  for (const char* loose : {"http:", "https:", "mailto:", "unsafe-eval", "*", "blob:"}) {
    EXPECT_EQ(policy.find(loose), std::string_view::npos) << loose;
  }
}

}  // namespace
}  // namespace quillpost_desktop
