#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mail_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/body_commit.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

namespace quillpost_store::testing {
namespace {

namespace cc = content_cache;
using cc::BodyOutcome;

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

  /// Stores a message whose body will be `body`, and answers that body for a group's commit without its
  /// bytes (the caller points them at where it keeps `body`).
  cc::DownloadedBody uncached_message(const std::string& remote_id, const std::vector<std::uint8_t>& body) {
    auto e = envelope(account_, remote_id, "INBOX", 1);
    e.size = body.size();
    const std::string token = token_.value_or("") + "x";
    EXPECT_TRUE(apply(account_, {element(inbox_, {e}, {}, token_, token)}).has_value());
    token_ = token;
    return {message_id(account_, remote_id), e.remote, {}, {e.subject, "", "", "", ""}, {}, {}, {}, {}, {}};
  }

  /// Stores a message and commits a body of `size` bytes for it, used at `used_at`, with `body_terms` as
  /// the words of its body (else "body words <remote_id>").
  std::int64_t cached_message(const std::string& remote_id, char fill, std::size_t size, std::int64_t used_at,
                              std::optional<SearchDocument> body_terms = std::nullopt) {
    auto e = envelope(account_, remote_id, "INBOX", used_at);
    e.size = size;
    auto applied = apply(account_, {element(inbox_, {e}, {}, token_, token_.value_or("") + "x")});
    EXPECT_TRUE(applied.has_value()) << applied.error().debug_string();
    token_ = token_.value_or("") + "x";
    const auto id = message_id(account_, remote_id);
    const SearchDocument terms =
        body_terms.value_or(SearchDocument{e.subject, "alice", "bob", "body words " + remote_id, ""});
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

// The counter of cached bytes is one row the store keeps; without it the cache is not taken for empty.
TEST_F(ContentCacheTest, AMissingCounterOfCachedBytesIsAnErrorNotAnEmptyCache) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,500); DELETE FROM content_usage");
  auto staged = cc::stage_download(store(), body_of('z', 200));
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(is_no_rows(staged.error())) << staged.error().debug_string();
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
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

TEST_F(ContentCacheTest, ABodyLongerThanTheListedSizeOfAnApproximateKindTakesItsLength) {
  // Exchange lists sizes that need not be the MIME's length: the body's own length is kept, and the
  // size order (read from its index) follows it; an IMAP body keeps the size it was listed with.
  struct Case {
    const char* kind;
    std::size_t listed;
    std::size_t body;
  };
  for (const Case& c : {Case{"ews", 10, 14}, Case{"imap", 12, 12}}) {
    SCOPED_TRACE(c.kind);
    const auto account = add_account(c.kind);
    const auto folder = add_folder(account, "INBOX", "inbox");
    auto small = envelope(account, "small", "INBOX", 1);
    small.size = 11;
    auto grown = envelope(account, "grown", "INBOX", 2);
    grown.size = c.listed;
    QP_ASSERT_OK(apply(account, {element(folder, {small, grown})}));
    const auto id = message_id(account, "grown");
    SearchDocument terms{"Hello", "alice", "bob", "the body", ""};
    auto committed = cc::commit_downloaded_body(store(), id, grown.remote, body_of('s', c.body), terms,
                                                std::nullopt, std::nullopt);
    ASSERT_TRUE(committed.has_value()) << committed.error().debug_string();
    EXPECT_EQ(scalar(db(), "SELECT size FROM messages WHERE id=" + std::to_string(id)),
              static_cast<std::int64_t>(c.body));
    EXPECT_EQ(
        scalar(db(), "SELECT id FROM messages INDEXED BY messages_visible_folder_size WHERE folder_id=" +
                         std::to_string(folder) +
                         " AND pending_purge IS NULL AND "
                         "COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 ORDER BY size DESC LIMIT 1"),
        id);
    EXPECT_EQ(text(db(), "PRAGMA integrity_check"), "ok");
  }
}

// A message stored without a preview takes the downloaded body's; a preview the server gave stays.
TEST_F(ContentCacheTest, ADownloadedBodyGivesItsPreviewOnlyToAMessageWithout) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> body_preview;
    std::string expected;
  };
  const Case cases[] = {
      {"synced without a preview", "", "Shall we meet on Monday?", "Shall we meet on Monday?"},
      {"the server's preview", "Hello from the server", "Hello", "Hello from the server"},
      {"a body that shows no text", "From the server", "", "From the server"},
      {"no preview of the body", "From the server", std::nullopt, "From the server"},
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

// A group's commit, with its blob files written ahead of it (as the sync does while the group before
// commits) or not: the outcomes, the counts and the files left are the same either way.
class BodyGroupTest : public ContentCacheTest, public ::testing::WithParamInterface<bool> {
 protected:
  /// The group's files written ahead when the test runs with them; nullopt when not, or when the
  /// writing ahead itself failed (the commit then writes every file itself).
  std::optional<cc::BodyFiles> written_ahead(std::span<const cc::DownloadedBody> group) {
    if (!GetParam()) return std::nullopt;
    std::vector<std::span<const std::uint8_t>> contents;
    std::vector<quillpost_contracts::identity::Fingerprint> addresses;
    for (const auto& body : group) {
      contents.push_back(body.bytes);
      addresses.push_back(
          body.address.value_or(quillpost_contracts::identity::fingerprint_of(std::as_bytes(body.bytes))));
    }
    auto prepared = cc::prepare_body_files(store(), contents, addresses);
    if (!prepared) return std::nullopt;
    return std::move(*prepared);
  }

  std::expected<std::vector<BodyOutcome>, StoreError> commit(std::span<const cc::DownloadedBody> group) {
    auto ahead = written_ahead(group);
    return cc::commit_downloaded_bodies(store(), group, std::nullopt, ahead ? &*ahead : nullptr);
  }

  /// The temporary files in the blob folder.
  std::vector<std::filesystem::path> temporaries() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store().data_dir() / "blobs")) {
      if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path());
    }
    return found;
  }
};

