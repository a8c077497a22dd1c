// Claims of flag changes, deletion lists, folder actions and collaboration changes, and the
// completion of a flag change.

#include "outbound_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_store/parts/collaboration_replay.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/parts/outbound_queue.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace sr = send_replay;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::LocalOpKind;

class ReplayClaimTest : public OutboundStoreTest {
 public:
  void use_account_kind(const std::string& kind) {
    exec(db_, "UPDATE accounts SET kind='" + kind + "' WHERE id=" + std::to_string(world_.account));
  }
  std::int64_t op(LocalOpKind kind, const std::string& payload) {
    auto id = insert_local_op_json(db_, world_.account, kind, payload);
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  RemoteRef ref(const std::string& id, std::optional<std::string> rev = "r1") const {
    return RemoteRef{LocalId::from_row(world_.account), id, std::move(rev)};
  }
  std::string row_state(std::int64_t id) {
    return text(db_,
                "SELECT state||':'||coalesce(last_error,'') FROM local_ops WHERE id=" + std::to_string(id));
  }
  /// Claims once; a refusal must park exactly this row with `error`.
  void expect_parked(std::int64_t id, const std::string& error) {
    sr::ReplayContext context{*store_, world_.account, std::nullopt};
    auto claim = sr::claim_next_local_op(context);
    ASSERT_TRUE(claim.has_value()) << claim.error().debug_string();
    EXPECT_EQ(claim->kind, sr::ClaimOutcome::Kind::Parked) << error;
    EXPECT_EQ(claim->operation_id, id);
    EXPECT_EQ(claim->error_text, error);
    EXPECT_EQ(row_state(id), "failed:" + error);
    EXPECT_FALSE(context.active.has_value());
  }
  sr::ReplayContext claimed(std::int64_t id) {
    sr::ReplayContext context{*store_, world_.account, std::nullopt};
    auto claim = sr::claim_next_local_op(context);
    EXPECT_TRUE(claim.has_value()) << claim.error().debug_string();
    if (claim) {
      EXPECT_EQ(claim->kind, sr::ClaimOutcome::Kind::Claimed) << claim->error_text;
      EXPECT_EQ(claim->operation_id, id);
    }
    return context;
  }
};

std::string flags_payload(std::uint8_t version, std::vector<RemoteRef> messages,
                          std::vector<std::int64_t> drafts, quillpost_contracts::support::FlagsPatch patch) {
  FlagPayload p;
  p.version = version;
  p.messages = std::move(messages);
  for (auto d : drafts) p.drafts.push_back(LocalId::from_row(d));
  p.patch = patch;
  return write_flag_payload(p);
}

// The question a pass asks before each folder: outbound work of the account is a replayable local
// operation, or a queued or running copy or move of messages whose source or target is the account.
TEST_F(ReplayClaimTest, OutboundWorkIsReplayableOperationsAndActiveMessageTransfers) {
  exec(db_,
       "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) "
       "VALUES('imap','B','b@example.org','#000','{}',0)");
  const auto other = db_.last_insert_rowid();
  const auto a = std::to_string(world_.account);
  const auto a_id = world_.account;
  auto op = [](const std::string& account, const std::string& kind, const std::string& payload,
               const std::string& state) {
    return "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" + account + ",'\"" +
           kind + "\"'," + payload + ",'" + state + "',0)";
  };
  // A job of `kind` in `job_state` from the account `source` to the account `target`; its one item is
  // done, so only the job itself can count.
  auto transfer = [](const std::string& kind, const std::string& job_state, std::int64_t source,
                     std::int64_t target) {
    return "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(9,'\"" +
           kind + "\"',json_object('account_id','" + std::to_string(source) +
           "'),json_object('account_id','" + std::to_string(target) + "'),'" + job_state +
           "',0,0); INSERT INTO job_items(job_id,seq,kind,local_id,state) VALUES(9,1,'message',1,'done')";
  };
  struct Case {
    const char* name;
    std::string rows;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"nothing queued", "", false},
      {"a flag change waiting", op(a, "SetFlags", "'{}'", "pending"), true},
      {"a flag change under way", op(a, "SetFlags", "'{}'", "inflight"), true},
      {"a flag change done", op(a, "SetFlags", "'{}'", "done"), false},
      {"another account's flag change", op(std::to_string(other), "SetFlags", "'{}'", "pending"), false},
      {"a send scheduled for later", op(a, "Send", "json_object('not_before',unixepoch()+3600)", "pending"),
       false},
      {"a send due", op(a, "Send", "json_object('not_before',unixepoch()-60)", "pending"), true},
      {"a queued move into the account", transfer("MoveMessages", "queued", other, a_id), true},
      {"a running copy out of the account", transfer("CopyMessages", "running", a_id, other), true},
      {"a paused copy", transfer("CopyMessages", "paused", a_id, other), false},
      {"a failed move", transfer("MoveMessages", "failed", a_id, other), false},
      {"a running folder copy", transfer("CopyFolder", "running", a_id, a_id), false},
      {"another account's move", transfer("MoveMessages", "running", other, other), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db_, "DELETE FROM job_items; DELETE FROM jobs; DELETE FROM local_ops;");
    if (!c.rows.empty()) exec(db_, c.rows);
    auto busy = sr::has_outbound_work(*store_, world_.account);
    ASSERT_TRUE(busy.has_value()) << busy.error().debug_string();
    EXPECT_EQ(*busy, c.busy);
  }
}

