/*
 * Runs the device's content cache against a real store and reads the result back with plain SQL. A
 * test stores message headers through a sync, commits bodies for them, then evicts or stages and
 * compares the rows of messages, blobs, content_usage and cache_staging with worked byte counts.
 * Bytes are counted against a budget once desktop_content_policy holds a row, so the tests about
 * the budget insert that row before they cache a body. The fixture carries the account, its inbox
 * and the sync token, and a sync of the inbox has to start from the token the one before it ended
 * with.
 */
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
using BodyOutcome = std::expected<bool, StoreError>;

// Equal fill and size give equal bytes and so one shared blob; another letter gives a separate
// blob. The tests pick the letter to choose between the two.
std::vector<std::uint8_t> body_of(char fill, std::size_t size) {
  return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(fill));
}

// Adds to the mail fixture one account with an inbox, and helpers that store a message with or
// without its body.
class ContentCacheTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
  }

  /// Stores a message of `size` bytes without its body; its id.
  std::int64_t uncached_message(const std::string& remote_id, std::size_t size,
                                std::optional<std::string> subject = std::nullopt) {
    // Without a subject the envelope helper's own default stands.
    auto e = subject ? envelope(account_, remote_id, "INBOX", 1, *subject)
                     : envelope(account_, remote_id, "INBOX", 1);
    // The listed size has to equal the length of the body committed later: for an account of this
    // kind, 11 bytes for a listed 10 are refused.
    e.size = size;
    // Appending one letter gives a token not used before: none, then "x", then "xx". The sync
    // below goes from the old token to this one.
    const std::string token = token_.value_or("") + "x";
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(apply(account_, {element(inbox_, {e}, {}, token_, token)}).has_value());
    token_ = token;
    return message_id(account_, remote_id);
  }

  // A reference without a revision, which matches the messages the helpers store. A test that sets
  // remote_rev on it gets the commit refused as a conflict.
  RemoteRef remote(const std::string& remote_id) {
    return RemoteRef{LocalId::from_row(account_), remote_id, std::nullopt};
  }

  /// The temporary files in the blob folder.
  std::vector<std::filesystem::path> temporaries() {
    // The walk goes into subfolders, so a temporary file left beside a blob is found at any depth.
    // It throws if the blob folder does not exist, so call it after something was stored.
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store().data_dir() / "blobs")) {
      if (entry.path().filename().string().starts_with(".tmp")) found.push_back(entry.path());
    }
    return found;
  }

  /// Stores a message and commits a body of `size` bytes for it, used at `used_at`, with `body_terms` as
  /// the words of its body (else "body words <remote_id>").
  std::int64_t cached_message(const std::string& remote_id, char fill, std::size_t size, std::int64_t used_at,
                              std::optional<SearchDocument> body_terms = std::nullopt) {
    // `used_at` serves as the received time too, so messages used later are also the newer mail.
    auto e = envelope(account_, remote_id, "INBOX", used_at);
    e.size = size;
    auto applied = apply(account_, {element(inbox_, {e}, {}, token_, token_.value_or("") + "x")});
    EXPECT_TRUE(applied.has_value()) << applied.error().debug_string();
    token_ = token_.value_or("") + "x";
    const auto id = message_id(account_, remote_id);
    // The default body words hold the remote id, so a search for "m1" finds this body's words,
    // while "alice" is found through the header terms as well.
    const SearchDocument terms =
        body_terms.value_or(SearchDocument{e.subject, "alice", "bob", "body words " + remote_id, ""});
    auto committed = cc::commit_downloaded_body(store(), id, e.remote, body_of(fill, size), terms,
                                                std::nullopt, std::nullopt);
    // The commit answers false for a body that is already held. The helper promises a newly stored
    // one, so false is a failure here too.
    EXPECT_TRUE(committed.has_value() && *committed)
        << (committed ? "false" : committed.error().debug_string());
    // Eviction takes the least recently used body first, so the time is set by hand to fix that
    // order. With 10 and 30, the body at 10 goes first.
    exec(db(), "UPDATE content_access SET used_at=" + std::to_string(used_at) +
                   " WHERE message_id=" + std::to_string(id));
    return id;
  }

  // Reads the store's own counter, not a sum over the blobs, so a commit or eviction that forgot
  // to update it shows up.
  std::int64_t usage() { return scalar(db(), "SELECT bytes FROM content_usage"); }

  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  // The token the last inbox sync ended with, empty before the first. A test that syncs the inbox
  // itself has to move it on, or the next helper call starts from an outdated one.
  std::optional<std::string> token_;
};

