#pragma once
// An engine on a store in a temporary directory, synchronising a real account of the test Dovecot
// and Postfix (CTest fixture "mailservers"), and a second IMAP client working on the same mailbox.

#include <gtest/gtest.h>
#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../../quillpost-store/tests/outbound/outbound_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"

namespace quillpost_sync::real {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

inline std::map<std::string, std::string> server_ports() {
  return quillpost_test_support::read_mail_server_env(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
}

inline std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1'000'000'000);
}

inline std::string raw_message(const std::string& id, const std::string& subject = "Hello") {
  return "From: Carol <carol@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + id +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " +
         id + "\r\n";
}

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = server_ports();
    ASSERT_FALSE(ports_.empty()) << "mail servers not running (fixture mailservers)";
    std::string pattern = (std::filesystem::temp_directory_path() / "quillpost-sync-real-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto opened = qs::open_store(dir_);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    store_.emplace(std::move(*opened));
    services_.emplace(quillpost_core::CoreServices{
        *store_, std::make_shared<quillpost_core::MemoryCredentialStore>(),
        std::make_shared<quillpost_core::CredentialLockRegistry>(), &runtime_.blocking_pool(), true});
    // Gmail accounts get their tokens through the Gmail account services, as in the program.
    auto account_services = std::make_shared<quillpost_core::accounts::AccountServicesRegistry>();
    ASSERT_TRUE(account_services
                    ->register_kind(qc::model::AccountKind::Gmail,
                                    quillpost_core::google_accounts::gmail_account_services())
                    .has_value());
    services_->account_services = std::move(account_services);
    scheduler_ = quillpost_core::scheduler::SupervisedSyncScheduler::create(
        SyncEnvironment::of(runtime_), quillpost_test_support::imap_providers());
    rx_.emplace(scheduler_->subscribe_sync_status());
  }
  void TearDown() override {
    scheduler_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  /// Adds the account with its password; answers its id.
  std::int64_t add_account(const qc::support::AccountSettings& settings, const std::string& password) {
    auto added = qs::add_account(*store_, settings, std::nullopt);
    EXPECT_TRUE(added.has_value()) << added.error().debug_string();
    auto stored = runtime_.block_on(quillpost_core::accounts::store_account_credentials(
        *services_, qc::support::Credentials::password(settings.email, password), added->id));
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    return added->id.value();
  }

  void schedule(std::int64_t account, bool reconnect = false) {
    ASSERT_TRUE(
        scheduler_->schedule_account_sync(*store_, *services_, LocalId::from_row(account), reconnect));
  }

  static boost::asio::awaitable<std::expected<actor::SyncStatus, quillpost_platform::RecvError>> receive(
      quillpost_platform::BroadcastReceiver<actor::SyncStatus>* rx) {
    co_return co_await rx->recv();
  }

  /// Reads statuses until `state` arrives (or `limit` passes); answers every state read.
  std::vector<std::string> wait_for(const std::string& state,
                                    std::chrono::seconds limit = std::chrono::seconds(120),
                                    std::string* detail = nullptr) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto got = runtime_.block_on(quillpost_platform::with_timeout(
          quillpost_platform::SystemClock::instance(), limit, receive(&*rx_)));
      if (!got) break;
      if (!*got) {
        if (got->error().kind == quillpost_platform::RecvError::Kind::Lagged) continue;
        break;
      }
      seen.push_back(std::string(quillpost_sync::actor::state_name((*got)->state)));
      if (detail) *detail = (*got)->detail.value_or("");
      if (seen.back() == state) return seen;
    }
    ADD_FAILURE() << "status " << state << " did not arrive; last: " << (seen.empty() ? "none" : seen.back());
    return seen;
  }

  /// A pass that starts after this call and its resting status.
  void sync_and_wait(std::int64_t account) {
    // Statuses of earlier passes must not be mistaken for this one's.
    for (;;) {
      auto old = rx_->try_recv();
      if (!old && old.error().kind != quillpost_platform::RecvError::Kind::Lagged) break;
    }
    schedule(account);
    // The wake-up first republishes the current status; then the pass runs.
    wait_for("syncing");
    wait_for("idle");
  }

  /// A direct IMAP client of `user`, as another program on the same mailbox.
  std::shared_ptr<quillpost_imap::ImapProvider> second_client(const std::string& user, std::int64_t account) {
    auto provider = std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(account));
    auto probe = runtime_.block_on(
        provider->connect(qc::support::Credentials::password(user + "@example.test", user + "-secret"),
                          quillpost_test_support::test_account_settings(ports_, user)));
    EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
    return provider;
  }

  RemoteRef import(qc::provider::MailProvider& p, const RemoteRef& folder, const std::string& raw,
                   bool draft = false) {
    qc::support::MessageImport item;
    item.fingerprint = qc::identity::fingerprint_of(raw);
    item.raw = std::make_shared<const std::string>(raw);
    item.meta.received_at = qc::DateTime{1'765'000'000, 0};
    item.meta.flags.draft = draft;
    auto r = runtime_.block_on(p.import_message(folder, item));
    EXPECT_TRUE(r.has_value()) << r.error().display_text();
    return r ? r->remote() : RemoteRef{};
  }

  /// Creates the Drafts and Sent folders of the mailbox that `other` works on, where they are missing.
  void ensure_send_folders(quillpost_imap::ImapProvider& other) {
    auto listed = runtime_.block_on(other.list_folders());
    ASSERT_TRUE(listed.has_value());
    for (const char* name : {"Drafts", "Sent"}) {
      const bool present =
          std::any_of(listed->begin(), listed->end(), [&](const auto& f) { return f.full_path == name; });
      if (!present) {
        ASSERT_TRUE(runtime_.block_on(other.create_folder(std::nullopt, name)).has_value());
      }
    }
  }

  /// Adds `user`'s account (password `user`-secret) and a second client of the same mailbox, which gives
  /// it Drafts and Sent; answers both once a first pass is over.
  std::pair<std::int64_t, std::shared_ptr<quillpost_imap::ImapProvider>> synced_sender(
      const std::string& user) {
    const auto account =
        add_account(quillpost_test_support::test_account_settings(ports_, user), user + "-secret");
    auto other = second_client(user, account);
    ensure_send_folders(*other);
    schedule(account);
    wait_for("idle", std::chrono::seconds(180));
    return {account, other};
  }

  /// The stored state of local operation `op`.
  std::string op_state(std::int64_t op) {
    auto r = qs::reader_connection(*store_);
    return quillpost_store::testing::raw_sql(r->db())
        .query_value<std::string>("SELECT state FROM local_ops WHERE id=?1", op)
        .value_or("?");
  }

  /// The message `user`@`domain` sends in a queued send: From the user, To alice, Message-ID
  /// <marker@example.test>.
  static std::string send_body(const std::string& user, const std::string& marker,
                               const std::string& domain = "example.test") {
    std::string body = raw_message(marker, "queued send");
    std::string name = user;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    body.replace(body.find("From: Carol <carol@example.test>"), 32,
                 "From: " + name + " <" + user + "@" + domain + ">");
    return body;
  }

  /// Queues a send of `user`'s account (already synchronised, with Drafts and Sent; its address is at
  /// `domain`): a managed draft of send_body, uploaded to the account's Drafts by `other` as the draft
  /// writer leaves it (`marked_draft` where the server keeps a draft mark apart from the folder, as a JMAP
  /// Email's $draft), sent to alice@example.test and kept in Sent, not before `not_before`. Answers the
  /// send's operation id.
  std::int64_t queue_send(std::int64_t account, qc::provider::MailProvider& other, const std::string& user,
                          const std::string& marker, std::optional<qc::DateTime> not_before = std::nullopt,
                          const std::string& domain = "example.test", bool marked_draft = false) {
    auto db = qs::testing::open_prepared(store_->database_path());
    const std::string address = user + "@" + domain;
    qs::testing::exec(db, "INSERT INTO identities(account_id,name,email,is_default) SELECT " +
                              std::to_string(account) + ",'" + user + "','" + address +
                              "',1 WHERE NOT EXISTS(SELECT 1 FROM identities WHERE account_id=" +
                              std::to_string(account) + ")");
    qs::testing::OutboundWorld world;
    world.account = account;
    const std::string of_role = " FROM folders WHERE account_id=" + std::to_string(account) + " AND role=";
    world.drafts = qs::testing::scalar(db, "SELECT id" + of_role + "'drafts'");
    world.sent = qs::testing::scalar(db, "SELECT id" + of_role + "'sent'");
    EXPECT_NE(world.drafts, 0) << "the server offers a Drafts folder";
    const std::string body = send_body(user, marker, domain);
    const std::string drafts_remote = qs::testing::text(db, "SELECT remote_id" + of_role + "'drafts'");
    const auto uploaded =
        import(other, RemoteRef{LocalId::from_row(account), drafts_remote, std::nullopt}, body, marked_draft);
    const auto draft = qs::testing::add_draft(*store_, db, world, body, 1, uploaded.remote_id);
    // The draft writer records the identity the draft is sent from; a send is refused unless the draft's
    // From is the envelope sender.
    qs::testing::exec(db, "UPDATE messages SET from_json='[{\"name\":\"" + user + "\",\"email\":\"" +
                              address + "\"}]' WHERE id=" + std::to_string(draft));
    std::vector<std::uint8_t> mime(body.begin(), body.end());
    auto request = qs::testing::send_request(draft, mime);
    request.envelope.from = address;
    request.envelope.to = {"alice@example.test"};
    request.not_before = not_before;
    auto queued = qs::store_prepared_submission(*store_, request);
    EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
    return queued ? queued->submission.operation_id : 0;
  }

  /// Message-ID values of a folder on the server, with their seen flag.
  std::map<std::string, bool> server_folder(quillpost_imap::ImapProvider& p, const RemoteRef& folder) {
    std::map<std::string, bool> out;
    auto changes = runtime_.block_on(p.sync_folder(folder, std::nullopt, qc::model::SyncWindow::all()));
    EXPECT_TRUE(changes.has_value()) << changes.error().display_text();
    if (!changes) return out;
    for (const auto& m : changes->messages) out[m.message_id.value_or("")] = m.flags.seen;
    return out;
  }

  /// Message-ID values of the stored messages of the folder with this server name, with seen; a
  /// duplicate is counted under "<duplicate>".
  std::map<std::string, bool> stored_folder(std::int64_t account, const std::string& folder) {
    std::map<std::string, bool> out;
    auto reader = qs::reader_connection(*store_);
    EXPECT_TRUE(reader.has_value());
    auto stmt = quillpost_store::testing::raw_sql(reader->db())
                    .prepare(
                        "SELECT COALESCE(m.message_id,''),m.seen FROM messages m JOIN folders f ON "
                        "f.remote_id=?2 AND "
                        "f.account_id=?1 "
                        "WHERE m.account_id=?1 AND (m.folder_id=f.id OR EXISTS(SELECT 1 FROM message_folders "
                        "mf WHERE "
                        "mf.message_id=m.id AND mf.folder_id=f.id))");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_all(account, folder).has_value());
    while (stmt->step().value_or(false)) {
      auto id = stmt->get<std::string>(0).value_or("?");
      if (out.contains(id)) out["<duplicate>"] = true;
      out[id] = stmt->get<std::int64_t>(1).value_or(0) != 0;
    }
    return out;
  }

  /// The address of the stored body of the account's message with this Message-ID (without its angle
  /// brackets), as 64 hexadecimal digits; empty while its body is not stored.
  std::string stored_body_address(std::int64_t account, const std::string& message_id) {
    auto db = qs::testing::open_prepared(store_->database_path());
    return qs::testing::text(
        db, "SELECT coalesce((SELECT lower(hex(blob_hash)) FROM messages WHERE account_id=" +
                std::to_string(account) + " AND body_cached=1 AND message_id='" + message_id + "'), '')");
  }

  std::string stored_status(std::int64_t account) {
    auto reader = qs::reader_connection(*store_);
    return quillpost_store::testing::raw_sql(reader->db())
        .query_value<std::string>("SELECT status FROM accounts WHERE id=?1", account)
        .value_or("?");
  }

  std::map<std::string, std::string> ports_;
  std::filesystem::path dir_;
  std::optional<qs::Store> store_;
  std::optional<quillpost_core::CoreServices> services_;
  quillpost_platform::Runtime runtime_;
  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> scheduler_;
  std::optional<quillpost_platform::BroadcastReceiver<actor::SyncStatus>> rx_;
};

}  // namespace quillpost_sync::real
