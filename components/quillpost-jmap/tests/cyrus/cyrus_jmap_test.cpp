// JMAP accounts against the real Cyrus of the `mailservers` fixture: alice@jmap.test and bob@jmap.test,
// mail delivered by Cyrus's own deliver tool (LMTP), submissions relayed by the test Postfix back into
// Cyrus. Every test marks its messages with a text of its own, so the shared mailboxes do not matter.

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "dav.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_jmap/discovery.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_test_support/fake_dns.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/mail_servers.hpp"
#include "workspace.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::MailChanges;
using quillpost_contracts::support::RemoteFolder;
using quillpost_contracts::support::RemoteMessage;

const LocalId kAccount = LocalId::from_row(41);

// A text no other test (nor an earlier run on the same server) uses.
std::string unique_tag(const std::string& what) {
  static std::atomic<int> counter{0};
  return what + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++counter);
}

std::string message_text(const std::string& to, const std::string& tag) {
  return "From: Setup <setup@example.test>\r\nTo: " + to + "\r\nSubject: " + tag + "\r\nMessage-ID: <" + tag +
         "@example.test>\r\nDate: Fri, 18 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of " +
         tag + "\r\n";
}

namespace fake_https = quillpost_test_support::fake_https;

// A proxy on loopback in front of Cyrus: it forwards every request and its answer, and drops the
// connection of the first EmailSubmission/set once Cyrus has answered it, before a byte of that answer
// reaches the client (a connection lost just after the submission left). The URLs of the session document
// are made to lead through the proxy.
class CuttingProxy {
 public:
  CuttingProxy(std::string upstream, const std::string& upstream_ca) : upstream_(std::move(upstream)) {
    quillpost_net::http::HttpClientOptions options;
    options.ca_file = upstream_ca;
    client_ = quillpost_net::http::HttpClient::create(rt_.executor(), options).value();
    server_.otherwise([this](const fake_https::Request& r) { return forward(r); });
  }

  std::string origin() const { return server_.url(""); }
  // The submissions that reached Cyrus through the proxy.
  int submissions() const { return submissions_.load(); }

 private:
  fake_https::Response forward(const fake_https::Request& r) {
    quillpost_net::http::HttpRequest out;
    out.method = r.method;
    out.url = upstream_ + r.target;
    out.body = r.body;
    for (const auto& [name, value] : r.headers) {
      const bool own = quillpost_net::http::header_name_equals(name, "Host") ||
                       quillpost_net::http::header_name_equals(name, "Content-Length") ||
                       quillpost_net::http::header_name_equals(name, "Connection") ||
                       quillpost_net::http::header_name_equals(name, "Expect");
      if (!own) out.headers.add(name, value);
    }
    const bool submission = r.body.find("\"EmailSubmission/set\"") != std::string::npos;
    auto answer = rt_.block_on(client_->send(std::move(out)));
    if (submission) {
      ++submissions_;
      if (!cut_.exchange(true)) {
        fake_https::Response cut;
        cut.raw = "";
        return cut;
      }
    }
    if (!answer) return fake_https::Response::text(502, "upstream failed");
    std::string body = answer->body;
    auto session = nlohmann::json::parse(body, nullptr, false);
    if (session.is_object() && session.contains("apiUrl")) {
      for (const char* key : {"apiUrl", "downloadUrl", "uploadUrl", "eventSourceUrl"}) {
        if (!session.contains(key) || !session[key].is_string()) continue;
        // Cyrus names them relative to the session URL, which leads through the proxy already.
        std::string url = session[key].get<std::string>();
        const auto scheme = url.find("://");
        if (scheme == std::string::npos) continue;
        const auto path = url.find('/', scheme + 3);
        session[key] = origin() + (path == std::string::npos ? "" : url.substr(path));
      }
      body = session.dump();
    }
    fake_https::Response back;
    back.status = answer->status;
    back.body = std::move(body);
    for (const char* name : {"Content-Type", "WWW-Authenticate"})
      if (auto value = answer->headers.first(name)) back.headers.emplace_back(name, std::string(*value));
    return back;
  }

  std::string upstream_;
  quillpost_platform::Runtime rt_;
  std::shared_ptr<quillpost_net::http::HttpClient> client_;
  std::atomic<int> submissions_{0};
  std::atomic<bool> cut_{false};
  fake_https::FakeHttpsServer server_;
};

