// SMTP sign-in replayed against recorded server transcripts, with the server's bytes split at random
// places and time only moving once the server has stopped answering.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>

#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "support/scripted_server.hpp"

namespace {

using quillpost_connection::testing::ScriptedServer;
using quillpost_connection::testing::Transcript;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::Credentials;
namespace conn = quillpost_connection;
using namespace std::chrono_literals;

std::string describe(const ProviderError& e) { return std::string(e.code()) + ": " + e.display_text(); }

conn::ConnectionType type_of(const Transcript& t) {
  const auto type = t.setting("type", "plain");
  if (type == "starttls") return conn::ConnectionType::StartTls;
  if (type == "tls") return conn::ConnectionType::ImplicitTls;
  return conn::ConnectionType::Plain;
}

boost::asio::awaitable<std::string> sign_in(quillpost_platform::ManualClock& clock, Transcript t,
                                            std::uint16_t port) {
  if (t.setting("op") != "smtp") co_return "unknown op " + t.setting("op");
  conn::SmtpLimits limits;
  limits.transport.clock = &clock;
  conn::ServerAddress address{"127.0.0.1", port, type_of(t)};
  auto session = co_await conn::connect_smtp(std::move(address),
                                             Credentials::password(t.setting("user"), t.setting("password")),
                                             conn::TrustAnchors::system_store(), limits);
  if (!session) co_return describe(session.error());
  co_await session->quit(2s);
  co_return "ok";
}

boost::asio::awaitable<void> deliver(boost::asio::awaitable<std::string> client,
                                     std::promise<std::string>* done) {
  done->set_value(co_await std::move(client));
}

std::vector<std::filesystem::path> transcripts() {
  std::vector<std::filesystem::path> out;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(QP_CONNECTION_TRANSCRIPTS) / "smtp"))
    if (e.path().extension() == ".txt") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the client while the test thread plays the clock: it stands still until the server hangs, then
// moves on one second at a time until the client gives up.
std::string replay(quillpost_platform::Runtime& rt, quillpost_platform::ManualClock& clock,
                   const ScriptedServer& server, boost::asio::awaitable<std::string> client) {
  std::promise<std::string> done;
  auto result = done.get_future();
  rt.spawn(deliver(std::move(client), &done));
  while (result.wait_for(1ms) != std::future_status::ready) {
    if (server.hanging() && clock.sleeper_count() > 0) clock.advance(1s);
  }
  return result.get();
}

class TranscriptTest : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(TranscriptTest, ReplaysWithRandomSplits) {
  const Transcript t = Transcript::load(GetParam().string());
  ASSERT_FALSE(t.expected.empty()) << "transcript without expected result";
  // The clock outlives the runtime: coroutines still unwinding after a case may touch it.
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  const std::uint32_t first_seed = std::random_device{}();
  for (std::uint32_t round = 0; round < 3; ++round) {
    const std::uint32_t seed = first_seed + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScriptedServer server(t.steps, seed);
    EXPECT_EQ(replay(rt, clock, server, sign_in(clock, t, server.port())), t.expected);
    EXPECT_TRUE(server.problems().empty()) << (server.problems().empty() ? "" : server.problems().front());
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, TranscriptTest, ::testing::ValuesIn(transcripts()), [](const auto& info) {
  std::string name = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
