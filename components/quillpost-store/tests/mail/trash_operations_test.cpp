// Recursive folder operations: a subtree hidden under one journal row at once, then deleted,
// moved, renamed or given back when the server answers.

#include "quillpost_store/parts/trash_operations.hpp"

#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace sr = send_replay;
using quillpost_contracts::model::LocalOpKind;

// Every test starts with use(), because account_, inbox_ and trash_ are 0 until then and child(),
// deliver(), claim() and prepared() all read account_, directly or through a folder made for it.
// The checks go through raw SQL on the tables, so they see the stored rows, marks and journal
// text, not only what the operations return.
class TrashOperationTest : public MailStoreTest {
 protected:
  // The kind picks the rules under test: an IMAP move needs a prepared reference and a receipt,
  // the EWS move below needs neither. The Trash starts with sync token "tok", so a test can see
  // when an operation clears it.
  void use(const std::string& kind) {
    account_ = add_account(kind);
    inbox_ = add_folder(account_, "INBOX", "inbox");
    trash_ = add_folder(account_, "Trash", "trash", "tok");
  }
  /// A server folder below `parent`, named after the last part of its path.
  std::int64_t child(std::int64_t parent, const std::string& name, const std::string& role = "") {
    // The parent must already be stored, since its path is the prefix of the new one. The same
    // string is bound as full_path and remote_id, so child(trash_, "Old") gives "Trash/Old" for
    // both.
    const auto parent_path = text(db(), "SELECT full_path FROM folders WHERE id=" + std::to_string(parent));
    auto done = quillpost_store::testing::raw_sql(db()).execute(
        "INSERT INTO folders(account_id,parent_id,name,full_path,role,remote_id,sync_token) "
        "VALUES(?1,?2,?3,?4,?5,?4,'tok')",
        account_, parent, name, parent_path + "/" + name,
        role.empty() ? std::optional<std::string>() : std::optional<std::string>(role));
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used
    // in a function that returns a value. The row id has to be read before any other insert on
    // this connection.
    EXPECT_TRUE(done.has_value());
    return db().last_insert_rowid();
  }
  std::string remote_of(std::int64_t folder) {
    return text(db(), "SELECT remote_id FROM folders WHERE id=" + std::to_string(folder));
  }
  /// Stores server messages in a folder, as a mail delta would.
  void deliver(std::int64_t folder, const std::vector<std::string>& remote_ids) {
    std::vector<support::RemoteMessage> messages;
    // Messages of one call get 10, 11, 12 and so on; a second call starts at 10 again.
    std::int64_t at = 10;
    for (const auto& id : remote_ids) messages.push_back(envelope(account_, id, remote_of(folder), at++));
    // The current token is read from the row and handed to the delta beside the new one, "tok".
    // Tests that later look for "-" rely on a token having been there before the operation.
    auto token = quillpost_store::testing::raw_sql(db()).query_value<std::optional<std::string>>(
        "SELECT sync_token FROM folders WHERE id=?1", folder);
    // A failed ASSERT here leaves only deliver(), not the test that called it, so later checks may
    // fail as a consequence.
    ASSERT_TRUE(token.has_value());
    auto applied = apply(account_, {element(folder, std::move(messages), {}, *token, "tok")});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }
  // One entry per folder as id:total/unread, for example "2:4/1". The ordered subquery fixes the
  // sequence, so two snapshots can be compared as plain strings. Folders of all accounts are
  // included.
  std::string totals() {
    return text(
        db(),
        "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM folders "
        "ORDER BY id)");
  }
  /// The totals kept by the operations must equal a full recount.
  void expect_totals_recounted() {
    // The snapshot must come before the recount, which overwrites the stored numbers. A total that
    // an operation forgot to adjust then shows up as a difference between the two strings.
    const auto kept = totals();
    QP_ASSERT_OK(recount_folder_totals(db(), account_));
    EXPECT_EQ(kept, totals());
  }
  std::int64_t count(const std::string& sql) { return scalar(db(), sql); }
  // Gives kind, state, attempts and last error in one string, with "-" for no error. The kind is
  // stored as JSON text, which is why the expected values carry quotes, as in "EmptyTrash" pending
  // 0 -.
  std::string op_row(std::int64_t id) {
    return text(
        db(),
        "SELECT kind||' '||state||' '||attempts||' '||coalesce(last_error,'-') FROM local_ops WHERE id=" +
            std::to_string(id));
  }
  // The highest id is the newest journal row, so this has to be called before anything else is
  // queued.
  std::int64_t last_op() { return count("SELECT max(id) FROM local_ops"); }
  // Takes the next journal row as the replay would. The row goes from "pending 0" to "inflight 1",
  // and context.active then describes the attempt that complete_folder_operation() checks its
  // answer against.
  sr::ReplayContext claim() {
    sr::ReplayContext context{store(), account_, std::nullopt};
    auto claimed = sr::claim_next_local_op(context);
    EXPECT_TRUE(claimed.has_value()) << claimed.error().debug_string();
    // EXPECT does not stop the function, so the result is only dereferenced when there is one.
    if (claimed) {
      EXPECT_EQ(claimed->kind, sr::ClaimOutcome::Kind::Claimed) << claimed->error_text;
    }
    return context;
  }
  // Builds the reference a prepared IMAP move hands over: account, current remote id and a
  // revision. Passing std::nullopt as the revision gives a reference that counts as unprepared.
  RemoteRef prepared(std::int64_t folder, std::optional<std::string> rev = "p1") {
    return RemoteRef{LocalId::from_row(account_), remote_of(folder), std::move(rev)};
  }

