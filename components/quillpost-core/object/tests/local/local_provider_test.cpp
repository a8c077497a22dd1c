// The Local Folders provider over the core's store: folders, import, content, message state, drafts and the
// change histories behind folder synchronisation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "provider_error_printing.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/provider_lookup.hpp"
#include "quillpost_local/change_history.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::testing {
namespace {

namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
namespace support = quillpost_contracts::support;
using provider::ProviderError;
using provider::ProviderErrorKind;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// The tag goes into both Subject and Message-ID, so different tags give different bytes and
// fingerprints. The same tag and body give identical bytes, which the tests of duplicates depend
// on.
std::string mail(const std::string& tag, const std::string& body = "Hello there") {
  return "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: Note " + tag +
         "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + tag +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
         "\r\n";
}

// Builds an import that the provider will accept, because the fingerprint is computed from the
// same bytes as the raw content. A test that wants a mismatch has to overwrite the fingerprint
// afterwards.
support::MessageImport staged(const std::string& raw, model::Flags flags = {},
                              std::vector<std::string> keywords = {}) {
  support::MessageImport item;
  item.raw = std::make_shared<const std::string>(raw);
  item.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  // A fixed time gives every message staged here the same received time. Sync order between them
  // then rests on the tie-break, and a draft's received time can be told apart from it.
  item.meta.received_at = quillpost_contracts::DateTime{1'700'000'000, 0};
  item.meta.flags = flags;
  item.meta.keywords = std::move(keywords);
  return item;
}

/// A message with attachments, as kept in the MIME component's fixtures.
std::string mime_fixture() {
  // Binary mode keeps the line endings as they are on disk. The test that uses this compares the
  // stored bytes exactly, so a newline translation would alter what is imported.
  std::ifstream in(
      std::filesystem::path(QP_MIME_FIXTURES) / "structure" / "mixed_alternative_attachments.eml",
      std::ios::binary);
  EXPECT_TRUE(in.good());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ProviderError denied() { return ProviderError::auth(provider::AuthError::PermissionDenied); }

// Opens the core for each test and puts a separate LocalProvider on the same store. Changes made
// through the provider, direct SQL in the tests and the core's own view therefore all meet in one
// database.
class LocalProviderTest : public CoreFixture {
 protected:
  // The order matters: core() is used for the account id, the store and the blocking pool, so the
  // core must have been opened first.
  void SetUp() override {
    open_or_fail();
    local = core().local_folders();
    provider_ = std::make_shared<quillpost_local::LocalProvider>(
        quillpost_store::make_local_storage(core().store()), core().blocking_pool(), local);
  }

  quillpost_local::LocalProvider& lp() { return *provider_; }
  // Messages and folders are both named by a RemoteRef, so tests also use this helper for message
  // references, such as folder("424242") for a message that does not exist.
  RemoteRef folder(const std::string& remote_id) { return RemoteRef{local, remote_id, std::nullopt}; }
  // Keeps the remote id and changes only the account, by adding 1000 to its row id. A refusal can
  // then be put down to the account and not to an unknown id.
  RemoteRef other(const std::string& remote_id) {
    return RemoteRef{LocalId::from_row(local.value() + 1000), remote_id, std::nullopt};
  }

  // Returns the message's reference whether it was newly stored or already there. A failed import
  // is recorded as a test failure but does not stop the test, and the caller goes on with an empty
  // reference.
  RemoteRef import(const RemoteRef& into, const std::string& raw, model::Flags flags = {},
                   std::vector<std::string> keywords = {}) {
    auto outcome = run(lp().import_message(into, staged(raw, flags, std::move(keywords))));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display_text());
    return outcome ? outcome->remote() : RemoteRef{};
  }

  // Counts rows in the database and not through the provider, so a test can tell that a refused
  // call left nothing behind. The text is pasted into the SQL, so pass only plain ids without
  // quotes.
  std::int64_t messages_in(const std::string& folder_remote_id) {
    return query_int(
        "SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE f.account_id=" +
        std::to_string(local.value()) + " AND f.remote_id='" + folder_remote_id + "'");
  }

  // Gives the remote id of the first folder in the message's state, or an empty string when the
  // state cannot be read or names no folder.
  std::string folder_of(const RemoteRef& message) {
    auto state = run(lp().refresh_message_state(message));
    EXPECT_TRUE(state);
    return state && !state->folders.empty() ? state->folders.front().remote_id : std::string();
  }

  LocalId local;
  std::shared_ptr<quillpost_local::LocalProvider> provider_;
};

TEST_F(LocalProviderTest, ConnectsAndRefusesServerFeaturesWithoutStoreWork) {
  EXPECT_EQ(lp().kind(), model::AccountKind::Local);
  auto probe = run(lp().connect({}, {}));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->capabilities, quillpost_local::local_capabilities());
  EXPECT_TRUE(probe->identities.empty());
  EXPECT_TRUE(probe->capabilities.mail && probe->capabilities.mail_import &&
              probe->capabilities.folder_hierarchy);
  EXPECT_FALSE(probe->capabilities.mail_push || probe->capabilities.server_search);

  EXPECT_EQ(run(lp().send_message("x", {}, false)).error().display_text(),
            "Not supported: Local Folders has no mail transport");
  EXPECT_EQ(run(lp().search({})).error().display_text(), "Not supported: Use offline store search");
  EXPECT_EQ(run(lp().watch_push({})).error().display_text(), "Not supported: Local changes use store events");
}

TEST_F(LocalProviderTest, ReferencesOfAnotherAccountAreRefusedBeforeAnythingHappens) {
  const RemoteRef mine = import(folder("inbox"), mail("owned"));
  // The remote id belongs to a message that really exists, so a provider that looked up the id
  // without checking the account would find it and wrongly succeed.
  const RemoteRef foreign = other(mine.remote_id);
  EXPECT_EQ(run(lp().fetch_raw_message(foreign)).error(), denied());
  EXPECT_EQ(run(lp().refresh_message_state(foreign)).error(), denied());
  model::Flags none;
  support::FlagsPatch seen;
  seen.seen = true;
  // One foreign reference refuses the whole call, also when the others are valid.
  EXPECT_EQ(run(lp().set_flags({mine, foreign}, seen)).error(), denied());
  // Here the messages are valid and only the target folder belongs to the other account.
  EXPECT_EQ(run(lp().move_messages({mine}, other("trash"))).error(), denied());
  EXPECT_EQ(run(lp().delete_messages({mine, foreign}, true)).error(), denied());
  EXPECT_EQ(run(lp().import_message(other("inbox"), staged(mail("x")))).error(), denied());
  EXPECT_EQ(run(lp().create_folder(other("inbox"), "Child")).error(), denied());
  EXPECT_EQ(run(lp().rename_folder(other("inbox"), "Renamed")).error(), denied());
  EXPECT_EQ(run(lp().sync_folder(other("inbox"), std::nullopt, {})).error(), denied());
  // The foreign reference is the draft to be replaced. It has to be checked before the new draft
  // is stored, which the zero count for drafts at the end confirms.
  EXPECT_EQ(run(lp().save_draft(folder("drafts"), mail("d"), foreign)).error(), denied());
  // After all the refusals the owned message must still be in the inbox with its default flags,
  // which shows that the valid half of each mixed call was not carried out.
  auto state = run(lp().refresh_message_state(mine));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->flags, none);
  EXPECT_EQ(messages_in("inbox"), 1);
  EXPECT_EQ(messages_in("drafts"), 0);
}