// A message from Alice to Bob marked with `tag`, and its envelope.
std::pair<std::string, quillpost_contracts::support::SmtpEnvelope> alice_to_bob(const std::string& tag) {
  quillpost_contracts::support::SmtpEnvelope envelope;
  envelope.from = "alice@jmap.test";
  envelope.to = {"bob@jmap.test"};
  std::string raw = message_text("bob@jmap.test", tag);
  raw.replace(raw.find("From: Setup <setup@example.test>"),
              std::string("From: Setup <setup@example.test>").size(), "From: Alice <alice@jmap.test>");
  return {std::move(raw), std::move(envelope)};
}

class CyrusJmap : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    if (!unusable.empty()) GTEST_SKIP() << unusable;
    ASSERT_TRUE(env_.contains("CYRUS_HTTPS_PORT"))
        << "the test Cyrus is not serving (see "
        << quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR) << "/cyrus/startup.log)";
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::string origin() const { return "https://localhost:" + env_.at("CYRUS_HTTPS_PORT"); }
  std::string session_url() const { return origin() + "/jmap"; }

  quillpost_contracts::support::AccountSettings settings(const std::string& user) const {
    quillpost_contracts::support::AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Corvane;
    s.email = user + "@jmap.test";
    s.display_name = user;
    s.sync_window = SyncWindow::all();
    s.endpoints["jmap_session_url"] = session_url();
    return s;
  }

  // The role folders every account has (the first delivery created them).
  static constexpr FolderRole kRoles[] = {FolderRole::Inbox, FolderRole::Drafts, FolderRole::Sent,
                                          FolderRole::Trash, FolderRole::Junk,   FolderRole::Archive};

  struct Account {
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider;
    std::map<FolderRole, RemoteFolder> roles;
    quillpost_contracts::provider::MailProvider& mail() const { return *provider->mail(); }
    RemoteRef folder(FolderRole role) const { return roles.at(role).remote; }
  };

  // `user` (alice or bob) connected by the session URL, with the role folders; nothing after a failure.
  std::optional<Account> connect(const std::string& user) {
    auto provider = quillpost_jmap::make_jmap_provider(nullptr, kAccount);
    auto probe =
        run(provider->connect(Credentials::password(user + "@jmap.test", user + "-secret"), settings(user)));
    EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
    if (!probe) return std::nullopt;
    Account account{provider, role_folders(*provider->mail())};
    for (FolderRole role : kRoles) {
      EXPECT_TRUE(account.roles.contains(role)) << "no folder of role " << static_cast<int>(role);
      if (!account.roles.contains(role)) return std::nullopt;
    }
    return account;
  }

  // Delivers a message to `user`@jmap.test through Cyrus's LMTP (its deliver tool).
  void deliver(const std::string& user, const std::string& raw) {
    const auto file = std::filesystem::temp_directory_path() / (unique_tag("qp-cyrus-message") + ".eml");
    std::ofstream(file, std::ios::binary) << raw;
    const std::string address = user + "@jmap.test";
    const std::string command = "/usr/lib/cyrus/bin/deliver -C " + env_.at("CYRUS_CONF") + " -a " + address +
                                " -r setup@example.test " + address + " < " + file.string();
    const int status = std::system(command.c_str());
    std::filesystem::remove(file);
    ASSERT_EQ(status, 0) << command;
  }

  static std::map<FolderRole, RemoteFolder> by_role(const std::vector<RemoteFolder>& folders) {
    std::map<FolderRole, RemoteFolder> out;
    for (const auto& f : folders)
      if (f.role) out.emplace(*f.role, f);
    return out;
  }

  std::map<FolderRole, RemoteFolder> role_folders(quillpost_contracts::provider::MailProvider& mail) {
    auto folders = run(mail.list_folders());
    EXPECT_TRUE(folders.has_value()) << folders.error().display_text();
    return folders ? by_role(*folders) : std::map<FolderRole, RemoteFolder>{};
  }

  MailChanges sync(quillpost_contracts::provider::MailProvider& mail, const RemoteRef& folder,
                   std::optional<std::string> checkpoint) {
    auto changes = run(mail.sync_folder(folder, std::move(checkpoint), SyncWindow::all()));
    EXPECT_TRUE(changes.has_value()) << changes.error().display_text();
    return changes.value_or(MailChanges{});
  }

  static const RemoteMessage* with_subject(const MailChanges& changes, const std::string& subject) {
    for (const auto& m : changes.messages)
      if (m.subject == subject) return &m;
    return nullptr;
  }

  // Synchronises `folder` from scratch until a message with `subject` is there (mail relayed by Postfix
  // takes a moment), for at most 30 seconds.
  std::optional<RemoteMessage> wait_for(quillpost_contracts::provider::MailProvider& mail,
                                        const RemoteRef& folder, const std::string& subject) {
    for (int i = 0; i < 60; ++i) {
      auto changes = sync(mail, folder, std::nullopt);
      if (const RemoteMessage* m = with_subject(changes, subject)) return *m;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return std::nullopt;
  }

  // The capability names of `user`'s session resource, fetched as any client would.
  nlohmann::json session_capabilities(const std::string& user) {
    auto client = quillpost_net::http::HttpClient::create(rt_.executor(), {});
    EXPECT_TRUE(client.has_value());
    if (!client) return nlohmann::json::object();
    quillpost_net::http::HttpRequest request;
    request.url = session_url();
    request.headers.add("Authorization",
                        "Basic " + quillpost_platform::base64_encode(user + "@jmap.test:" + user + "-secret"),
                        true);
    auto answer = run((*client)->send(std::move(request)));
    EXPECT_TRUE(answer.has_value() && answer->status == 200);
    if (!answer || answer->status != 200) return nlohmann::json::object();
    auto session = nlohmann::json::parse(answer->body, nullptr, false);
    return session.is_object() && session.contains("capabilities") ? session["capabilities"]
                                                                   : nlohmann::json::object();
  }

  std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
};