  // Row ids filled by use(). gtest builds a new fixture object for each test, so nothing carries
  // over between them.
  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t trash_ = 0;
};

TEST_F(TrashOperationTest, EmptyingHidesTheContentThenPurgesItOnConfirmation) {
  use("imap");
  const auto old = child(trash_, "Old");
  deliver(trash_, {"t1", "t2"});
  deliver(old, {"o1"});
  deliver(inbox_, {"i1", "i2"});
  // A message of the Inbox that is also linked into the Trash goes with it.
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" +
                 std::to_string(message_id(account_, "i2")) + "," + std::to_string(trash_) + ")");
  // The link above was inserted behind the back of the code that keeps the totals. Without this
  // recount the Trash would start with a wrong total and the later comparison would fail for that
  // reason.
  QP_ASSERT_OK(recount_folder_totals(db(), account_));
  const auto blobs_before = count("SELECT count(*) FROM blobs");

  // The two flags are delete_root and move, followed by the prepared reference and the new name.
  // With delete_root false the folder itself survives and only its content goes, which is
  // journaled as EmptyTrash.
  auto queued =
      trash::queue_recursive_folder_deletion(store(), trash_, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  // Four messages: t1 and t2 in the Trash, o1 in its subfolder and i2 through its extra link.
  EXPECT_EQ(*queued, (trash::QueuedFolderOperation{account_, 4}));
  const auto op = last_op();
  EXPECT_EQ(op_row(op), "\"EmptyTrash\" pending 0 -");
  // A plain deletion is written as payload version 1. Row ids are stored as strings, and
  // remote_rev is null because no prepared reference was given.
  EXPECT_EQ(text(db(), "SELECT payload_json FROM local_ops WHERE id=" + std::to_string(op)),
            "{\"version\":1,\"root\":\"" + std::to_string(trash_) + "\",\"folder\":{\"account_id\":\"" +
                std::to_string(account_) +
                "\",\"remote_id\":\"Trash\",\"remote_rev\":null},\"delete_root\":false}");
  // The Trash itself stays visible; its subfolder and the four messages are hidden.
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE pending_purge IS NOT NULL"), 1);
  // The mark is the id of the journal row, not a plain flag, so hidden rows can be traced to the
  // operation that hid them.
  EXPECT_EQ(count("SELECT pending_purge FROM folders WHERE id=" + std::to_string(old)), op);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE pending_purge=" + std::to_string(op)), 4);
  EXPECT_EQ(count("SELECT total_count FROM folders WHERE id=" + std::to_string(trash_)), 0);
  // The Inbox held i1 and i2; hiding i2 through the Trash link takes it out of the Inbox total
  // too, 2 - 1 = 1.
  EXPECT_EQ(count("SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 1);
  expect_totals_recounted();

  // Asking again is harmless: no second row, nothing more hidden.
  auto again =
      trash::queue_recursive_folder_deletion(store(), trash_, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  EXPECT_EQ(again->hidden_messages, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM local_ops"), 1);

  auto context = claim();
  // load_folder_action_targets() works from the claimed action, so both levels are checked before
  // it is called.
  ASSERT_TRUE(context.active && context.active->folder_action);
  auto targets = trash::load_folder_action_targets(context);
  ASSERT_TRUE(targets.has_value()) << targets.error().debug_string();
  // Only "Trash/Old" is a folder target. The Trash is the root of the action but is not deleted,
  // so it is not listed.
  ASSERT_EQ(targets->folders.size(), 1u);
  EXPECT_EQ(targets->folders[0].remote_id, std::optional<std::string>("Trash/Old"));
  EXPECT_EQ(targets->messages.size(), 4u);

  // The second argument says whether the server refused the action; false confirms it. The third
  // is the relocation receipt, which a deletion does not need.
  QP_ASSERT_OK(trash::complete_folder_operation(context, false, std::nullopt));
  EXPECT_FALSE(context.active.has_value());
  EXPECT_EQ(op_row(op), "\"EmptyTrash\" done 1 -");
  // Only i1 is left, as i2 was purged from the Inbox along with its Trash link.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id=" + std::to_string(old)), 0);
  // Confirming also clears the token of the emptied folder, which still held "tok" from deliver().
  EXPECT_EQ(text(db(), "SELECT coalesce(sync_token,'-') FROM folders WHERE id=" + std::to_string(trash_)),
            "-");
  // The full-text entries, threads and blob references of the purged messages are gone.
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 1);
  // Blobs still referenced must match the distinct hashes of the messages left. Rows with a
  // refcount of 0 may remain in the table, hence the looser comparison with blobs_before below.
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE refcount>0"),
            count("SELECT count(DISTINCT blob_hash) FROM messages"));
  EXPECT_LE(count("SELECT count(*) FROM blobs"), blobs_before);
  expect_totals_recounted();

  // Nothing is active any more.
  EXPECT_EQ(trash::complete_folder_operation(context, false, std::nullopt).error(),
            StoreError::conflict("No trash emptying active"));
  EXPECT_EQ(trash::list_folder_operation_targets(context).error(),
            StoreError::conflict("No folder action active"));
}

TEST_F(TrashOperationTest, RefusedActionGivesEverythingBack) {
  use("imap");
  const auto old = child(trash_, "Old");
  const auto deeper = child(old, "Deeper");
  deliver(old, {"o1"});
  deliver(deeper, {"d1"});
  QP_ASSERT_OK(recount_folder_totals(db(), account_));
  // Taken after the recount and before queueing, so the restored state can be compared with it
  // exactly.
  const auto before = totals();
  const auto paths = text(db(), "SELECT group_concat(full_path||'='||remote_id,' ') FROM folders");

  // Deleting for good, without a move, is accepted here because the folder lies inside the Trash;
  // RefusalsWriteNothing covers the same request outside it.
  auto queued = trash::queue_recursive_folder_deletion(store(), old, true, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  EXPECT_EQ(queued->hidden_messages, 2u);
  const auto op = last_op();
  // With delete_root true the root is marked as well: "Old" and "Deeper" make 2.
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE pending_purge=" + std::to_string(op)), 2);
  EXPECT_EQ(op_row(op), "\"DeleteFolder\" pending 0 -");

  auto context = claim();
  // An answer for an older attempt changes nothing.
  auto stale = context;
  // The claim made this attempt 1, so 7 matches no attempt that was started. The mismatch is
  // reported before anything is applied, and the copy keeps its slot.
  stale.active->attempt = 7;
  EXPECT_EQ(trash::complete_folder_operation(stale, true, std::nullopt).error(),
            StoreError::conflict("Trash attempt changed"));
  EXPECT_TRUE(stale.active.has_value());

  // Refused by the server: the row ends as failed with a message for the user, and the marks are
  // lifted instead of the rows being purged.
  QP_ASSERT_OK(trash::complete_folder_operation(context, true, std::nullopt));
  EXPECT_EQ(op_row(op),
            "\"DeleteFolder\" failed 1 Server rejected the folder action. The local view was restored.");
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE pending_purge IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 0);
  EXPECT_EQ(totals(), before);
  EXPECT_EQ(text(db(), "SELECT group_concat(full_path||'='||remote_id,' ') FROM folders"), paths);
  // Only the root of the action loses its sync token. "Deeper" came back too, but keeps the "tok"
  // it had.
  EXPECT_EQ(text(db(), "SELECT coalesce(sync_token,'-') FROM folders WHERE id=" + std::to_string(old)), "-");
  EXPECT_EQ(text(db(), "SELECT coalesce(sync_token,'-') FROM folders WHERE id=" + std::to_string(deeper)),
            "tok");
}

TEST_F(TrashOperationTest, ImapRenameAppliesTheReceipt) {
  use("imap");
  const auto projects = add_folder(account_, "Projects");
  const auto sub = child(projects, "Sub");
  deliver(sub, {"s1"});
  QP_ASSERT_OK(recount_folder_totals(db(), account_));

  // A rename needs the prepared server move.
  auto unprepared = trash::queue_folder_rename(store(), projects, "Work", prepared(projects, std::nullopt));
  EXPECT_EQ(unprepared.error(), StoreError::invalid("Prepare the IMAP folder move before queueing"));
  // The reference is valid in this call, so the refusal comes from the name. A slash would read as
  // another level in full_path.
  EXPECT_EQ(trash::queue_folder_rename(store(), projects, "a/b", prepared(projects)).error(),
            StoreError::invalid("Invalid folder name"));
  EXPECT_EQ(count("SELECT count(*) FROM local_ops"), 0);

  auto queued = trash::queue_folder_rename(store(), projects, "Work", prepared(projects));
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  EXPECT_EQ(*queued, account_);
  const auto op = last_op();
  EXPECT_EQ(op_row(op), "\"RenameFolder\" pending 0 -");
  // The payload version follows the action: 1 for a plain deletion, 2 for a move into the Trash, 3
  // for a rename.
  EXPECT_NE(text(db(), "SELECT payload_json FROM local_ops").find("\"version\":3"), std::string::npos);

  auto context = claim();
  ASSERT_TRUE(context.active && context.active->folder_action);
  EXPECT_EQ(context.active->folder_action->rename_to, std::optional<std::string>("Work"));
  // Builds both sides of a receipt entry. The "before" side is given without a revision, the
  // "after" side carries the new one that is to be stored.
  const auto ref = [&](const std::string& id, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{LocalId::from_row(account_), id, std::move(rev)};
  };
  trash::FolderRelocationReceipt receipt;
  // Each pair maps an old server reference to its new one. The subfolder has its own entry,
  // because its remote id changes along with that of its parent.
  receipt.folders = {{ref("Projects"), ref("Work", "w1")}, {ref("Projects/Sub"), ref("Work/Sub", "w2")}};

  // A receipt without the message leaves the operation in flight and the slot as it was.
  EXPECT_EQ(trash::complete_folder_operation(context, false, receipt).error(),
            StoreError::conflict("Incomplete folder relocation receipt"));
  EXPECT_EQ(op_row(op), "\"RenameFolder\" inflight 1 -");
  EXPECT_EQ(trash::complete_folder_operation(context, false, std::nullopt).error(),
            StoreError::conflict("Missing IMAP folder relocation receipt"));
  auto duplicated = receipt;
  // "Projects" now appears twice and "Projects/Sub" not at all. The message entry is filled in so
  // that the repeated reference is the only thing wrong.
  duplicated.folders[1].before = ref("Projects");
  duplicated.messages = {{ref("s1"), ref("s1-new", "m1")}};
  EXPECT_EQ(trash::complete_folder_operation(context, false, duplicated).error(),
            StoreError::invalid("Invalid folder relocation reference"));
  // Three refused answers have left the slot in place, so the same claim can still be completed
  // with a correct receipt.
  ASSERT_TRUE(context.active.has_value());

  receipt.messages = {{ref("s1"), ref("s1-new", "m1")}};
  QP_ASSERT_OK(trash::complete_folder_operation(context, false, receipt));
  EXPECT_EQ(op_row(op), "\"RenameFolder\" done 1 -");
  // The new name applies to the root only; "Sub" keeps its name while its path becomes "Work/Sub".
  // Remote ids and revisions come from the receipt, and both sync tokens end up cleared.
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(name||'|'||full_path||'|'||remote_id||'|'||remote_rev||'|'||"
                 "coalesce(sync_token,'-'),' ') FROM (SELECT * FROM folders WHERE id IN (" +
                     std::to_string(projects) + "," + std::to_string(sub) + ") ORDER BY id)"),
            "Work|Work|Work|w1|- Sub|Work/Sub|Work/Sub|w2|-");
  EXPECT_EQ(text(db(), "SELECT remote_id||'|'||remote_rev FROM messages"), "s1-new|m1");
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 0);
  expect_totals_recounted();
  EXPECT_EQ(count("SELECT total_count FROM folders WHERE id=" + std::to_string(sub)), 1);
}

