// The host lookups of remote pictures through the system resolver, against a name server of the test's own
// whose answers can be made slow (tests/support/fake_dns/with_private_resolver.sh points the resolver at it):
// one lookup is waited for at most 4 seconds, lookups started together end together, and a mail connection's
// lookup does not wait behind a picture's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "quillpost_connection/transport.hpp"
#include "quillpost_core/mail/images/http.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_test_support/fake_dns.hpp"

namespace quillpost_core::images::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// seconds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ImageLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the private resolver the lookups would go to the machine's ordinary name servers,
    // which know nothing of these hosts, so the test is skipped and not failed.
    if (std::getenv("QP_PRIVATE_RESOLVER") == nullptr)
      GTEST_SKIP() << "needs the private resolver of with_private_resolver.sh";
    // The server is created here and not with the fixture, so a skipped test does not try to open
    // port 53.
    dns.emplace(53);
  }

  std::optional<quillpost_test_support::FakeDnsServer> dns;
  quillpost_platform::Runtime runtime;
};

// A lookup and the time it took, measured from `start`.
struct Timed {
  std::expected<std::vector<SocketAddress>, CoreError> result;
  double seconds = 0;
};

// The host is taken by value because the coroutine may still need it after its caller's string is
// gone. The start comes from the caller, so time spent waiting to be run counts too.
asio::awaitable<Timed> timed_lookup(std::string host, Clock::time_point start) {
  auto result = co_await resolve_image_host(std::move(host), kImagePort);
  co_return Timed{std::move(result), seconds_since(start)};
}

TEST_F(ImageLookup, AnswersTheResolversAddressesAndGivesUpOnASlowHostAfterFourSeconds) {
  dns->add_a("quick.pictures.test", {203, 0, 113, 7});
  dns->add_a("slow.pictures.test", {203, 0, 113, 8});
  // The delay has to be longer than the 4 seconds a lookup is waited for, and long enough to tell
  // giving up from receiving the late answer.
  dns->delay("slow.pictures.test", 6s);
  dns->fail("absent.pictures.test", quillpost_test_support::FakeDnsServer::QueryType::A,
            quillpost_test_support::FakeDnsServer::Failure::NxDomain);

  const auto start = Clock::now();
  auto quick = runtime.block_on(timed_lookup("quick.pictures.test", start));
  ASSERT_TRUE(quick.result.has_value());
  EXPECT_EQ(*quick.result, (std::vector<SocketAddress>{{asio::ip::make_address("203.0.113.7"), kImagePort}}));

  auto absent = runtime.block_on(timed_lookup("absent.pictures.test", Clock::now()));
  // A host that does not exist gives the same error as one that answers too late.
  EXPECT_EQ(absent.result, std::unexpected(image_download_error()));

  const auto slow_start = Clock::now();
  auto slow = runtime.block_on(timed_lookup("slow.pictures.test", slow_start));
  EXPECT_EQ(slow.result, std::unexpected(image_download_error()));
  // Together the bounds prove a wait of about 4 seconds: a quick failure would fall below 3.9, and
  // waiting for the answer would go past 5.
  EXPECT_GE(slow.seconds, 3.9);
  EXPECT_LT(slow.seconds, 5.0) << "the answer came after 6 seconds";
}

TEST_F(ImageLookup, LookupsStartedTogetherRunTogether) {
  for (const char* host : {"a.pictures.test", "b.pictures.test", "c.pictures.test"}) {
    dns->add_a(host, {203, 0, 113, 9});
    // Each answer alone stays within the 4 second limit. One after another they would end at about
    // 2.5, 5 and 7.5 seconds, so the bound of 3.5 shows that they overlapped.
    dns->delay(host, 2500ms);
  }
  // One start serves all three, so a lookup that had to queue shows its waiting time.
  const auto start = Clock::now();
  auto [a, b, c] = runtime.block_on(quillpost_platform::when_all(timed_lookup("a.pictures.test", start),
                                                                 timed_lookup("b.pictures.test", start),
                                                                 timed_lookup("c.pictures.test", start)));
  for (const Timed* t : {&a, &b, &c}) {
    EXPECT_TRUE(t->result.has_value());
    EXPECT_LT(t->seconds, 3.5) << "one lookup waited for another";
  }
}

TEST_F(ImageLookup, AMailConnectionDoesNotWaitForAPicturesLookup) {
  dns->add_a("slow.pictures.test", {203, 0, 113, 8});
  // Three seconds are long enough to hold up a connection that has to queue, yet below the 4
  // second limit, so the picture's own lookup still succeeds.
  dns->delay("slow.pictures.test", 3s);
  dns->add_a("mail.example.test", {127, 0, 0, 1});
  // Port 0 lets the system choose a free port. No accept call is needed, since a listening socket
  // completes connections by itself.
  asio::ip::tcp::acceptor listener(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();

  const auto start = Clock::now();
  // The lookup starts on the runtime while the test's thread goes on; the future gives its result
  // at the end.
  auto picture =
      asio::co_spawn(runtime.executor(), timed_lookup("slow.pictures.test", start), asio::use_future);
  std::this_thread::sleep_for(200ms);  // the picture's lookup is under way
  auto connection =
      runtime.block_on([](std::uint16_t p, Clock::time_point t0) -> asio::awaitable<std::pair<bool, double>> {
        quillpost_connection::ServerAddress address{"mail.example.test", p,
                                                    quillpost_connection::ConnectionType::Plain};
        auto stream = co_await quillpost_connection::connect_tcp(address, {});
        // The time runs from the start of the picture's lookup and includes the 200 milliseconds
        // of sleep. Waiting behind that lookup would take it to 3 seconds or more, well over the
        // bound of 2.
        co_return std::pair{stream.has_value(), seconds_since(t0)};
      }(port, start));
  EXPECT_TRUE(connection.first);
  EXPECT_LT(connection.second, 2.0) << "the mail connection's lookup waited for the picture's";
  // Waits for the picture's lookup to end, so it is not still running when the name server and the
  // runtime are destroyed.
  EXPECT_TRUE(picture.get().result.has_value());
}

}  // namespace
}  // namespace quillpost_core::images::http
