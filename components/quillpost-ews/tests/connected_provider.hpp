/*
 * Signs a provider in to a fake Exchange server while the fixture is being constructed, so the
 * body of a derived test starts with a connected account. The constructor registers the
 * skipped-item callback first and then drives connect to its end on the fixture's own runtime.
 * Tests pass further awaitables through that same runtime and can read what the callback
 * collected.
 */
#pragma once
// A provider of one account signed in to its own fake Exchange server, with the items its
// synchronisations leave out.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_ews.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_ews::testing {

class ConnectedProviderTest : public ::testing::Test {
 protected:
  explicit ConnectedProviderTest(quillpost_contracts::identity::LocalId account)
      : account_(account), provider_(std::make_shared<EwsProvider>(account)) {
    provider_->on_skipped_item([this](const provider::SkippedItem& item) { skipped_.push_back(item); });
    auto probe = rt_.block_on(provider_->connect(ews_.credentials(), ews_.settings()));
    // Not an ASSERT, which cannot return from a constructor; after a failed sign-in the test body
    // still runs.
    EXPECT_TRUE(probe) << probe.error().display_text();
  }

  template <class Awaitable>
  auto run(Awaitable awaitable) {
    return rt_.block_on(std::move(awaitable));
  }

  quillpost_contracts::identity::RemoteRef ref(const std::string& id,
                                               std::optional<std::string> rev = std::nullopt) const {
    return quillpost_contracts::identity::RemoteRef{
        .account_id = account_, .remote_id = id, .remote_rev = rev};
  }

  quillpost_contracts::identity::LocalId account_;
  // Members are destroyed in reverse order, so the runtime goes after the server and after this
  // fixture's hold on the provider.
  quillpost_platform::Runtime rt_;
  quillpost_test_support::FakeEws ews_;
  std::shared_ptr<EwsProvider> provider_;
  std::vector<provider::SkippedItem> skipped_;
};

}  // namespace quillpost_ews::testing