INSTANTIATE_TEST_SUITE_P(FilesWrittenAhead, BodyGroupTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ahead" : "AtCommit"; });

TEST_P(BodyGroupTest, AGroupOfBodiesCommitsEachAloneInOneCall) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  enum class Setup { Fresh, AlreadyCached, MovedOnServer, Gone, NoSearchTerms };
  struct Case {
    const char* remote;
    char fill;
    std::size_t size;
    Setup setup;
    BodyOutcome expected;
  };
  // Usage before the group: the one body cached already (100). The group then needs 100, 900
  // (no longer fits after the first), 200 (fits again), and the three refused ones are never counted.
  const Case cases[] = {
      {"fresh", 'a', 100, Setup::Fresh, true},
      {"cached", 'b', 100, Setup::AlreadyCached, false},
      {"moved", 'c', 50, Setup::MovedOnServer,
       std::unexpected(StoreError::conflict("Message changed before body caching completed"))},
      {"too-large", 'd', 900, Setup::Fresh, std::unexpected(StoreError::cache_limit(1000))},
      {"gone", 'e', 30, Setup::Gone, std::unexpected(StoreError::not_found())},
      {"no-terms", 'g', 40, Setup::NoSearchTerms,
       std::unexpected(StoreError::conflict("Cached search terms need reconciliation before deletion"))},
      {"after", 'f', 200, Setup::Fresh, true},
  };
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<cc::DownloadedBody> group;
  for (const auto& c : cases) {
    auto body = body_of(c.fill, c.size);
    std::int64_t id = 0;
    auto e = envelope(account_, c.remote, "INBOX", 1);
    e.size = c.size;
    if (c.setup == Setup::AlreadyCached) {
      id = cached_message(c.remote, c.fill, c.size, 1);
    } else {
      const std::string token = token_.value_or("") + "x";
      QP_ASSERT_OK(apply(account_, {element(inbox_, {e}, {}, token_, token)}));
      token_ = token;
      id = message_id(account_, c.remote);
    }
    if (c.setup == Setup::MovedOnServer) e.remote.remote_rev = "newer";
    if (c.setup == Setup::Gone) exec(db(), "DELETE FROM messages WHERE id=" + std::to_string(id));
    if (c.setup == Setup::NoSearchTerms)
      exec(db(), "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.index') WHERE id=" +
                     std::to_string(id));
    contents.push_back(std::move(body));
    group.push_back({id,
                     e.remote,
                     {},
                     {e.subject, "alice", "bob", std::string("word") + c.fill, ""},
                     {},
                     {},
                     {},
                     {},
                     {}});
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i].bytes = contents[i];
    // Half of the bodies come with the address their caller computed, the others are hashed here.
    if (i % 2 == 0)
      group[i].address = quillpost_contracts::identity::fingerprint_of(std::as_bytes(group[i].bytes));
  }
  EXPECT_EQ(usage(), 100);

  auto outcomes = commit(group);
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().debug_string();
  ASSERT_EQ(outcomes->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].remote);
    EXPECT_EQ((*outcomes)[i], cases[i].expected);
    const bool holds = cases[i].expected.has_value();
    if (cases[i].setup != Setup::Gone) {
      EXPECT_EQ(
          scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(group[i].message_id)),
          holds ? 1 : 0);
    }
    EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'word") +
                               cases[i].fill + "'"),
              cases[i].expected.value_or(false) ? 1 : 0);
    // Refused content leaves no blob behind, neither its row nor its file.
    const auto address = quillpost_contracts::identity::fingerprint_of(std::as_bytes(std::span(contents[i])));
    EXPECT_EQ(std::filesystem::exists(blobs::blob_path(store().data_dir(), address)), holds);
  }
  EXPECT_EQ(usage(), 400);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 3);
  EXPECT_EQ(scalar(db(), "SELECT sum(refcount) FROM blobs"), 3);
  EXPECT_EQ(temporaries(), std::vector<std::filesystem::path>{});

  // The same group again: every body that held is already cached; nothing more is counted.
  auto again = commit(std::span(group).first(2));
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  EXPECT_EQ(*again, (std::vector<BodyOutcome>{false, false}));
  EXPECT_EQ(usage(), 400);
  EXPECT_EQ(scalar(db(), "SELECT sum(refcount) FROM blobs"), 3);
}