// Without a policy row the cache has no budget: bodies are stored but not counted, making room
// succeeds, and a limit can't be set because there is no policy to change.
TEST_F(ContentCacheTest, WithoutAPolicyNothingIsCountedOrEvicted) {
  auto status = cc::cache_status(store());
  ASSERT_TRUE(status.has_value());
  // Two layers: the call succeeded, and the optional inside it is empty. No policy is an answer
  // here, not an error.
  EXPECT_FALSE(status->has_value());
  cached_message("m1", 'a', 100, 1);
  EXPECT_EQ(usage(), 0);
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  auto refused = cc::set_cache_limit(store(), 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::unsupported("Device content budget"));
}

// Follows one cache of three bodies of 300 bytes through an eviction, a request that can't be met
// and a lowered budget. The steps build on each other, so their order matters.
TEST_F(ContentCacheTest, BudgetLimitsAndLeastRecentlyUsedEviction) {
  // The second value is the budget in bytes, the same 1000 that the cache_limit error reports
  // below.
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto oldest = cached_message("m1", 'a', 300, 10);
  const auto flagged = cached_message("m2", 'b', 300, 5);
  const auto newest = cached_message("m3", 'c', 300, 30);
  // At 5 this body has the oldest use of the three and would be the first to go; the flag pins it,
  // so the one used at 10 goes instead.
  exec(db(), "UPDATE messages SET flagged=1 WHERE id=" + std::to_string(flagged));
  EXPECT_EQ(usage(), 900);

  // Zero and one past the maximum are both refused, and the budget stays at 1000, as the error
  // further down still reports.
  EXPECT_EQ(cc::set_cache_limit(store(), 0).error(), StoreError::invalid("Invalid content budget"));
  EXPECT_EQ(cc::set_cache_limit(store(), cc::kDesktopMaxLimit + 1).error(),
            StoreError::invalid("Invalid content budget"));

  // Room for 350 more: the flagged one is pinned, so the least recently used other one goes.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 350, std::nullopt));
  // 900 held and 350 wanted make 1250, which is 250 too many. Dropping one body of 300 leaves 600,
  // and 600 + 350 = 950 fits, so the eviction stops there.
  EXPECT_EQ(usage(), 600);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(oldest)), 0);
  // The row gives up its blob reference together with the cached mark; one without the other would
  // leave the message claiming a body it no longer has.
  EXPECT_EQ(scalar(db(), "SELECT blob_hash IS NULL FROM messages WHERE id=" + std::to_string(oldest)), 1);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(newest)), 1);
  // Its body words left the index, its headers did not.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"m1\"'"), 0);
  // The three messages stay searchable by their sender, the evicted one included.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'alice'"), 3);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 2);

  // The spared message is never chosen; with only pinned bodies left the request fails.
  auto full = cc::evict_to_budget(store(), 900, newest);
  // 600 held and 900 wanted make 1500, but one body is flagged and the other spared. The error
  // names the budget of 1000, not the size of the request.
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), StoreError::cache_limit(1000));
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(newest)), 1);

  // Lowering the budget below what is pinned succeeds and reports the cache over its limit.
  QP_ASSERT_OK(cc::set_cache_limit(store(), 100));
  // With a budget of 100 the unflagged body goes too and the flagged 300 bytes stay. 300 is more
  // than 100, hence over_limit, though setting the limit itself succeeded.
  auto status = cc::cache_status(store()).value();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->cached_bytes, 300u);
  EXPECT_TRUE(status->over_limit);
}