TEST_F(CyrusJmap, ConnectsBySessionUrlWithRealPasswordsOnly) {
  auto provider = quillpost_jmap::make_jmap_provider(nullptr, kAccount);
  auto wrong =
      run(provider->connect(Credentials::password("alice@jmap.test", "bob-secret"), settings("alice")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ProviderErrorKind::Auth) << wrong.error().display_text();

  // In one full run of the suite the first probe answered without sending (the session had no submission
  // capability for the account at that moment, while the servers were busy with other tests); the probe
  // is asked again for a few seconds before its answer counts, and a failure shows what the session says.
  auto connect = [&] {
    return run(
        provider->connect(Credentials::password("alice@jmap.test", "alice-secret"), settings("alice")));
  };
  auto probe = connect();
  for (int attempt = 1; attempt < 10 && probe && !probe->capabilities.sent_on_server; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    probe = connect();
  }
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  EXPECT_TRUE(probe->capabilities.mail);
  EXPECT_TRUE(probe->capabilities.mail_push);
  EXPECT_TRUE(probe->capabilities.drafts_on_server);
  EXPECT_TRUE(probe->capabilities.sent_on_server)
      << "session capabilities: " << session_capabilities("alice").dump();

  // The role folders the first delivery created, each under its role.
  auto roles = role_folders(*provider->mail());
  for (FolderRole role : kRoles) EXPECT_TRUE(roles.contains(role)) << static_cast<int>(role);
}

TEST_F(CyrusJmap, CalendarsAreOfferedOnlyUnderTheStandardCapability) {
  // Cyrus 3.6 serves JMAP calendars under its own draft name (https://cyrusimap.org/ns/jmap/calendars),
  // whose objects differ from the standard's: the account has mail and no calendars.
  auto alice = connect("alice");
  ASSERT_TRUE(alice);
  const auto capabilities = session_capabilities("alice");
  const bool standard = capabilities.contains("urn:ietf:params:jmap:calendars");
  auto probe = run(alice->provider->capabilities());
  EXPECT_TRUE(probe.mail);
  EXPECT_EQ(probe.calendar, standard);
  // The provider is its own calendar provider either way; the capability set tells whether it has any.
  EXPECT_NE(alice->provider->calendar(), nullptr);
}

// Cyrus serves CardDAV and CalDAV on the origin of its JMAP session. Its JMAP contacts go under its own draft
// name, so the provider offers contacts only where the standard capability is granted; the DAV side itself
// is exercised with the account's session URL as base.
TEST_F(CyrusJmap, WorkspaceContactsAndTasksTravelOverCyrusDav) {
  auto alice = connect("alice");
  ASSERT_TRUE(alice);
  const bool standard = session_capabilities("alice").contains("urn:ietf:params:jmap:contacts");
  if (!standard) {
    EXPECT_FALSE(run(alice->provider->capabilities()).contacts);
    EXPECT_NE(alice->provider->contacts(), nullptr);
  }

  auto session = std::make_shared<quillpost_jmap::transport::JmapSession>();
  session->base_url = *quillpost_net::url::parse(session_url());
  session->credentials = Credentials::password("alice@jmap.test", "alice-secret");
  session->client = *quillpost_jmap::transport::build_https_client(rt_.executor());
  quillpost_jmap::workspace::Context context{kAccount, session};

  auto books = run(quillpost_jmap::workspace::list_address_books(context));
  ASSERT_TRUE(books.has_value()) << books.error().display_text();
  ASSERT_FALSE(books->empty()) << "Cyrus lists no address book";
  auto lists = run(quillpost_jmap::workspace::list_task_lists(context));
  ASSERT_TRUE(lists.has_value()) << lists.error().display_text();
  ASSERT_FALSE(lists->empty()) << "Cyrus lists no calendar that takes VTODO";
  const RemoteRef book = books->front().remote;
  const RemoteRef list = lists->front().remote;

  const std::string uid = unique_tag("card");
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                           "\r\nFN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\n"
                           "EMAIL;TYPE=INTERNET:ada@example.test\r\nEND:VCARD\r\n";
  auto before = run(quillpost_jmap::workspace::sync_contacts(context, book, std::nullopt));
  ASSERT_TRUE(before.has_value()) << before.error().display_text();
  auto saved = run(quillpost_jmap::workspace::import_contact(context, book, card, uid));
  ASSERT_TRUE(saved.has_value()) << saved.error().display_text();
  EXPECT_TRUE(saved->is_imported());
  auto again = run(quillpost_jmap::workspace::import_contact(context, book, card, uid));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote().remote_id, saved->remote().remote_id);
  auto after = run(quillpost_jmap::workspace::sync_contacts(context, book, before->checkpoint));
  ASSERT_TRUE(after.has_value()) << after.error().display_text();
  ASSERT_EQ(after->created.size(), 1u);
  EXPECT_EQ(after->created[0].uid, uid);
  auto removed = run(quillpost_jmap::workspace::delete_contact(context, after->created[0].remote));
  ASSERT_TRUE(removed.has_value()) << removed.error().display_text();
  auto gone = run(quillpost_jmap::workspace::sync_contacts(context, book, after->checkpoint));
  ASSERT_TRUE(gone.has_value()) << gone.error().display_text();
  EXPECT_EQ(gone->removed, std::vector<std::string>{after->created[0].remote.remote_id});

  const std::string task_uid = unique_tag("task");
  const std::string task =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Test//EN\r\nBEGIN:VTODO\r\nUID:" + task_uid +
      "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Report\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  auto created = run(quillpost_jmap::workspace::create_task(context, list, task));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  auto repeated = run(quillpost_jmap::workspace::create_task(context, list, task));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().display_text();
  EXPECT_EQ(repeated->remote_id, created->remote_id);
  auto text = run(quillpost_jmap::workspace::fetch_task(context, *repeated));
  ASSERT_TRUE(text.has_value()) << text.error().display_text();
  EXPECT_NE(text->find(task_uid), std::string::npos);
  auto deleted = run(quillpost_jmap::workspace::delete_task(context, *repeated));
  EXPECT_TRUE(deleted.has_value()) << deleted.error().display_text();
}