TEST_F(LocalProviderTest, ListsTheStandardFoldersInRoleOrder) {
  auto folders = run(lp().list_folders());
  ASSERT_TRUE(folders);
  std::vector<std::string> ids;
  for (const auto& f : *folders) {
    ids.push_back(f.remote.remote_id);
    EXPECT_EQ(f.remote.account_id, local);
    EXPECT_FALSE(f.parent);
    EXPECT_FALSE(f.is_shared);
    EXPECT_FALSE(f.is_virtual);
    EXPECT_TRUE(f.can_write && f.can_rename && f.can_delete && f.can_create_child && f.can_add_items);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"inbox", "drafts", "sent", "trash", "archive", "outbox"}));
}

TEST_F(LocalProviderTest, CreatesRenamesAndDeletesFoldersKeepingRemoteIds) {
  auto projects = run(lp().create_folder(std::nullopt, "Projects"));
  ASSERT_TRUE(projects);
  EXPECT_EQ(projects->full_path, "Projects");
  EXPECT_FALSE(projects->parent);
  // A created folder takes its row id in decimal as its remote id, unlike the standard folders,
  // which have names such as "inbox".
  EXPECT_EQ(projects->remote.remote_id,
            std::to_string(query_int("SELECT id FROM folders WHERE full_path='Projects'")));
  auto year = run(lp().create_folder(projects->remote, "2024"));
  ASSERT_TRUE(year);
  EXPECT_EQ(year->full_path, "Projects/2024");
  EXPECT_EQ(year->parent, projects->remote);
  auto quarter = run(lp().create_folder(year->remote, "Q1"));
  ASSERT_TRUE(quarter);
  // This name begins with "Projects" but is no child of it. Renaming must rewrite only paths below
  // "Projects/"; matching the bare prefix would turn this one into "Workx".
  auto lookalike = run(lp().create_folder(std::nullopt, "Projectsx"));
  ASSERT_TRUE(lookalike);

  // One name for each refused kind: empty, only blanks, with the path separator, and with a
  // control character. All four get the same message.
  for (const std::string name : {"", "   ", "a/b", "tab\there"}) {
    auto refused = run(lp().create_folder(std::nullopt, name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display_text(),
              "Invalid data or provider response: Folder name is empty or contains a separator");
  }
  // Only a name that is blank throughout is refused. Spaces around other text are kept as given
  // and not trimmed.
  auto spaced = run(lp().create_folder(std::nullopt, " Spaced "));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->name, " Spaced ");
  EXPECT_EQ(run(lp().create_folder(std::nullopt, "Projects")).error(), ProviderError::conflict());
  // An unknown parent is an error, and the folder is not created at the top level instead.
  EXPECT_EQ(run(lp().create_folder(folder("999999"), "Orphan")).error(), ProviderError::not_found());

  // The reference taken at creation stays valid through the rename, because the remote id does not
  // depend on the name or path.
  ASSERT_TRUE(run(lp().rename_folder(projects->remote, "Work")));
  ASSERT_TRUE(run(lp().rename_folder(projects->remote, "Work")));  // its own name again
  auto listed = run(lp().list_folders());
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> paths;
  // Keyed by remote id, so the checks below show both that the ids survived and that the new path
  // reached children and grandchildren: "Projects/2024/Q1" becomes "Work/2024/Q1".
  for (const auto& f : *listed) paths[f.remote.remote_id] = f.full_path;
  EXPECT_EQ(paths[projects->remote.remote_id], "Work");
  EXPECT_EQ(paths[year->remote.remote_id], "Work/2024");
  EXPECT_EQ(paths[quarter->remote.remote_id], "Work/2024/Q1");
  EXPECT_EQ(paths[lookalike->remote.remote_id], "Projectsx");

  EXPECT_EQ(run(lp().rename_folder(folder("inbox"), "Mail")).error(), ProviderError::conflict());
  EXPECT_EQ(run(lp().delete_folder(folder("inbox"))).error(), ProviderError::conflict());

  // Not empty while it holds a message or a child; deletable once both are gone.
  const RemoteRef kept = import(quarter->remote, mail("kept"));
  EXPECT_EQ(run(lp().delete_folder(quarter->remote)).error(), ProviderError::conflict());
  // This folder holds no message of its own; the child folder alone is enough to refuse the
  // deletion.
  EXPECT_EQ(run(lp().delete_folder(year->remote)).error(), ProviderError::conflict());
  ASSERT_TRUE(run(lp().move_messages({kept}, folder("inbox"))));
  // The child has to go first, since its parent can be deleted only once it has no children.
  ASSERT_TRUE(run(lp().delete_folder(quarter->remote)));
  ASSERT_TRUE(run(lp().delete_folder(year->remote)));
  auto later = run(lp().create_folder(std::nullopt, "Later"));
  ASSERT_TRUE(later);
  // A new folder must not take over the id of a deleted one, or an old reference still held
  // somewhere would silently lead to the wrong folder.
  EXPECT_NE(later->remote.remote_id, quarter->remote.remote_id);
  EXPECT_NE(later->remote.remote_id, year->remote.remote_id);
}