// The downloads commit every group of a pass but the last without waiting for the disk: neither of its two
// transactions may then wait, or the staging's commit takes the rows' wait over. The last waits in both.
TEST_F(ContentCacheTest, AGroupLeftToTheNextDurableCommitWaitsForTheDiskInNeitherTransaction) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,100000)");
  SyncCounter counter;
  reopen_store();  // the store's connections now go through the counter
  std::vector<std::vector<std::uint8_t>> contents;
  contents.reserve(4);
  auto group_of = [&](const std::string& prefix) {
    std::vector<cc::DownloadedBody> group;
    for (int i = 0; i < 2; ++i) {
      const std::string remote = prefix + std::to_string(i);
      auto e = envelope(account_, remote, "INBOX", 1);
      e.size = 100;
      const std::string token = token_.value_or("") + "x";
      EXPECT_TRUE(apply(account_, {element(inbox_, {e}, {}, token_, token)}).has_value());
      token_ = token;
      const auto& body = contents.emplace_back(body_of(static_cast<char>(prefix[0] + i), 100));
      group.push_back({message_id(account_, remote),
                       e.remote,
                       body,
                       {e.subject, "", "", remote, ""},
                       {},
                       {},
                       {},
                       {},
                       {}});
    }
    return group;
  };
  struct Case {
    const char* prefix;
    WriteDurability durability;
    int syncs;  // the staging's commit and the rows'
  };
  for (const Case& c :
       {Case{"a", WriteDurability::WithNextDurable, 0}, Case{"m", WriteDurability::Durable, 2}}) {
    SCOPED_TRACE(c.prefix);
    const auto group = group_of(c.prefix);
    counter.reset();
    auto outcomes = cc::commit_downloaded_bodies(store(), group, std::nullopt, nullptr, c.durability);
    ASSERT_TRUE(outcomes.has_value()) << outcomes.error().debug_string();
    EXPECT_EQ(*outcomes, (std::vector<BodyOutcome>{true, true}));
    EXPECT_EQ(counter.log_syncs(), c.syncs);
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE body_cached=1"), 4);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
}

