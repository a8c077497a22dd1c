// Saving drafts by revision: conflicts between editors, the search entry, the blob references
// and the upload queued for server accounts.

#include "quillpost_store/parts/draft_saving.hpp"

#include "outbound_fixture.hpp"
#include "quillpost_store/parts/draft_discard.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"

namespace quillpost_store::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// Saves drafts through save_draft_snapshot and reads the results back from the message rows, the
// search index, the blob counts and the upload queue. revision_with builds a snapshot, parsed
// message and search entry that agree with each other, and save passes them on. Saving without an
// existing draft starts at revision 1; passing ExistingDraft replaces the content only if the
// given revision is still the current one. On a server account each successful save also queues an
// upload with its own reference to the bytes.
class DraftSavingTest : public OutboundStoreTest {
 public:
  // Keeps the three arguments of one save together, so a test can spoil a single field and leave
  // the rest valid.
  struct Save {
    CanonicalDraftSnapshot snapshot;
    quillpost_contracts::support::RemoteMessage parsed;
    SearchDocument search;
  };
  // The word ends up in the subject, the body and the search entry, so each revision can be found
  // by its own word and has its own fingerprint.
  Save revision_with(const std::string& word, std::string folder_remote = "Drafts") const {
    Save s;
    const std::string mime = "Subject: " + word + "\r\n\r\nbody " + word + "\r\n";
    s.snapshot.bytes.assign(mime.begin(), mime.end());
    s.snapshot.fingerprint = quillpost_contracts::identity::fingerprint_of(std::string_view(mime));
    s.snapshot.received_at = quillpost_contracts::DateTime{1700000000, 5};
    s.snapshot.flags.seen = true;
    s.snapshot.flags.draft = true;
    const auto account = LocalId::from_row(world_.account);
    // An empty remote id: the draft has no copy on the server yet.
    s.parsed.remote = RemoteRef{account, "", std::nullopt};
    s.parsed.folder = RemoteRef{account, std::move(folder_remote), std::nullopt};
    s.parsed.size = mime.size();
    s.parsed.subject = word;
    s.parsed.flags = s.snapshot.flags;
    s.parsed.to = {{std::nullopt, "you@example.org"}};
    s.search.subject = word;
    s.search.body = "body " + word;
    return s;
  }
  // A folder of 0 stands for the account's Drafts folder.
  std::expected<ManagedDraft, StoreError> save(const Save& s,
                                               std::optional<ExistingDraft> existing = std::nullopt,
                                               std::int64_t folder = 0) {
    return save_draft_snapshot(*store_, folder == 0 ? world_.drafts : folder, existing, s.snapshot, s.parsed,
                               s.search);
  }
  // The word is placed unquoted in the MATCH expression, so it should be a plain word without
  // query syntax.
  std::int64_t matches(const std::string& word) {
    return scalar(db_, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'");
  }
  // A blob without a row reads as 0, the same as a row whose count is 0.
  std::int64_t refs(const quillpost_contracts::identity::Fingerprint& f) {
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (auto b : f.bytes) {
      // High four bits first, then the low four: byte 0xa7 gives "a7".
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return scalar(db_, "SELECT coalesce((SELECT refcount FROM blobs WHERE hash=x'" + hex + "'),0)");
  }
};

TEST_F(DraftSavingTest, RevisionsReplaceContentAndQueueUploads) {
  const auto first = revision_with("apple");
  auto saved = save(first);
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  const auto id = saved->message.id.value();
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->message.blob_ref, first.snapshot.fingerprint);
  EXPECT_EQ(saved->message.folder_id.value(), world_.drafts);
  EXPECT_EQ(matches("apple"), 1);
  // The row and the queued upload each hold the bytes.
  EXPECT_EQ(refs(first.snapshot.fingerprint), 2);
  // The quotes belong to the stored value, because kind holds JSON text.
  EXPECT_EQ(text(db_, "SELECT group_concat(kind) FROM local_ops"), "\"CreateDraft\"");
  EXPECT_EQ(scalar(db_, "SELECT total_count FROM folders WHERE id=" + std::to_string(world_.drafts)), 1);
  expect_totals_match_recount(db_, world_.account);
  EXPECT_EQ(scalar(db_, "SELECT remote_id IS NULL FROM messages WHERE id=" + std::to_string(id)), 1);

  const auto second = revision_with("banana");
  // The 1 is the revision this editor last saw. It matches the stored one, so the save goes
  // through and the draft moves to 2.
  auto updated = save(second, ExistingDraft{id, 1});
  ASSERT_TRUE(updated.has_value()) << updated.error().debug_string();
  EXPECT_EQ(updated->message.id.value(), id);
  EXPECT_EQ(updated->revision, 2u);
  EXPECT_EQ(updated->message.subject, "banana");
  EXPECT_EQ(matches("apple"), 0);
  EXPECT_EQ(matches("banana"), 1);
  EXPECT_EQ(refs(first.snapshot.fingerprint), 1);  // only its queued upload still holds it
  EXPECT_EQ(refs(second.snapshot.fingerprint), 2);
  EXPECT_EQ(text(db_, "SELECT group_concat(kind) FROM (SELECT kind FROM local_ops ORDER BY id)"),
            "\"CreateDraft\",\"UpdateDraft\"");
  // The draft's thread takes the new subject too, not just the message row.
  EXPECT_EQ(text(db_, "SELECT subject_norm FROM threads WHERE id=(SELECT thread_id FROM messages WHERE id=" +
                          std::to_string(id) + ")"),
            "banana");

  // A second editor still at revision 1 loses, and nothing of its save stays.
  const auto stale = revision_with("cherry");
  auto conflict = save(stale, ExistingDraft{id, 1});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), StoreError::conflict("Draft changed in another editor; reload before saving"));
  EXPECT_EQ(refs(stale.snapshot.fingerprint), 0);
  EXPECT_EQ(matches("cherry"), 0);
  // Still the two uploads from the accepted saves; the refused one queued nothing.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM local_ops"), 2);

  // The queued upload is what the replay accepts.
  send_replay::ReplayContext context{*store_, world_.account, std::nullopt};
  auto claim = send_replay::claim_next_local_op(context);
  ASSERT_TRUE(claim.has_value()) << claim.error().debug_string();
  EXPECT_EQ(claim->kind, send_replay::ClaimOutcome::Kind::Claimed) << claim->error_text;
  ASSERT_TRUE(context.active && context.active->upload);
  // The first queued upload is claimed first and carries revision 1, although the draft itself is
  // already at 2.
  EXPECT_EQ(context.active->upload->revision, 1u);
}