TEST_F(LocalProviderTest, ImportIsDeduplicatedByFingerprintPerFolder) {
  const std::string raw = mail("dup", "Same bytes");
  auto first = run(lp().import_message(folder("inbox"), staged(raw)));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_imported());
  // A duplicate is a success and not an error: the answer carries the reference of the message
  // already there and says that nothing was imported.
  auto again = run(lp().import_message(folder("inbox"), staged(raw)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote(), first->remote());
  EXPECT_EQ(messages_in("inbox"), 1);
  // Duplicates are looked for within one folder only, so the same bytes in another folder become a
  // message of their own.
  const RemoteRef archived = import(folder("archive"), raw);
  EXPECT_NE(archived.remote_id, first->remote().remote_id);
  // Both messages share one stored blob. Three imports succeeded but only two made a row, so the
  // count is 2; counting the duplicate as well would give 3 and keep the blob alive after both
  // messages were gone.
  EXPECT_EQ(query_int("SELECT refcount FROM blobs WHERE hash=(SELECT blob_hash FROM messages WHERE id=" +
                      first->remote().remote_id + ")"),
            2);

  support::MessageImport wrong = staged(mail("wrong"));
  // The provider computes the fingerprint of the bytes again and does not rely on the one it is
  // given.
  wrong.fingerprint = quillpost_contracts::identity::fingerprint_of(std::string("other bytes"));
  EXPECT_EQ(run(lp().import_message(folder("inbox"), wrong)).error(),
            ProviderError::protocol("MIME fingerprint mismatch"));
  EXPECT_EQ(run(lp().import_message(folder("nowhere"), staged(raw))).error(), ProviderError::not_found());
  // Still the one message from the start: neither the mismatched import nor the one into an
  // unknown folder left a row here.
  EXPECT_EQ(messages_in("inbox"), 1);
}

