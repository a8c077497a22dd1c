// The registry of account services, and what the core asks of it: the services registered for an
// account's kind answer for its tokens, its deletion permission, its file drive and the forgetting of its
// sign-in; a kind without services answers as a plain server account.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_fixture.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_session.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/accounts/removed_accounts.hpp"
#include "quillpost_core/object/accounts/token_sources.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_core::testing {
namespace {

using accounts::AccountServices;
using accounts::AccountServicesRegistry;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::FolderRole;

boost::asio::awaitable<std::expected<void, CoreError>> answer(std::expected<void, CoreError> result) {
  co_return result;
}

// Services that write down what the core asked of them; the permission of permanent deletion is refused.
class RecordingServices final : public AccountServices {
 public:
  RecordingServices(std::string name, std::shared_ptr<std::vector<std::string>> asked, bool drive)
      : name_(std::move(name)), asked_(std::move(asked)), drive_(drive) {}

  std::expected<std::shared_ptr<quillpost_contracts::provider::AccessTokenSource>, CoreError> token_source(
      const CoreServices&, LocalId account) const override {
    asked_->push_back(name_ + " tokens " + std::to_string(account.value()));
    return std::unexpected(core_error("AuthRequired", name_ + " sign-in required", false));
  }
  std::shared_ptr<quillpost_platform::AsyncMutex> sign_in_lock(const CoreServices&) const override {
    return lock;
  }
  boost::asio::awaitable<std::expected<void, CoreError>> forget_sign_in(CoreServices,
                                                                        LocalId account) const override {
    // The removal holds this kind's sign-in lock while the grant goes.
    const bool held = !lock->try_lock();
    asked_->push_back(name_ + " forget " + std::to_string(account.value()) +
                      (held ? " locked" : " unlocked"));
    return answer({});
  }
  boost::asio::awaitable<std::expected<void, CoreError>> require_deletion_permission(
      Core, LocalId account) const override {
    asked_->push_back(name_ + " permission " + std::to_string(account.value()));
    return answer(std::unexpected(core_error("PermissionRequired", name_ + " permission required", false)));
  }
  bool links_file_drive() const override { return drive_; }

  std::shared_ptr<quillpost_platform::AsyncMutex> lock = std::make_shared<quillpost_platform::AsyncMutex>();

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> asked_;
  bool drive_;
};

TEST(AccountServicesRegistry, TakesOneServicesObjectPerKind) {
  auto asked = std::make_shared<std::vector<std::string>>();
  auto first = std::make_shared<RecordingServices>("first", asked, false);
  auto second = std::make_shared<RecordingServices>("second", asked, true);
  AccountServicesRegistry registry;
  ASSERT_TRUE(registry.register_kind(AccountKind::Gmail, first));
  // A second maker for the same kind is refused and the first stays.
  auto again = registry.register_kind(AccountKind::Gmail, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code.name(), "Conflict");
  EXPECT_EQ(registry.find(AccountKind::Gmail), first.get());
  EXPECT_EQ(&registry.of(AccountKind::Gmail), first.get());
  // The typed lookup hands out the maker's own object only when it is of that type.
  EXPECT_EQ(registry.find_as<RecordingServices>(AccountKind::Gmail), first.get());
  EXPECT_EQ(registry.find_as<google_accounts::GmailServices>(AccountKind::Gmail), nullptr);
  EXPECT_EQ(registry.find_as<RecordingServices>(AccountKind::Imap), nullptr);
  auto missing = registry.register_kind(AccountKind::Imap, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.name(), "InvalidInput");
  EXPECT_EQ(registry.find(AccountKind::Imap), nullptr);

  // One object may serve two kinds; it is listed once, in the order of its first registration.
  ASSERT_TRUE(registry.register_kind(AccountKind::Pop3, second));
  ASSERT_TRUE(registry.register_kind(AccountKind::Corvane, first));
  ASSERT_EQ(registry.all().size(), 2U);
  EXPECT_EQ(registry.all()[0].get(), first.get());
  EXPECT_EQ(registry.all()[1].get(), second.get());

  // A kind without services gets the plain answers.
  const AccountServices& plain = registry.of(AccountKind::Imap);
  EXPECT_NE(&plain, first.get());
  EXPECT_NE(&plain, second.get());
  EXPECT_FALSE(plain.links_file_drive());
  EXPECT_TRUE(asked->empty());
}

class KindWithoutServices : public MailFixture {
 protected:
  KindWithoutServices() { account_services = std::make_shared<const AccountServicesRegistry>(); }
};

TEST_F(KindWithoutServices, AnswersAsAPlainServerAccount) {
  const auto gmail = add_account("g@gmail.example", AccountKind::Gmail);
  const auto corvane = add_account("c@corvane.example", AccountKind::Corvane);

  // No sign-in to take tokens from.
  const auto not_implemented =
      core_error("Unsupported", "Not supported: This account provider is not implemented yet", false);
  auto tokens =
      accounts::account_token_source(core().services(), LocalId::from_row(gmail), AccountKind::Gmail);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error(), not_implemented);
  auto context =
      accounts::account_token_context(core().services(), LocalId::from_row(gmail), AccountKind::Gmail);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), not_implemented);

  // No file drive.
  auto drive = run(drive::require_drive_account(core(), LocalId::from_row(corvane)));
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error(),
            core_error("Unsupported", "Not supported: Corvane Drive requires a Corvane account", false));
  // Nor a drive state: a sign-in answer finds nothing started, and a job's delay is the default.
  auto completed =
      run(drive::complete_drive_sign_in(core(), "org.quillpost.Quillpost:/oauth?state=s&code=c"));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), protocol_error("Drive sign-in was not started"));
  EXPECT_EQ(drive::take_retry_delay(core(), LocalId::from_row(corvane)), 60U);

  // No permission to ask before a permanent deletion: it is queued at once.
  auto folders = add_folders(gmail, {{"INBOX", FolderRole::Inbox}, {"Trash", FolderRole::Trash}});
  const auto m = add_message(gmail, folders["Trash"], "g1", build_mail({}));
  auto deleted = run(mail_actions::delete_messages(core(), {LocalId::from_row(m)}, true));
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind LIKE '%Delete%' AND account_id=" +
                      std::to_string(gmail)),
            1);

  // And no grant to forget when it goes.
  ASSERT_TRUE(run(accounts::purge_removed_account(core().services(), LocalId::from_row(corvane))));
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + std::to_string(corvane)), 0);
}

