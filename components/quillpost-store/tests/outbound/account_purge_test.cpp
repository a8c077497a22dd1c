// Removing an account whose changes the replay refused or set aside: the content those changes held
// goes with the account.

#include <filesystem>

#include "outbound_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_store/parts/account_purge.hpp"
#include "quillpost_store/parts/collaboration_replay.hpp"
#include "quillpost_store/parts/draft_saving.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/parts/outbound_queue.hpp"

namespace quillpost_store::testing {
namespace {

namespace sr = send_replay;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::LocalOpKind;

// Leaves one account with four failed changes, removes the account, and checks that no blob row or
// blob file is left. SetUp makes the address book, calendar and task list that queued changes name
// by remote id. queue_change and save_draft each leave two references on their content and note
// its path in files_, and claim hands the next change to the replay. Each change is claimed and
// failed before the next one is queued, so a claim has one candidate at a time. Removal then runs
// in a fixed order: begin, purge steps until one reports true, finish.
class AccountPurgeTest : public OutboundStoreTest {
 public:
  void SetUp() override {
    OutboundStoreTest::SetUp();
    const auto a = std::to_string(world_.account);
    exec(db_, "INSERT INTO addressbooks(account_id,name,remote_id) VALUES(" + a + ",'Book','/book/')");
    // Read before the next INSERT, which would overwrite last_insert_rowid on this connection.
    book_ = db_.last_insert_rowid();
    exec(db_,
         "INSERT INTO calendars(account_id,name,colour,remote_id) VALUES(" + a + ",'Cal','#000','/cal/')");
    calendar_ = db_.last_insert_rowid();
    exec(db_, "INSERT INTO task_lists(account_id,name,remote_id) VALUES(" + a + ",'List','/list/')");
    list_ = db_.last_insert_rowid();
  }

  // Selects the table, the LocalOpKind and the events/tasks flags together in queue_change; those
  // three must agree for one item.
  enum class Item { Contact, Event, Task };

  /// An item holding its own blob, and a queued change of it that holds one more reference.
  void queue_change(Item item, const std::string& body, std::string collection) {
    // The body is both the blob's content and the row's uid, so each queued item needs its own
    // text. Equal bodies would share one hash and one blobs row, and the four separate counts in
    // the test would merge.
    auto blob = blobs::put_blob(*store_, std::vector<std::uint8_t>(body.begin(), body.end()));
    // An ASSERT_ here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(blob.has_value());
    files_.push_back(blobs::blob_path(store_->data_dir(), *blob));
    // The parameter is a view into blob->bytes, so blob has to outlive the inserts below.
    const BlobParam hash{std::span<const std::uint8_t>(blob->bytes)};
    std::expected<std::int64_t, StoreError> inserted = 0;
    if (item == Item::Contact) {
      inserted = raw_sql(db_).execute(
          "INSERT INTO contacts(addressbook_id,uid,vcard_blob_hash) VALUES(?1,?2,?3)", book_, body, hash);
    } else if (item == Item::Event) {
      inserted = raw_sql(db_).execute(
          "INSERT INTO events(calendar_id,uid,ical_blob_hash,start_utc,end_utc) VALUES(?1,?2,?3,0,3600)",
          calendar_, body, hash);
    } else {
      quillpost_contracts::model::Task task;
      task.uid = body;
      inserted = raw_sql(db_).execute(
          "INSERT INTO tasks(list_id,uid,vtodo_blob_hash,title,status,data_json) "
          "VALUES(?1,?2,?3,'T','\"NeedsAction\"',?4)",
          list_, body, hash, quillpost_contracts::json::to_json_text(task));
    }
    ASSERT_TRUE(inserted.has_value()) << inserted.error().debug_string();
    CollaborationOperation change;
    // Still the id of the contact, event or task, because nothing has been inserted since.
    change.item = LocalId::from_row(db_.last_insert_rowid());
    // A contact change is the one with both flags false.
    change.events = item == Item::Event;
    change.tasks = item == Item::Task;
    change.collection = RemoteRef{LocalId::from_row(world_.account), std::move(collection), std::nullopt};
    change.blob = *blob;
    const LocalOpKind kind = item == Item::Contact ? LocalOpKind::UpsertContact
                             : item == Item::Event ? LocalOpKind::UpsertEvent
                                                   : LocalOpKind::UpsertTask;
    ASSERT_TRUE(
        insert_local_op_json(db_, world_.account, kind, quillpost_contracts::json::to_json_text(change)));
    // The count goes from 1 to 2 here: one reference for the item row, one for the queued change.
    // Inserting the operation row by hand does not count its reference, so this line must.
    exec(db_, "UPDATE blobs SET refcount=refcount+1 WHERE hash=x'" + hex(*blob) + "'");
  }