TEST_F(CyrusJmap, SyncsReadsFlagsAndMovesADeliveredMessage) {
  auto alice = connect("alice");
  ASSERT_TRUE(alice);
  auto& mail = alice->mail();
  const RemoteRef inbox = alice->folder(FolderRole::Inbox);
  const RemoteRef archive = alice->folder(FolderRole::Archive);

  const MailChanges before = sync(mail, inbox, std::nullopt);
  const std::string tag = unique_tag("sync");
  deliver("alice", message_text("alice@jmap.test", tag));

  // A delta pass from the first pass's checkpoint brings the new message, and only new ones.
  const MailChanges delta = sync(mail, inbox, before.checkpoint);
  const RemoteMessage* found = with_subject(delta, tag);
  ASSERT_NE(found, nullptr);
  const RemoteMessage message = *found;
  EXPECT_EQ(message.message_id, tag + "@example.test");
  EXPECT_FALSE(message.flags.seen);
  EXPECT_EQ(message.folder.remote_id, inbox.remote_id);

  auto raw = run(mail.fetch_raw_message(message.remote));
  ASSERT_TRUE(raw.has_value()) << raw.error().display_text();
  EXPECT_NE((*raw)->find("Body of " + tag), std::string::npos);
  auto headers = run(mail.fetch_headers(inbox, {message.remote}));
  ASSERT_TRUE(headers.has_value()) << headers.error().display_text();
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].subject, tag);

  // Flags and keywords reach the server and come back as flag updates of the next delta pass.
  quillpost_contracts::support::FlagsPatch patch;
  patch.seen = true;
  patch.flagged = true;
  auto flagged = run(mail.set_flags({message.remote}, patch));
  ASSERT_TRUE(flagged.has_value()) << flagged.error().display_text();
  auto keyworded = run(mail.set_keywords({message.remote}, {"Project"}, {}));
  ASSERT_TRUE(keyworded.has_value()) << keyworded.error().display_text();
  const MailChanges after_flags = sync(mail, inbox, delta.checkpoint);
  bool updated = false;
  for (const auto& update : after_flags.flag_updates) {
    if (update.remote.remote_id != message.remote.remote_id) continue;
    updated = true;
    EXPECT_TRUE(update.flags.seen);
    EXPECT_TRUE(update.flags.flagged);
    EXPECT_NE(std::ranges::find(update.keywords, "project"), update.keywords.end());
  }
  for (const auto& m : after_flags.messages) {
    if (m.remote.remote_id != message.remote.remote_id) continue;
    updated = true;
    EXPECT_TRUE(m.flags.seen && m.flags.flagged);
  }
  EXPECT_TRUE(updated);

  // A move takes it out of the Inbox (the next delta pass removes it) and into the Archive.
  auto moved = run(mail.move_messages({message.remote}, archive));
  ASSERT_TRUE(moved.has_value()) << moved.error().display_text();
  ASSERT_EQ(moved->size(), 1u);
  const MailChanges after_move = sync(mail, inbox, after_flags.checkpoint);
  EXPECT_NE(std::ranges::find(after_move.removed, message.remote.remote_id), after_move.removed.end());
  auto state = run(mail.refresh_message_state((*moved)[0]));
  ASSERT_TRUE(state.has_value()) << state.error().display_text();
  EXPECT_TRUE(state->flags.seen);
  auto located = run(mail.locate_message((*moved)[0]));
  ASSERT_TRUE(located.has_value()) << located.error().display_text();
  ASSERT_EQ(located->size(), 1u);
  EXPECT_EQ((*located)[0].remote_id, archive.remote_id);
  const MailChanges archived = sync(mail, archive, std::nullopt);
  EXPECT_NE(with_subject(archived, tag), nullptr);

  // Deleted to the Trash, then for good: the message is gone from the server.
  ASSERT_TRUE(run(mail.delete_messages({(*moved)[0]}, false)).has_value());
  ASSERT_TRUE(run(mail.delete_messages({(*moved)[0]}, true)).has_value());
  auto gone = run(mail.fetch_raw_message((*moved)[0]));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ProviderErrorKind::NotFound) << gone.error().display_text();
}