TEST_F(TrashOperationTest, MoveIntoTheTrashReparentsTheSubtree) {
  use("ews");
  const auto old = add_folder(account_, "Old");
  const auto sub = child(old, "Sub");
  deliver(sub, {"s1"});
  // Both flags true means move into the Trash. On EWS this is accepted without a prepared
  // reference, and the confirmation below needs no receipt.
  auto queued = trash::queue_recursive_folder_deletion(store(), old, true, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  EXPECT_NE(text(db(), "SELECT payload_json FROM local_ops").find("\"version\":2"), std::string::npos);
  EXPECT_NE(text(db(), "SELECT payload_json FROM local_ops").find("\"move_to_trash\":true"),
            std::string::npos);
  auto context = claim();
  QP_ASSERT_OK(trash::complete_folder_operation(context, false, std::nullopt));
  EXPECT_EQ(count("SELECT parent_id FROM folders WHERE id=" + std::to_string(old)), trash_);
  // Paths are rewritten down the subtree: "Old" becomes "Trash/Old", and so "Old/Sub" becomes
  // "Trash/Old/Sub". Only the root gets a new parent.
  EXPECT_EQ(
      text(db(), "SELECT group_concat(full_path,' ') FROM (SELECT full_path FROM folders WHERE id IN (" +
                     std::to_string(old) + "," + std::to_string(sub) + ") ORDER BY id)"),
      "Trash/Old Trash/Old/Sub");
  // The message was hidden while the move was waiting and is visible again at its new place.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE pending_purge IS NULL"), 1);
  expect_totals_recounted();
}

TEST_F(TrashOperationTest, LocalFoldersPurgeAtOnce) {
  use("imap");
  const auto old = child(trash_, "Old");
  deliver(old, {"l1"});
  // The switch comes after deliver(), so the message arrives through the same delta path as in the
  // other tests and only the deletion sees a local account.
  exec(db(), "UPDATE accounts SET kind='local' WHERE id=" + std::to_string(account_));
  auto queued = trash::queue_recursive_folder_deletion(store(), old, true, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  EXPECT_EQ(queued->hidden_messages, 1u);
  // No server has to answer, so the row is written as done with 0 attempts and nothing is left to
  // claim.
  EXPECT_EQ(op_row(last_op()), "\"DeleteFolder\" done 0 -");
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id=" + std::to_string(old)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 0);
  // The deleted folder's id is never handed out again.
  auto next = next_local_id(db(), LocalIdKind::Folder, 1);
  ASSERT_TRUE(next.has_value());
  // "Old" had the highest folder id, so taking the largest remaining id plus one would return it
  // again. The result must be greater even though the row is gone.
  EXPECT_GT(*next, old);

  const auto other = add_folder(account_, "Other");
  // A local account deletes for good but does not take the move into the Trash, even for a folder
  // outside it.
  EXPECT_EQ(
      trash::queue_recursive_folder_deletion(store(), other, true, true, std::nullopt, std::nullopt).error(),
      StoreError::unsupported("Recursive trash deletion"));
}

TEST_F(TrashOperationTest, PurgeTakesEverythingOfTheDeletedFolders) {
  use("imap");
  const auto old = child(trash_, "Old");
  deliver(old, {"o1", "o2"});
  auto queued = trash::queue_recursive_folder_deletion(store(), old, true, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  const auto op = last_op();
  // A message that never reached the search index has no terms to give, and needs none.
  const auto unindexed = message_id(account_, "o1");
  auto sidecar = load_message_sidecar(db(), unindexed);
  ASSERT_TRUE(sidecar.has_value() && sidecar->index.has_value());
  // The index entry is removed with the terms recorded in the sidecar, so this must run before the
  // sidecar's index is set to NULL below. Together the two steps give a message that is
  // consistently unindexed.
  QP_ASSERT_OK(remove_from_search_index(db(), unindexed, *sidecar->index));
  exec(db(), "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.index',NULL) WHERE id=" +
                 std::to_string(unindexed));
  // A message that reached the folder after it was marked goes with it, with its index entry.
  exec(db(), "UPDATE messages SET pending_purge=NULL WHERE remote_id='o2'");

  auto context = claim();
  QP_ASSERT_OK(trash::complete_folder_operation(context, false, std::nullopt));
  EXPECT_EQ(op_row(op), "\"DeleteFolder\" done 1 -");
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  // Both the full-text table and its map must be empty: o1 had no entry left to remove, o2 still
  // had one.
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts_map"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 0);
}

TEST_F(TrashOperationTest, RefusalsWriteNothing) {
  use("imap");
  const auto top = add_folder(account_, "Top");
  const auto in_trash = child(trash_, "Old");
  exec(db(), "INSERT INTO folders(account_id,name,full_path,is_virtual) VALUES(" + std::to_string(account_) +
                 ",'Outbox','Outbox',1)");
  // Must be read before the next insert, which would replace the connection's last row id.
  const auto virtual_folder = db().last_insert_rowid();
  const auto with_archive = add_folder(account_, "Holder");
  // The role on the subfolder is what protects "Holder"; the top folder itself has none.
  child(with_archive, "Archive", "archive");
  // account_ is put back before the lambda returns, because prepared() in the table below has to
  // name the IMAP account.
  const auto ews = [&] {
    const auto saved = account_;
    account_ = add_account("ews");
    const auto f = add_folder(account_, "EwsTop");
    account_ = saved;
    return f;
  }();
  const auto gmail_account = add_account("gmail");
  const auto gmail_label = add_folder(gmail_account, "Label");
  const auto corvane_account = add_account("corvane");
  const auto corvane_trash = add_folder(corvane_account, "CTrash", "trash");
  // One refused request: the middle fields are passed on unchanged as arguments, "what" names the
  // row when a check fails.
  struct Case {
    const char* what;
    std::int64_t folder;
    bool delete_root;
    bool move;
    std::optional<RemoteRef> prepared;
    std::optional<std::string> name;
    StoreError error;
  };
  // Each row is meant to fail for one reason. "move from inside trash" and "protected subfolder"
  // carry valid references, so the missing preparation cannot be the cause. "foreign prepared" has
  // the right remote id, "Top", but another account; "prepared for another folder" has the right
  // account, but the id "Trash/Old".
  const Case cases[] = {
      {"virtual", virtual_folder, true, false, {}, {}, StoreError::forbidden()},
      {"role folder deleted", inbox_, true, false, {}, {}, StoreError::forbidden()},
      {"emptying a non-trash", top, false, false, {}, {}, StoreError::forbidden()},
      {"permanent outside trash", top, true, false, {}, {}, StoreError::forbidden()},
      {"move from inside trash", in_trash, true, true, prepared(in_trash), {}, StoreError::forbidden()},
      {"imap move unprepared",
       top,
       true,
       true,
       {},
       {},
       StoreError::invalid("Prepare the IMAP folder move before queueing")},
      {"foreign prepared",
       top,
       true,
       true,
       RemoteRef{LocalId::from_row(gmail_account), "Top", "p"},
       {},
       StoreError::invalid("Prepare the IMAP folder move before queueing")},
      {"prepared for another folder",
       top,
       true,
       true,
       prepared(in_trash),
       {},
       StoreError::invalid("Prepare the IMAP folder move before queueing")},
      {"rename off imap",
       ews,
       true,
       false,
       {},
       std::string("X"),
       StoreError::invalid("Prepare the IMAP folder move before queueing")},
      {"gmail deletion",
       gmail_label,
       true,
       false,
       {},
       {},
       StoreError::unsupported("Recursive trash deletion")},
      {"other provider",
       corvane_trash,
       false,
       false,
       {},
       {},
       StoreError::unsupported("Recursive trash deletion")},
      {"protected subfolder",
       with_archive,
       true,
       true,
       prepared(with_archive),
       {},
       StoreError::conflict("A folder is protected or already waiting for deletion")},
  };
  // The cases share one store without a reset. That works only while refusals leave no marks or
  // rows, so a request that is wrongly accepted stops the test here.
  for (const auto& c : cases) {
    auto result =
        trash::queue_recursive_folder_deletion(store(), c.folder, c.delete_root, c.move, c.prepared, c.name);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what << ": " << result.error().debug_string();
  }
  EXPECT_EQ(count("SELECT count(*) FROM local_ops"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE pending_purge IS NOT NULL"), 0);
}

TEST_F(TrashOperationTest, WaitsForOtherWorkOfTheAccount) {
  use("imap");
  const auto old = child(trash_, "Old");
  deliver(old, {"o1"});
  // The same valid request is repeated throughout. One obstacle is set up, the refusal checked and
  // the obstacle removed before the next one, so each error can only come from its own cause.
  const auto queue = [&] {
    return trash::queue_recursive_folder_deletion(store(), old, true, false, std::nullopt, std::nullopt);
  };
  const auto a = std::to_string(account_);

  // The job is tied to the account only by the account_id in its source_json, which is where the
  // check has to find it.
  exec(db(),
       "INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) VALUES('\"MoveMessages\"',"
       "'{\"account_id\":\"" +
           a + "\"}','{}','running',0,0)");
  EXPECT_EQ(queue().error(),
            StoreError::conflict(
                "Wait for this account's transfer jobs before deleting folders or emptying Deleted Items"));
  exec(db(), "UPDATE jobs SET state='done'");

  // The jobs are done by now, so this refusal comes from the mark on the message itself.
  exec(db(), "UPDATE messages SET in_flight_job_id=1");
  EXPECT_EQ(queue().error(),
            StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
  exec(db(), "UPDATE messages SET in_flight_job_id=NULL");

  // json() stores the draft as an object; without it json_set would write the text as a plain
  // string.
  exec(db(),
       "UPDATE messages SET "
       "sidecar_json=json_set(sidecar_json,'$.draft',json('{\"version\":1,\"revision\":1}'))");
  EXPECT_EQ(queue().error(), StoreError::conflict("Discard an open draft before emptying Deleted Items"));
  exec(db(), "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.draft')");

  // Any unfinished journal row of the account holds the request back, even one with an empty list
  // and no relation to the folder.
  QP_ASSERT_OK(insert_local_op_json(db(), account_, LocalOpKind::Delete, "[]"));
  EXPECT_EQ(queue().error(),
            StoreError::conflict(
                "Wait for this account's pending actions before changing folders or emptying Deleted Items"));
  exec(db(), "UPDATE local_ops SET state='done'");

  // Marks of other operations (finished ones here, so that they hold nothing back themselves).
  auto other = insert_local_op_json(db(), account_, LocalOpKind::Delete, "[]");
  ASSERT_TRUE(other.has_value());
  // Finished before the marks are set, otherwise the check for pending actions would answer first
  // and hide the one meant here.
  exec(db(), "UPDATE local_ops SET state='done'");
  exec(db(),
       "UPDATE folders SET pending_purge=" + std::to_string(*other) + " WHERE id=" + std::to_string(old));
  EXPECT_EQ(queue().error(), StoreError::conflict("A folder is protected or already waiting for deletion"));
  exec(db(), "UPDATE folders SET pending_purge=NULL");

  // A move needs a Trash that is not itself on its way out.
  const auto top = add_folder(account_, "Top");
  exec(db(),
       "UPDATE folders SET pending_purge=" + std::to_string(*other) + " WHERE id=" + std::to_string(trash_));
  // "Top" is unmarked and its reference is valid, so only the marked Trash can cause this refusal.
  EXPECT_EQ(
      trash::queue_recursive_folder_deletion(store(), top, true, true, prepared(top), std::nullopt).error(),
      StoreError::conflict("Synchronize Deleted Items before deleting a folder"));
  exec(db(), "UPDATE folders SET pending_purge=NULL");

  // The rows inserted by hand are done, so anything else counted here would have been left by a
  // refused request.
  EXPECT_EQ(count("SELECT count(*) FROM local_ops WHERE state<>'done'"), 0);
  // With all obstacles gone the unchanged request is accepted, which shows that none of the
  // refusals left a lasting mark.
  auto queued = queue();
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
}

}  // namespace
}  // namespace quillpost_store::testing