  /// A draft saved the way the editor saves it: the message and its queued upload each hold the bytes.
  void save_draft(const std::string& word) {
    const std::string mime = "Subject: " + word + "\r\n\r\nbody\r\n";
    CanonicalDraftSnapshot snapshot;
    snapshot.bytes.assign(mime.begin(), mime.end());
    // Taken over the same bytes as snapshot.bytes, and parsed.size below is their length; a save
    // whose fingerprint or size disagrees is refused.
    snapshot.fingerprint = quillpost_contracts::identity::fingerprint_of(std::string_view(mime));
    snapshot.received_at = quillpost_contracts::DateTime{1700000000, 0};
    snapshot.flags.seen = true;
    snapshot.flags.draft = true;
    quillpost_contracts::support::RemoteMessage parsed;
    const auto account = LocalId::from_row(world_.account);
    parsed.remote = RemoteRef{account, "", std::nullopt};
    parsed.folder = RemoteRef{account, "Drafts", std::nullopt};
    parsed.size = mime.size();
    parsed.subject = word;
    parsed.flags = snapshot.flags;
    SearchDocument search;
    search.subject = word;
    // No existing draft is given, so this creates one. The save queues the CreateDraft upload and
    // counts its reference itself, which is why no refcount update follows as in queue_change.
    auto saved = save_draft_snapshot(*store_, world_.drafts, std::nullopt, snapshot, parsed, search);
    ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
    files_.push_back(blobs::blob_path(store_->data_dir(), snapshot.fingerprint));
  }

  /// Claims the account's next change, which must be handed out for replay.
  sr::ReplayContext claim() {
    // The claim fills context.active, and the later fail and park calls act on that, so the whole
    // context is returned.
    sr::ReplayContext context{*store_, world_.account, std::nullopt};
    auto claimed = sr::claim_next_local_op(context);
    // EXPECT_ rather than ASSERT_, because a function that returns a value cannot use ASSERT_; the
    // if below guards the dereference instead.
    EXPECT_TRUE(claimed.has_value()) << claimed.error().debug_string();
    if (claimed) {
      EXPECT_EQ(claimed->kind, sr::ClaimOutcome::Kind::Claimed) << claimed->error_text;
    }
    return context;
  }

  static std::string hex(const Fingerprint& f) {
    return quillpost_contracts::identity::fingerprint_to_hex(f);
  }
  std::string failed_rows() {
    // kind is stored as JSON text with its quotes, and json_extract strips them. The inner ORDER
    // BY feeds the rows in queue order, giving for example UpsertEvent=Server unavailable.
    return text(db_,
                "SELECT group_concat(json_extract(kind,'$')||'='||last_error,'; ') FROM (SELECT * FROM "
                "local_ops WHERE state='failed' ORDER BY id)");
  }

  std::int64_t book_ = 0;
  std::int64_t calendar_ = 0;
  std::int64_t list_ = 0;
  std::vector<std::filesystem::path> files_;
};

TEST_F(AccountPurgeTest, RefusedAndSetAsideChangesLeaveNoCountedContentBehind) {
  // A contact change the server refused as a revision conflict.
  queue_change(Item::Contact, "contact", "/book/");
  auto contact = claim();
  QP_ASSERT_OK(fail_collaboration_change(contact));
  // An event change and a draft upload set aside after their attempts ran out.
  queue_change(Item::Event, "event", "/cal/");
  auto event = claim();
  // value_or(false) makes a store error and a plain "nothing parked" fail alike.
  ASSERT_TRUE(sr::park_active_operation(event, "Server unavailable").value_or(false));
  save_draft("parked");
  auto draft = claim();
  ASSERT_TRUE(draft.active && draft.active->upload);
  ASSERT_TRUE(sr::park_active_operation(draft, "Server unavailable").value_or(false));
  // A task change that no longer fits its list is refused by the claim itself.
  queue_change(Item::Task, "task", "/moved/");
  // claim() is not used because it expects Claimed. The change names /moved/ while the list row
  // holds /list/, so this claim parks it.
  sr::ReplayContext task{*store_, world_.account, std::nullopt};
  auto refused = sr::claim_next_local_op(task);
  ASSERT_TRUE(refused.has_value()) << refused.error().debug_string();
  EXPECT_EQ(refused->kind, sr::ClaimOutcome::Kind::Parked);
  EXPECT_EQ(failed_rows(),
            "UpsertContact=Collaboration revision conflict; local content retained; "
            "UpsertEvent=Server unavailable; CreateDraft=Server unavailable; "
            "UpsertTask=Collaboration replay source changed");
  // Every refused or set-aside change still holds the content it would have sent.
  EXPECT_EQ(text(db_, "SELECT group_concat(refcount) FROM blobs"), "2,2,2,2");
  // Checked before the removal, so that the missing files at the end prove a deletion.
  for (const auto& file : files_) ASSERT_TRUE(std::filesystem::exists(file)) << file;

  QP_ASSERT_OK(begin_account_removal(*store_, world_.account));
  for (int step = 0;; ++step) {
    // Steps 0 to 3 may run, four purge calls at most; a purge that never reports completion fails
    // here instead of looping forever.
    ASSERT_LT(step, 4);
    auto finished = accounts::purge_removed_account_step(*store_, world_.account);
    ASSERT_TRUE(finished.has_value()) << finished.error().debug_string();
    if (*finished) break;
  }
  QP_ASSERT_OK(accounts::finish_account_removal(*store_, world_.account));

  // group_concat over no rows is NULL, which becomes 'none'. A leftover row with a count of 0
  // would read "0" and fail, so this demands an empty table.
  EXPECT_EQ(text(db_, "SELECT coalesce(group_concat(refcount),'none') FROM blobs"), "none");
  for (const auto& file : files_) EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

}  // namespace
}  // namespace quillpost_store::testing