TEST_F(CyrusJmap, ADraftSavedAgainReplacesItsEarlierVersion) {
  auto alice = connect("alice");
  ASSERT_TRUE(alice);
  auto& mail = alice->mail();
  const RemoteRef drafts = alice->folder(FolderRole::Drafts);
  const std::string tag = unique_tag("draft");

  auto first = run(mail.save_draft(drafts, message_text("bob@jmap.test", tag + " v1"), std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  auto second = run(mail.save_draft(drafts, message_text("bob@jmap.test", tag + " v2"), *first));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  EXPECT_NE(first->remote_id, second->remote_id);

  const MailChanges listed = sync(mail, drafts, std::nullopt);
  EXPECT_EQ(with_subject(listed, tag + " v1"), nullptr);
  const RemoteMessage* draft = with_subject(listed, tag + " v2");
  ASSERT_NE(draft, nullptr);
  EXPECT_TRUE(draft->flags.draft);
  EXPECT_FALSE(draft->flags.seen);
  auto old = run(mail.fetch_raw_message(*first));
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().kind(), ProviderErrorKind::NotFound);
}

TEST_F(CyrusJmap, SendingGoesThroughPostfixAndKeepsACopyInSent) {
  auto alice = connect("alice");
  auto bob = connect("bob");
  ASSERT_TRUE(alice && bob);
  const std::string tag = unique_tag("send");

  const auto [raw, envelope] = alice_to_bob(tag);
  auto receipt = run(alice->mail().send_message(raw, envelope, true));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display_text();

  // The submitted Email stays as the copy in Sent, no longer a draft and otherwise as it was stored.
  ASSERT_TRUE(receipt->remote.has_value());
  auto sent = run(alice->mail().refresh_message_state(*receipt->remote));
  ASSERT_TRUE(sent.has_value()) << sent.error().display_text();
  auto filed = run(alice->mail().locate_message(*receipt->remote));
  ASSERT_TRUE(filed.has_value()) << filed.error().display_text();
  ASSERT_EQ(filed->size(), 1u);
  EXPECT_EQ((*filed)[0].remote_id, alice->folder(FolderRole::Sent).remote_id);
  EXPECT_FALSE(sent->flags.draft);
  EXPECT_FALSE(sent->flags.seen);

  // Cyrus handed it to Postfix, which delivered it back into Cyrus, to Bob.
  auto arrived = wait_for(bob->mail(), bob->folder(FolderRole::Inbox), tag);
  ASSERT_TRUE(arrived.has_value()) << "not delivered to Bob";
  EXPECT_EQ(arrived->message_id, tag + "@example.test");
}

// The connection cut just after Cyrus took the submission: the request is never sent a second time, the
// send reports its status unknown, Bob gets the message once, and Cyrus has filed it once in Sent, no longer
// a draft (which is how a later look tells that it was sent).
TEST_F(CyrusJmap, ASubmissionCutOffAfterCyrusTookItIsDeliveredOnceAndNeverRepeated) {
  auto bob = connect("bob");
  ASSERT_TRUE(bob);
  const char* mail_ca = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(mail_ca, nullptr);
  const std::string upstream_ca = mail_ca;
  CuttingProxy proxy(origin(), upstream_ca);
  // The client trusts the proxy's certificate (the fake kit's CA) besides the test servers'.
  const auto both = std::filesystem::temp_directory_path() / (unique_tag("qp-cyrus-ca") + ".pem");
  {
    std::ifstream in(upstream_ca);
    std::ofstream out(both);
    out << in.rdbuf() << "\n" << fake_https::TestCa::shared().ca_pem();
  }
  ::setenv("SSL_CERT_FILE", both.c_str(), 1);
  auto provider = quillpost_jmap::make_jmap_provider(nullptr, kAccount);
  auto alice_settings = settings("alice");
  alice_settings.endpoints["jmap_session_url"] = proxy.origin() + "/jmap";
  auto probe =
      run(provider->connect(Credentials::password("alice@jmap.test", "alice-secret"), alice_settings));
  ::setenv("SSL_CERT_FILE", upstream_ca.c_str(), 1);
  // The client reads the file again for each new connection.
  struct Removed {
    std::filesystem::path file;
    ~Removed() { std::filesystem::remove(file); }
  } removed{both};
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();

  const std::string tag = unique_tag("cut-send");
  const auto [raw, envelope] = alice_to_bob(tag);
  auto receipt = run(provider->mail()->send_message(raw, envelope, true));
  ASSERT_FALSE(receipt.has_value()) << "a send whose answer was cut off reported as sent";
  EXPECT_EQ(receipt.error().display_text(),
            quillpost_contracts::provider::ProviderError::protocol(
                "Submission status is unknown; check Sent before retrying to avoid duplicate delivery")
                .display_text());
  EXPECT_EQ(receipt.error().transmission, quillpost_contracts::provider::Transmission::Started);
  EXPECT_EQ(proxy.submissions(), 1) << "the submission went to Cyrus again";

  auto arrived = wait_for(bob->mail(), bob->folder(FolderRole::Inbox), tag);
  ASSERT_TRUE(arrived.has_value()) << "not delivered to Bob";
  // A second copy relayed by Postfix would have come by now.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto inbox = sync(bob->mail(), bob->folder(FolderRole::Inbox), std::nullopt);
  EXPECT_EQ(std::ranges::count(inbox.messages, tag, &RemoteMessage::subject), 1) << "delivered twice";

  auto alice = connect("alice");
  ASSERT_TRUE(alice);
  auto sent = sync(alice->mail(), alice->folder(FolderRole::Sent), std::nullopt);
  ASSERT_EQ(std::ranges::count(sent.messages, tag, &RemoteMessage::subject), 1);
  EXPECT_FALSE(with_subject(sent, tag)->flags.draft);
  auto drafts = sync(alice->mail(), alice->folder(FolderRole::Drafts), std::nullopt);
  EXPECT_EQ(std::ranges::count(drafts.messages, tag, &RemoteMessage::subject), 0);
}

TEST_F(CyrusJmap, PushSignalsADeliveryOrIsRefusedWhereCyrusCannotPush) {
  auto alice = connect("alice");
  ASSERT_TRUE(alice);
  auto& mail = alice->mail();
  // Cyrus pushes on its event source only when it serves WebSockets, which its session then names.
  const bool pushes = session_capabilities("alice").contains("urn:ietf:params:jmap:websocket");

  auto stream = run(mail.watch_push({alice->folder(FolderRole::Inbox)}));
  if (!pushes) {
    // Debian's build (no Wslay) answers 204 No Content: opening the channel fails, and no stream that
    // stays silent or ends as if all were well is handed out.
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), quillpost_contracts::provider::ProviderError::protocol(
                                  "Mail push endpoint returned an unexpected content type"));
    return;
  }
  ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
  deliver("alice", message_text("alice@jmap.test", unique_tag("push")));
  // Cyrus looks for changes every second here; ten seconds leave room for a busy machine.
  auto notice = run(quillpost_platform::with_timeout(quillpost_platform::SystemClock::instance(),
                                                     std::chrono::seconds(10), (*stream)->next()));
  ASSERT_TRUE(notice.has_value()) << "the push channel said nothing within ten seconds";
  ASSERT_TRUE(notice->has_value()) << notice->error().display_text();
  EXPECT_TRUE(notice->value().has_value());
}