TEST_F(LocalProviderTest, ServesTheExactImportedBytesAndTheirParts) {
  const std::string raw = mime_fixture();
  const RemoteRef stored = import(folder("inbox"), raw);
  auto bytes = run(lp().fetch_raw_message(stored));
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(*bytes);
  EXPECT_EQ(**bytes, raw);
  auto state = run(lp().refresh_message_state(stored));
  ASSERT_TRUE(state);
  EXPECT_EQ(quillpost_contracts::identity::fingerprint_of(state->bytes()),
            quillpost_contracts::identity::fingerprint_of(raw));
  EXPECT_EQ(state->folders, std::vector<RemoteRef>{folder("inbox")});
  EXPECT_EQ(run(lp().fetch_raw_message(folder("123456789"))).error(), ProviderError::not_found());
  // An attachment's part answers its decoded content, the buffer the extraction filled.
  bool attachment_seen = false;
  // Tries part ids 1 to 9 and stops at the first for which the MIME component yields content. That
  // direct extraction is the expected value for the provider's answer.
  for (int id = 1; id < 10 && !attachment_seen; ++id) {
    auto wanted = quillpost_mime::extract_part_content(raw, std::to_string(id));
    if (!wanted) continue;
    attachment_seen = true;
    auto part = run(lp().fetch_message_part(stored, std::to_string(id)));
    ASSERT_TRUE(part && *part) << id;
    EXPECT_EQ(**part, **wanted);
  }
  // Without this check the test would pass without comparing anything if no part id in the range
  // yielded content.
  EXPECT_TRUE(attachment_seen);
  // Malformed ids, whether empty, negative or not a number, get the same answer as a well-formed
  // id that names no part.
  for (const std::string part : {"", "-1", "x", "999"})
    EXPECT_EQ(run(lp().fetch_message_part(stored, part)).error(), ProviderError::not_found()) << part;
}

// A message is looked up by the server id its row stores, never by its row id: a row that lost its server id
// is not found under its id in decimal.
TEST_F(LocalProviderTest, AMessageIsFoundByItsStoredServerIdAlone) {
  const RemoteRef stored = import(folder("inbox"), mail("kept"));
  ASSERT_TRUE(run(lp().fetch_raw_message(stored)));
  // The remote id of an imported message is its row id in decimal, which is why it can be used in
  // the WHERE clause. Once the column is null, only a fallback to the row id could still find the
  // message.
  exec_sql("UPDATE messages SET remote_id=NULL WHERE id=" + stored.remote_id);
  EXPECT_EQ(run(lp().fetch_raw_message(stored)).error(), ProviderError::not_found());
}

TEST_F(LocalProviderTest, FlagsAndKeywordsChangeMessageByMessage) {
  model::Flags flagged;
  flagged.flagged = true;
  // This message starts with a flag and a keyword, so the checks below can tell a change that
  // merges from one that overwrites.
  const RemoteRef a = import(folder("inbox"), mail("a"), flagged, {"x"});
  const RemoteRef b = import(folder("inbox"), mail("b"));
  const RemoteRef c = import(folder("inbox"), mail("c"));
  support::FlagsPatch seen;
  seen.seen = true;
  // The unknown reference ends the call; the messages before it keep their change.
  EXPECT_EQ(run(lp().set_flags({a, b, folder("424242"), c}, seen)).error(), ProviderError::not_found());
  auto state_a = run(lp().refresh_message_state(a));
  ASSERT_TRUE(state_a);
  EXPECT_TRUE(state_a->flags.seen);
  EXPECT_TRUE(state_a->flags.flagged);  // untouched by a patch of seen alone
  EXPECT_TRUE(run(lp().refresh_message_state(b))->flags.seen);
  // It stands after the unknown reference in the list, so the call ended before reaching it.
  EXPECT_FALSE(run(lp().refresh_message_state(c))->flags.seen);
  // An empty list is accepted here and does nothing, whereas move_messages refuses one.
  EXPECT_TRUE(run(lp().set_flags({}, seen)));

  // The keyword "b" is both added and removed, and the removal wins: {} becomes {"a", "b"} and
  // then {"a"}. With the two steps swapped, "b" would remain.
  ASSERT_TRUE(run(lp().set_keywords({b}, {"a", "b"}, {"b"})));
  EXPECT_EQ(run(lp().refresh_message_state(b))->keywords, std::vector<std::string>{"a"});
  // Adding "x" again makes no second entry, removing an absent keyword is no error, and the result
  // comes back sorted: "m" before "x".
  ASSERT_TRUE(run(lp().set_keywords({a}, {"x", "m"}, {"absent"})));
  EXPECT_EQ(run(lp().refresh_message_state(a))->keywords, (std::vector<std::string>{"m", "x"}));
}

