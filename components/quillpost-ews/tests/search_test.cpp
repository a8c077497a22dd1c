// Server search of the Exchange provider against the fake Exchange server: a folder is read page by page,
// for at most 1024 pages, however many pages the server cuts it into.

#include <gtest/gtest.h>

#include "connected_provider.hpp"

namespace {

using quillpost_contracts::identity::LocalId;

class EwsSearchTest : public quillpost_ews::testing::ConnectedProviderTest {
 protected:
  EwsSearchTest() : ConnectedProviderTest(LocalId::from_row(7)) {}
};

TEST_F(EwsSearchTest, AFolderIsReadForAtMost1024PagesThenTheNextFolder) {
  const std::string inbox = ews_.folder_id("inbox");
  const std::string drafts = ews_.folder_id("drafts");
  constexpr std::size_t kMessages = 1030;
  for (std::size_t i = 0; i < kMessages; ++i)
    ews_.add_message(inbox, {.subject = "invoice " + std::to_string(i)});
  ews_.add_message(drafts, {.subject = "invoice draft"});
  // A server that answers one item per page.
  ews_.set_find_page_size(1);
  quillpost_contracts::support::SearchQuery query;
  query.text = "invoice";
  query.folders = {inbox, drafts};
  query.limit = 2000;
  auto found = run(provider_->search(query));
  ASSERT_TRUE(found) << found.error().display_text();
  EXPECT_EQ(found->size(), 1024u + 1u) << "the inbox's first 1024 pages, then the drafts";

  // The limit still ends the reading early.
  query.offset = 1020;
  query.limit = 5;
  auto tail = run(provider_->search(query));
  ASSERT_TRUE(tail) << tail.error().display_text();
  EXPECT_EQ(tail->size(), 5u);

  // A server whose pages before the last hold nothing never gets the search to the end.
  ews_.set_find_page_size(0);
  auto stalled = run(provider_->search(query));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display_text(),
            "Invalid data or provider response: Exchange search did not advance");
}

}  // namespace
