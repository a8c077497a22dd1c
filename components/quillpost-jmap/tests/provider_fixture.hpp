/*
 * Drives an asynchronous account provider from plain synchronous tests, with a stateful fake
 * server on the other end. SetUp only builds the provider; it learns the fake's session URL when a
 * test calls connect(), which sync() does not do by itself. Each call goes through run(), which
 * blocks on the runtime until the coroutine has its result.
 */
#pragma once
// The fixture of the JMAP provider tests: a provider of local account 7 and the stateful fake server.

#include <gtest/gtest.h>

#include "fake_jmap.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_jmap_test {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::Credentials;
using quillpost_jmap_test::FakeJmap;
using quillpost_jmap_test::Json;
namespace fake_https = quillpost_test_support::fake_https;

const LocalId kAccount = LocalId::from_row(7);

// ref("inbox") gives the remote id "j1:2:u1:inbox", with no revision.
inline RemoteRef ref(const std::string& id) { return RemoteRef{kAccount, "j1:2:u1:" + id, std::nullopt}; }

// An answer of the account u1 holding one method response.
inline fake_https::Response method_answer(const std::string& method, Json result) {
  // Replaces any accountId the caller put into the result, so the answer is for u1 in every case.
  result["accountId"] = "u1";
  return fake_https::Response::json(
      200, Json{{"methodResponses", Json::array({Json::array({method, std::move(result), "qp0"})})},
                {"sessionState", "session-1"}}
               .dump());
}

class JmapProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the provider is made, so the test CA is already in the environment by then.
    fake_https::TestCa::shared().export_to_environment();
    provider_ = quillpost_jmap::make_jmap_provider(nullptr, kAccount);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  quillpost_contracts::support::AccountSettings settings() const {
    quillpost_contracts::support::AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Corvane;
    s.endpoints["jmap_session_url"] = jmap_.session_url();
    return s;
  }

  void connect() {
    auto probe = run(provider_->connect(Credentials::password("jo@example.org", "secret"), settings()));
    // A fatal failure returns from connect() only; the calling test runs on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  }

  quillpost_contracts::provider::MailProvider& mail() { return *provider_->mail(); }

  quillpost_contracts::support::MailChanges sync(std::optional<std::string> checkpoint,
                                                 SyncWindow window = SyncWindow::all()) {
    auto changes = run(mail().sync_folder(ref("inbox"), std::move(checkpoint), window));
    EXPECT_TRUE(changes.has_value()) << changes.error().display_text();
    // After a failed sync the test goes on with empty changes, the failure being already recorded.
    return changes.value_or(quillpost_contracts::support::MailChanges{});
  }

  // Order and repeats are lost: a message listed twice counts once.
  static std::set<std::string> ids_of(const quillpost_contracts::support::MailChanges& changes) {
    std::set<std::string> out;
    for (const auto& m : changes.messages) out.insert(m.remote.remote_id);
    return out;
  }

  // Declared first and so destroyed last: the runtime outlives the provider and the fake server.
  quillpost_platform::Runtime rt_;
  FakeJmap jmap_;
  std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider_;
};

}  // namespace quillpost_jmap_test
