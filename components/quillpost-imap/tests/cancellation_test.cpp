// Cancelling a session set-up while it waits on the server ends it at once, at every step where it can
// wait, and closes the connection. Time stands still (manual clock), so only the cancellation can end it.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "support/scripted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = quillpost_connection;
using quillpost_connection::testing::ScriptedServer;
using quillpost_connection::testing::Transcript;
using quillpost_contracts::support::Credentials;

asio::awaitable<bool> imap_set_up(std::uint16_t port, conn::ConnectionType type,
                                  quillpost_platform::Clock* clock) {
  quillpost_imap::ImapConnectionParams p{
      "alice", "secret", "127.0.0.1", "127.0.0.1", port, 25, conn::ConnectionType::Plain, type};
  quillpost_imap::ImapLimits limits;
  limits.transport.clock = clock;
  auto r = co_await quillpost_imap::establish_session(std::move(p), conn::TrustAnchors::built_in(), limits);
  co_return r.has_value();
}

asio::awaitable<bool> smtp_set_up(std::uint16_t port, quillpost_platform::Clock* clock) {
  conn::SmtpLimits limits;
  limits.transport.clock = clock;
  conn::ServerAddress address{"127.0.0.1", port, conn::ConnectionType::Plain};
  auto r = co_await conn::connect_smtp(std::move(address), Credentials::password("alice", "secret"),
                                       conn::TrustAnchors::built_in(), limits);
  co_return r.has_value();
}

struct SetUpCase {
  const char* name;
  std::string script;
  bool smtp;
  conn::ConnectionType type;
};

TEST(Cancellation, EndsTheSetUpWhereverItWaits) {
  const SetUpCase cases[] = {
      {"greeting never comes", "S! hang\n", false, conn::ConnectionType::Plain},
      {"login never answered", "S: * OK ready\nC: A0001 LOGIN \"alice\" \"secret\"\nS! hang\n", false,
       conn::ConnectionType::Plain},
      {"starttls never answered", "S: * OK ready\nC: A0001 STARTTLS\nS! hang\n", false,
       conn::ConnectionType::StartTls},
      {"smtp greeting never comes", "S! hang\n", true, conn::ConnectionType::Plain},
      {"smtp ehlo never answered", "S: 220 ready\nC: EHLO localhost\nS! hang\n", true,
       conn::ConnectionType::Plain},
  };
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Transcript::parse(c.name, c.script).steps, 1);
    auto strand = asio::make_strand(rt.executor());
    asio::cancellation_signal signal;
    std::promise<bool> finished;  // true: the set-up reported success
    auto done = finished.get_future();
    auto task = c.smtp ? smtp_set_up(server.port(), &clock) : imap_set_up(server.port(), c.type, &clock);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&finished](std::exception_ptr e, bool ok) {
                     finished.set_value(e == nullptr && ok);
                   }));
    while (!server.hanging()) std::this_thread::yield();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(done.get());
  }
}

}  // namespace
