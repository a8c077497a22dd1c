// The POP3 command channel against scripted servers: greeting and sign-in, status lines, multi-line
// answers with dot-unstuffing and budgets, STLS, and the time limits on a server that stops answering.

#include <gtest/gtest.h>

#include <string>

#include "quillpost_platform/result.hpp"
#include "quillpost_pop3/pop3_session.hpp"
#include "support/pop3_script.hpp"

namespace {

namespace asio = boost::asio;
using quillpost_connection::ConnectionType;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::Credentials;
using quillpost_pop3::Pop3ConnectionParams;
using quillpost_pop3::Pop3Limits;
using quillpost_pop3::Pop3Session;
using quillpost_pop3::testing::describe;
using quillpost_pop3::testing::Pop3Script;
namespace pop3 = quillpost_pop3;

// Line endings made visible so that expectations show exactly what came back.
std::string visible(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

enum class Op { Connect, Command, Multiline, Quit };

struct Case {
  std::string name;
  Pop3Script script;
  Op op = Op::Connect;
  std::string command;
  std::size_t budget = 0;
  std::string expected;
  Credentials credentials = Credentials::password("u", "p");
  ConnectionType type = ConnectionType::Plain;
  std::chrono::milliseconds sign_in{20'000};
};

asio::awaitable<std::string> run_case(Case c, quillpost_platform::ManualClock* clock, std::uint16_t port) {
  Pop3Limits limits;
  limits.transport.clock = clock;
  limits.sign_in = c.sign_in;
  Pop3ConnectionParams params{
      {"127.0.0.1", port, c.type}, {"127.0.0.1", 1, ConnectionType::Plain}, c.credentials};
  auto session = co_await pop3::connect_pop3(params, {}, limits);
  if (!session) co_return describe(session.error());
  switch (c.op) {
    case Op::Connect:
      co_return "ok";
    case Op::Command: {
      auto r = co_await pop3::send_command(&*session, c.command);
      co_return r ? "ok: " + visible(*r) : describe(r.error());
    }
    case Op::Multiline: {
      auto r = co_await pop3::fetch_multiline(&*session, c.command, c.budget);
      co_return r ? "ok: " + visible(*r) : describe(r.error());
    }
    case Op::Quit: {
      const auto before = clock->steady_now();
      co_await pop3::quit(&*session);
      co_return "quit after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(clock->steady_now() - before).count()) +
          " s";
    }
  }
  co_return "unreachable";
}

std::vector<Case> cases() {
  const std::string status_8192 = "+OK " + std::string(8192 - 6, 'x');  // with CRLF: 8192 bytes
  std::vector<Case> out = {
      {"bare_ok_greeting", Pop3Script().s("+OK").c("USER u").s("+OK").c("PASS p").s("+OK"), Op::Connect, "",
       0, "ok"},
      {"lower_case_greeting", Pop3Script().s("+ok hello"), Op::Connect, "", 0,
       "Protocol: Invalid data or provider response: Invalid POP3 greeting"},
      {"closed_before_greeting", Pop3Script(), Op::Connect, "", 0,
       "Network: Network unavailable: POP3 server closed the connection"},
      {"user_refused", Pop3Script().s("+OK").c("USER u").s("-ERR no such user"), Op::Connect, "", 0,
       "Auth: Sign in required"},
      {"password_refused", Pop3Script().s("+OK").c("USER u").s("+OK").c("PASS p").s("-ERR [AUTH] wrong"),
       Op::Connect, "", 0, "Auth: Sign in required"},
      {"tab_in_user_name_sends_nothing", Pop3Script().s("+OK"), Op::Connect, "", 0,
       "Protocol: Invalid data or provider response: Enter a valid POP3 username and password",
       Credentials::password("u\tx", "p")},
      {"empty_password_sends_nothing", Pop3Script().s("+OK"), Op::Connect, "", 0,
       "Protocol: Invalid data or provider response: Enter a valid POP3 username and password",
       Credentials::password("u", "")},
      {"c1_control_in_password", Pop3Script().s("+OK"), Op::Connect, "", 0,
       "Protocol: Invalid data or provider response: Enter a valid POP3 username and password",
       Credentials::password("u", "p\xC2\x85")},
      {"bearer_token_sends_no_user", Pop3Script().s("+OK"), Op::Connect, "", 0, "Auth: Sign in required",
       Credentials::bearer("token")},
      {"data_after_stls_answer", Pop3Script().s("+OK").c("STLS").s("+OK begin TLS").s("injected"),
       Op::Connect, "", 0,
       "Protocol: Invalid data or provider response: Unexpected POP3 data before TLS upgrade",
       Credentials::password("u", "p"), ConnectionType::StartTls},
      {"stls_refused", Pop3Script().s("+OK").c("STLS").s("-ERR no"), Op::Connect, "", 0,
       "Protocol: Invalid data or provider response: POP3 server does not support the requested operation",
       Credentials::password("u", "p"), ConnectionType::StartTls},
      // The sign-in's deadline runs from the start: a TLS negotiation that would still have time of its own
      // ends with it.
      {"tls_outlasts_sign_in", Pop3Script().hang(), Op::Connect, "", 0,
       "Network: Network unavailable: POP3 sign-in timed out", Credentials::password("u", "p"),
       ConnectionType::ImplicitTls, std::chrono::seconds(10)},
      {"pass_never_answered", Pop3Script().s("+OK").c("USER u").s("+OK").c("PASS p").hang(), Op::Connect, "",
       0, "Network: Network unavailable: POP3 command timed out"},
      {"status_line_at_limit", Pop3Script().signed_in().c("NOOP").s(status_8192), Op::Command, "NOOP", 0,
       "ok: " + status_8192 + "\\r\\n"},
      {"status_line_over_limit", Pop3Script().signed_in().c("NOOP").s(status_8192 + "y"), Op::Command, "NOOP",
       0, "TooLarge: Message exceeds the limit of 8192 bytes"},
      {"okay_counts_as_ok", Pop3Script().signed_in().c("NOOP").s("+OKAY"), Op::Command, "NOOP", 0,
       "ok: +OKAY\\r\\n"},
      {"three_byte_status", Pop3Script().signed_in().c("NOOP").s("-ER"), Op::Command, "NOOP", 0,
       "Protocol: Invalid data or provider response: Invalid POP3 response"},
      {"bare_err_is_refusal", Pop3Script().signed_in().c("UIDL").s("-ERR"), Op::Command, "UIDL", 0,
       "Protocol: Invalid data or provider response: POP3 server does not support the requested operation"},
      {"top_refused", Pop3Script().signed_in().c("TOP 1 0").s("-ERR unknown command"), Op::Multiline,
       "TOP 1 0", 100,
       "Protocol: Invalid data or provider response: POP3 server does not support the requested operation"},
      {"dot_unstuffing", Pop3Script().signed_in().c("RETR 1").s("+OK").s("..x").s(".x").s(". ").s("."),
       Op::Multiline, "RETR 1", 100, "ok: .x\\r\\n.x\\r\\n. \\r\\n"},
      {"bare_lf_terminator", Pop3Script().signed_in().c("RETR 1").s("+OK").s("a\n."), Op::Multiline, "RETR 1",
       100, "ok: a\\n"},
      {"data_exactly_budget", Pop3Script().signed_in().c("RETR 1").s("+OK").s("abcd").s("."), Op::Multiline,
       "RETR 1", 6, "ok: abcd\\r\\n"},
      // A line refused for what is left of the budget names its own limit, that rest.
      {"line_longer_than_rest", Pop3Script().signed_in().c("RETR 1").s("+OK").s("abcd").s("efghij").s("."),
       Op::Multiline, "RETR 1", 10, "TooLarge: Message exceeds the limit of 4 bytes"},
      {"short_line_after_budget_used", Pop3Script().signed_in().c("RETR 1").s("+OK").s("abcd").s("e").s("."),
       Op::Multiline, "RETR 1", 6, "TooLarge: Message exceeds the limit of 6 bytes"},
      {"data_stops_midway", Pop3Script().signed_in().c("RETR 1").s("+OK").s("a").hang(), Op::Multiline,
       "RETR 1", 100, "Network: Network unavailable: POP3 response timed out"},
      {"quit_on_silent_server", Pop3Script().signed_in().c("QUIT").hang(), Op::Quit, "", 0, "quit after 2 s"},
  };
  return out;
}

// Answers as right as the expected one where the outcome depends on how the server's bytes arrive (the
// scripted server sends them in small chunks with pauses): data that comes only after the STLS answer was
// read goes to the TLS handshake, which refuses it.
bool also_right(const Case& c, const std::string& got) {
  return c.name == "data_after_stls_answer" &&
         got == "Network: Network unavailable: POP3 TLS negotiation failed";
}

class Pop3Channel : public ::testing::TestWithParam<Case> {};

TEST_P(Pop3Channel, AnswersAsScripted) {
  const Case& c = GetParam();
  quillpost_platform::ManualClock clock;
  const auto got = quillpost_pop3::testing::play<std::string>(
      {c.script.steps}, clock, [&](std::uint16_t port) { return run_case(c, &clock, port); });
  if (also_right(c, got)) return;
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pop3Channel, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