TEST_F(LocalProviderTest, MovesAllOrNothingAndDeletesToTrashOrForGood) {
  const RemoteRef a = import(folder("inbox"), mail("a", "Kiwifruit story"));
  const RemoteRef b = import(folder("inbox"), mail("b"));
  // The limit of 256 counts the references as passed, before repeated ones are taken together, so
  // 257 copies of one reference are already too many.
  std::vector<RemoteRef> many(257, a);
  EXPECT_EQ(run(lp().move_messages(many, folder("archive"))).error(),
            ProviderError::protocol("Select between 1 and 256 messages"));
  EXPECT_EQ(run(lp().move_messages({}, folder("archive"))).error(),
            ProviderError::protocol("Select between 1 and 256 messages"));
  // The valid message comes first, yet it must stay in the inbox. A move is undone as a whole when
  // one reference is unknown, unlike set_flags, which keeps the changes made before the failure.
  EXPECT_EQ(run(lp().move_messages({a, folder("999999")}, folder("archive"))).error(),
            ProviderError::not_found());
  EXPECT_EQ(folder_of(a), "inbox");

  // Naming a message twice is allowed, and the move keeps its reference, so callers can go on
  // using the one they hold.
  auto moved = run(lp().move_messages({a, a}, folder("archive")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->front(), a);
  EXPECT_EQ(folder_of(a), "archive");
  // Moving a message to the folder it is already in succeeds and changes nothing.
  ASSERT_TRUE(run(lp().move_messages({a}, folder("archive"))));
  EXPECT_EQ(folder_of(a), "archive");

  ASSERT_TRUE(run(lp().delete_messages({b}, false)));
  EXPECT_EQ(folder_of(b), "trash");
  // Deleting from the trash without the permanent flag leaves the message there; only passing true
  // removes it for good.
  ASSERT_TRUE(run(lp().delete_messages({b}, false)));
  EXPECT_EQ(folder_of(b), "trash");

  // The thread id must be read now, because the message row that holds it is gone after the
  // deletion. The message is alone in its thread, so the thread row has to go with it.
  const std::int64_t thread = query_int("SELECT thread_id FROM messages WHERE id=" + a.remote_id);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'kiwifruit'"), 1);
  ASSERT_TRUE(run(lp().delete_messages({a}, true)));
  EXPECT_EQ(run(lp().fetch_raw_message(a)).error(), ProviderError::not_found());
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'kiwifruit'"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM threads WHERE id=" + std::to_string(thread)), 0);
  EXPECT_EQ(run(lp().delete_messages({a}, true)).error(), ProviderError::not_found());

  // The trash is found by its role and not by its remote id. With the role cleared there is no
  // place to move to, and the call fails instead of deleting permanently.
  exec_sql("UPDATE folders SET role=NULL WHERE account_id=" + std::to_string(local.value()) +
           " AND role='trash'");
  EXPECT_EQ(run(lp().delete_messages({b}, false)).error(), ProviderError::not_found());
}

// A permanent deletion reads the message's content again: content that no longer matches its address is
// refused and the message stays, with its full-text entry.
TEST_F(LocalProviderTest, APermanentDeletionRefusesContentThatNoLongerMatchesItsAddress) {
  // The search word occurs only in this message's body, so the full-text count at the end can only
  // come from its entry.
  const std::string raw = mail("damaged", "pomegranate");
  const RemoteRef message = import(folder("inbox"), raw);
  // The blob's path follows from the data directory and the fingerprint of the content, so the
  // test can reach the file without asking the provider.
  const auto path = quillpost_store::blobs::blob_path(core().store().data_dir(),
                                                      quillpost_contracts::identity::fingerprint_of(raw));
  // The stream is a temporary and closes at the end of this statement, so the new content is on
  // disk before the deletion reads it. It is a well-formed message with other bytes, so what fails
  // is the match with the address and not the parsing.
  std::ofstream(path, std::ios::trunc) << mail("other");
  auto deleted = run(lp().delete_messages({message}, true));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), ProviderError::conflict());
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE id=" + message.remote_id), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'pomegranate'"), 1);
}

TEST_F(LocalProviderTest, CopiesAreNewMessagesUnlessTheContentIsThere) {
  // Two flags and a keyword are set so that a copy falling back to defaults would be noticed
  // below.
  model::Flags flags;
  flags.flagged = true;
  flags.answered = true;
  const RemoteRef a = import(folder("inbox"), mail("a"), flags, {"k"});
  const RemoteRef b = import(folder("inbox"), mail("b"));
  // The answer holds one reference for each source in the order given, so copies->at(0) belongs to
  // a and copies->at(1) to b.
  auto copies = run(lp().copy_messages({a, b}, folder("archive")));
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_NE(copies->at(0).remote_id, a.remote_id);
  EXPECT_NE(copies->at(1).remote_id, b.remote_id);
  auto source = run(lp().refresh_message_state(a));
  auto copy = run(lp().refresh_message_state(copies->at(0)));
  ASSERT_TRUE(source && copy);
  EXPECT_EQ(copy->bytes(), source->bytes());
  EXPECT_EQ(copy->flags, source->flags);
  EXPECT_EQ(copy->keywords, source->keywords);
  // The copy keeps the time its source was received, not the time of copying.
  EXPECT_EQ(copy->received_at, source->received_at);
  EXPECT_EQ(folder_of(a), "inbox");

  // The source itself is the duplicate here: its bytes are already in the target folder, so the
  // answer is the original reference and the inbox stays at two messages.
  auto same = run(lp().copy_messages({a}, folder("inbox")));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, std::vector<RemoteRef>{a});
  EXPECT_EQ(messages_in("inbox"), 2);
}

