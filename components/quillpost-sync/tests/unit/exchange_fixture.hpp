#pragma once
// A sync test of one Exchange account: the mailbox of its own stateful fake Exchange server, with a provider
// signed in to it. The fixture's IMAP account stays unused.

#include <memory>

#include "fake_ews.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {

class ExchangeAccountTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    auto added = qs::add_account(*store_, ews_.settings(), std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    account_ = added->id.value();
    provider_ = std::make_shared<quillpost_ews::EwsProvider>(account_id());
    auto probe = run(provider_->connect(ews_.credentials(), ews_.settings()));
    ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  }

  // One mail pass of the account.
  void sync() {
    auto synced = run(mail::sync_account_mail(env(), store(), account_, provider_, &status_));
    ASSERT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
  }

  quillpost_test_support::FakeEws ews_;
  std::shared_ptr<quillpost_ews::EwsProvider> provider_;
};

}  // namespace quillpost_sync::testing
