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

using quillpost_connection::testing::replay_with_random_splits;
using quillpost_connection::testing::ScriptedServer;
using quillpost_connection::testing::Transcript;
using quillpost_connection::testing::transcript_files;
using quillpost_connection::testing::transcript_test_name;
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

boost::asio::awaitable<std::string> sign_in(quillpost_platform::ManualClock* clock, Transcript t,
                                            std::uint16_t port) {
  if (t.setting("op") != "smtp") co_return "unknown op " + t.setting("op");
  conn::SmtpLimits limits;
  limits.transport.clock = clock;
  conn::ServerAddress address{"127.0.0.1", port, type_of(t)};
  auto session = co_await conn::connect_smtp(std::move(address),
                                             Credentials::password(t.setting("user"), t.setting("password")),
                                             conn::TrustAnchors::built_in(), limits);
  if (!session) co_return describe(session.error());
  co_await session->quit(2s);
  co_return "ok";
}

class TranscriptTest : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(TranscriptTest, ReplaysWithRandomSplits) {
  replay_with_random_splits(GetParam(),
                            [](quillpost_platform::ManualClock& clock, Transcript t, std::uint16_t port) {
                              return sign_in(&clock, std::move(t), port);
                            });
}

// An encrypted connection has no step limit of its own to wait out: the whole conversation up to the
// signed-in session gets 8 seconds, a server that stops answering after its greeting included.
TEST(SmtpSignIn, AStalledEncryptedConversationEndsWithinTheWholeLimit) {
  const auto t = Transcript::parse("stalled-starttls",
                                   "@ op: smtp\n"
                                   "S: 220 mail.example.org ESMTP\n"
                                   "C: EHLO localhost\n"
                                   "S! hang\n");
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  ScriptedServer server(t.steps, std::random_device{}());
  const auto started = clock.steady_now();
  std::promise<std::string> done;
  auto result = done.get_future();
  auto run = [](quillpost_platform::ManualClock* c,
                std::uint16_t port) -> boost::asio::awaitable<std::string> {
    conn::SmtpLimits limits;
    limits.transport.clock = c;
    // Named, not braced inside the co_await: g++ 12 mishandles braced temporaries there.
    conn::ServerAddress address{"127.0.0.1", port, conn::ConnectionType::StartTls};
    auto session = co_await conn::connect_smtp(std::move(address), Credentials::password("alice", "secret"),
                                               conn::TrustAnchors::built_in(), limits);
    co_return session ? std::string("ok") : describe(session.error());
  };
  rt.spawn(quillpost_connection::testing::deliver_result(run(&clock, server.port()), &done));
  quillpost_connection::testing::HangClock hang(clock);
  while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    hang.tick(server.hanging());
  EXPECT_EQ(
      result.get(),
      "Network: Network unavailable: SMTP connection failed. Check the hostname, encryption support and "
      "network connection.");
  // The test clock moves a second at a time while the server is silent, and a busy machine may let it move
  // on a little after the limit passed: far short of the 30 s each step would wait on its own.
  EXPECT_LT(clock.steady_now() - started, 15s);
}

INSTANTIATE_TEST_SUITE_P(Recorded, TranscriptTest,
                         ::testing::ValuesIn(transcript_files(QP_CONNECTION_TRANSCRIPTS, {"smtp"})),
                         [](const auto& info) { return transcript_test_name(info.param); });

}  // namespace