TEST_F(ReplayClaimTest, FlagChangeTargetsMessagesThenUploadedDrafts) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  exec(db_, "UPDATE messages SET remote_rev='dr' WHERE id=" + std::to_string(draft));
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  const auto id =
      op(LocalOpKind::SetFlags, flags_payload(2, {ref("a"), ref("b", std::nullopt)}, {draft}, seen));
  auto context = claimed(id);
  ASSERT_TRUE(context.active.has_value());
  ASSERT_TRUE(context.active->flag_change.has_value());
  EXPECT_FALSE(context.active->deletes());
  EXPECT_EQ(context.active->flag_change->targets,
            (std::vector<RemoteRef>{ref("a"), ref("b", std::nullopt), ref("d-1", "dr")}));
  EXPECT_EQ(context.active->flag_change->patch, seen);
  EXPECT_EQ(scalar(db_, "SELECT attempts FROM local_ops WHERE id=" + std::to_string(id)), 1);
  QP_ASSERT_OK(sr::complete_flag_change(context, sr::FlagReplayOutcome::Applied));
  EXPECT_FALSE(context.active.has_value());
  EXPECT_EQ(row_state(id), "done:");

  // EWS change keys are not sent with a flag change.
  use_account_kind("ews");
  const auto ews = op(LocalOpKind::SetFlags, flags_payload(1, {ref("a")}, {}, seen));
  auto ews_context = claimed(ews);
  ASSERT_TRUE(ews_context.active && ews_context.active->flag_change);
  EXPECT_EQ(ews_context.active->flag_change->targets, (std::vector<RemoteRef>{ref("a", std::nullopt)}));
}

