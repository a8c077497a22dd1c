// What hostile servers, senders and agents cost the program, one case per process so that each peak stands
// on its own (run.sh runs them all):
//
//   hostile_bench imap-flood LINES          an IMAP server that answers the header fetch with LINES untagged
//                                           "* 1 FETCH (FLAGS (\a00 ... \a39))" before its tagged answer;
//                                           the provider's folder synchronisation against it: peak and final
//                                           memory, seconds, outcome
//   hostile_bench smtp-ehlo LINES BYTES     an SMTP server whose EHLO answer has LINES lines of BYTES bytes;
//                                           the sign-in against it: CPU seconds of the client (the server is
//                                           another process) and the outcome
//   hostile_bench dav-attributes COUNT      a CalDAV server whose 207 answers give one element COUNT
//                                           attributes; the multistatus reader on one such answer and an
//                                           account added at the server: seconds of each and the outcome
//   hostile_bench dav-largest               the multistatus reader on the largest answers its limits let
//                                           through: seconds of each
//   hostile_bench xml-namespaces            answers that open nested elements of many namespace
//                                           declarations around many elements of the outermost one: a
//                                           CalDAV account added at a server answering 30 of 250 around
//                                           90,000, and an Exchange reply of 60 of 255 around 495,000 read:
//                                           CPU seconds of each and the outcome
//   hostile_bench agent-arrays CLIENTS      the agent server: CLIENTS connections at once, each posting an
//                                           8 MiB tools/call whose arguments are an array of zeros, beside a
//                                           real agent's small tools/call on its own connection each round:
//                                           peak memory, the agent's answers
//   hostile_bench agent-churn SECONDS THREADS HELD PAUSE_US GAP_US
//                                           the agent server while THREADS threads open and close connections
//                                           (each keeping its last HELD open, GAP_US between two), beside a
//                                           real agent sending one tools/call after the other, each written
//                                           PAUSE_US after its connection is made (an HTTP library connects
//                                           first and writes once the connection is reported open): the
//                                           share of the agent's requests answered, the churn's connections
//                                           per second
//
// Output: one line of key=value pairs.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/agent_server.hpp"
#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_dav/multistatus.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Kilobytes of a /proc/self/status line ("VmHWM", "VmRSS").
long status_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::strtol(line.c_str() + std::strlen(name) + 1, nullptr, 10);
  }
  return -1;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A listening loopback socket and its port.
int listen_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
    std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line from a blocking socket (without its CRLF); false when the peer closed.
