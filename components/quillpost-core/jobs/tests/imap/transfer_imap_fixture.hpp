#pragma once
// The fixture of the mail transfer jobs' tests against the real Dovecot of tests/servers
// (transfer_imap_test.cpp, interrupted_transfer_test.cpp); transfer_imap_fixture.cpp defines what it
// declares.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mail_fixture.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace quillpost_imap {
class ImapProvider;
}

namespace quillpost_core::testing {

class TransferImapTest : public MailFixture {
 protected:
  static void SetUpTestSuite();

  void SetUp() override;

  struct Account {
    std::int64_t id = 0;
    std::shared_ptr<quillpost_imap::ImapProvider> server;
    std::map<std::string, std::int64_t> folders;  // by server id
  };

  /// A store account for the test server's user, connected through the real IMAP provider, with the
  /// server's folder list applied as a sync would.
  Account connect(const std::string& user);

  /// A store account for the test server's user, signed in on a new provider of type `P`, which the
  /// scheduler answers as the account's session.
  template <class P>
  std::pair<std::int64_t, std::shared_ptr<P>> signed_in(const std::string& user) {
    using quillpost_contracts::identity::LocalId;
    const std::int64_t id =
        add_account(user + "@example.test", quillpost_contracts::model::AccountKind::Imap);
    auto server = std::make_shared<P>(LocalId::from_row(id));
    const quillpost_contracts::support::AccountSettings s =
        quillpost_test_support::test_account_settings(env_, user);
    auto probe = run(server->connect(
        quillpost_contracts::support::Credentials::password(user + "@example.test", user + "-secret"), s));
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().display_text());
    scheduler->set_session(LocalId::from_row(id), server);
    return {id, server};
  }

  void apply_folders(Account& account);

  /// Moves `message` into `target` through the mail action and runs its job to the end; the job as stored.
  std::optional<quillpost_contracts::model::Job> move_and_run(std::int64_t message, std::int64_t target);

  std::string raw_on(Account& account, const std::string& remote_id);

  static inline std::map<std::string, std::string> env_;
};

}  // namespace quillpost_core::testing
