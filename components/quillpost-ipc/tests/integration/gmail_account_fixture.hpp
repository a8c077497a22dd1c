#pragma once
// The fixture of the Gmail account tests (gmail_account_test.cpp, gmail_label_scan_test.cpp): the fake
// Google and the Gmail fake, with the account's provider built as the program builds it;
// gmail_account_fixture.cpp defines it.

#include <string>

#include "cloud_account_fixture.hpp"
#include "quillpost_test_support/fake_cloud.hpp"
#include "quillpost_test_support/fake_gmail.hpp"

namespace quillpost_ipc::testing {

class GmailAccountTest : public CloudAccountFixture {
 protected:
  void SetUp() override;

  quillpost_test_support::fake_cloud::FakeGoogle google_;
  quillpost_gmail::fake::FakeGmail gmail_{"ann@example.com"};
};

}  // namespace quillpost_ipc::testing
