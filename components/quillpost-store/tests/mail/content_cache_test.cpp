#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_store/blobs.hpp"
#include "quillpost_store/body_commit.hpp"
#include "quillpost_store/content_cache.hpp"

namespace quillpost_store::testing {
namespace {

namespace cc = content_cache;

std::vector<std::uint8_t> body_of(char fill, std::size_t size) {
  return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(fill));
}

class ContentCacheTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
  }

  /// Stores a message and commits a body of `size` bytes for it, used at `used_at`.
  std::int64_t cached_message(const std::string& remote_id, char fill, std::size_t size,
                              std::int64_t used_at) {
    auto e = envelope(account_, remote_id, "INBOX", used_at);
    e.size = size;
    auto applied = apply(account_, {element(inbox_, {e}, {}, token_, token_.value_or("") + "x")});
    EXPECT_TRUE(applied.has_value()) << applied.error().debug_string();
    token_ = token_.value_or("") + "x";
    const auto id = message_id(account_, remote_id);
    SearchDocument terms{e.subject, "alice", "bob", "body words " + remote_id, ""};
    auto committed = cc::commit_downloaded_body(store(), id, e.remote, body_of(fill, size), terms,
                                                std::nullopt, std::nullopt);
    EXPECT_TRUE(committed.has_value() && *committed)
        << (committed ? "false" : committed.error().debug_string());
    exec(db(), "UPDATE content_access SET used_at=" + std::to_string(used_at) +
                   " WHERE message_id=" + std::to_string(id));
    return id;
  }

  std::int64_t usage() { return scalar(db(), "SELECT bytes FROM content_usage"); }

  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::optional<std::string> token_;
};

TEST_F(ContentCacheTest, WithoutAPolicyNothingIsCountedOrEvicted) {
  auto status = cc::cache_status(store());
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  cached_message("m1", 'a', 100, 1);
  EXPECT_EQ(usage(), 0);
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  auto refused = cc::set_cache_limit(store(), 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::unsupported("Device content budget"));
}

TEST_F(ContentCacheTest, BudgetLimitsAndLeastRecentlyUsedEviction) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto oldest = cached_message("m1", 'a', 300, 10);
  const auto flagged = cached_message("m2", 'b', 300, 5);
  const auto newest = cached_message("m3", 'c', 300, 30);
  exec(db(), "UPDATE messages SET flagged=1 WHERE id=" + std::to_string(flagged));
  EXPECT_EQ(usage(), 900);

  EXPECT_EQ(cc::set_cache_limit(store(), 0).error(), StoreError::invalid("Invalid content budget"));
  EXPECT_EQ(cc::set_cache_limit(store(), cc::kDesktopMaxLimit + 1).error(),
            StoreError::invalid("Invalid content budget"));

  // Room for 350 more: the flagged one is pinned, so the least recently used other one goes.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 350, std::nullopt));
  EXPECT_EQ(usage(), 600);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(oldest)), 0);
  EXPECT_EQ(scalar(db(), "SELECT blob_hash IS NULL FROM messages WHERE id=" + std::to_string(oldest)), 1);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(newest)), 1);
  // Its body words left the index, its headers did not.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"m1\"'"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'alice'"), 3);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 2);

  // The spared message is never chosen; with only pinned bodies left the request fails.
  auto full = cc::evict_to_budget(store(), 900, newest);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), StoreError::cache_limit(1000));
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(newest)), 1);

  // Lowering the budget below what is pinned succeeds and reports the cache over its limit.
  QP_ASSERT_OK(cc::set_cache_limit(store(), 100));
  auto status = cc::cache_status(store()).value();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->cached_bytes, 300u);
  EXPECT_TRUE(status->over_limit);
}

TEST_F(ContentCacheTest, SharedBodyFreesItsBytesOnlyWithTheLastHolder) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto first = cached_message("m1", 'a', 400, 1);
  const auto second = cached_message("m2", 'a', 400, 2);
  EXPECT_EQ(usage(), 400);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs"), 2);
  // 700 needed: evicting the first frees nothing, the second frees the 400 bytes once.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 700, std::nullopt));
  EXPECT_EQ(usage(), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 0);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id IN(" + std::to_string(first) + "," +
                             std::to_string(second) + ")"),
            0);
}

TEST_F(ContentCacheTest, StagingRefusesWhatDoesNotFitUnlessAlreadyCounted) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,500)");
  cached_message("m1", 'a', 400, 1);
  auto refused = cc::stage_download(store(), body_of('z', 200));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::cache_limit(500));
  {
    auto again = cc::stage_download(store(), body_of('a', 400));
    ASSERT_TRUE(again.has_value()) << again.error().debug_string();
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 1);
  }
  // Dropping the reservation gave its staging row and reference back.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs"), 1);
}

TEST_F(ContentCacheTest, BodyCommitChecksTheMessageAndIsIdempotent) {
  auto e = envelope(account_, "m1", "INBOX", 1);
  e.size = 10;
  QP_ASSERT_OK(apply(account_, {element(inbox_, {e})}));
  const auto id = message_id(account_, "m1");
  SearchDocument terms{"Hello", "alice", "bob", "the body", ""};
  auto body = body_of('q', 10);

  auto moved = e.remote;
  moved.remote_rev = "new";
  auto refused = cc::commit_downloaded_body(store(), id, moved, body, terms, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::conflict("Message changed before body caching completed"));
  auto wrong_size =
      cc::commit_downloaded_body(store(), id, e.remote, body_of('q', 11), terms, std::nullopt, std::nullopt);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 0);

  auto first =
      cc::commit_downloaded_body(store(), id, e.remote, body, terms,
                                 std::vector<quillpost_contracts::model::AttachmentMeta>{}, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_TRUE(*first);
  auto second = cc::commit_downloaded_body(store(), id, e.remote, body, terms, std::nullopt, std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  EXPECT_FALSE(*second);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'body'"), 1);
  EXPECT_EQ(text(db(), "SELECT os_index_state FROM messages WHERE id=" + std::to_string(id)), "stale");
  auto other =
      cc::commit_downloaded_body(store(), id, e.remote, body_of('r', 10), terms, std::nullopt, std::nullopt);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), StoreError::conflict("Canonical MIME cannot be overwritten"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 1);
}

TEST_F(ContentCacheTest, ADownloadedBodyGivesAMessageWithoutPreviewItsPreview) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> body_preview;
    std::string expected;
  };
  const Case cases[] = {
      {"synced without a preview", "", "Shall we meet on Monday?", "Shall we meet on Monday?"},
      {"the server's own preview stays", "From the server", "Shall we meet on Monday?", "From the server"},
      {"no preview of the body", "", std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string remote = "p" + std::to_string(++n);
    auto e = envelope(account_, remote, "INBOX", 1);
    e.size = 10;
    e.snippet = c.stored;
    const std::string token = "t" + std::to_string(n);
    QP_ASSERT_OK(apply(account_, {element(inbox_, {e}, {}, token_, token)}));
    token_ = token;
    const auto id = message_id(account_, remote);
    SearchDocument terms{"Hello", "alice", "bob", "the body", ""};
    auto committed =
        cc::commit_downloaded_body(store(), id, e.remote, body_of(static_cast<char>('a' + n), 10), terms,
                                   std::nullopt, std::nullopt, c.body_preview);
    ASSERT_TRUE(committed.has_value()) << committed.error().debug_string();
    EXPECT_EQ(text(db(), "SELECT snippet FROM messages WHERE id=" + std::to_string(id)), c.expected);
  }
}

}  // namespace
}  // namespace quillpost_store::testing