TEST_F(ContentCacheTest, TwoMessagesWithTheSameBodyInOneGroupShareItsBlob) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto body = body_of('s', 300);
  std::vector<cc::DownloadedBody> group;
  for (const char* remote : {"s1", "s2"}) {
    auto e = envelope(account_, remote, "INBOX", 1);
    e.size = body.size();
    const std::string token = token_.value_or("") + "x";
    QP_ASSERT_OK(apply(account_, {element(inbox_, {e}, {}, token_, token)}));
    token_ = token;
    group.push_back({message_id(account_, remote),
                     e.remote,
                     body,
                     {e.subject, "", "", "shared", ""},
                     {},
                     {},
                     {},
                     {},
                     {}});
  }
  auto outcomes = cc::commit_downloaded_bodies(store(), group, std::nullopt);
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().debug_string();
  EXPECT_EQ(*outcomes, (std::vector<BodyOutcome>{true, true}));
  EXPECT_EQ(usage(), 300);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs"), 2);
}

// A group comes newest first, so its ids descend, and the search entries are written after all the
// rows: each held message's entry still swaps its header terms for its own body's, and only those.
TEST_F(ContentCacheTest, AGroupSwapsEachMessagesHeaderSearchTermsForItsBodysOwn) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,100000)");
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<cc::DownloadedBody> group;
  for (const char* remote : {"m1", "m2", "m3", "m4", "m5"}) {
    auto e = envelope(account_, remote, "INBOX", 1, std::string("Hello subject") + remote);
    e.size = 100;
    const std::string token = token_.value_or("") + "x";
    QP_ASSERT_OK(apply(account_, {element(inbox_, {e}, {}, token_, token)}));
    token_ = token;
    // m3 changed on the server meanwhile: it keeps its header terms.
    if (std::string_view(remote) == "m3") e.remote.remote_rev = "newer";
    contents.push_back(body_of(remote[1], 100));
    group.push_back({message_id(account_, remote),
                     e.remote,
                     {},
                     {e.subject, "", "", std::string("body") + remote, ""},
                     {},
                     {},
                     {},
                     {},
                     {}});
  }
  std::reverse(group.begin(), group.end());
  std::reverse(contents.begin(), contents.end());
  for (std::size_t i = 0; i < group.size(); ++i) group[i].bytes = contents[i];

  auto outcomes = cc::commit_downloaded_bodies(store(), group, std::nullopt);
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().debug_string();
  const BodyOutcome changed =
      std::unexpected(StoreError::conflict("Message changed before body caching completed"));
  EXPECT_EQ(*outcomes, (std::vector<BodyOutcome>{true, true, changed, true, true}));
  const auto matches = [&](const std::string& query) {
    return text(db(),
                "SELECT COALESCE(group_concat(rowid),'') FROM (SELECT rowid FROM messages_fts WHERE "
                "messages_fts MATCH '" +
                    query + "' ORDER BY rowid)");
  };
  const auto id = [&](const char* remote) { return std::to_string(message_id(account_, remote)); };
  for (const char* remote : {"m1", "m2", "m4", "m5"}) {
    SCOPED_TRACE(remote);
    EXPECT_EQ(matches(std::string("body") + remote), id(remote));
    EXPECT_EQ(matches(std::string("subject") + remote), id(remote));
  }
  // The header terms (the sender's address) are gone from every held message's entry.
  EXPECT_EQ(matches("from_text:example"), id("m3"));
  EXPECT_EQ(matches("bodym3"), "");
  exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

// A body's search terms are kept beside the sidecar, which stays as the header pass wrote it; the writers
// that replace the terms afterwards read them from there, and from the sidecar of a row an earlier
// version of the store wrote, so that each removes the entry the message was indexed with.
TEST_F(ContentCacheTest, ABodysSearchTermsAreKeptBesideTheSidecarAndEveryLaterWriterFindsThem) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto id = cached_message("m1", 'a', 300, 10);
  const std::string row = " FROM messages WHERE id=" + std::to_string(id);
  const auto body_terms = [&] {
    auto sidecar = load_message_sidecar(db(), id);
    EXPECT_TRUE(sidecar && sidecar->index) << (sidecar ? "no terms" : sidecar.error().debug_string());
    return sidecar && sidecar->index ? sidecar->index->body : std::string("?");
  };
  const auto found = [&](const std::string& word) {
    return scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"" + word + "\"'");
  };
  EXPECT_EQ(text(db(), "SELECT json_extract(sidecar_json,'$.index.body')" + row), "");
  EXPECT_EQ(body_terms(), "body words m1");
  EXPECT_EQ(found("m1"), 1);

  // Evicted, the body's words leave the entry and the terms; the headers' stay.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  EXPECT_EQ(body_terms(), "");
  EXPECT_EQ(found("m1"), 0);
  EXPECT_EQ(found("alice"), 1);

  // A row with its body's terms in the sidecar, as an earlier version of the store wrote it.
  SearchDocument terms{"Hello", "alice", "bob", "old words kumquat", ""};
  auto committed =
      cc::commit_downloaded_body(store(), id, RemoteRef{LocalId::from_row(account_), "m1", std::nullopt},
                                 body_of('a', 300), terms, std::nullopt, std::nullopt);
  ASSERT_TRUE(committed.has_value() && *committed)
      << (committed ? "false" : committed.error().debug_string());
  exec(db(),
       "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.index',json(CAST(search_terms_json AS "
       "TEXT))),"
       "search_terms_json=NULL WHERE id=" +
           std::to_string(id));
  EXPECT_EQ(body_terms(), "old words kumquat");
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  EXPECT_EQ(found("kumquat"), 0);
  EXPECT_EQ(found("alice"), 1);
  EXPECT_EQ(body_terms(), "");
  exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