TEST_F(LocalProviderTest, ASavedDraftDeletesTheMessageItReplaces) {
  auto first = run(lp().save_draft(folder("drafts"), mail("d1"), std::nullopt));
  ASSERT_TRUE(first);
  auto state = run(lp().refresh_message_state(*first));
  ASSERT_TRUE(state);
  model::Flags only_draft;
  only_draft.draft = true;
  // Saving sets the draft flag itself, as the caller passes none, and sets no other.
  EXPECT_EQ(state->flags, only_draft);
  // A draft gets its time from the saving and not from its Date header or the constant used by
  // staged(), so it is later than that constant.
  EXPECT_GT(state->received_at.unix_seconds, 1'700'000'000);

  auto second = run(lp().save_draft(folder("drafts"), mail("d2"), *first));
  ASSERT_TRUE(second);
  EXPECT_NE(second->remote_id, first->remote_id);
  EXPECT_EQ(run(lp().fetch_raw_message(*first)).error(), ProviderError::not_found());

  // The bytes equal those of the draft being replaced, so storing finds that very draft as a
  // duplicate. The replacement step must then leave it alone, or saving an unchanged draft would
  // delete it.
  auto same = run(lp().save_draft(folder("drafts"), mail("d2"), *second));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *second);
  EXPECT_EQ(messages_in("drafts"), 1);

  // The replaced reference is deleted permanently whatever it is; when it is gone already, the deletion's
  // failure is the answer and the new draft stays stored.
  const RemoteRef letter = import(folder("inbox"), mail("letter"));
  auto third = run(lp().save_draft(folder("drafts"), mail("d3"), letter));
  ASSERT_TRUE(third) << third.error().display_text();
  EXPECT_EQ(run(lp().fetch_raw_message(letter)).error(), ProviderError::not_found());
  EXPECT_EQ(messages_in("inbox"), 0);
  // The letter did not pass through the trash, as it would with an ordinary deletion.
  EXPECT_EQ(messages_in("trash"), 0);
  EXPECT_EQ(run(lp().save_draft(folder("drafts"), mail("d4"), *first)).error(), ProviderError::not_found());
  // The three are d2, d3 and d4. The last is stored although its call returned an error, so a
  // caller that repeats the call with other bytes adds a further draft.
  EXPECT_EQ(messages_in("drafts"), 3);
}