TEST_F(ReplayClaimTest, InvalidFlagChangesAreParkedOneAfterTheOther) {
  const auto uploaded = add_draft(*store_, db_, world_, "one");
  const auto local_only = add_draft(*store_, db_, world_, "two", 1, std::nullopt);
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  quillpost_contracts::support::FlagsPatch undraft;
  undraft.draft = false;
  quillpost_contracts::support::FlagsPatch delete_it;
  delete_it.deleted = true;
  std::vector<RemoteRef> many(257, ref("x"));
  std::vector<RemoteRef> fits(255, ref("x"));
  std::vector<RemoteRef> too_many(256, ref("x"));
  RemoteRef foreign = ref("x");
  foreign.account_id = LocalId::from_row(world_.account + 100);
  struct Case {
    const char* what;
    std::string payload;
    std::string error;  // empty: claimed
  };
  const std::string invalid = "Invalid outbound flag operation";
  const Case cases[] = {
      {"257 messages", flags_payload(1, many, {}, seen), invalid},
      {"version 1 with a draft", flags_payload(1, {ref("a")}, {uploaded}, seen), invalid},
      {"version 2 without drafts", flags_payload(2, {ref("a")}, {}, seen), invalid},
      {"version 2 at 256 targets", flags_payload(2, fits, {uploaded}, seen), ""},
      {"version 2 over 256 targets", flags_payload(2, too_many, {uploaded}, seen), invalid},
      {"draft flag cleared", flags_payload(2, {}, {uploaded}, undraft), invalid},
      {"draft deleted", flags_payload(2, {}, {uploaded}, delete_it), invalid},
      {"version 3", flags_payload(3, {ref("a")}, {}, seen), invalid},
      {"another account's message", flags_payload(1, {foreign}, {}, seen), invalid},
      {"empty remote id", flags_payload(1, {ref("")}, {}, seen), invalid},
      {"draft never uploaded", flags_payload(2, {}, {local_only}, seen),
       "Draft upload must precede its flag changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = op(LocalOpKind::SetFlags, c.payload);
    if (c.error.empty()) {
      auto context = claimed(id);
      ASSERT_TRUE(context.active && context.active->flag_change);
      EXPECT_EQ(context.active->flag_change->targets.size(), 256u);
      QP_ASSERT_OK(sr::complete_flag_change(context, sr::FlagReplayOutcome::Applied));
    } else {
      expect_parked(id, c.error);
    }
  }
  // A payload in an unknown form is parked too, so nothing stays stuck in front.
  const auto legacy = op(LocalOpKind::SetFlags, R"({"ids":["3"],"patch":{"seen":true}})");
  sr::ReplayContext context{*store_, world_.account, std::nullopt};
  auto claim = sr::claim_next_local_op(context);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->kind, sr::ClaimOutcome::Kind::Parked);
  EXPECT_EQ(claim->operation_id, legacy);
  // So is a row whose queueing time is no time at all.
  const auto timeless = op(LocalOpKind::SetFlags, flags_payload(1, {ref("a")}, {}, seen));
  exec(db_, "UPDATE local_ops SET created_at=999999999999999 WHERE id=" + std::to_string(timeless));
  expect_parked(timeless, "Local storage operation failed");
}

TEST_F(ReplayClaimTest, FlagCompletionRecordsTheOutcomeOnce) {
  exec(db_, "UPDATE folders SET sync_token='tok' WHERE account_id=" + std::to_string(world_.account));
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  sr::ReplayContext empty{*store_, world_.account, std::nullopt};
  EXPECT_EQ(sr::complete_flag_change(empty, sr::FlagReplayOutcome::Applied).error(),
            StoreError::conflict("No active replay operation"));

  const auto id = op(LocalOpKind::SetFlags, flags_payload(1, {ref("a")}, {}, seen));
  auto context = claimed(id);
  // Another replay claimed the row again meanwhile.
  exec(db_, "UPDATE local_ops SET attempts=attempts+1 WHERE id=" + std::to_string(id));
  EXPECT_EQ(sr::complete_flag_change(context, sr::FlagReplayOutcome::Missing).error(),
            StoreError::conflict("Replay attempt changed"));
  EXPECT_TRUE(context.active.has_value());
  EXPECT_EQ(row_state(id), "inflight:");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM folders WHERE sync_token IS NULL"), 0);

  exec(db_, "UPDATE local_ops SET attempts=attempts-1 WHERE id=" + std::to_string(id));
  auto receiver = store_->subscribe_changes();
  QP_ASSERT_OK(sr::complete_flag_change(context, sr::FlagReplayOutcome::Missing));
  EXPECT_EQ(row_state(id),
            "failed:Some mail changes could not be applied because messages no longer exist on the server.");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM folders WHERE sync_token IS NOT NULL"), 0);
  // The server's flags come back with the next synchronisation; the completion itself announces nothing.
  EXPECT_FALSE(receiver.try_recv().has_value());

  // A deletion in the slot is not a flag change.
  const auto deletion =
      op(LocalOpKind::Delete, quillpost_contracts::json::to_json_text(std::vector<RemoteRef>{ref("a")}));
  auto deleting = claimed(deletion);
  EXPECT_EQ(sr::complete_flag_change(deleting, sr::FlagReplayOutcome::Applied).error(),
            StoreError::conflict("Active operation is not a flag change"));
}