// The budget counts blobs, not messages, so eviction has to go by the bytes really freed and not
// by the sizes of the messages it empties.
TEST_F(ContentCacheTest, SharedBodyFreesItsBytesOnlyWithTheLastHolder) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto first = cached_message("m1", 'a', 400, 1);
  const auto second = cached_message("m2", 'a', 400, 2);
  // Two messages of 400 bytes with the same content count 400, not 800.
  EXPECT_EQ(usage(), 400);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs"), 2);
  // 700 needed: evicting the first frees nothing, the second frees the 400 bytes once.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 700, std::nullopt));
  // 400 + 700 is 100 over the budget. After the first eviction the blob still has a holder and the
  // count is still 400, so the pass has to go on to the second message.
  EXPECT_EQ(usage(), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 0);
  EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id IN(" + std::to_string(first) + "," +
                             std::to_string(second) + ")"),
            0);
}

// Staging reserves room for a body before a message takes it. It does not evict: m1 is not pinned
// here, yet the new body is refused. Making room is a separate call to evict_to_budget.
TEST_F(ContentCacheTest, StagingRefusesWhatDoesNotFitUnlessAlreadyCounted) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,500)");
  cached_message("m1", 'a', 400, 1);
  // 400 counted and 200 new make 600, more than 500.
  auto refused = cc::stage_download(store(), body_of('z', 200));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::cache_limit(500));
  {
    // These are the same bytes as m1's body, so nothing is added to the 400 already counted and
    // the budget holds. The block ends the reservation's life before the checks after it.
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
  // The policy stays and just the counter row goes, so the budget applies but can't be checked.
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,500); DELETE FROM content_usage");
  auto staged = cc::stage_download(store(), body_of('z', 200));
  ASSERT_FALSE(staged.has_value());
  // The error has to be the missing row itself. Read as zero, the counter would let the 200 bytes
  // pass under the budget of 500.
  EXPECT_TRUE(is_no_rows(staged.error())) << staged.error().debug_string();
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
}

