// Which providers list a whole folder when they synchronise it without a checkpoint, so that the sync pass
// may take a stored message they did not list as gone from that folder.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_gmail/state_store.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_imap/provider_builders.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_pop3/pop3_provider.hpp"
#include "quillpost_test_support/fake_gmail.hpp"

namespace {

namespace qc = quillpost_contracts;
using Provider = std::shared_ptr<qc::provider::AccountProvider>;
using qc::identity::LocalId;

// Only the flag that each provider reports is compared with the table; no folder is synchronised
// here. A provider whose first pass lists just part of a folder has to report false, or stored
// messages it left out could be taken as gone.
TEST(FolderMemberships, OnlyGmailAndPop3FirstSynchronisationsAreNotWholeFolders) {
  // The runtime and the fake are declared before the table because its lambdas capture them by
  // reference and run later, in the loop.
  quillpost_platform::Runtime runtime;
  quillpost_gmail::fake::FakeGmail gmail;
  const LocalId account = LocalId::from_row(1);
  struct Row {
    const char* kind;
    std::function<Provider()> make;
    bool whole_folders;
  };
  // Each row holds a function instead of a finished provider, so a provider is built inside its
  // own trace scope and released before the next row starts.
  const Row rows[] = {
      {"Gmail",
       [&]() -> Provider {
         // A failed create becomes a null pointer through value_or, which the loop's first
         // assertion reports under the row's name.
         return quillpost_gmail::GmailProvider::create(runtime.executor(), account, gmail.tokens(),
                                                       std::make_shared<quillpost_gmail::MemoryStateStore>())
             .value_or(nullptr);
       },
       false},
      {"POP3", [&] { return quillpost_pop3::make_pop3_provider(nullptr, account); }, false},
      {"IMAP", [&] { return quillpost_imap::make_imap_provider(nullptr, account); }, true},
      {"Exchange", [&] { return quillpost_ews::make_ews_provider(nullptr, account); }, true},
      {"JMAP", [&] { return quillpost_jmap::make_jmap_provider(nullptr, account); }, true},
      {"Microsoft Graph",
       [&]() -> Provider {
         return quillpost_graph::GraphProvider::create_full_access(runtime.executor(), account, "user",
                                                                   nullptr, nullptr)
             .value_or(nullptr);
       },
       true},
      {"Local Folders",
       [&] { return quillpost_local::make_local_provider(nullptr, runtime.blocking_pool(), account); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    const Provider provider = row.make();
    // The two assertions guard the dereferences below and end the whole test on failure, whereas a
    // wrong flag is recorded and the remaining rows still run.
    ASSERT_TRUE(provider);
    ASSERT_NE(provider->mail(), nullptr);
    EXPECT_EQ(provider->mail()->tracks_folder_memberships(), row.whole_folders);
  }
}

}  // namespace