TEST_F(CyrusJmap, DiscoveryFindsTheSessionThroughTheWellKnownUrl) {
  // The domain jmap.test and its autoconfig host lead to the loopback Cyrus; no service records exist.
  quillpost_test_support::FakeDnsServer dns;
  quillpost_discovery::DiscoveryEnvironment environment;
  const auto port = static_cast<std::uint16_t>(std::stoi(env_.at("CYRUS_HTTPS_PORT")));
  for (const char* host : {"jmap.test", "autoconfig.jmap.test"})
    environment.http.connect_overrides.push_back({.host = host, .port = 443, .to_port = port});
  quillpost_net::dns::ResolverConfig resolver;
  resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns.port()});
  environment.resolver = resolver;

  auto found = run(quillpost_jmap::discovery::discover_jmap("alice@jmap.test", environment));
  ASSERT_TRUE(found.has_value()) << found.error().display_text();
  ASSERT_TRUE(found->has_value());
  const auto& hit = **found;
  // Cyrus redirects the well-known URL to its session resource, which asks for a password.
  EXPECT_EQ(*hit.settings.endpoint("jmap_session_url"), "https://jmap.test/jmap");
  EXPECT_EQ(hit.needs, std::vector<std::string>{"password"});
  EXPECT_EQ(hit.settings.kind, quillpost_contracts::model::AccountKind::Corvane);
  EXPECT_EQ(hit.settings.email, "alice@jmap.test");
}

}  // namespace