std::string with_ids(std::string sql, const std::map<std::string, std::int64_t>& ids) {
  for (const auto& [name, value] : ids) {
    for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at)) {
      sql.replace(at, name.size(), std::to_string(value));
    }
  }
  return sql;
}

// A long body's terms are stored deflated, short ones as their text, and a row an earlier version wrote
// holds its text in the column: each reads back as it was written, so that evicting the body removes
// exactly the entry the message was indexed with; stored terms that do not inflate are an error, not
// terms.
TEST_F(ContentCacheTest, SearchTermsReadBackInEveryStoredForm) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000000)");
  std::string long_body;
  for (int i = 0; long_body.size() < 40'000; ++i)
    long_body += "word" + std::to_string(i % 997) + " Grüße über ☃ line " + std::to_string(i) + "\n";
  struct Case {
    const char* remote;
    std::string body;
    bool as_earlier_text;  // the column rewritten as the JSON text an earlier version stored
    bool deflated;
  };
  const Case cases[] = {
      {"short", "a few words brief", false, false},
      {"long", long_body + " kumquat", false, true},
      {"earlier", long_body + " kumquat", true, false},
  };
  const auto hex_of = [](const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char ch : bytes) {
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    return hex;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const SearchDocument terms{"Subject " + std::string(c.remote), "alice", "bob", c.body, "notes.txt"};
    const auto id = cached_message(c.remote, 'a', 300, 10, terms);
    const std::string row = " FROM messages WHERE id=" + std::to_string(id);
    if (c.as_earlier_text) {
      exec(db(), "UPDATE messages SET search_terms_json=CAST(x'" +
                     hex_of(quillpost_contracts::json::to_json_text(terms)) +
                     "' AS TEXT) WHERE id=" + std::to_string(id));
      EXPECT_EQ(text(db(), "SELECT typeof(search_terms_json)" + row), "text");
    } else {
      EXPECT_EQ(text(db(), "SELECT typeof(search_terms_json)" + row), "blob");
      EXPECT_EQ(scalar(db(), "SELECT substr(search_terms_json,1,1)=x'01'" + row), c.deflated ? 1 : 0);
    }
    if (c.deflated) {
      EXPECT_LT(scalar(db(), "SELECT length(search_terms_json)" + row),
                static_cast<std::int64_t>(c.body.size() / 2));
    }
    auto sidecar = load_message_sidecar(db(), id);
    ASSERT_TRUE(sidecar.has_value()) << sidecar.error().debug_string();
    ASSERT_TRUE(sidecar->index.has_value());
    EXPECT_EQ(*sidecar->index, terms);
  }
  // Evicted, every body leaves the index whole; the headers' words stay.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1'000'000, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'kumquat OR brief'"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'alice'"), 3);
  exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");

  const auto id = message_id(account_, "long");
  for (const char* damaged : {"x'01'", "x'01ffff0000789c00'", "x'0110000000'"}) {
    SCOPED_TRACE(damaged);
    exec(db(),
         std::string("UPDATE messages SET search_terms_json=") + damaged + " WHERE id=" + std::to_string(id));
    auto sidecar = load_message_sidecar(db(), id);
    ASSERT_FALSE(sidecar.has_value());
    EXPECT_EQ(sidecar.error().kind(), StoreErrorKind::Json);
  }
}

