// The fixture of gmail_account_fixture.hpp, compiled once for the test sources that use it.

#include "gmail_account_fixture.hpp"

#include <algorithm>
#include <memory>

#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_gmail/state_store.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_ipc::testing {

namespace qc = quillpost_contracts;

namespace {

const std::string kGoogleClient = "1234-abc.apps.googleusercontent.com";

}  // namespace

void GmailAccountTest::SetUp() {
  google_.set_user({"sub-1", "ann@example.com", true, ""});
  // The Gmail fake takes the access tokens the fake Google hands out, while they are live.
  gmail_.accept_tokens([this](const std::string& token) {
    const auto issued = google_.issued_secrets();
    return std::find(issued.begin(), issued.end(), token) != issued.end();
  });
  use_browser(google_.connect_to());

  quillpost_net::http::HttpClientOptions http;
  http.connect_overrides = google_.overrides();
  auto client = quillpost_core::google_oauth::google_http_client(runtime.executor(), http);
  ASSERT_TRUE(client);
  auto oauth = quillpost_core::google_oauth::GoogleOAuth::create({
      .registration = {.client_id = kGoogleClient, .client_secret = "GOCSPX-test-secret"},
      .endpoints = quillpost_core::google_oauth::google_endpoints(),
      .http = *client,
      .profile_key = std::string(64, 'a'),
      .credentials = keychain,
      .scopes = quillpost_core::google_oauth::google_full_scopes(),
      .blocking_pool = &runtime.blocking_pool(),
      .clock = std::shared_ptr<quillpost_platform::Clock>(std::shared_ptr<void>(),
                                                          &quillpost_platform::SystemClock::instance()),
  });
  ASSERT_TRUE(oauth) << oauth.error().message;
  google_accounts = std::make_shared<quillpost_core::google_accounts::GoogleAccounts>(*oauth);

  // Gmail accounts are built as the program builds them, with their requests sent to the fake.
  auto factory = std::make_shared<quillpost_core::DefaultProviderFactory>();
  factory->register_token_kind(
      qc::model::AccountKind::Gmail,
      [this](auto,
             quillpost_core::TokenProviderContext context) -> std::shared_ptr<qc::provider::AccountProvider> {
        auto tokens = std::dynamic_pointer_cast<qc::provider::GoogleAccessTokenSource>(context.tokens);
        if (!tokens) return nullptr;
        std::shared_ptr<quillpost_gmail::ProviderStateStore> state =
            std::make_shared<quillpost_gmail::MemoryStateStore>();
        if (context.state)
          state = std::make_shared<quillpost_gmail::StoredStateStore>(std::move(context.state));
        quillpost_gmail::GmailOptions options;
        // Mail goes to the Gmail fake; calendars, contacts and tasks to the fake Google, which has none.
        options.transport = gmail_.transport_options();
        for (const auto& route : google_.overrides())
          if (route.host != "gmail.googleapis.com") options.transport.http.connect_overrides.push_back(route);
        auto made = quillpost_gmail::GmailProvider::create(
            runtime.executor(), context.account.value_or(qc::identity::LocalId::from_row(0)),
            std::move(tokens), std::move(state), std::move(options));
        if (!made) return nullptr;
        return std::move(*made);
      });
  open_with(factory);
}

}  // namespace quillpost_ipc::testing