TEST_F(LocalProviderTest, SyncReportsChangesSinceEachOfTheTwoNewestTokens) {
  // No token asks for the full listing of the folder, while a token asks only for what changed
  // since.
  auto empty = run(lp().sync_folder(folder("archive"), std::nullopt, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty() && empty->flag_updates.empty() && empty->removed.empty());
  // The token is the fingerprint of the snapshot's text, here an empty JSON object. Equal states
  // therefore give equal tokens, however often the folder is synchronised.
  EXPECT_EQ(empty->checkpoint, quillpost_contracts::identity::fingerprint_to_hex(
                                   quillpost_contracts::identity::fingerprint_of(std::string("{}"))));

  const RemoteRef a = import(folder("archive"), mail("a"));
  const RemoteRef b = import(folder("archive"), mail("b"));
  auto t1 = run(lp().sync_folder(folder("archive"), empty->checkpoint, {}));
  ASSERT_TRUE(t1) << t1.error().display_text();
  ASSERT_EQ(t1->messages.size(), 2u);
  EXPECT_EQ(t1->messages[0].folder, folder("archive"));
  EXPECT_EQ(t1->messages[0].subject, "Note b");  // newest first; both were received at the same time

  auto unchanged = run(lp().sync_folder(folder("archive"), t1->checkpoint, {}));
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->messages.empty() && unchanged->flag_updates.empty() && unchanged->removed.empty());
  EXPECT_EQ(unchanged->checkpoint, t1->checkpoint);

  // Presenting the same state twice kept one entry for it: the empty folder's token is still valid.
  auto again = run(lp().sync_folder(folder("archive"), empty->checkpoint, {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages.size(), 2u);
  EXPECT_EQ(again->checkpoint, t1->checkpoint);

  ASSERT_TRUE(run(lp().set_keywords({a}, {"later"}, {})));
  // A changed keyword on a known message is reported as a flag update and not as a new message.
  // This sync also stores a third state, which pushes the empty folder's token out and leaves t1
  // and t2.
  auto t2 = run(lp().sync_folder(folder("archive"), t1->checkpoint, {}));
  ASSERT_TRUE(t2);
  ASSERT_EQ(t2->flag_updates.size(), 1u);
  EXPECT_EQ(t2->flag_updates[0].remote, a);
  EXPECT_EQ(t2->flag_updates[0].keywords, std::vector<std::string>{"later"});

  ASSERT_TRUE(run(lp().move_messages({b}, folder("inbox"))));
  auto t3 = run(lp().sync_folder(folder("archive"), t2->checkpoint, {}));
  ASSERT_TRUE(t3);
  // The message still exists in the inbox, but for this folder it counts as removed. The history
  // now holds t2 and t3.
  EXPECT_EQ(t3->removed, std::vector<std::string>{b.remote_id});
  // t2 is still one of the two newest; t1 has left the history.
  EXPECT_TRUE(run(lp().sync_folder(folder("archive"), t2->checkpoint, {})));
  EXPECT_EQ(run(lp().sync_folder(folder("archive"), t1->checkpoint, {})).error(), ProviderError::conflict());
  // An empty token is not the same as none: it names no snapshot and is refused, where
  // std::nullopt would start a full listing.
  EXPECT_EQ(run(lp().sync_folder(folder("archive"), std::string(), {})).error(), ProviderError::conflict());
  // A token of another folder names no snapshot here.
  EXPECT_EQ(run(lp().sync_folder(folder("inbox"), t3->checkpoint, {})).error(), ProviderError::conflict());

  auto inbox = run(lp().sync_folder(folder("inbox"), std::nullopt, {}));
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->messages.size(), 1u);
  EXPECT_EQ(inbox->messages[0].remote, b);  // moved under the same reference
  // The histories live in the settings table. Their rows must stay bounded although many more
  // syncs than this have run over the two folders.
  EXPECT_LE(query_int("SELECT count(*) FROM settings WHERE key LIKE 'local-mail-%'"), 6);
}

TEST_F(LocalProviderTest, SyncReadsAFolderOfMoreThanTwoPagesWhole) {
  // With the newest first, imported[i] stands at position 1000 - i: imported[500] in the middle
  // and imported[0] at the very end, where a reader that stopped a page early would miss it.
  constexpr std::size_t kMessages = 1001;
  std::vector<RemoteRef> imported;
  for (std::size_t i = 0; i < kMessages; ++i)
    imported.push_back(import(folder("archive"), mail("bulk" + std::to_string(i))));
  auto all = run(lp().sync_folder(folder("archive"), std::nullopt, {}));
  ASSERT_TRUE(all) << all.error().display_text();
  std::set<std::string> listed;
  for (const auto& message : all->messages) listed.insert(message.remote.remote_id);
  std::set<std::string> expected;
  for (const RemoteRef& ref : imported) expected.insert(ref.remote_id);
  // The count and the set complement each other: the count shows a message listed twice across a
  // page boundary, the set shows one that was skipped or does not belong.
  EXPECT_EQ(all->messages.size(), kMessages);
  EXPECT_EQ(listed, expected);

  // A removal from the middle page and a flag change on the last page are both seen.
  ASSERT_TRUE(run(lp().delete_messages({imported[500]}, true)));
  support::FlagsPatch seen;
  seen.seen = true;
  ASSERT_TRUE(run(lp().set_flags({imported[0]}, seen)));
  auto next = run(lp().sync_folder(folder("archive"), all->checkpoint, {}));
  ASSERT_TRUE(next);
  // Messages behind the removed one move up by a position, and none of them may be reported as new
  // because of that.
  EXPECT_TRUE(next->messages.empty());
  EXPECT_EQ(next->removed, std::vector<std::string>{imported[500].remote_id});
  ASSERT_EQ(next->flag_updates.size(), 1u);
  EXPECT_EQ(next->flag_updates.front().remote, imported[0]);
}

TEST_F(LocalProviderTest, HeadersAreServedOnlyFromTheNamedFolder) {
  const RemoteRef a = import(folder("inbox"), mail("a"));
  const RemoteRef b = import(folder("archive"), mail("b"));
  // Repeated references are answered one by one, so the result has as many headers as were asked
  // for.
  auto headers = run(lp().fetch_headers(folder("inbox"), {a, a}));
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 2u);
  EXPECT_EQ(headers->at(0).remote, a);
  EXPECT_EQ(headers->at(0).from.front().email, "ann@example.test");
  EXPECT_TRUE(run(lp().fetch_headers(folder("inbox"), {}))->empty());
  // One message that lies in another folder refuses the whole call, even though it exists in the
  // same account.
  EXPECT_EQ(run(lp().fetch_headers(folder("inbox"), {a, b})).error(), ProviderError::not_found());
  // The folder is checked even when no message is asked for; the same empty list succeeded for the
  // inbox.
  EXPECT_EQ(run(lp().fetch_headers(folder("nowhere"), {})).error(), ProviderError::not_found());
  // A message is named by its remote id; the account of the reference does not choose the message.
  auto named = run(lp().fetch_headers(folder("inbox"), {other(a.remote_id)}));
  ASSERT_TRUE(named) << named.error().display_text();
  ASSERT_EQ(named->size(), 1u);
  // The header carries the message's real account and not the foreign one from the request.
  EXPECT_EQ(named->front().remote, a);
}