// Every message of an account with an open local operation (pending, in flight or failed) is pinned, and
// nothing else of that kind pins: a job, whatever its state and whatever it names, keeps no content from
// eviction. The busy test of message removals still counts replayable operations and unfinished jobs.
TEST_F(ContentCacheTest, OpenOperationsOfTheAccountPinItsMessagesAndJobsPinNothing) {
  const auto first = cached_message("m1", 'a', 10, 1);
  const auto second = cached_message("m2", 'b', 10, 2);
  const std::map<std::string, std::int64_t> ids{{"{A}", account_}, {"{M1}", first}, {"{M2}", second}};
  const std::string op = "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES({A},";
  const std::string flags =
      R"('"SetFlags"','{"version":1,"messages":[{"account_id":"{A}","remote_id":"m1","remote_rev":null}],"patch":{"seen":true}}',)";
  // A job of another account, and one of this account.
  const std::string elsewhere =
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
      "VALUES(7,'\"CopyMessages\"','{\"account_id\":\"999\"}','{\"account_id\":\"998\"}',";
  const std::string own =
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
      "VALUES(7,'\"MoveMessages\"','{\"account_id\":\"999\"}','{\"account_id\":\"{A}\"}',";
  const std::string item_m1 =
      "INSERT INTO job_items(job_id,seq,kind,local_id,state) VALUES(7,0,'message',{M1},";
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    bool pinned;  // both messages, by is_pinned_message
    bool first_busy;
    bool second_busy;
  };
  const std::vector<Case> cases = {
      {"nothing queued", {}, false, false, false},
      {"pending flag change of the first", {op + flags + "'pending',0)"}, true, true, true},
      {"in-flight flag change of the first", {op + flags + "'inflight',0)"}, true, true, true},
      {"failed flag change", {op + flags + "'failed',0)"}, true, false, false},
      {"done flag change", {op + flags + "'done',0)"}, false, false, false},
      {"send scheduled later",
       {op + R"('"Send"','{"version":2,"draft_id":"{M1}","not_before":99999999999}','pending',0))"},
       true,
       false,
       false},
      {"pending contact change",
       {op + R"('"UpsertContact"','{"version":1,"item":"3"}','pending',0))"},
       true,
       true,
       true},
      {"failed folder removal",
       {op + R"('"EmptyTrash"','{"version":1,"root":"5","delete_root":false}','failed',0))"},
       true,
       false,
       false},
      {"failed job of other accounts naming the first",
       {elsewhere + "'failed',0,0)", item_m1 + "'pending')"},
       false,
       true,
       false},
      {"done job of other accounts naming the first",
       {elsewhere + "'done',0,0)", item_m1 + "'pending')"},
       false,
       false,
       false},
      {"cancelled job marking the second",
       {elsewhere + "'cancelled',0,0)", "UPDATE messages SET in_flight_job_id=7 WHERE id={M2}"},
       false,
       false,
       true},
      {"paused move into the account", {own + "'paused',0,0)"}, false, true, true},
      {"failed move into the account", {own + "'failed',0,0)"}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL");
    exec(db(), "DELETE FROM local_ops");
    exec(db(), "DELETE FROM jobs");
    for (const auto& sql : c.sql) exec(db(), with_ids(sql, ids));
    for (const auto message : {first, second}) {
      auto pinned = cc::is_pinned_message(db(), message);
      ASSERT_TRUE(pinned.has_value()) << pinned.error().debug_string();
      EXPECT_EQ(*pinned, c.pinned) << message;
    }
    auto busy_first = send_replay::replayable_ops_filter(db(), first);
    auto busy_second = send_replay::replayable_ops_filter(db(), second);
    ASSERT_TRUE(busy_first.has_value() && busy_second.has_value());
    EXPECT_EQ(*busy_first, c.first_busy);
    EXPECT_EQ(*busy_second, c.second_busy);
  }
  auto missing = cc::is_pinned_message(db(), second + 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(send_replay::replayable_ops_filter(db(), second + 100).has_value());
}

// A failed operation keeps its account's bodies even when nothing else can be freed: a request for bytes
// that still do not fit ends with the cache limit. A paused job of the account keeps nothing.
TEST_F(ContentCacheTest, AFailedOperationKeepsTheAccountsBodiesAndAPausedJobNone) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto first = cached_message("m1", 'a', 400, 1);
  const auto second = cached_message("m2", 'b', 400, 2);
  const std::map<std::string, std::int64_t> ids{{"{A}", account_}, {"{M1}", first}, {"{M2}", second}};
  exec(
      db(),
      with_ids(
          R"(INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES({A},'"SetFlags"','{"version":1,"messages":[{"account_id":"{A}","remote_id":"m1","remote_rev":null}],"patch":{"seen":true}}','failed',0))",
          ids));
  auto full = cc::evict_to_budget(store(), 1000, std::nullopt);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), StoreError::cache_limit(1000));
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(first)), 1);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(second)), 1);
  // With 0 bytes needed the pass succeeds and evicts nothing.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 0, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(first)), 1);

  exec(db(), "DELETE FROM local_ops");
  exec(db(), with_ids("INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
                      "VALUES(7,'\"MoveMessages\"','{\"account_id\":\"{A}\"}','{\"account_id\":\"999\"}',"
                      "'paused',0,0)",
                      ids));
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(first)), 0);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(second)), 0);
}

