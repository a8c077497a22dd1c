// The fixture of microsoft_account_fixture.hpp, compiled once for the test sources that use it.

#include "microsoft_account_fixture.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_graph/graph_provider.hpp"

namespace quillpost_ipc::testing {

namespace qc = quillpost_contracts;
using quillpost_graph::testing::FakeGraph;

// The fake server gets its user, folders and token check first, then the sign-in service is built,
// and the factory is handed to open_with() last, when its MicrosoftGraph kind is already
// registered.
void MicrosoftAccountTest::SetUp() {
  graph_.set_user("user-1", "ann@contoso.example", "ann@contoso.example");
  // The tests and inbox_deltas() address these folders by the ids given here, inbox-id in request
  // paths and archive-id in lookups, so an id changed here must change there too.
  for (const auto& folder :
       std::initializer_list<FakeGraph::Folder>{{"inbox-id", "Inbox", "", "inbox"},
                                                {"drafts-id", "Drafts", "", "drafts"},
                                                {"sent-id", "Sent Items", "", "sentitems"},
                                                {"deleted-id", "Deleted Items", "", "deleteditems"},
                                                {"archive-id", "Archive", "", "archive"}})
    graph_.add_folder(folder);
  // Graph takes the access tokens the fake identity platform hands out.
  graph_.accept_tokens([this](const std::string& token) {
    // The list is fetched anew for each check, so a token handed out after SetUp, as every
    // sign-in's is, counts as well; one the fake platform never issued is turned down.
    const auto issued = microsoft_.issued();
    return std::find(issued.begin(), issued.end(), token) != issued.end();
  });
  use_browser(microsoft_.connect_to());

  quillpost_net::http::HttpClientOptions http;
  http.connect_overrides = microsoft_.overrides();
  auto client = quillpost_net::http::HttpClient::create(runtime.executor(), http);
  ASSERT_TRUE(client);
  quillpost_graph::GraphOptions profile_options;
  profile_options.http = http;
  // The registration carries the same client id that microsoft_ was constructed with. The profile
  // reader gets no service root of its own; it shares the connect overrides of the sign-in client.
  microsoft_accounts = std::make_shared<quillpost_core::microsoft::MicrosoftAccounts>(
      quillpost_core::microsoft::MicrosoftAccounts::Parts{
          .read_only_registration = "",
          .full_registration = "{\"client_id\":\"" + kMicrosoftClient + "\"}",
          .full_access = true,
          .endpoints = {},
          .http = *client,
          .profile = quillpost_graph::identity_reader(runtime.executor(), profile_options),
          .clock = nullptr,
      });

  // Graph accounts are built as the program builds them, with their requests sent to the fake.
  auto factory = std::make_shared<quillpost_core::DefaultProviderFactory>();
  // The callback captures the fixture and reads graph_ and runtime when it is called, so the
  // factory must not be used after the fixture is gone. A context without an account falls back to
  // row 0.
  factory->register_token_kind(
      qc::model::AccountKind::MicrosoftGraph,
      [this](auto,
             quillpost_core::TokenProviderContext context) -> std::shared_ptr<qc::provider::AccountProvider> {
        quillpost_graph::GraphOptions options;
        options.service_root = graph_.root();
        auto made = quillpost_graph::GraphProvider::create_full_access(
            runtime.executor(), context.account.value_or(qc::identity::LocalId::from_row(0)),
            std::move(context.user_id), std::move(context.tokens), std::move(context.state),
            std::move(options));
        // A provider that cannot be created comes back as a null pointer; the error itself goes no
        // further.
        if (!made) return nullptr;
        return std::move(*made);
      });
  open_with(factory);
}

// A refused sign-in is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value; callers therefore have to check for the empty id before going on.
std::string MicrosoftAccountTest::sign_in() {
  Answer added = call("accounts.microsoft_sign_in", R"({"id":null,"loginHint":"ann@contoso.example"})");
  EXPECT_TRUE(added.ok) << added.json;
  if (!added.ok) return "";
  const std::string account = added.tree()["id"];
  sync_and_wait(account);
  return account;
}

std::map<std::string, std::string> MicrosoftAccountTest::inbox_ids(const std::string& account) {
  std::map<std::string, std::string> out;
  for (const auto& [subject, row] : rows(folder_ids(account)["Inbox"])) out[subject] = row["id"];
  return out;
}

std::map<std::string, int> MicrosoftAccountTest::inbox_deltas() {
  std::map<std::string, int> out;
  for (const auto& r : graph_.requests()) {
    if (r.path != "/v1.0/me/mailFolders/inbox-id/messages/delta") continue;
    // The token is tested first: a target with both deltatoken and snap= counts as "next", one
    // with deltatoken alone as "link", and one without deltatoken as "first". Requests for other
    // folders are left out by the exact path above. A kind not seen has no entry, so reading it
    // with [] gives 0.
    const bool token = r.target.find("deltatoken") != std::string::npos;
    const bool next = r.target.find("snap=") != std::string::npos;
    ++out[!token ? "first" : next ? "next" : "link"];
  }
  return out;
}

}  // namespace quillpost_ipc::testing