TEST_F(LocalProviderTest, SyncLeavesOutAMessageWhileAJobMovesItToTheTrash) {
  import(folder("archive"), mail("kept"));
  const RemoteRef moving = import(folder("archive"), mail("moving"));
  auto before = run(lp().sync_folder(folder("archive"), std::nullopt, {}));
  ASSERT_TRUE(before);
  const std::string id = "(SELECT id FROM messages WHERE account_id=" + std::to_string(local.value()) +
                         " AND remote_id='" + moving.remote_id + "')";
  // The job is written straight into the tables and never run, so the test can hold the message in
  // the state between queueing and moving. The kind is a JSON string, hence the inner quotes.
  exec_sql(
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
      "VALUES(7,'\"MoveMessages\"','{}','{}','queued',0,0)");
  exec_sql("INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id) SELECT 7,0,'message'," + id +
           ",id FROM folders WHERE account_id=" + std::to_string(local.value()) + " AND role='trash'");
  // This ties the message to the job. Its folder does not change, so the sync that follows must
  // leave it out because of the job alone.
  exec_sql("UPDATE messages SET in_flight_job_id=7 WHERE id=" + id);
  auto during = run(lp().sync_folder(folder("archive"), before->checkpoint, {}));
  ASSERT_TRUE(during) << during.error().display_text();
  EXPECT_TRUE(during->messages.empty());
  EXPECT_EQ(during->removed, std::vector<std::string>{moving.remote_id});

  // The job ends without having moved the message, which is still in the archive. The previous
  // snapshot lacked it, so it comes back as a new message and not as a flag update.
  exec_sql("UPDATE jobs SET state='done'");
  auto after = run(lp().sync_folder(folder("archive"), during->checkpoint, {}));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->messages.size(), 1u);
  EXPECT_EQ(after->messages.front().remote, moving);
}

TEST_F(LocalProviderTest, TheCoreMakesTheLocalProviderItselfAndNoFactoryDoes) {
  // The fixture's factory knows nothing of Local Folders: the lookup answers the core's own provider.
  auto made = provider_for_account(core(), local);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_NE((*made)->mail(), nullptr);
  EXPECT_EQ((*made)->kind(), model::AccountKind::Local);
  EXPECT_EQ((*made)->tasks(), nullptr);
  auto folders = run((*made)->mail()->list_folders());
  ASSERT_TRUE(folders);
  // The six standard folders, which shows that this provider reads the same store as the
  // fixture's.
  EXPECT_EQ(folders->size(), 6u);
  // Each lookup makes a new one.
  EXPECT_NE(provider_for_account(core(), local).value().get(), made->get());

  // The default factory refuses the local kind itself, so Local Folders can only be reached
  // through the lookup above.
  DefaultProviderFactory factory;
  auto refused = factory.create_account_provider(nullptr, model::AccountKind::Local, local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Unsupported");
}

TEST_F(LocalProviderTest, EnsuringTheAccountAgainFindsTheSameOneAndCreatesNothing) {
  // Packs four counts into one number to compare them at once: 1 account, 6 folders, 1 calendar
  // and 1 address book would give 1060101. The digits stay apart as long as each count after the
  // first is below 100.
  const auto rows = query_int(
      "SELECT (SELECT count(*) FROM accounts)*1000000+(SELECT count(*) FROM folders)*10000"
      "+(SELECT count(*) FROM calendars)*100+(SELECT count(*) FROM addressbooks)");
  auto again = quillpost_local::ensure_local_account(quillpost_store::make_local_storage(core().store()),
                                                     core().blocking_pool());
  ASSERT_TRUE(again) << again.error().display_text();
  // The same account id as the one the core made on opening, so a second call finds the account
  // and does not add another.
  EXPECT_EQ((*again)->account_id(), local);
  EXPECT_EQ(query_int("SELECT (SELECT count(*) FROM accounts)*1000000+(SELECT count(*) FROM folders)*10000"
                      "+(SELECT count(*) FROM calendars)*100+(SELECT count(*) FROM addressbooks)"),
            rows);
  // The account keeps the set the provider reports.
  auto capabilities = run((*again)->capabilities());
  EXPECT_EQ(capabilities, quillpost_local::local_capabilities());
}

// Has no SetUp that opens the core, unlike the fixture above, because its test must prepare the
// database before the first opening.
class LocalFoldersOpening : public CoreFixture {};

TEST_F(LocalFoldersOpening, AStoreThatCannotMakeTheAccountKeepsTheProgramClosed) {
  {
    // Opening the store creates the tables without making the local account. The inner scope
    // closes it again, so the trigger can be added and the core then opens the store afresh.
    auto store = quillpost_store::open_store(dir.path());
    ASSERT_TRUE(store);
  }
  // Lets the database refuse just the insertion of a local account, so the opening fails at that
  // step and not earlier.
  exec_sql(
      "CREATE TRIGGER refuse_local BEFORE INSERT ON accounts WHEN NEW.kind='local' "
      "BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto opened = open_core();
  ASSERT_FALSE(opened);
  // The provider's error reaches the caller as a general message; the trigger's own text,
  // "refused", does not appear in it.
  EXPECT_EQ(opened.error().code.name(), "Protocol");
  EXPECT_EQ(opened.error().message, "Invalid data or provider response: Local storage operation failed");
  EXPECT_FALSE(opened.error().retryable);
}

}  // namespace
}  // namespace quillpost_core::testing
