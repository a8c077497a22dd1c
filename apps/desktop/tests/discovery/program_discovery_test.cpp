// The program's JMAP discovery source against a fake web server for the domain and a scripted name server,
// on a manual clock: the source of the discovery race gives up after its own 8 seconds, while the Workspace
// probe, which sets a limit of its own, waits for an answer that takes longer.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "program_discovery.hpp"
#include "quillpost_core/object/views/probe_account.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_dns.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

namespace fake_https = quillpost_test_support::fake_https;
using quillpost_core::views::ProbeResult;

constexpr const char* kSession =
    R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:mail":{}}})";

// The domain's well-known JMAP address answers only once the test lets it, so that the test can move the
// clock while the request is open.
class ProgramDiscoveryTest : public ::testing::Test {
 protected:
  ProgramDiscoveryTest()
      : web_(fake_https::FakeHttpsServer::Options{.hosts = {"example.test", "autoconfig.example.test"}}) {
    environment_.http.ca_file = fake_https::TestCa::shared().ca_file();
    for (const char* host : {"example.test", "autoconfig.example.test"})
      environment_.http.connect_overrides.push_back({.host = host, .port = 443, .to_port = web_.port()});
    quillpost_net::dns::ResolverConfig resolver;
    resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns_.port()});
    environment_.resolver = resolver;
    web_.otherwise([this](const fake_https::Request& request) {
      if (request.header("Host").value_or("") != "example.test" || request.path != "/.well-known/jmap")
        return fake_https::Response::text(404, "none");
      std::unique_lock lock(mutex_);
      asked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return fake_https::Response::json(200, kSession);
    });
  }
  ~ProgramDiscoveryTest() override { release(); }

  void wait_until_asked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  quillpost_platform::Runtime runtime_;
  quillpost_platform::ManualClock clock_;
  fake_https::FakeHttpsServer web_;
  quillpost_test_support::FakeDnsServer dns_;
  quillpost_discovery::DiscoveryEnvironment environment_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
};

TEST_F(ProgramDiscoveryTest, TheRacesJmapSourceEndsAfterEightSeconds) {
  auto branches = std::make_shared<quillpost_desktop::ProgramDiscovery>(environment_, clock_);
  auto answer = std::async(std::launch::async, [&] {
    return runtime_.block_on(branches->jmap_answer("jo@example.test", "example.test"));
  });
  wait_until_asked();
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(8));
  EXPECT_FALSE(answer.get().has_value());
}

TEST_F(ProgramDiscoveryTest, TheWorkspaceProbeWaitsBeyondTheRacesLimit) {
  auto branches = std::make_shared<quillpost_desktop::ProgramDiscovery>(environment_, clock_);
  auto probed = std::async(std::launch::async, [&] {
    return runtime_.block_on(quillpost_core::views::probe_workspace(" jo@example.test ", branches, &clock_));
  });
  wait_until_asked();
  // The probe's own 12 seconds are all that wait on the clock (the race's limit would be set before the
  // first request went out); 9 of them pass before the server answers.
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(clock_.sleeper_count(), 1u);
  clock_.advance(std::chrono::seconds(9));
  release();
  auto result = probed.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->settings.endpoints.at("jmap_session_url"), "https://example.test/.well-known/jmap");
  EXPECT_EQ(result->needs, std::vector<std::string>{"password"});
  EXPECT_EQ(result->suggested_username, "jo@example.test");
}

// A sign-in challenge at the domain's well-known JMAP path is what a JMAP session resource answers without
// credentials: the race's JMAP source takes it as settings found.
TEST_F(ProgramDiscoveryTest, AChallengeAtTheWellKnownPathIsAJmapAnswerOfTheRace) {
  web_.otherwise([](const fake_https::Request& request) {
    if (request.header("Host").value_or("") != "example.test" || request.path != "/.well-known/jmap")
      return fake_https::Response::text(404, "none");
    auto challenge = fake_https::Response::text(401, "sign in");
    challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"mail\"");
    return challenge;
  });
  auto branches = std::make_shared<quillpost_desktop::ProgramDiscovery>(environment_, clock_);
  auto found = runtime_.block_on(branches->jmap_answer("jo@example.test", "example.test"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, quillpost_contracts::model::AccountKind::Corvane);
  EXPECT_EQ(found->settings.endpoints.at("jmap_session_url"), "https://example.test/.well-known/jmap");
  EXPECT_EQ(found->needs, std::vector<std::string>{"password"});
}

// The build's configuration service is asked, with the address, once the domain's own sources have nothing.
TEST(ProgramDiscoveryBuild, TheBuildsConfigurationServiceIsAskedLast) {
  fake_https::FakeHttpsServer web(fake_https::FakeHttpsServer::Options{
      .hosts = {"example.test", "autoconfig.example.test", "maker.example.test"}});
  quillpost_discovery::DiscoveryEnvironment base;
  base.http.ca_file = fake_https::TestCa::shared().ca_file();
  for (const char* host : {"example.test", "autoconfig.example.test", "maker.example.test"})
    base.http.connect_overrides.push_back({.host = host, .port = 443, .to_port = web.port()});
  quillpost_test_support::FakeDnsServer dns;
  quillpost_net::dns::ResolverConfig resolver;
  resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns.port()});
  base.resolver = resolver;
  web.on(
      "GET", "/v1/autoconfig",
      fake_https::Response::json(
          200,
          R"({"provider":"corvane","jmap_session_url":"https://jmap.example.test/s","auth":["password"]})"));

  quillpost_platform::Runtime runtime;
  auto branches =
      std::make_shared<quillpost_desktop::ProgramDiscovery>(quillpost_desktop::with_build_services(base));
  auto found = runtime.block_on(branches->jmap("jo@example.test", "example.test"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->settings.endpoints.at("jmap_session_url"), "https://jmap.example.test/s");
  bool asked = false;
  for (const auto& request : web.requests())
    asked |= request.header("Host") == std::optional<std::string>("maker.example.test") &&
             request.target == "/v1/autoconfig?email=jo%40example.test";
  EXPECT_TRUE(asked);
}

}  // namespace