bool read_line(int fd, std::string* pending, std::string* line) {
  for (;;) {
    if (const auto nl = pending->find('\n'); nl != std::string::npos) {
      *line = pending->substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending->erase(0, nl + 1);
      return true;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------------------------------------
// IMAP: a server that buries the header fetch's tagged answer under untagged FETCH responses.

void hostile_imap_server(int listener, long lines) {
  const int fd = ::accept(listener, nullptr, nullptr);
  std::string pending, line;
  send_all(fd, "* OK ready\r\n");
  std::string flags;
  for (int i = 0; i < 40; ++i) flags += (i ? " \\a" : "\\a") + std::to_string(10 + i).substr(0, 2);
  const std::string flood_line = "* 1 FETCH (FLAGS (" + flags + "))\r\n";
  while (read_line(fd, &pending, &line)) {
    const auto space = line.find(' ');
    const std::string tag = line.substr(0, space);
    const std::string command = line.substr(space + 1);
    if (command.starts_with("LOGIN")) {
      send_all(fd, tag + " OK Logged in\r\n");
    } else if (command.starts_with("SELECT")) {
      send_all(fd, "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n" + tag + " OK Select completed\r\n");
    } else if (command.starts_with("UID SEARCH")) {
      send_all(fd, "* SEARCH 1 2 3\r\n" + tag + " OK Search completed\r\n");
    } else if (command.starts_with("UID FETCH")) {
      std::string batch;
      bool open = true;
      for (long i = 0; i < lines && open; ++i) {
        batch += flood_line;
        if (batch.size() > (1 << 20)) {
          open = send_all(fd, batch);
          batch.clear();
        }
      }
      if (open) send_all(fd, batch + tag + " OK Fetch completed\r\n");
    } else if (command.starts_with("LOGOUT")) {
      send_all(fd, "* BYE\r\n" + tag + " OK\r\n");
      break;
    } else {
      send_all(fd, tag + " OK\r\n");
    }
  }
  ::close(fd);
}

int imap_flood(long lines) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(&port);
  std::thread server(hostile_imap_server, listener, lines);
  const long start_kib = status_kib("VmRSS");
  quillpost_platform::Runtime rt;
  quillpost_imap::ImapProvider provider(quillpost_contracts::identity::LocalId::from_row(1));
  namespace conn = quillpost_connection;
  provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", port, port,
                                      conn::ConnectionType::Plain, conn::ConnectionType::Plain});
  const auto started = Clock::now();
  quillpost_contracts::identity::RemoteRef inbox{quillpost_contracts::identity::LocalId::from_row(1), "INBOX",
                                                 std::nullopt};
  auto r =
      rt.block_on(provider.sync_folder(inbox, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  const double seconds = seconds_since(started);
  server.join();
  ::close(listener);
  std::printf(
      "case=imap-flood lines=%ld wire_mib=%.0f seconds=%.2f rss_start_mib=%ld peak_mib=%ld "
      "rss_after_mib=%ld outcome=\"%s\"\n",
      lines, static_cast<double>(lines) * 181 / (1 << 20), seconds, start_kib / 1024,
      status_kib("VmHWM") / 1024, status_kib("VmRSS") / 1024,
      r ? "synchronised" : r.error().display_text().c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// SMTP: a server (another process) whose EHLO answer is as long as the reply limits allow.

int smtp_ehlo(long lines, long bytes) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(&port);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string pending, line;
    send_all(fd, "220 hostile ESMTP\r\n");
    if (read_line(fd, &pending, &line)) {
      const std::string filler(static_cast<std::size_t>(bytes), 'a');
      std::string answer;
      for (long i = 0; i + 1 < lines; ++i) {
        answer += "250-" + filler + "\r\n";
        if (answer.size() > (1 << 20)) {
          if (!send_all(fd, answer)) ::_exit(0);
          answer.clear();
        }
      }
      send_all(fd, answer + "250 AUTH PLAIN\r\n");
      while (read_line(fd, &pending, &line)) {
        if (line.starts_with("AUTH")) send_all(fd, "235 ok\r\n");
        if (line.starts_with("QUIT")) break;
      }
    }
    ::_exit(0);
  }
  quillpost_platform::Runtime rt;
  const double cpu_before = cpu_seconds();
  const auto started = Clock::now();
  namespace conn = quillpost_connection;
  conn::SmtpLimits limits;
  limits.command = std::chrono::milliseconds(600'000);
  auto session = rt.block_on(conn::connect_smtp({"127.0.0.1", port, conn::ConnectionType::Plain},
                                                quillpost_contracts::support::Credentials::password("a", "b"),
                                                conn::TrustAnchors::built_in(), limits));
  const double seconds = seconds_since(started);
  const double cpu = cpu_seconds() - cpu_before;
  if (session) rt.block_on(session->quit(std::chrono::milliseconds(2000)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(listener);
  std::printf(
      "case=smtp-ehlo lines=%ld line_bytes=%ld reply_mib=%.1f seconds=%.2f cpu_seconds=%.2f outcome=\"%s\"\n",
      lines, bytes, static_cast<double>(lines) * static_cast<double>(bytes + 6) / (1 << 20), seconds, cpu,
      session ? "signed in" : session.error().display_text().c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// DAV: 207 answers whose calendar home carries one element with many attributes.

// A fake HTTPS CalDAV server whose every PROPFIND of /cal/ is answered with one multistatus, and an account
// added there.
struct CalDavServer {
  explicit CalDavServer(const std::string& body) {
    https.on("PROPFIND", "/cal/",
             quillpost_test_support::fake_https::Response::text(207, body, "application/xml; charset=utf-8"));
  }
  auto add_account() {
    quillpost_dav::CalDavProvider provider(quillpost_contracts::identity::LocalId::from_row(7));
    quillpost_contracts::support::AccountSettings settings;
    settings.kind = quillpost_contracts::model::AccountKind::CalDav;
    settings.endpoints[std::string(quillpost_contracts::support::kEndpointCaldavUrl)] = https.url("/cal/");
    return rt.block_on(
        provider.connect(quillpost_contracts::support::Credentials::password("alice", "secret"), settings));
  }
  quillpost_test_support::fake_https::FakeHttpsServer https;
  quillpost_platform::Runtime rt;
};

std::string attribute_flood(long count) {
  std::string attributes;
  for (long i = 0; i < count; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  return R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response>)"
         R"(<d:href>/cal/</d:href><d:propstat><d:prop><d:displayname)" +
         attributes +
         R"(>Home</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>)"
         R"(</d:response></d:multistatus>)";
}

int dav_attributes(long count) {
  namespace fake = quillpost_test_support::fake_https;
  fake::TestCa::shared().export_to_environment();
  const std::string body = attribute_flood(count);
  const auto base = *quillpost_net::url::parse("https://localhost:1/cal/");
  const auto read_started = Clock::now();
  auto read = quillpost_dav::parse_multistatus(base, body);
  const double read_seconds = seconds_since(read_started);

  CalDavServer server(body);
  const auto add_started = Clock::now();
  auto added = server.add_account();
  const double add_seconds = seconds_since(add_started);
  std::printf(
      "case=dav-attributes attributes=%ld body_kib=%zu read_seconds=%.3f read=\"%s\" add_seconds=%.3f "
      "requests=%zu add=\"%s\"\n",
      count, body.size() / 1024, read_seconds, read ? "read" : read.error().display_text().c_str(),
      add_seconds, server.https.requests().size(), added ? "added" : added.error().display_text().c_str());
  return 0;
}

// The multistatus reader on the largest answers the limits let through (4 MiB): many small responses,
// elements of 256 attributes, and attributes up to the document's 100,000.
int dav_largest() {
  const auto base = *quillpost_net::url::parse("https://localhost:1/cal/");
  const std::string head = R"(<d:multistatus xmlns:d="DAV:">)";
  const std::string tail = "</d:multistatus>";
  std::string responses = head;
  const std::string response =
      "<d:response><d:href>/cal/e.ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  while (responses.size() + response.size() + tail.size() < (4u << 20) &&
         responses.size() / response.size() < 14000)
    responses += response;
  responses += tail;
  std::string wide = head;
  std::string element = "<d:x";
  for (int a = 0; a < 255; ++a) element += " a" + std::to_string(a) + "=\"\"";
  element += "/>";
  for (int i = 0; i < 390; ++i) wide += element;
  wide += tail;
  for (const auto& [name, body] : {std::pair<const char*, const std::string&>{"responses", responses},
                                   std::pair<const char*, const std::string&>{"wide-elements", wide}}) {
    const auto started = Clock::now();
    auto read = quillpost_dav::parse_multistatus(base, body);
    std::printf("case=dav-largest shape=%s body_kib=%zu read_seconds=%.3f read=\"%s\"\n", name,
                body.size() / 1024, seconds_since(started),
                read ? "read" : read.error().display_text().c_str());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Namespace declarations: `levels` nested elements of `per_level` declarations each (under the attribute
// caps), around `leaves` empty `leaf_name` elements in the namespace of `prefix`, declared outside them.

std::string declaration_nest(const std::string& prefix, const std::string& leaf_name, int levels,
                             int per_level, long leaves) {
  std::string open;
  std::string close;
  for (int level = 0; level < levels; ++level) {
    open += "<" + prefix + ":nest";
    for (int n = 0; n < per_level; ++n) {
      open += " xmlns:ns" + std::to_string(level) + "_" + std::to_string(n) +
              "=\"urn:quillpost:bench:" + std::to_string(level) + ":" + std::to_string(n) + "\"";
    }
    open += ">";
    close += "</" + prefix + ":nest>";
  }
  const std::string leaf = "<" + prefix + ":" + leaf_name + "/>";
  for (long i = 0; i < leaves; ++i) open += leaf;
  return open + close;
}

int xml_namespaces() {
  namespace fake = quillpost_test_support::fake_https;
  fake::TestCa::shared().export_to_environment();
  const std::string dav_body =
      R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
      declaration_nest("d", "getcontenttype", 30, 250, 90'000) +
      R"(<d:response><d:href>/cal/work/</d:href><d:propstat><d:prop><d:displayname>Work</d:displayname>)"
      R"(<d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop>)"
      R"(<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";
  CalDavServer server(dav_body);
  double cpu = cpu_seconds();
  auto added = server.add_account();
  const double add_cpu = cpu_seconds() - cpu;
  std::printf("case=xml-namespaces shape=caldav-add body_kib=%zu cpu_seconds=%.2f outcome=\"%s\"\n",
              dav_body.size() / 1024, add_cpu, added ? "added" : added.error().display_text().c_str());

  // The Exchange reply, and about the most its limits let through: 124 declarations in scope beside the
  // envelope's three, around as many elements.
  const auto envelope = [](const std::string& body) {
    return R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")"
           R"( xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages")"
           R"( xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><s:Body>)" +
           body + "</s:Body></s:Envelope>";
  };
  for (const auto& [shape, reply] :
       {std::pair<const char*, std::string>{"ews-reply",
                                            envelope(declaration_nest("t", "leaf", 60, 255, 495'000))},
        std::pair<const char*, std::string>{"ews-reply-at-limits",
                                            envelope(declaration_nest("t", "leaf", 2, 62, 495'000))}}) {
    cpu = cpu_seconds();
    auto read = quillpost_ews::xml::parse_soap_response(reply);
    const double read_cpu = cpu_seconds() - cpu;
    std::printf("case=xml-namespaces shape=%s body_kib=%zu cpu_seconds=%.2f outcome=\"%s\"\n", shape,
                reply.size() / 1024, read_cpu, read ? "read" : read.error().display_text().c_str());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// The agent server with one grant and an echo tool.

boost::asio::awaitable<std::expected<json, quillpost_core::CoreError>> echo_tool(
    json arguments, quillpost_agents::ToolContext /*context*/) {
  co_return json{{"size", arguments.dump().size()}};
}

struct AgentFixture {
  AgentFixture() {
    namespace agents = quillpost_agents;
    std::string pattern = (std::filesystem::temp_directory_path() / "hostile-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    directory = pattern;
    auto runtime = std::make_shared<agents::AgentAccessRuntime>();
    runtime->journal = agents::open_journal(directory).value();
    token = agents::random_hex_token().value();
    agents::Grant grant;
    grant.id = "bench";
    grant.name = "Bench";
    grant.account_scope = agents::AccountScope::All;
    grant.created_at = "2025-01-01T00:00:00+00:00";
    if (!agents::save_grant(*runtime->journal, grant, agents::sha256_hex(token))) std::abort();
    auto tools = std::make_shared<agents::ToolRegistry>();
    tools->add(agents::AgentTool{"echo",
                                 "A small read-only tool",
                                 json{{"type", "object"}},
                                 json{{"readOnlyHint", true}},
                                 {&agents::Permissions::read},
                                 false,
                                 &echo_tool});
    auto service = std::make_shared<agents::AgentService>(runtime, tools);
    quillpost_agents::transport::AgentServerOptions options;
    options.clock = &clock;
    server =
        quillpost_agents::transport::AgentServer::start(rt.executor(), service, std::string(64, 'a'), options)
            .value();
    port = server->endpoint().port();
  }
  ~AgentFixture() {
    server->stop();
    rt.stop();
    std::filesystem::remove_all(directory);
  }

  std::string request(std::string_view body) const {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  // One request on a new connection, written `pause` after the connection is made (an HTTP client library
  // connects first and writes when the connection is reported open); whether an answer of status 200 came.
  bool answered(const std::string& request_text,
                std::chrono::microseconds pause = std::chrono::microseconds(0)) const {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    send_all(fd, request_text);
    std::string got;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 200");
  }

  quillpost_platform::SystemClock clock;
  quillpost_platform::Runtime rt;
  std::filesystem::path directory;
  std::string token;
  std::shared_ptr<quillpost_agents::transport::AgentServer> server;
  std::uint16_t port = 0;
};

const std::string kSmallCall = json{{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "tools/call"},
                                    {"params", {{"name", "echo"}, {"arguments", {{"text", "hello"}}}}}}
                                   .dump();

int agent_arrays(int clients) {
  AgentFixture f;
  // 8 MiB less the envelope: an array of zeros as the tool's one argument.
  const std::string head =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":[0)";
  const std::string tail = "]}}}";
  std::string body = head;
  while (body.size() + 2 + tail.size() <= 8u << 20) body += ",0";
  body += tail;
  const std::string big = f.request(body);
  const std::string small = f.request(kSmallCall);
  const long start_kib = status_kib("VmRSS");
  int agent_answered = 0, big_answered = 0;
  constexpr int kRounds = 3;
  const auto started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back([&] { answered += f.answered(big) ? 1 : 0; });
    agent_answered += f.answered(small) ? 1 : 0;
    for (auto& t : threads) t.join();
    big_answered += answered;
  }
  std::printf(
      "case=agent-arrays clients=%d body_mib=%.1f rounds=%d seconds=%.2f rss_start_mib=%ld peak_mib=%ld "
      "large_answered=%d agent_answered=%d/%d\n",
      clients, static_cast<double>(body.size()) / (1 << 20), kRounds, seconds_since(started),
      start_kib / 1024, status_kib("VmHWM") / 1024, big_answered, agent_answered, kRounds);
  return 0;
}

int agent_churn(int seconds, int threads, int held, int pause_us, int gap_us) {
  AgentFixture f;
  const std::string small = f.request(kSmallCall);
  std::atomic<bool> done{false};
  std::atomic<long> churned{0};
  std::vector<std::thread> churn;
  for (int i = 0; i < threads; ++i) {
    // Each keeps its last `held` connections open and closes the oldest as it opens a new one.
    churn.emplace_back([&] {
      std::vector<int> ring(static_cast<std::size_t>(std::max(held, 1)), -1);
      for (std::size_t at = 0; !done; at = (at + 1) % ring.size()) {
        if (ring[at] >= 0) ::close(ring[at]);
        ring[at] = connect_loopback(f.port);
        if (held == 0 && ring[at] >= 0) {
          ::close(ring[at]);
          ring[at] = -1;
        }
        ++churned;
        if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      }
      for (int fd : ring) {
        if (fd >= 0) ::close(fd);
      }
    });
  }
  int asked = 0, answered = 0;
  const auto started = Clock::now();
  while (seconds_since(started) < seconds) {
    ++asked;
    answered += f.answered(small, std::chrono::microseconds(pause_us)) ? 1 : 0;
  }
  done = true;
  for (auto& t : churn) t.join();
  const double elapsed = seconds_since(started);
  std::printf(
      "case=agent-churn seconds=%.1f churn_threads=%d held_each=%d churn_gap_us=%d agent_pause_us=%d "
      "churn_per_second=%.0f agent_requests=%d answered=%d share=%.3f\n",
      elapsed, threads, held, gap_us, pause_us, static_cast<double>(churned) / elapsed, asked, answered,
      asked ? static_cast<double>(answered) / asked : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  const auto number = [&](int i, long fallback) {
    return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback;
  };
  if (which == "imap-flood") return imap_flood(number(2, 1'000'000));
  if (which == "smtp-ehlo") return smtp_ehlo(number(2, 990), number(3, 65'000));
  if (which == "dav-attributes") return dav_attributes(number(2, 120'000));
  if (which == "dav-largest") return dav_largest();
  if (which == "xml-namespaces") return xml_namespaces();
  if (which == "agent-arrays") return agent_arrays(static_cast<int>(number(2, 16)));
  if (which == "agent-churn")
    return agent_churn(static_cast<int>(number(2, 10)), static_cast<int>(number(3, 4)),
                       static_cast<int>(number(4, 0)), static_cast<int>(number(5, 1000)),
                       static_cast<int>(number(6, 0)));
  std::fprintf(
      stderr,
      "usage: hostile_bench imap-flood|smtp-ehlo|dav-attributes|dav-largest|xml-namespaces|agent-arrays|"
      "agent-churn ...\n");
  return 2;
}
