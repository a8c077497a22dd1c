// Replays the recorded IMAP and SMTP exchanges of tests/transcripts/ against the client, with the server's
// bytes split at random points (the seed is printed with every failure).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_imap/connection/smtp_session.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "support/scripted_server.hpp"

namespace {

using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_imap::testing::ScriptedServer;
using quillpost_imap::testing::Transcript;
namespace conn = quillpost_imap::connection;
using namespace std::chrono_literals;

std::string describe(const ProviderError& e) { return std::string(e.code()) + ": " + e.display_text(); }

// The product's limits, on a manual clock: time only moves once the server has stopped answering.
quillpost_imap::ImapLimits imap_limits(quillpost_platform::ManualClock& clock) {
  quillpost_imap::ImapLimits l;
  l.transport.clock = &clock;
  return l;
}

conn::ConnectionType type_of(const Transcript& t) {
  const auto type = t.setting("type", "plain");
  if (type == "starttls") return conn::ConnectionType::StartTls;
  if (type == "tls") return conn::ConnectionType::ImplicitTls;
  return conn::ConnectionType::Plain;
}

boost::asio::awaitable<std::expected<void, ProviderError>> smtp_sign_in(conn::ServerAddress address,
                                                                      Credentials credentials, conn::SmtpLimits limits) {
  auto session = co_await conn::connect_smtp(address, credentials, conn::TrustAnchors::system_store(), limits);
  if (!session) co_return std::unexpected(session.error());
  co_await session->quit(2s);
  co_return std::expected<void, ProviderError>{};
}

boost::asio::awaitable<std::string> run_case(quillpost_platform::ManualClock& clock, Transcript t, std::uint16_t port) {
  const std::string op = t.setting("op");
  if (op == "login") {
    quillpost_imap::ImapConnectionParams p{t.setting("user"), t.setting("password"), "127.0.0.1", "127.0.0.1",
                                           port, 25, conn::ConnectionType::Plain, type_of(t)};
    auto r = co_await quillpost_imap::establish_session(p, conn::TrustAnchors::system_store(), imap_limits(clock));
    co_return r ? "ok" : describe(r.error());
  }
  if (op == "connect") {
    quillpost_imap::ImapProviderLimits limits;
    limits.imap = imap_limits(clock);
    quillpost_imap::ImapProvider provider(conn::TrustAnchors::system_store(), limits);
    AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Imap;
    s.email = t.setting("user");
    s.display_name = "Test";
    s.endpoints = {{"imap_url", "imap://127.0.0.1:" + std::to_string(port)},
                   {"smtp_url", "smtp://127.0.0.1:25"},
                   {"allow_unencrypted", "true"}};
    auto r = co_await provider.connect(Credentials::password(t.setting("user"), t.setting("password")), s);
    if (!r) co_return describe(r.error());
    if (!provider.copy_connection_params()) co_return "no parameters stored";
    const std::string move = t.setting("move", "false");
    if ((move == "true") != r->capabilities.move_within_account) co_return "move capability wrong";
    co_return "ok";
  }
  if (op == "smtp") {
    conn::SmtpLimits limits;
    limits.transport.clock = &clock;
    conn::ServerAddress address{"127.0.0.1", port, type_of(t)};
    auto r = co_await smtp_sign_in(std::move(address),
                                   Credentials::password(t.setting("user"), t.setting("password")), limits);
    co_return r ? "ok" : describe(r.error());
  }
  co_return "unknown op " + op;
}

boost::asio::awaitable<void> deliver(boost::asio::awaitable<std::string> client, std::promise<std::string>* done) {
  done->set_value(co_await std::move(client));
}

std::vector<std::filesystem::path> transcripts() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"imap", "smtp"}) {
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(QP_IMAP_TRANSCRIPTS) / dir))
      if (e.path().extension() == ".txt") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the client while the test thread plays the clock: it stands still until the server hangs, then
// moves on one second at a time until the client gives up.
std::string replay(quillpost_platform::Runtime& rt, quillpost_platform::ManualClock& clock, const ScriptedServer& server,
                   boost::asio::awaitable<std::string> client) {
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
    EXPECT_EQ(replay(rt, clock, server, run_case(clock, t, server.port())), t.expected);
    EXPECT_TRUE(server.problems().empty()) << server.problems().front();
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, TranscriptTest, ::testing::ValuesIn(transcripts()),
                         [](const auto& info) {
                           std::string name = info.param.parent_path().filename().string() + "_" +
                                              info.param.stem().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