// Each case breaks one rule and expects the exact error for it; afterwards no message and no blob
// reference may remain.
TEST_F(DraftSavingTest, RefusedSnapshotsAndTargets) {
  auto tampered = revision_with("apple");
  // Flipping one bit guarantees a fingerprint different from the real one, whatever the bytes are.
  tampered.snapshot.fingerprint.bytes[0] ^= 1;
  auto not_draft = revision_with("apple");
  not_draft.snapshot.flags.draft = false;
  auto wrong_size = revision_with("apple");
  wrong_size.parsed.size += 1;
  // Saved into the real Drafts folder while the parsed message names another server folder, so the
  // two disagree.
  auto other_remote = revision_with("apple", "Elsewhere");
  struct Case {
    const char* what;
    Save save;
    std::int64_t folder;
    StoreError error;
  };
  const StoreError invalid = StoreError::invalid("Invalid canonical draft snapshot");
  const StoreError target = StoreError::invalid("Draft target must be this account's Drafts folder");
  // The Sent case names the same folder in both places, so it fails only because that folder is
  // not Drafts. Case folder 0 again means Drafts.
  const Case cases[] = {
      {"fingerprint", tampered, 0, invalid},
      {"draft flag", not_draft, 0, invalid},
      {"size", wrong_size, 0, invalid},
      {"Sent folder", revision_with("apple", "Sent"), world_.sent, target},
      {"server folder differs", other_remote, 0, target},
      {"no folder", revision_with("apple"), 999999, StoreError::not_found()},
  };
  for (const auto& c : cases) {
    auto result = save(c.save, std::nullopt, c.folder);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages"), 0);
  // sum over no rows is NULL, hence the coalesce. Rows left with a count of 0 would pass as well;
  // what must not remain is a held reference.
  EXPECT_EQ(scalar(db_, "SELECT coalesce(sum(refcount),0) FROM blobs"), 0);
}

// The parameter is the account kind, written to the account row before the first save.
class LocalDraftSavingTest : public DraftSavingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LocalDraftSavingTest, DraftsWithoutServerCopyQueueNothingAndDiscardAtOnce) {
  exec(db_, "UPDATE accounts SET kind='" + std::string(GetParam()) +
                "' WHERE id=" + std::to_string(world_.account));
  const auto first = revision_with("apple");
  auto saved = save(first);
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  // With no upload queued, the message row holds the only reference.
  EXPECT_EQ(refs(first.snapshot.fingerprint), 1);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM local_ops"), 0);
  // A Local Folders draft is known by its own id; a POP3 draft has no server id.
  const std::string own_id = std::to_string(saved->message.id.value());
  // Comparing with a std::string compares the text; two const char pointers would compare
  // addresses.
  EXPECT_EQ(text(db_, "SELECT coalesce(remote_id,'none') FROM messages WHERE id=" + own_id),
            GetParam() == std::string("local") ? own_id : "none");
  auto again = save(revision_with("banana"), ExistingDraft{saved->message.id.value(), 1});
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  // No queued upload keeps the old bytes, so replacing the content drops the count to 0, where a
  // server account would still hold 1.
  EXPECT_EQ(refs(first.snapshot.fingerprint), 0);
  // The second save replaced the draft, so the folder still counts one message.
  EXPECT_EQ(scalar(db_, "SELECT total_count FROM folders WHERE id=" + std::to_string(world_.drafts)), 1);
  // The second save moved the draft to revision 2, so that is the revision to discard.
  auto discarded = discard_draft(*store_, saved->message.id.value(), 2);
  ASSERT_TRUE(discarded.has_value()) << discarded.error().debug_string();
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages"), 0);
  // Finished operations are tolerated here; only work still outstanding would fail the check.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM local_ops WHERE state<>'done'"), 0);
  EXPECT_EQ(scalar(db_, "SELECT total_count FROM folders WHERE id=" + std::to_string(world_.drafts)), 0);
}

// Runs the test once per kind, each time with a newly set up fixture.
INSTANTIATE_TEST_SUITE_P(Kinds, LocalDraftSavingTest, ::testing::Values("local", "pop3"));

}  // namespace
}  // namespace quillpost_store::testing