// The discarded-draft mark is not a member of the sidecar record: every rewrite of the sidecar
// carries it over, or the discarded message would come back into lists and counts.
TEST_F(ContentCacheTest, ADiscardedMarkSurvivesEveryRewriteOfTheSidecar) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto id = cached_message("m1", 'a', 100, 1);
  const std::string row = " FROM messages WHERE id=" + std::to_string(id);
  exec(db(), "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=" +
                 std::to_string(id));
  const RemoteRef remote{LocalId::from_row(account_), "m1", std::nullopt};
  const SearchDocument terms{"Hello", "alice", "bob", "body words again", ""};
  const std::vector<std::pair<const char*, std::function<void()>>> writers = {
      {"eviction", [&] { QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt)); }},
      {"body download",
       [&] {
         auto committed = cc::commit_downloaded_body(store(), id, remote, body_of('b', 100), terms,
                                                     std::nullopt, std::nullopt);
         ASSERT_TRUE(committed.has_value() && *committed);
       }},
      {"second eviction", [&] { QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt)); }},
  };
  for (const auto& [what, write] : writers) {
    SCOPED_TRACE(what);
    const auto cached_before = scalar(db(), "SELECT body_cached" + row);
    write();
    EXPECT_NE(scalar(db(), "SELECT body_cached" + row), cached_before);
    EXPECT_EQ(scalar(db(), "SELECT json_extract(sidecar_json,'$.discarded')" + row), 1);
    auto sidecar = load_message_sidecar(db(), id);
    EXPECT_TRUE(sidecar && sidecar->index.has_value());
  }
  // A message without the mark gets none.
  const auto plain = cached_message("m2", 'c', 100, 2);
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT json_type(sidecar_json,'$.discarded') IS NULL FROM messages WHERE id=" +
                             std::to_string(plain)),
            1);
}

