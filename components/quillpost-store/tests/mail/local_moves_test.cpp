// Moving messages between folders of the Local Folders account, where the store is the mailbox.

#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_mail.hpp"
#include "quillpost_store/store_change.hpp"

namespace quillpost_store::testing {
namespace {

// The local account starts with a, b and c in the inbox and d in the archive. A second account
// with one message, s, provides the foreign folder and the foreign message for the refusals.
class LocalMovesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    local_ = add_account();
    inbox_ = add_folder(local_, "Inbox", "inbox");
    archive_ = add_folder(local_, "Archive");
    auto applied =
        apply(local_, {element(inbox_, {envelope(local_, "a", "Inbox", 1), envelope(local_, "b", "Inbox", 2),
                                        envelope(local_, "c", "Inbox", 3)}),
                       element(archive_, {envelope(local_, "d", "Archive", 4)})});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
    // The kind changes after the messages are in, because apply refuses an account of kind local.
    // Swapping these steps would make the setup fail.
    exec(db(), "UPDATE accounts SET kind='local' WHERE id=" + std::to_string(local_));
    exec(db(), "UPDATE messages SET os_index_state='indexed'");
    // Just a and c have a cached body. They are the ones moved in the first test, where a move
    // must turn their index state from indexed to stale.
    exec(db(), "UPDATE messages SET body_cached=1 WHERE remote_id IN('a','c')");
    QP_ASSERT_OK(recount_folder_totals(db(), local_));
    server_ = add_account();
    server_inbox_ = add_folder(server_, "INBOX", "inbox");
    ASSERT_TRUE(apply(server_, {element(server_inbox_, {envelope(server_, "s", "INBOX", 5)})}).has_value());
  }
  std::int64_t id(const std::string& remote) { return message_id(local_, remote); }
  std::int64_t count(const std::string& where) { return scalar(db(), "SELECT count(*) FROM " + where); }
  // One line for the whole local account in id order, such as a@1:indexed. The coalesce matters: a
  // NULL state would make the joined text NULL, and group_concat would leave that message out
  // unnoticed.
  std::string folders() {
    return text(db(),
                "SELECT group_concat(remote_id||'@'||folder_id||':'||coalesce(os_index_state,'-'),' ') FROM "
                "(SELECT * FROM messages WHERE account_id=" +
                    std::to_string(local_) + " ORDER BY id)");
  }
  // Reads the stored counter and does not count rows, so it shows whether the move kept the
  // counter up to date.
  std::int64_t total(std::int64_t folder) {
    return scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(folder));
  }

  std::int64_t local_ = 0, inbox_ = 0, archive_ = 0, server_ = 0, server_inbox_ = 0;
};

TEST_F(LocalMovesTest, MessagesAlreadyInPlaceAreLeftAloneAndOneNoticeNamesTheMovedOnes) {
  auto changes = store().subscribe_changes();
  // d is in the archive already, a is chosen twice.
  QP_ASSERT_OK(move_messages(store(), {id("c"), id("d"), id("a"), id("a")}, archive_));
  const auto a = std::to_string(archive_);
  const auto i = std::to_string(inbox_);
  // d was in place already and keeps indexed, which tells a message left alone from one moved and
  // marked.
  EXPECT_EQ(folders(), "a@" + a + ":stale b@" + i + ":indexed c@" + a + ":stale d@" + a + ":indexed")
      << "a moved message with a cached body is stale for the desktop index";
  // Two messages moved, although four ids were given: the archive goes from 1 to 3 and the inbox
  // from 3 to 1. Counting a twice would give 4 and 0.
  EXPECT_EQ(total(archive_), 3);
  EXPECT_EQ(total(inbox_), 1);
  auto notice = changes.try_recv();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->scope, ChangeScope::Messages);
  EXPECT_EQ(notice->account.value(), local_);
  // The request named c before a, and the notice lists a first, without d and without the repeated
  // a.
  EXPECT_EQ(notice->ids, (std::vector<LocalId>{LocalId::from_row(id("a")), LocalId::from_row(id("c"))}));
  EXPECT_FALSE(changes.try_recv().has_value()) << "one notice for the whole move";

  // Moving into the folder the messages are in changes nothing and announces nothing.
  QP_ASSERT_OK(move_messages(store(), {id("a"), id("d")}, archive_));
  EXPECT_FALSE(changes.try_recv().has_value());

  // A message waiting to be purged is moved like any other.
  exec(db(), "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES(77," +
                 std::to_string(local_) + ",'\"SetFlags\"','{}','pending',0)");
  // pending_purge holds the id of the waiting operation, so the operation's row is written first.
  exec(db(), "UPDATE messages SET pending_purge=77 WHERE id=" + std::to_string(id("b")));
  QP_ASSERT_OK(move_messages(store(), {id("b")}, archive_));
  EXPECT_EQ(scalar(db(), "SELECT folder_id FROM messages WHERE id=" + std::to_string(id("b"))), archive_);
}

TEST_F(LocalMovesTest, RefusalsNameWhatIsWrongAndMoveNothing) {
  // Only b gets the draft, so the cases that choose a are refused for their own reason and not for
  // this one.
  exec(db(), "UPDATE messages SET sidecar_json='{\"draft\":{}}' WHERE id=" + std::to_string(id("b")));
  const auto outbox = add_folder(local_, "Outbox", "outbox");
  // Taken after the setup above; each refusal must leave exactly this picture.
  const auto before = folders();
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::int64_t target;
    StoreError error;
  };
  // Three cases pair the movable a with a message that cannot be moved. If ids were handled one by
  // one without undoing, a would already be in the archive when the second one is refused.
  const Case cases[] = {
      {"no messages", {}, archive_, StoreError::invalid("Select between 1 and 256 messages")},
      {"no such folder", {id("a")}, 9999, StoreError::not_found()},
      {"a server's folder",
       {id("a")},
       server_inbox_,
       StoreError::unsupported("Remote moves require durable synchronization")},
      {"the outbox", {id("a")}, outbox, StoreError::invalid("Choose an ordinary mail folder")},
      {"no such message", {id("a"), 9999}, archive_, StoreError::not_found()},
      {"another account's message", {id("a"), message_id(server_, "s")}, archive_, StoreError::forbidden()},
      {"a draft",
       {id("a"), id("b")},
       archive_,
       StoreError::conflict("This message has an active draft or transfer operation")},
  };
  for (const auto& c : cases) {
    auto moved = move_messages(store(), c.ids, c.target);
    ASSERT_FALSE(moved.has_value()) << c.name;
    EXPECT_EQ(moved.error(), c.error) << c.name << ": " << moved.error().debug_string();
    EXPECT_EQ(folders(), before) << c.name;
  }
}

}  // namespace
}  // namespace quillpost_store::testing
