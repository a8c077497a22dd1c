// The provider's own refusals of account settings and credentials, before any connection is made.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;

AccountSettings with(std::map<std::string, std::string> endpoints) {
  AccountSettings s;
  s.kind = quillpost_contracts::model::AccountKind::Imap;
  s.email = "alice@example.test";
  s.display_name = "Alice";
  s.endpoints = std::move(endpoints);
  return s;
}

TEST(ImapProvider, RefusesBeforeConnectingAndStartsWithoutParameters) {
  quillpost_platform::Runtime rt;
  quillpost_imap::ImapProvider provider;
  EXPECT_EQ(quillpost_imap::load_connection_params(provider).error(),
            ProviderError::auth(AuthError::SignInRequired));
  auto no_session = rt.block_on(quillpost_imap::open_session(&provider));
  ASSERT_FALSE(no_session.has_value());
  EXPECT_EQ(no_session.error(), ProviderError::auth(AuthError::SignInRequired));

  const auto fixed = rt.block_on(provider.capabilities());
  EXPECT_TRUE(fixed.mail && fixed.mail_import && fixed.server_search && fixed.folder_hierarchy &&
              fixed.drafts_on_server && fixed.sent_on_server);
  EXPECT_FALSE(fixed.move_within_account || fixed.mail_push || fixed.oauth || fixed.calendar);
  EXPECT_EQ(provider.kind(), quillpost_contracts::model::AccountKind::Imap);
  EXPECT_EQ(provider.mail(), static_cast<quillpost_contracts::provider::MailProvider*>(&provider));

  const std::map<std::string, std::string> good{{"imap_url", "imaps://127.0.0.1:1"},
                                                {"smtp_url", "smtps://127.0.0.1:1"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> endpoints;
    Credentials credentials;
    quillpost_contracts::model::AccountKind kind;
    std::string error;
  };
  const auto password = Credentials::password("alice", "secret");
  const Case cases[] = {
      {"kind", good, password, quillpost_contracts::model::AccountKind::Pop3,
       "Invalid data or provider response: IMAP provider requires an IMAP account"},
      {"bearer", good, Credentials::bearer("token"), quillpost_contracts::model::AccountKind::Imap,
       "Sign in required"},
      {"none", good, Credentials::none(), quillpost_contracts::model::AccountKind::Imap, "Sign in required"},
      {"empty password", good, Credentials::password("alice", ""),
       quillpost_contracts::model::AccountKind::Imap, "Sign in required"},
      {"no imap url",
       {{"imap_host", "x"}, {"smtp_url", "smtps://x"}},
       password,
       quillpost_contracts::model::AccountKind::Imap,
       "Invalid data or provider response: Missing IMAP server"},
      {"no smtp url",
       {{"imap_url", "imaps://x"}},
       password,
       quillpost_contracts::model::AccountKind::Imap,
       "Invalid data or provider response: Missing SMTP server"},
      {"plain imap",
       {{"imap_url", "imap://x"}, {"smtp_url", "smtps://x"}},
       password,
       quillpost_contracts::model::AccountKind::Imap,
       "Could not connect securely to mail. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {"plain smtp",
       {{"imap_url", "imaps://x"}, {"smtp_url", "smtp://x"}, {"allow_unencrypted", "yes"}},
       password,
       quillpost_contracts::model::AccountKind::Imap,
       "Could not connect securely to mail. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {"bad url",
       {{"imap_url", "imaps://x/INBOX"}, {"smtp_url", "smtps://x"}},
       password,
       quillpost_contracts::model::AccountKind::Imap,
       "Invalid data or provider response: Enter a server hostname without a path or sign-in details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = with(c.endpoints);
    s.kind = c.kind;
    auto r = rt.block_on(provider.connect(c.credentials, s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display_text(), c.error);
    EXPECT_FALSE(provider.copy_connection_params().has_value());
  }
}

}  // namespace
