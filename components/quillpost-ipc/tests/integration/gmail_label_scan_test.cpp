// A Gmail label read again without its token, scanned a page at a time, while the messages stored from
// the earlier scan keep their place (fixture: gmail_account_fixture.hpp).

#include <algorithm>
#include <map>
#include <string>

#include "gmail_account_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_gmail::fake::FakeGmail;

// A label read again without its token (after a refused change, for one) is scanned a page at a time: the
// messages stored from the earlier scan keep their place in it while the new scan has not reached them yet,
// also those that another folder's first page shows.
TEST_F(GmailAccountTest, ALabelScannedAgainKeepsTheMessagesItHasNotReachedYet) {
  const std::string projects = gmail_.add_label("Projects");
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> labels{projects};
    if (i < 10) labels.push_back("INBOX");
    gmail_.add_message(quillpost_gmail::fake::make_raw("Carol <carol@example.com>", "ann@example.com",
                                                       "Note " + std::to_string(i),
                                                       "note" + std::to_string(i) + "@example.com"),
                       labels, 1'700'000'000'000 + i);
  }
  Answer added = call("accounts.google_sign_in",
                      R"({"id":null,"displayName":"Ann","colour":"#0A0b0C","syncWindow":"All",)"
                      R"("loginHint":null,"profileSelection":null})");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string account = added.tree()["id"];
  std::map<std::string, std::string> folders;
  for (int pass = 0; pass < 4; ++pass) {
    sync_and_wait(account);
    folders = folders_with(account, {"Inbox", "Projects"});
    if (rows(folders["Projects"]).size() == 60) break;
  }
  ASSERT_EQ(rows(folders["Projects"]).size(), 60u);
  ASSERT_EQ(rows(folders["Inbox"]).size(), 10u);

  exec_sql("UPDATE folders SET sync_token=NULL WHERE account_id=" + account);
  for (int pass = 0; pass < 2; ++pass) {
    sync_and_wait(account);
    EXPECT_EQ(rows(folders["Projects"]).size(), 60u) << "pass " << pass;
    EXPECT_EQ(rows(folders["Inbox"]).size(), 10u) << "pass " << pass;
  }
}
}  // namespace
}  // namespace quillpost_ipc::testing