TEST_P(BodyGroupTest, AnAddressThatIsNotTheBodysFailsTheGroupAndKeepsStoredContent) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,100000)");
  // "kept" is a body already stored; the wrong address is either that body's or one no file has.
  const auto kept_body = body_of('k', 200);
  const auto kept = cached_message("kept", 'k', 200, 1);
  const auto kept_address =
      quillpost_contracts::identity::fingerprint_of(std::as_bytes(std::span(kept_body)));
  const auto kept_path = blobs::blob_path(store().data_dir(), kept_address);
  ASSERT_NE(kept, 0);
  const auto unused_body = body_of('u', 10);
  const auto unused_address =
      quillpost_contracts::identity::fingerprint_of(std::as_bytes(std::span(unused_body)));
  struct Case {
    const char* name;
    quillpost_contracts::identity::Fingerprint address;
    std::size_t group_size;
  };
  const Case cases[] = {
      {"names a stored body, one alone", kept_address, 1},
      {"names a stored body, in a group", kept_address, 3},
      {"names nothing stored, one alone", unused_address, 1},
      {"names nothing stored, in a group", unused_address, 3},
      // Groups this large have their files written and read back on several threads.
      {"names a stored body, in a large group", kept_address, 24},
      {"names nothing stored, in a large group", unused_address, 24},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> contents;
    std::vector<cc::DownloadedBody> group;
    for (std::size_t i = 0; i < c.group_size; ++i) {
      const std::string remote = "w" + std::to_string(round) + "-" + std::to_string(i);
      // Each round's bodies are of their own length, so that no round finds another's files.
      contents.push_back(
          body_of(static_cast<char>('a' + static_cast<int>(i)), 150 + static_cast<std::size_t>(round)));
      group.push_back(uncached_message(remote, contents.back()));
    }
    for (std::size_t i = 0; i < group.size(); ++i) group[i].bytes = contents[i];
    group.back().address = c.address;
    const auto usage_before = usage();

    auto outcomes = commit(group);
    ASSERT_FALSE(outcomes.has_value());
    EXPECT_EQ(outcomes.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(outcomes.error().message(), "Blob content does not match address");
    // Nothing is attached or counted, and the stored body under that address is left as it was.
    for (const auto& body : group) {
      EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(body.message_id)),
                0);
    }
    EXPECT_EQ(usage(), usage_before);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
    // No file of the call is left behind: no temporary, and nothing under the address no file had.
    EXPECT_EQ(temporaries(), std::vector<std::filesystem::path>{});
    EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(store().data_dir(), unused_address)));
    ASSERT_TRUE(std::filesystem::exists(kept_path));
    auto stored = blobs::read_blob(store(), kept_address);
    ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
    EXPECT_EQ(*stored, kept_body);
    ++round;
  }
}

// A body whose bytes were let go once its file was written ahead commits by its length from that file;
// one given by its length whose file was not written ahead is refused alone, and the others commit.
TEST_F(ContentCacheTest, ABodyGivenByItsLengthCommitsOnlyFromItsFileWrittenAhead) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<cc::DownloadedBody> group;
  for (const char* remote : {"l1", "l2", "l3"}) {
    contents.push_back(body_of(remote[1], 120));
    group.push_back(uncached_message(remote, contents.back()));
  }
  std::vector<std::span<const std::uint8_t>> views;
  std::vector<quillpost_contracts::identity::Fingerprint> addresses;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    views.emplace_back(contents[i]);
    addresses.push_back(quillpost_contracts::identity::fingerprint_of(std::as_bytes(views.back())));
    group[i].address = addresses.back();
  }
  // Files written ahead for the first two; the first and the third are then given by their lengths alone.
  auto ahead = cc::prepare_body_files(store(), std::span(views).first(2), std::span(addresses).first(2));
  ASSERT_TRUE(ahead.has_value()) << ahead.error().debug_string();
  EXPECT_TRUE(ahead->holds(addresses[0]));
  EXPECT_FALSE(ahead->holds(addresses[2]));
  group[0].length = contents[0].size();
  group[1].bytes = contents[1];
  group[2].length = contents[2].size();

  auto outcomes = cc::commit_downloaded_bodies(store(), group, std::nullopt, &*ahead);
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().debug_string();
  ASSERT_EQ(outcomes->size(), 3u);
  EXPECT_EQ((*outcomes)[0], BodyOutcome{true});
  EXPECT_EQ((*outcomes)[1], BodyOutcome{true});
  ASSERT_FALSE((*outcomes)[2].has_value());
  EXPECT_EQ((*outcomes)[2].error().kind(), StoreErrorKind::Invalid);
  EXPECT_EQ(blobs::read_blob(store(), addresses[0]).value(), contents[0]);
  EXPECT_EQ(blobs::read_blob(store(), addresses[1]).value(), contents[1]);
  EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(store().data_dir(), addresses[2])));
  for (std::size_t i = 0; i < group.size(); ++i) {
    const std::string id = std::to_string(group[i].message_id);
    EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + id), i < 2 ? 1 : 0) << i;
    EXPECT_EQ(scalar(db(), "SELECT size FROM messages WHERE id=" + id),
              static_cast<std::int64_t>(contents[i].size()));
  }
  EXPECT_EQ(usage(), static_cast<std::int64_t>(contents[0].size() + contents[1].size()));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
}

}  // namespace
}  // namespace quillpost_store::testing