// The commit compares the caller's reference and the body's length with the stored message before
// it keeps anything. Sending the same body again is then harmless, while another body for the same
// message is a conflict.
TEST_F(ContentCacheTest, BodyCommitChecksTheMessageAndIsIdempotent) {
  auto e = envelope(account_, "m1", "INBOX", 1);
  e.size = 10;
  // This is the test's one sync, so it names no token and leaves token_ as it was.
  QP_ASSERT_OK(apply(account_, {element(inbox_, {e})}));
  const auto id = message_id(account_, "m1");
  SearchDocument terms{"Hello", "alice", "bob", "the body", ""};
  auto body = body_of('q', 10);

  // Stands for a message that changed on the server between the download and the commit: the
  // caller's revision no longer matches the stored one.
  auto moved = e.remote;
  moved.remote_rev = "new";
  auto refused = cc::commit_downloaded_body(store(), id, moved, body, terms, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::conflict("Message changed before body caching completed"));
  auto wrong_size =
      cc::commit_downloaded_body(store(), id, e.remote, body_of('q', 11), terms, std::nullopt, std::nullopt);
  ASSERT_FALSE(wrong_size.has_value());
  // Checked after both refusals: neither the outdated reference nor the wrong length left a blob
  // row behind.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 0);

  auto first =
      cc::commit_downloaded_body(store(), id, e.remote, body, terms,
                                 std::vector<quillpost_contracts::model::AttachmentMeta>{}, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_TRUE(*first);
  // The same bytes again succeed with false, meaning nothing new was stored. The reference count
  // has to stay at 1, or the blob would outlive its message's eviction.
  auto second = cc::commit_downloaded_body(store(), id, e.remote, body, terms, std::nullopt, std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  EXPECT_FALSE(*second);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'body'"), 1);
  EXPECT_EQ(text(db(), "SELECT os_index_state FROM messages WHERE id=" + std::to_string(id)), "stale");
  // Also 10 bytes, so the length check passes and the refusal comes from the differing content.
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
  // In the ews case the listed 10 grows to the body's 14; in the imap case 12 stays 12.
  for (const Case& c : {Case{"ews", 10, 14}, Case{"imap", 12, 12}}) {
    SCOPED_TRACE(c.kind);
    // A new account and folder per kind, so both rounds can use the same remote ids and each
    // starts without a token.
    const auto account = add_account(c.kind);
    const auto folder = add_folder(account, "INBOX", "inbox");
    auto small = envelope(account, "small", "INBOX", 1);
    // 11 lies between the listed 10 and the body's 14. Before the ews commit this message is the
    // larger one; afterwards the other is, so the size order has to change.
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
    // INDEXED BY makes SQLite fail rather than choose another way to the rows, so the answer comes
    // from the size index itself. An entry left at the old size would put the small message first.
    EXPECT_EQ(
        scalar(db(), "SELECT id FROM messages INDEXED BY messages_visible_folder_size WHERE folder_id=" +
                         std::to_string(folder) +
                         " AND pending_purge IS NULL AND "
                         "COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0 ORDER BY size DESC LIMIT 1"),
        id);
    // SQLite's own check also finds index entries that no longer agree with their table rows.
    EXPECT_EQ(text(db(), "PRAGMA integrity_check"), "ok");
  }
}

// A downloaded body leaves the message's preview as its envelope gave it, none included.
TEST_F(ContentCacheTest, ADownloadedBodyLeavesTheStoredPreviewAsItWas) {
  // An empty preview matters as much as a filled one: it must not be filled in from the body.
  for (const std::string stored : {"", "Hello from the server"}) {
    SCOPED_TRACE(stored);
    // The lengths give the names "p0" and "p21". Their second characters, '0' and '2', then serve
    // as the fill, so the two bodies differ.
    const std::string name = "p" + std::to_string(stored.size());
    auto e = envelope(account_, name, "INBOX", 1);
    e.size = 10;
    e.snippet = stored;
    const std::string token = token_.value_or("") + "x";
    QP_ASSERT_OK(apply(account_, {element(inbox_, {e}, {}, token_, token)}));
    token_ = token;
    const auto id = message_id(account_, name);
    // The body words differ from both previews, so a preview made from the body would show.
    auto committed = cc::commit_downloaded_body(store(), id, e.remote, body_of(name[1], 10),
                                                {"Hello", "alice", "bob", "Shall we meet on Monday?", ""},
                                                std::nullopt, std::nullopt);
    ASSERT_TRUE(committed.has_value() && *committed);
    EXPECT_EQ(text(db(), "SELECT snippet FROM messages WHERE id=" + std::to_string(id)), stored);
  }
}

// Each body is committed or refused alone, in turn: a refused one is never counted and leaves no blob behind,
// neither its row nor its file, and the bodies after it go on.
TEST_F(ContentCacheTest, EachBodyIsCommittedOrRefusedAlone) {
  // The cases run in order against one shared budget. "cached" brings 100 and "fresh" makes it
  // 200; 200 + 900 is over 1000, so "too-large" is refused; 200 more for "after" ends at 400.
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  enum class Setup { Fresh, AlreadyCached, MovedOnServer, Gone, NoSearchTerms };
  struct Case {
    const char* remote;
    char fill;
    std::size_t size;
    Setup setup;
    // True for a body stored now, false for one already held, an error for one refused.
    BodyOutcome expected;
  };
  // Usage before: the one body cached already (100). The bodies then need 100, 900 (no longer fits after
  // the first), 200 (fits again), and the three refused ones are never counted.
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
  std::vector<std::pair<std::int64_t, RemoteRef>> messages;
  for (const auto& c : cases) {
    auto body = body_of(c.fill, c.size);
    std::int64_t id = 0;
    auto e = envelope(account_, c.remote, "INBOX", 1);
    e.size = c.size;
    // This case commits its body during the setup, which is where the 100 bytes counted before the
    // main loop come from.
    if (c.setup == Setup::AlreadyCached) {
      id = cached_message(c.remote, c.fill, c.size, 1);
    } else {
      const std::string token = token_.value_or("") + "x";
      QP_ASSERT_OK(apply(account_, {element(inbox_, {e}, {}, token_, token)}));
      token_ = token;
      id = message_id(account_, c.remote);
    }
    // Changes just the reference handed to the commit later. The stored row keeps its revision, so
    // the two disagree.
    if (c.setup == Setup::MovedOnServer) e.remote.remote_rev = "newer";
    // The id was taken before the row went, so the commit is asked for a message that no longer
    // exists.
    if (c.setup == Setup::Gone) exec(db(), "DELETE FROM messages WHERE id=" + std::to_string(id));
    // A commit replaces the message's indexed header terms, which it needs to know from the
    // sidecar. Without them it is refused instead of leaving old words in the search index.
    if (c.setup == Setup::NoSearchTerms)
      exec(db(), "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.index') WHERE id=" +
                     std::to_string(id));
    // The contents and messages lists are filled in the order of the cases, so one index serves
    // all three below.
    contents.push_back(std::move(body));
    messages.emplace_back(id, e.remote);
  }
  EXPECT_EQ(usage(), 100);

  // One word per case, made from its fill letter, such as "worda" for the first, so a search tells
  // whose terms were stored.
  const auto terms_of = [&](std::size_t i) {
    return SearchDocument{"Subject", "alice", "bob", std::string("word") + cases[i].fill, ""};
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].remote);
    const BodyOutcome outcome = cc::commit_downloaded_body(
        store(), messages[i].first, messages[i].second, contents[i], terms_of(i), std::nullopt, std::nullopt);
    EXPECT_EQ(outcome, cases[i].expected);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].remote);
    // True for both successes, newly stored and already held: in either case the message has its
    // body. It differs from the test on search terms below, which counts new commits.
    const bool holds = cases[i].expected.has_value();
    // The removed message has no row left to read.
    if (cases[i].setup != Setup::Gone) {
      EXPECT_EQ(
          scalar(db(), "SELECT body_cached FROM messages WHERE id=" + std::to_string(messages[i].first)),
          holds ? 1 : 0);
    }
    // For "cached" the second commit stored nothing, so the terms from its setup stay and "wordb"
    // is not found, although the body is held.
    EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'word") +
                               cases[i].fill + "'"),
              cases[i].expected.value_or(false) ? 1 : 0);
    // Refused content leaves no blob behind, neither its row nor its file.
    const auto address = quillpost_contracts::identity::fingerprint_of(std::as_bytes(std::span(contents[i])));
    EXPECT_EQ(std::filesystem::exists(blobs::blob_path(store().data_dir(), address)), holds);
  }
  // 100 from "cached", 100 from "fresh" and 200 from "after", which are also the three blobs
  // counted below.
  EXPECT_EQ(usage(), 400);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs"), 3);
  EXPECT_EQ(scalar(db(), "SELECT sum(refcount) FROM blobs"), 3);
  EXPECT_EQ(temporaries(), std::vector<std::filesystem::path>{});

  // The same bodies again: each that held is already cached; nothing more is counted.
  for (std::size_t i = 0; i < 2; ++i) {
    // The first two cases are "fresh" and "cached". Both bodies are held by now, so the one that
    // answered true before answers false.
    EXPECT_EQ(cc::commit_downloaded_body(store(), messages[i].first, messages[i].second, contents[i],
                                         terms_of(i), std::nullopt, std::nullopt),
              BodyOutcome{false});
  }
  EXPECT_EQ(usage(), 400);
  EXPECT_EQ(scalar(db(), "SELECT sum(refcount) FROM blobs"), 3);
}