TEST_F(ReplayClaimTest, DeletionListsAreClaimedOrParked) {
  expect_parked(op(LocalOpKind::Delete, "[]"), "Invalid deletion replay");
  expect_parked(op(LocalOpKind::Delete, "[{\"bad\":1}]"), "Invalid deletion replay");
  RemoteRef foreign = ref("x");
  foreign.account_id = LocalId::from_row(world_.account + 1);
  expect_parked(
      op(LocalOpKind::Delete, quillpost_contracts::json::to_json_text(std::vector<RemoteRef>{foreign})),
      "Invalid deletion replay");
  const auto good =
      op(LocalOpKind::Delete,
         "  " + quillpost_contracts::json::to_json_text(std::vector<RemoteRef>{ref("a"), ref("b")}));
  auto context = claimed(good);
  ASSERT_TRUE(context.active && context.active->deletions);
  EXPECT_TRUE(context.active->deletes());
  EXPECT_EQ(*context.active->deletions, (std::vector<RemoteRef>{ref("a"), ref("b")}));
}

TEST_F(ReplayClaimTest, FolderActionsMustStillMatchTheirFolder) {
  const auto a = std::to_string(world_.account);
  exec(db_, "INSERT INTO folders(account_id,name,full_path,role,remote_id) VALUES(" + a +
                ",'Trash','Trash','trash','Trash')");
  const auto trash = db_.last_insert_rowid();
  exec(db_, "INSERT INTO folders(account_id,name,full_path,remote_id) VALUES(" + a + ",'Old','Old','Old')");
  const auto old = db_.last_insert_rowid();
  auto action = [&](std::int64_t root, const std::string& remote, bool delete_root, bool move,
                    std::optional<std::string> rename) {
    return write_trash_operation(
        TrashOperation{LocalId::from_row(root), ref(remote, std::nullopt), delete_root, move, rename});
  };
  auto mark = [&](std::int64_t folder, std::int64_t op_id) {
    exec(db_,
         "UPDATE folders SET pending_purge=" + std::to_string(op_id) + " WHERE id=" + std::to_string(folder));
  };

  const auto empty_trash = op(LocalOpKind::EmptyTrash, action(trash, "Trash", false, false, std::nullopt));
  auto context = claimed(empty_trash);
  ASSERT_TRUE(context.active && context.active->folder_action);
  EXPECT_EQ(context.active->folder_action->root.value(), trash);
  exec(db_, "UPDATE local_ops SET state='done' WHERE id=" + std::to_string(empty_trash));

  // The folder to delete must carry this very row's purge mark.
  const auto unmarked = op(LocalOpKind::DeleteFolder, action(old, "Old", true, false, std::nullopt));
  expect_parked(unmarked, "Invalid trash emptying operation");
  const auto deletion = op(LocalOpKind::DeleteFolder, action(old, "Old", true, false, std::nullopt));
  mark(old, deletion);
  auto deleting = claimed(deletion);
  ASSERT_TRUE(deleting.active && deleting.active->folder_action);
  exec(db_, "UPDATE local_ops SET state='done' WHERE id=" + std::to_string(deletion));

  struct Case {
    const char* what;
    const char* account_kind;
    LocalOpKind kind;
    bool move;
    std::optional<std::string> rename;
    bool claims;
  };
  const Case cases[] = {
      {"into the trash on IMAP", "imap", LocalOpKind::DeleteFolder, true, std::nullopt, true},
      {"into the trash on Gmail", "gmail", LocalOpKind::DeleteFolder, true, std::nullopt, false},
      {"rename on IMAP", "imap", LocalOpKind::RenameFolder, false, "Trash/Old", true},
      {"rename on EWS", "ews", LocalOpKind::RenameFolder, false, "Trash/Old", false},
      {"rename stored as a deletion", "imap", LocalOpKind::DeleteFolder, false, "Trash/Old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_account_kind(c.account_kind);
    const auto id = op(c.kind, action(old, "Old", true, c.move, c.rename));
    mark(old, id);
    if (c.claims) {
      auto ctx = claimed(id);
      ASSERT_TRUE(ctx.active && ctx.active->folder_action);
      EXPECT_EQ(ctx.active->folder_action->rename_to, c.rename);
      exec(db_, "UPDATE local_ops SET state='done' WHERE id=" + std::to_string(id));
    } else {
      expect_parked(id, "Invalid trash emptying operation");
    }
  }
}

TEST_F(ReplayClaimTest, CollaborationChangesAreCheckedAgainstTheirItem) {
  const auto a = std::to_string(world_.account);
  exec(db_, "INSERT INTO addressbooks(account_id,name,remote_id) VALUES(" + a + ",'Book','/book/')");
  const auto book = db_.last_insert_rowid();
  auto blob = blobs::put_blob(*store_, std::vector<std::uint8_t>{'v', 'c', 'f'});
  ASSERT_TRUE(blob.has_value());
  auto inserted = quillpost_store::testing::raw_sql(db_).execute(
      "INSERT INTO contacts(addressbook_id,uid,vcard_blob_hash) VALUES(?1,'u1',?2)", book,
      BlobParam{std::span<const std::uint8_t>(blob->bytes)});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().debug_string();
  const auto contact = db_.last_insert_rowid();
  // The queued change holds its own reference on the blob.
  exec(db_, "UPDATE blobs SET refcount=refcount+2");
  CollaborationOperation change;
  change.item = LocalId::from_row(contact);
  change.collection = ref("/book/", std::nullopt);
  change.blob = *blob;
  const auto text_of = [](const CollaborationOperation& c) {
    return quillpost_contracts::json::to_json_text(c);
  };

  const auto upsert = op(LocalOpKind::UpsertContact, text_of(change));
  auto context = claimed(upsert);
  ASSERT_TRUE(context.active && context.active->collaboration);
  EXPECT_EQ(*context.active->collaboration, change);
  exec(db_, "UPDATE local_ops SET state='done' WHERE id=" + std::to_string(upsert));

  auto as_task = change;
  as_task.events = true;
  expect_parked(op(LocalOpKind::UpsertTask, text_of(as_task)), "Collaboration kind mismatch");
  expect_parked(op(LocalOpKind::DeleteContact, text_of(change)), "Collaboration kind mismatch");
  auto wrong_collection = change;
  wrong_collection.collection.remote_id = "/other/";
  const auto before = scalar(db_, "SELECT refcount FROM blobs");
  expect_parked(op(LocalOpKind::UpsertContact, text_of(wrong_collection)),
                "Collaboration replay source changed");
  // A parked change keeps the reference its payload holds until it is closed or its account removed.
  EXPECT_EQ(scalar(db_, "SELECT refcount FROM blobs"), before);
  auto scheduling_contact = change;
  scheduling_contact.version = 2;
  scheduling_contact.send_scheduling_messages = true;
  expect_parked(op(LocalOpKind::UpsertContact, text_of(scheduling_contact)),
                "Invalid collaboration replay target");
}

class CollaborationCompletionTest : public ReplayClaimTest {
 public:
  void SetUp() override {
    ReplayClaimTest::SetUp();
    const auto a = std::to_string(world_.account);
    exec(db_, "INSERT INTO addressbooks(account_id,name,remote_id) VALUES(" + a + ",'Book','/book/')");
    book_ = db_.last_insert_rowid();
    exec(db_, "INSERT INTO task_lists(account_id,name,remote_id) VALUES(" + a + ",'List','/list/')");
    list_ = db_.last_insert_rowid();
    auto blob = blobs::put_blob(*store_, std::vector<std::uint8_t>{'v', 'c', 'f'});
    ASSERT_TRUE(blob.has_value());
    blob_ = *blob;
  }
  BlobParam blob_param() const { return BlobParam{std::span<const std::uint8_t>(blob_.bytes)}; }
  std::int64_t refcount() { return scalar(db_, "SELECT refcount FROM blobs"); }
  /// A contact (or task) holding the blob, and a queued change of it holding one more reference.
  std::int64_t queue(bool tasks, bool deletion, std::optional<RemoteRef> existing = std::nullopt) {
    std::int64_t item = 0;
    if (tasks) {
      quillpost_contracts::model::Task task;
      task.uid = "t1";
      auto inserted = quillpost_store::testing::raw_sql(db_).execute(
          "INSERT INTO tasks(list_id,uid,vtodo_blob_hash,title,status,data_json) "
          "VALUES(?1,'t1',?2,'T','\"NeedsAction\"',?3)",
          list_, blob_param(), quillpost_contracts::json::to_json_text(task));
      EXPECT_TRUE(inserted.has_value()) << inserted.error().debug_string();
    } else {
      auto inserted = quillpost_store::testing::raw_sql(db_).execute(
          "INSERT INTO contacts(addressbook_id,uid,vcard_blob_hash) VALUES(?1,'u1',?2)", book_, blob_param());
      EXPECT_TRUE(inserted.has_value()) << inserted.error().debug_string();
    }
    item = db_.last_insert_rowid();
    exec(db_, "UPDATE blobs SET refcount=refcount+2");
    CollaborationOperation change;
    change.item = LocalId::from_row(item);
    change.tasks = tasks;
    change.delete_item = deletion;
    change.collection = ref(tasks ? "/list/" : "/book/", std::nullopt);
    change.existing = std::move(existing);
    change.blob = blob_;
    const LocalOpKind kind = tasks ? (deletion ? LocalOpKind::DeleteTask : LocalOpKind::UpsertTask)
                                   : (deletion ? LocalOpKind::DeleteContact : LocalOpKind::UpsertContact);
    op(kind, quillpost_contracts::json::to_json_text(change));
    return item;
  }
  std::int64_t book_ = 0;
  std::int64_t list_ = 0;
  quillpost_contracts::identity::Fingerprint blob_;
};

TEST_F(CollaborationCompletionTest, UpsertStoresTheReceiptOnce) {
  const auto contact = queue(false, false);
  const auto id = scalar(db_, "SELECT max(id) FROM local_ops");
  auto context = claimed(id);
  ASSERT_TRUE(context.active && context.active->collaboration);
  const auto before = refcount();

  // Receipts that do not fit the change are refused and leave the claim as it was.
  const std::optional<RemoteRef> bad[] = {
      std::nullopt, ref("/book/", "e1"), ref("/other/u1.vcf", "e1"), ref("/book/u1.vcf", std::nullopt),
      RemoteRef{LocalId::from_row(world_.account + 1), "/book/u1.vcf", "e1"}};
  for (const auto& receipt : bad) {
    EXPECT_EQ(complete_collaboration_change(context, receipt).error(),
              StoreError::invalid("Invalid collaboration receipt"));
    EXPECT_TRUE(context.active.has_value());
  }
  auto stale = context;
  stale.active->attempt += 1;
  EXPECT_EQ(complete_collaboration_change(stale, ref("/book/u1.vcf", "e1")).error(),
            StoreError::conflict("Collaboration attempt changed"));

  QP_ASSERT_OK(complete_collaboration_change(context, ref("/book/u1.vcf", "e1")));
  EXPECT_FALSE(context.active.has_value());
  EXPECT_EQ(text(db_, "SELECT remote_id||'|'||remote_rev FROM contacts WHERE id=" + std::to_string(contact)),
            "/book/u1.vcf|e1");
  EXPECT_EQ(row_state(id), "done:");
  EXPECT_EQ(refcount(), before - 1);
  EXPECT_EQ(complete_collaboration_change(context, ref("/book/u1.vcf", "e1")).error(),
            StoreError::conflict("No active collaboration change"));
  EXPECT_EQ(fail_collaboration_change(context).error(),
            StoreError::conflict("No active collaboration change"));
}

TEST_F(CollaborationCompletionTest, DeletionRemovesTheItemAndBothReferences) {
  const auto contact = queue(false, true, ref("/book/u1.vcf", "e1"));
  const auto id = scalar(db_, "SELECT max(id) FROM local_ops");
  auto context = claimed(id);
  const auto before = refcount();
  EXPECT_EQ(complete_collaboration_change(context, ref("/book/u1.vcf", "e2")).error(),
            StoreError::invalid("Invalid collaboration receipt"));
  QP_ASSERT_OK(complete_collaboration_change(context, std::nullopt));
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM contacts WHERE id=" + std::to_string(contact)), 0);
  EXPECT_EQ(refcount(), before - 2);
  EXPECT_EQ(row_state(id), "done:");
}

TEST_F(CollaborationCompletionTest, TaskRecordTakesTheReceipt) {
  const auto task = queue(true, false);
  auto context = claimed(scalar(db_, "SELECT max(id) FROM local_ops"));
  QP_ASSERT_OK(complete_collaboration_change(context, ref("/list/t1.ics", "e9")));
  auto stored = read_stored_json<quillpost_contracts::model::Task>(
      text(db_, "SELECT data_json FROM tasks WHERE id=" + std::to_string(task)));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->remote, ref("/list/t1.ics", "e9"));
}

