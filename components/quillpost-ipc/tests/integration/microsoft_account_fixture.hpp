#pragma once
// The fixture of the Microsoft account tests (microsoft_account_test.cpp, microsoft_delta_test.cpp): the
// fake identity platform and the Graph fake, with the account's provider built as the program builds it;
// microsoft_account_fixture.cpp defines it.

#include <map>
#include <string>

#include "cloud_account_fixture.hpp"
#include "quillpost_test_support/fake_cloud.hpp"
#include "quillpost_test_support/fake_graph.hpp"

namespace quillpost_ipc::testing {

inline const std::string kMicrosoftClient = "0f5b7c1e-3a2d-4e6f-9a8b-1c2d3e4f5a6b";

class MicrosoftAccountTest : public CloudAccountFixture {
 protected:
  void SetUp() override;

  /// Signs the account in and lets the first pass run; answers the account's id.
  std::string sign_in();

  /// The Inbox's rows as subject to row id.
  std::map<std::string, std::string> inbox_ids(const std::string& account);

  /// Inbox delta requests received so far: "first" pages (no token), "next" pages of an enumeration and
  /// delta "link" rounds.
  std::map<std::string, int> inbox_deltas();

  quillpost_test_support::fake_cloud::FakeMicrosoft microsoft_{kMicrosoftClient};
  quillpost_graph::testing::FakeGraph graph_;
};

}  // namespace quillpost_ipc::testing