// A body's staging and the commit that attaches it each wait for the log, as every commit of the store
// does.
TEST_F(ContentCacheTest, ABodysStagingAndItsCommitEachWaitForTheLog) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,100000)");
  // The counter has to exist before the store is reopened, since connections opened earlier do not
  // go through it.
  SyncCounter counter;
  reopen_store();  // the store's connections now go through the counter
  for (const char* name : {"d1", "d2"}) {
    SCOPED_TRACE(name);
    const auto id = uncached_message(name, 100);
    // Storing the headers is a commit with a wait of its own, so the count starts after it.
    counter.reset();
    auto committed = cc::commit_downloaded_body(store(), id, remote(name), body_of(name[1], 100),
                                                {"Subject", "", "", name, ""}, std::nullopt, std::nullopt);
    ASSERT_TRUE(committed.has_value() && *committed) << (committed ? "" : committed.error().debug_string());
    // One wait for the staging and one for attaching the body. The second character of the name is
    // the fill, so the second round stores a new blob too and takes the same two steps.
    EXPECT_EQ(counter.log_syncs(), 2);
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE body_cached=1"), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM cache_staging"), 0);
  EXPECT_EQ(temporaries(), std::vector<std::filesystem::path>{});
}

TEST_F(ContentCacheTest, TwoMessagesWithTheSameBodyShareItsBlob) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto body = body_of('s', 300);
  for (const char* name : {"s1", "s2"}) {
    const auto id = uncached_message(name, body.size());
    auto committed = cc::commit_downloaded_body(
        store(), id, remote(name), body, {"Subject", "", "", "shared", ""}, std::nullopt, std::nullopt);
    ASSERT_TRUE(committed.has_value() && *committed) << name;
  }
  // The second commit adds a reference and no bytes: 300 counted, not 600.
  EXPECT_EQ(usage(), 300);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs"), 2);
}