TEST_F(CollaborationCompletionTest, RevisionConflictKeepsTheLocalContent) {
  const auto contact = queue(false, false);
  const auto id = scalar(db_, "SELECT max(id) FROM local_ops");
  auto context = claimed(id);
  const auto before = refcount();
  QP_ASSERT_OK(fail_collaboration_change(context));
  EXPECT_FALSE(context.active.has_value());
  EXPECT_EQ(row_state(id), "failed:Collaboration revision conflict; local content retained");
  EXPECT_EQ(text(db_, "SELECT coalesce(remote_id,'-') FROM contacts WHERE id=" + std::to_string(contact)),
            "-");
  EXPECT_EQ(refcount(), before);

  // A claim of another kind is not a collaboration change.
  sr::ReplayContext other{*store_, world_.account, sr::ActiveReplayOperation{}};
  EXPECT_EQ(fail_collaboration_change(other).error(), StoreError::invalid("Not a collaboration change"));
}

TEST(FolderNameForOperation, RefusesSeparatorsAndControls) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"Old projects", true}, {"Caf\xC3\xA9 \xE2\x82\xAC", true},
      {"\xC2\xA0nbsp", true}, {"", false},
      {"a/b", false},         {"a\\b", false},
      {"tab\there", false},   {"del\x7F", false},
      {"c1\xC2\x85", false},
  };
  for (const auto& c : cases) {
    auto checked = validate_folder_name_for_operation(c.name);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), StoreError::invalid("Invalid folder name"));
    }
  }
}

}  // namespace
}  // namespace quillpost_store::testing
