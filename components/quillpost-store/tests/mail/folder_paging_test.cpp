// Paging through the messages of one folder (or of all folders): which messages a folder lists, which
// are hidden while a job carries them to the trash, the word search and the page limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/message_rows.hpp"

namespace quillpost_store::testing {
namespace {

// Seeds m1, m2 and m3 in INBOX and d1 in Drafts with rising dates from 1000 to 4000, so newest
// first over all folders is d1, m3, m2, m1. Trash and Archive start empty and serve as targets for
// moves and extra memberships.
class FolderPagingTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    drafts_ = add_folder(account_, "Drafts", "drafts");
    trash_ = add_folder(account_, "Trash", "trash");
    archive_ = add_folder(account_, "Archive");
    QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "m1", "INBOX", 1000, "alpha one"),
                                                   envelope(account_, "m2", "INBOX", 2000, "alpha beta"),
                                                   envelope(account_, "m3", "INBOX", 3000, "gamma")})}));
    QP_ASSERT_OK(apply(account_, {element(drafts_, {envelope(account_, "d1", "Drafts", 4000, "draft")})}));
    // Stored messages, as Local Folders keeps them: each with its content's address.
    exec(db(), "UPDATE messages SET fingerprint=randomblob(32)");
    // The blob rows take their hash from the fingerprints set just before, and they must exist
    // before the messages point to them. randomblob runs once per row, so each message gets
    // content of its own.
    exec(db(),
         "INSERT INTO blobs(hash,size,stored_size,created_at) SELECT fingerprint,100,100,0 FROM messages");
    exec(db(), "UPDATE messages SET blob_hash=fingerprint");
  }

  std::int64_t id(const std::string& remote) { return message_id(account_, remote); }

  /// The remote ids of one page, in its order, and its total.
  std::pair<std::vector<std::string>, std::uint32_t> listed(std::optional<std::int64_t> folder,
                                                            std::optional<std::string> search = std::nullopt,
                                                            std::uint32_t offset = 0,
                                                            std::uint32_t limit = 500) {
    auto page = page_folder_messages(store(), folder, search, offset, limit);
    // An ASSERT macro cannot be used in a function that returns a value, so a failure is recorded
    // here and the check below leaves before the page is read.
    EXPECT_TRUE(page.has_value()) << page.error().debug_string();
    std::vector<std::string> out;
    if (!page) return {out, 0};
    for (const auto& message : page->messages) out.push_back(message.remote.remote_id);
    return {out, page->total};
  }

  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t drafts_ = 0;
  std::int64_t trash_ = 0;
  std::int64_t archive_ = 0;
};

using Listed = std::pair<std::vector<std::string>, std::uint32_t>;

TEST_F(FolderPagingTest, PagesNewestFirstWithTheTotalOfTheFolder) {
  EXPECT_EQ(listed(inbox_), (Listed{{"m3", "m2", "m1"}, 3}));
  // Offset 1 skips m3 and limit 1 stops after m2, yet the total stays 3: it counts the whole
  // listing, not the page.
  EXPECT_EQ(listed(inbox_, std::nullopt, 1, 1), (Listed{{"m2"}, 3}));
  // Without a folder, the messages of all folders are merged by date, so d1 from Drafts comes
  // first.
  EXPECT_EQ(listed(std::nullopt), (Listed{{"d1", "m3", "m2", "m1"}, 4}));
  // A page size outside 1 to 500 is refused; both ends are taken.
  for (std::uint32_t limit : {0u, 501u}) {
    auto page = page_folder_messages(store(), inbox_, std::nullopt, 0, limit);
    ASSERT_FALSE(page.has_value()) << limit;
    EXPECT_EQ(page.error(), StoreError::invalid("Page size must be between 1 and 500"));
  }
  // This is the lower end of the range; the upper end, 500, is the default of listed and was used
  // by the first call.
  EXPECT_EQ(listed(inbox_, std::nullopt, 0, 1), (Listed{{"m3"}, 3}));
}