// Bodies stored newest first: each held message's entry swaps its header terms for its own body's, and only
// those; a message that changed on the server meanwhile keeps its header terms.
TEST_F(ContentCacheTest, EachBodySwapsItsMessagesHeaderSearchTermsForItsOwn) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,100000)");
  std::vector<std::string> names{"m1", "m2", "m3", "m4", "m5"};
  std::map<std::string, std::int64_t> ids;
  // The name is joined to the word, as in "subjectm1", so a search for it finds one message.
  for (const auto& name : names) ids[name] = uncached_message(name, 100, "Hello subject" + name);
  // The bodies are committed in the reverse of the order in which the messages were stored, so a
  // mix-up of rows and terms would show.
  std::reverse(names.begin(), names.end());
  for (const auto& name : names) {
    auto expected = remote(name);
    if (name == "m3") expected.remote_rev = "newer";
    // The new terms keep the subject but leave the sender empty. What the sender put into the
    // index must therefore vanish when the terms are swapped.
    const BodyOutcome outcome = cc::commit_downloaded_body(
        store(), ids[name], expected, body_of(name[1], 100),
        {"Hello subject" + name, "", "", "body" + name, ""}, std::nullopt, std::nullopt);
    EXPECT_EQ(outcome, name == "m3" ? BodyOutcome{std::unexpected(StoreError::conflict(
                                          "Message changed before body caching completed"))}
                                    : BodyOutcome{true})
        << name;
  }
  // The matching row ids in ascending order, joined by commas. Without a match group_concat gives
  // NULL, which becomes an empty text.
  const auto matches = [&](const std::string& query) {
    return text(db(),
                "SELECT COALESCE(group_concat(rowid),'') FROM (SELECT rowid FROM messages_fts WHERE "
                "messages_fts MATCH '" +
                    query + "' ORDER BY rowid)");
  };
  // m3 is left out because its commit was refused.
  for (const char* name : {"m1", "m2", "m4", "m5"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(matches(std::string("body") + name), std::to_string(ids[name]));
    EXPECT_EQ(matches(std::string("subject") + name), std::to_string(ids[name]));
  }
  // The header terms (the sender's address) are gone from every held message's entry.
  EXPECT_EQ(matches("from_text:example"), std::to_string(ids["m3"]));
  EXPECT_EQ(matches("bodym3"), "");
  // This form of insert adds no row. It has the full-text index check itself, and the statement
  // fails if the index is damaged.
  exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

// A body's search terms are the sidecar's `index`; an eviction puts the headers' terms there again.
TEST_F(ContentCacheTest, ABodysSearchTermsAreTheSidecarsIndex) {
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  const auto id = cached_message("m1", 'a', 300, 10);
  const std::string row = " FROM messages WHERE id=" + std::to_string(id);
  // Reads the terms through the store's own loader. On failure it gives "?", which equals none of
  // the expected texts, instead of reading an empty optional.
  const auto body_terms = [&] {
    auto sidecar = load_message_sidecar(db(), id);
    EXPECT_TRUE(sidecar && sidecar->index) << (sidecar ? "no terms" : sidecar.error().debug_string());
    return sidecar && sidecar->index ? sidecar->index->body : std::string("?");
  };
  const auto found = [&](const std::string& word) {
    return scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"" + word + "\"'");
  };
  EXPECT_EQ(text(db(), "SELECT json_extract(sidecar_json,'$.index.body')" + row), "body words m1");
  // Compares the stored JSON with the record written out again by the codec; json() first brings
  // the stored text into SQLite's compact form.
  EXPECT_EQ(text(db(), "SELECT json(json_extract(sidecar_json,'$.index'))" + row),
            quillpost_contracts::json::to_json_text(load_message_sidecar(db(), id)->index.value()));
  EXPECT_EQ(found("m1"), 1);

  // Evicted, the body's words leave the entry and the sidecar; the headers' stay.
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  // The 1000 bytes asked for are the whole budget, so the one body had to go. The index member
  // stays in the sidecar, with an empty body text.
  EXPECT_EQ(body_terms(), "");
  EXPECT_EQ(text(db(), "SELECT json_extract(sidecar_json,'$.index.body')" + row), "");
  EXPECT_EQ(found("m1"), 0);
  EXPECT_EQ(found("alice"), 1);

  exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

// Puts the ids in place of names such as "{M1}", wherever they occur. The search resumes at the
// digits just written, which contain no brace, so it moves on and ends. A name must not be empty,
// as that would match forever.
std::string with_ids(std::string sql, const std::map<std::string, std::int64_t>& ids) {
  for (const auto& [name, value] : ids) {
    for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at)) {
      sql.replace(at, name.size(), std::to_string(value));
    }
  }
  return sql;
}