class KindWithServices : public MailFixture {
 protected:
  KindWithServices() {
    auto registry = std::make_shared<AccountServicesRegistry>();
    EXPECT_TRUE(registry->register_kind(AccountKind::MicrosoftGraph, graph));
    EXPECT_TRUE(registry->register_kind(AccountKind::Gmail, google));
    EXPECT_TRUE(registry->register_kind(AccountKind::Imap, google));
    account_services = std::move(registry);
  }

  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingServices> graph = std::make_shared<RecordingServices>("graph", asked, false);
  std::shared_ptr<RecordingServices> google = std::make_shared<RecordingServices>("google", asked, true);
};

TEST_F(KindWithServices, TheCoreAsksTheServicesOfTheAccountsKind) {
  const auto gmail = add_account("g@gmail.example", AccountKind::Gmail);
  const auto imap = add_account("i@example.org", AccountKind::Imap);
  const std::string i = std::to_string(imap);

  auto tokens =
      accounts::account_token_source(core().services(), LocalId::from_row(gmail), AccountKind::Gmail);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message, "google sign-in required");
  auto context =
      accounts::account_token_context(core().services(), LocalId::from_row(imap), AccountKind::Imap);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().message, "google sign-in required");

  // The services say whether the kind links the file drive.
  auto drive = run(drive::require_drive_account(core(), LocalId::from_row(imap)));
  ASSERT_TRUE(drive) << drive.error().message;
  EXPECT_EQ(drive->email, "i@example.org");

  // A permanent deletion asks them for the permission when the kind's record says it needs one, and
  // queues nothing when they refuse.
  auto folders = add_folders(gmail, {{"INBOX", FolderRole::Inbox}, {"Trash", FolderRole::Trash}});
  const auto m = add_message(gmail, folders["Trash"], "g1", build_mail({}));
  auto deleted = run(mail_actions::delete_messages(core(), {LocalId::from_row(m)}, true));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), core_error("PermissionRequired", "google permission required", false));
  auto emptied = run(mail_actions::empty_folder(core(), LocalId::from_row(folders["Trash"]), true));
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error(), deleted.error());
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops"), 0);

  // The removal lets every kind's services forget their grant, in the order registered, each with its
  // sign-in lock held, once even when they serve two kinds.
  asked->clear();
  ASSERT_TRUE(run(accounts::purge_removed_account(core().services(), LocalId::from_row(imap))));
  EXPECT_EQ(*asked,
            (std::vector<std::string>{"graph forget " + i + " locked", "google forget " + i + " locked"}));
  EXPECT_TRUE(graph->lock->try_lock());
  EXPECT_TRUE(google->lock->try_lock());
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + i), 0);
}

}  // namespace
}  // namespace quillpost_core::testing