TEST_F(FolderPagingTest, AMessageIsListedUnderTheFoldersItIsAMemberOfAndTheOutboxItIsQueuedIn) {
  const auto outbox = add_folder(account_, "Outbox", "outbox");
  exec(db(), "UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(outbox));
  // d1 keeps its place in Drafts and gains a second membership, in the virtual outbox.
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" + std::to_string(id("d1")) + "," +
                 std::to_string(outbox) + ")");
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" + std::to_string(id("m1")) + "," +
                 std::to_string(archive_) + ")");
  // A draft queued in the outbox is no longer listed under Drafts, although its row there was not
  // removed.
  EXPECT_EQ(listed(drafts_), (Listed{{}, 0}));
  auto queued = page_folder_messages(store(), outbox, std::nullopt, 0, 10);
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->messages.size(), 1u);
  // The message reports the outbox it was listed under, not Drafts.
  EXPECT_EQ(queued->messages.front().folder_id.value(), outbox);
  // An extra membership in an ordinary folder hides nothing: m1 appears in both Archive and INBOX.
  EXPECT_EQ(listed(archive_), (Listed{{"m1"}, 1}));
  EXPECT_EQ(listed(inbox_), (Listed{{"m3", "m2", "m1"}, 3}));
}

// Hiding needs everything at once: a job that is queued, running or paused, no job error, the
// trash as target, and an item still pending. Each visible case differs from a hidden one in a
// single column, so a failure points to the condition that broke.
TEST_F(FolderPagingTest, AMessageIsHiddenOnlyWhileAnUnfinishedJobMovesItToTheTrash) {
  struct Case {
    const char* what;
    // These values are pasted into SQL. job_error goes in without added quotes, which lets NULL
    // stay a real null, so the case with an error brings its own quotes.
    std::string job_state, job_error, target, item_state;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"queued move to the trash", "queued", "NULL", "trash", "pending", true},
      {"running move to the trash", "running", "NULL", "trash", "pending", true},
      {"paused move to the trash", "paused", "NULL", "trash", "pending", true},
      {"finished job", "done", "NULL", "trash", "pending", false},
      {"job with an error", "running", "'broken'", "trash", "pending", false},
      {"move elsewhere", "running", "NULL", "archive", "pending", false},
      {"item done", "running", "NULL", "trash", "done", false},
      {"item skipped", "running", "NULL", "trash", "skipped", false},
      {"item failed", "running", "NULL", "trash", "failed", false},
  };
  const auto moved = std::to_string(id("m2"));
  for (const Case& c : cases) {
    // Clears the previous case from the referring rows down to the job, because job 7 is inserted
    // anew each time.
    exec(db(), "DELETE FROM job_items");
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL");
    exec(db(), "DELETE FROM jobs");
    exec(db(),
         "INSERT INTO jobs(id,kind,source_json,target_json,state,error,created_at,updated_at) VALUES(7,"
         "'\"MoveMessages\"','{}','{}','" +
             c.job_state + "'," + c.job_error + ",0,0)");
    const auto target = std::to_string(c.target == "trash" ? trash_ : archive_);
    exec(db(),
         "INSERT INTO job_items(job_id,seq,kind,local_id,source_folder_id,target_folder_id,state) "
         "VALUES(7,0,'message'," +
             moved + "," + std::to_string(inbox_) + "," + target + ",'" + c.item_state + "')");
    exec(db(), "UPDATE messages SET in_flight_job_id=7 WHERE id=" + moved);
    // A hidden message also leaves the total, which drops from 3 to 2.
    const Listed expected = c.hidden ? Listed{{"m3", "m1"}, 2} : Listed{{"m3", "m2", "m1"}, 3};
    EXPECT_EQ(listed(inbox_), expected) << c.what;
  }
}

TEST_F(FolderPagingTest, ASearchListsTheMessagesHoldingEveryWord) {
  EXPECT_EQ(listed(inbox_, "alpha"), (Listed{{"m2", "m1"}, 2}));
  // Both words must occur: m1 holds alpha but not beta, so only m2 remains.
  EXPECT_EQ(listed(inbox_, "alpha beta"), (Listed{{"m2"}, 1}));
  // A search of nothing but blanks counts as no search and lists the whole folder.
  EXPECT_EQ(listed(inbox_, " \t "), (Listed{{"m3", "m2", "m1"}, 3}));
  // Quotes and operators are plain text: nothing holds this word, and the query does not fail.
  EXPECT_EQ(listed(inbox_, "al\"pha OR"), (Listed{{}, 0}));
  // The search also works without a folder, here finding d1 in Drafts.
  EXPECT_EQ(listed(std::nullopt, "draft"), (Listed{{"d1"}, 1}));
}

}  // namespace
}  // namespace quillpost_store::testing