// Every message of an account with an open local operation (pending, in flight or failed) is pinned, and
// nothing else of that kind pins: a job, whatever its state and whatever it names, keeps no content from
// eviction. The busy test of message removals still counts replayable operations and unfinished jobs.
TEST_F(ContentCacheTest, OpenOperationsOfTheAccountPinItsMessagesAndJobsPinNothing) {
  // The ids are known only once the messages exist, so the statements below carry names in braces
  // that with_ids fills in.
  const auto first = cached_message("m1", 'a', 10, 1);
  const auto second = cached_message("m2", 'b', 10, 2);
  const std::map<std::string, std::int64_t> ids{{"{A}", account_}, {"{M1}", first}, {"{M2}", second}};
  // Ends inside the value list: a case adds the kind and payload, then the state and time, as in
  // op + flags + "'pending',0)".
  const std::string op = "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES({A},";
  // The payload names just the first message. That the second one is pinned as well shows that the
  // account decides, not the named message.
  const std::string flags =
      R"('"SetFlags"','{"version":1,"messages":[{"account_id":"{A}","remote_id":"m1","remote_rev":null}],"patch":{"seen":true}}',)";
  // A job of another account, and one of this account.
  const std::string elsewhere =
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
      "VALUES(7,'\"CopyMessages\"','{\"account_id\":\"999\"}','{\"account_id\":\"998\"}',";
  // The target is this account, in contrast to the job above, whose accounts are both others.
  const std::string own =
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
      "VALUES(7,'\"MoveMessages\"','{\"account_id\":\"999\"}','{\"account_id\":\"{A}\"}',";
  // Ties job 7 to the first message by its local id, so in a case it comes after the insert of
  // that job.
  const std::string item_m1 =
      "INSERT INTO job_items(job_id,seq,kind,local_id,state) VALUES(7,0,'message',{M1},";
  // One value for pinning, as it goes by account, but two for the busy test, which can differ
  // between the messages.
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    bool pinned;  // both messages, by is_pinned_message
    bool first_busy;
    bool second_busy;
  };
  // Pinning and being busy are separate answers. A failed flag change pins without making a
  // message busy; a paused job does the reverse; a pending flag change does both; finished
  // operations and jobs do neither.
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
    // Clears what the last case left. The messages drop their job before the jobs are deleted, and
    // job id 7 is free again for the next case.
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL");
    exec(db(), "DELETE FROM local_ops");
    exec(db(), "DELETE FROM jobs");
    for (const auto& sql : c.sql) exec(db(), with_ids(sql, ids));
    for (const auto message : {first, second}) {
      auto pinned = cc::is_pinned_message(db(), message);
      ASSERT_TRUE(pinned.has_value()) << pinned.error().debug_string();
      EXPECT_EQ(*pinned, c.pinned) << message;
    }
    // The call gives a bool: whether work still open keeps this message from being removed.
    auto busy_first = send_replay::replayable_ops_filter(db(), first);
    auto busy_second = send_replay::replayable_ops_filter(db(), second);
    ASSERT_TRUE(busy_first.has_value() && busy_second.has_value());
    EXPECT_EQ(*busy_first, c.first_busy);
    EXPECT_EQ(*busy_second, c.second_busy);
  }
  // An id without a message is an error in both tests. An answer of false would read as a message
  // that may be evicted or removed.
  auto missing = cc::is_pinned_message(db(), second + 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(send_replay::replayable_ops_filter(db(), second + 100).has_value());
}

