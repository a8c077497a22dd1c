// "accounts.add" of an Exchange account through the command bridge, with the program's Exchange provider
// checking the settings against the stateful fake Exchange server.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge_fixture.hpp"
#include "fake_ews.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_ews/provider.hpp"

namespace quillpost_ipc::testing {
namespace {

// Every test gets a new fixture, and so its own core and its own fake server. The member `ews` is
// constructed before the constructor body runs, so the server object already exists when the core
// is installed.
class ExchangeAccountAddTest : public BridgeFixture {
 protected:
  ExchangeAccountAddTest() {
    auto exchange = std::make_shared<quillpost_core::DefaultProviderFactory>();
    exchange->register_kind(quillpost_contracts::model::AccountKind::ExchangeEws,
                            &quillpost_ews::make_ews_provider);
    // The Exchange kind is registered and the factory stored before install_core() runs, so the
    // core never starts without it.
    custom_providers = exchange;
    install_core();
  }

  // Only the password varies between calls, so a different answer to two payloads comes from the
  // credentials and not from the settings.
  std::string add_payload(const std::string& password) const {
    // The double braces matter: nlohmann reads {{"Days", 30}} as the object {"Days":30}, while
    // {"Days", 30} would become a two-element array.
    nlohmann::json settings{{"kind", "ExchangeEws"},         {"email", "jo@example.test"},
                            {"display_name", "Jo"},          {"colour", "#0078d4"},
                            {"sync_window", {{"Days", 30}}}, {"endpoints", {{"ews_url", ews.url()}}}};
    nlohmann::json credentials{{"Password", {{"username", "jo"}, {"password", password}}}};
    return nlohmann::json{{"settings", settings}, {"credentials", credentials}}.dump();
  }

  quillpost_test_support::FakeEws ews;
};

TEST_F(ExchangeAccountAddTest, ARefusedSignInAnswersTheExchangeAdviceAndAddsNothing) {
  ews.set_password("the right one");
  Answer refused = call("accounts.add", add_payload("a wrong one"));
  ASSERT_FALSE(refused.ok) << refused.json;
  const auto error = refused.tree();
  EXPECT_EQ(error["code"], "AuthRequired");
  EXPECT_EQ(error["message"],
            "Exchange did not accept the sign-in. Check the exact EWS URL and use DOMAIN\\username or your "
            "Exchange sign-in address, which can differ from your mailbox email. If these work on another "
            "computer, run the Windows EWS diagnostic to check authentication policy and transport support.");
  EXPECT_EQ(error["retryable"], false);
  EXPECT_FALSE(ews.server().requests().empty()) << "the server was asked";
  EXPECT_EQ(call("accounts.list").tree().size(), 1u) << "only Local Folders";
  // A refusal must leave no trace: no stored secret and no sync request. The empty keychain is
  // also the baseline for the single entry expected after the accepted sign-in.
  EXPECT_TRUE(keychain->entries().empty());
  EXPECT_TRUE(scheduler->requests().empty());

  // The same settings with the password the server takes add the account.
  Answer added = call("accounts.add", add_payload("the right one"));
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.tree()["kind"], "ExchangeEws");
  EXPECT_EQ(call("accounts.list").tree().size(), 2u);
  EXPECT_EQ(keychain->entries().size(), 1u);
}

}  // namespace
}  // namespace quillpost_ipc::testing