// A failed operation keeps its account's bodies even when nothing else can be freed: a request for bytes
// that still do not fit ends with the cache limit. A paused job of the account keeps nothing.
TEST_F(ContentCacheTest, AFailedOperationKeepsTheAccountsBodiesAndAPausedJobNone) {
  // Two bodies of 400 bytes make 800. Asking for the full 1000 means that both have to go, so a
  // single pinned body is enough to make the request fail.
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
  // The operation names m1 alone, yet m2 is kept as well, and the failed request left both bodies
  // in place.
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
  // The same request as before now succeeds: with the operation gone, the paused job that names
  // this account as its source holds nothing back.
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
  // Set with SQL because the sidecar record has no member for it. A writer that saved just the
  // record would lose the mark.
  exec(db(), "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=" +
                 std::to_string(id));
  // Hides the fixture's function of the same name within this test.
  const RemoteRef remote{LocalId::from_row(account_), "m1", std::nullopt};
  const SearchDocument terms{"Hello", "alice", "bob", "body words again", ""};
  // The order counts: the first eviction removes the body, the download needs a message without
  // one, and the second eviction needs the body that the download stored.
  const std::vector<std::pair<const char*, std::function<void()>>> writers = {
      {"eviction", [&] { QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt)); }},
      {"body download",
       [&] {
         // A body other than the first one is accepted here, since the eviction before it left the
         // message without content.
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
    // The cached state has to flip at every step. Otherwise a writer that did nothing would pass,
    // as the mark would trivially still be there.
    EXPECT_NE(scalar(db(), "SELECT body_cached" + row), cached_before);
    EXPECT_EQ(scalar(db(), "SELECT json_extract(sidecar_json,'$.discarded')" + row), 1);
    auto sidecar = load_message_sidecar(db(), id);
    EXPECT_TRUE(sidecar && sidecar->index.has_value());
  }
  // A message without the mark gets none.
  const auto plain = cached_message("m2", 'c', 100, 2);
  QP_ASSERT_OK(cc::evict_to_budget(store(), 1000, std::nullopt));
  // json_type gives SQL NULL for a path that does not exist, so 1 means that the member is absent
  // and not merely stored as 0 or null.
  EXPECT_EQ(scalar(db(), "SELECT json_type(sidecar_json,'$.discarded') IS NULL FROM messages WHERE id=" +
                             std::to_string(plain)),
            1);
}

}  // namespace
}  // namespace quillpost_store::testing
