// The mail operations of ImapProvider against the real Dovecot and Postfix of tests/servers (CTest
// fixture "mailservers"). Every test works in folders of its own (random names), so tests sharing the
// servers never see each other's messages.

#include <gtest/gtest.h>
#include "quillpost_test_support/mail_servers.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_imap/mail/message_ref.hpp"
#include "quillpost_platform/runtime.hpp"

#include "imap_integration_support.hpp"

namespace {

using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::FlagsPatch;
using quillpost_contracts::support::MessageImport;
using quillpost_contracts::support::RemoteFolder;
using quillpost_contracts::support::SearchQuery;
using quillpost_contracts::support::SmtpEnvelope;
using quillpost_imap::testing::unique;
using namespace std::chrono_literals;

// Runs the provider's message operations as a mail client would: import, sync, flags, copy, move,
// delete, search, drafts and sending, each checked by reading back from the server. A test
// connects as a user, makes its folders, imports messages built by the helpers and hands the
// returned references to later calls. A sync run returns a checkpoint, which the following run
// takes in order to report changes alone. The server environment is read once for the suite, while
// the runtime and the connected providers belong to one test.
constexpr LocalId kAccount = LocalId::from_row(7);

// The subject also forms the Message-ID, so a unique subject gives a unique message. With the
// subject held fixed, the body alone decides the size: "bbbb\r\n" makes a message one byte longer
// than "bbb\r\n" does.
std::string message(const std::string& subject, const std::string& body = "Hello.\r\n") {
  return "From: Carol <carol@example.test>\r\nTo: Dave <dave@example.test>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Gives all messages the same received time, so a test can compare it exactly after an import or a
// copy. A test that needs another time changes the item before importing it.
MessageImport import_of(std::string raw, bool seen = false) {
  MessageImport item;
  // Has to be computed before raw is moved into the shared string on the next line.
  item.fingerprint = fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(std::move(raw));
  item.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  item.meta.flags.seen = seen;
  return item;
}

// The reference of the same UID under another UIDVALIDITY of its folder.
RemoteRef stale_of(const RemoteRef& ref) {
  // A reference's id text holds the folder, its UIDVALIDITY and the UID, in the form
  // ["INBOX",1,2].
  const auto decoded = quillpost_imap::mail::decode_message_ref(ref.remote_id);
  EXPECT_TRUE(decoded.has_value()) << ref.remote_id;
  // EXPECT records the failure and goes on, so this return keeps the code below from reading a
  // result that is not there.
  if (!decoded) return ref;
  // In IMAP a UID identifies a message only together with its folder's UIDVALIDITY. ["X",10,5]
  // becomes ["X",11,5]: the same number, but no longer the same message.
  return RemoteRef{
      kAccount,
      quillpost_imap::mail::encode_message_ref(decoded->folder, decoded->uidvalidity + 1, decoded->uid),
      std::nullopt};
}

// Connecting is left to the tests and not done in SetUp, because one of them needs two users at
// the same time.
class RealMail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  // Fatal, so googletest skips the test body when the servers are not running.
  void SetUp() override { ASSERT_FALSE(env_.empty()) << "mail servers not running (fixture mailservers)"; }

  // The login is built from the user name by a fixed pattern, so it works for the users set up
  // that way on the servers. A failed connect is recorded, and the provider is returned all the
  // same.
  std::shared_ptr<quillpost_imap::ImapProvider> connect(const std::string& user) {
    auto provider = std::make_shared<quillpost_imap::ImapProvider>(kAccount);
    const AccountSettings s = quillpost_test_support::test_account_settings(env_, user);
    auto probe =
        rt_.block_on(provider->connect(Credentials::password(user + "@example.test", user + "-secret"), s));
    EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
    return provider;
  }

  // Builds the reference without asking the server, so the folder need not exist. A plain ASCII
  // top-level name is its own id, as the first folder test checks.
  RemoteRef folder_ref(const std::string& name) { return RemoteRef{kAccount, name, std::nullopt}; }

  // A top-level folder of this name, created unless it exists.
  RemoteRef ensure_folder(quillpost_imap::ImapProvider& p, const std::string& name) {
    // Names shared between tests, such as Trash and Sent, may be there already; a random name
    // normally goes on to the creation below.
    auto listed = rt_.block_on(p.list_folders());
    EXPECT_TRUE(listed.has_value());
    for (const auto& f : *listed)
      if (f.full_path == name) return f.remote;
    auto created = rt_.block_on(p.create_folder(std::nullopt, name));
    EXPECT_TRUE(created.has_value()) << created.error().display_text();
    return created->remote;
  }

  // For tests that need a message in place and do not care whether it was stored now or found.
  // Tests about that difference call import_message themselves and look at is_imported().
  RemoteRef import(quillpost_imap::ImapProvider& p, const RemoteRef& folder, std::string raw,
                   bool seen = false) {
    auto r = rt_.block_on(p.import_message(folder, import_of(std::move(raw), seen)));
    EXPECT_TRUE(r.has_value()) << r.error().display_text();
    return r->remote();
  }

  static inline std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
};

TEST_F(RealMail, FoldersAreCreatedListedWithParentsAndRolesByName) {
  auto p = connect("carol");
  const std::string top = unique("Projects");
  auto parent = rt_.block_on(p->create_folder(std::nullopt, top));
  ASSERT_TRUE(parent.has_value()) << parent.error().display_text();
  EXPECT_EQ(parent->remote.remote_id, top);
  auto child = rt_.block_on(p->create_folder(parent->remote, "Trash"));
  ASSERT_TRUE(child.has_value()) << child.error().display_text();
  auto umlaut = rt_.block_on(p->create_folder(parent->remote, "Entwürfe"));
  ASSERT_TRUE(umlaut.has_value()) << umlaut.error().display_text();
  EXPECT_EQ(umlaut->name, "Entwürfe");
  // The id keeps the server's spelling in IMAP's modified UTF-7, while name is decoded. The letter
  // ü is U+00FC; its two bytes 00 FC give APw in base64, written as &APw-.
  EXPECT_NE(umlaut->remote.remote_id.find("Entw&APw-rfe"), std::string::npos);

  auto listed = rt_.block_on(p->list_folders());
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  // The pointers returned point into *listed, which lives until the end of the test.
  const auto find = [&](const std::string& raw) -> const RemoteFolder* {
    for (const auto& f : *listed)
      if (f.remote.remote_id == raw) return &f;
    return nullptr;
  };
  const auto* inbox = find("INBOX");
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->role, FolderRole::Inbox);
  const auto* nested_trash = find(child->remote.remote_id);
  ASSERT_NE(nested_trash, nullptr);
  EXPECT_EQ(nested_trash->name, "Trash");
  ASSERT_TRUE(nested_trash->parent.has_value());
  EXPECT_EQ(nested_trash->parent->remote_id, top);
  EXPECT_EQ(nested_trash->role, FolderRole::Trash) << "the name gives the role at any level";
  const auto* drafts = find(umlaut->remote.remote_id);
  ASSERT_NE(drafts, nullptr);
  EXPECT_EQ(drafts->name, "Entwürfe");
  // The German name leads to the Drafts role as well, so roles do not depend on English folder
  // names.
  EXPECT_EQ(drafts->role, FolderRole::Drafts);
  EXPECT_TRUE(drafts->can_write);

  // Names refused before any network work, and the delimiter refused after the parent's LIST.
  for (const char* bad : {"", "a/b", "tab\there", "back\\slash"}) {
    // The list covers an empty name, a slash, a control character and a backslash; all of them
    // give the same error text.
    auto r = rt_.block_on(p->create_folder(std::nullopt, bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display_text(), "Invalid data or provider response: Invalid folder name");
  }
  // A child's id is the parent's id, the delimiter and the name, so the character right after the
  // parent's part is the delimiter. With the parent Projects5 (9 characters) and the child
  // Projects5.Trash, index 9 is the dot.
  const char delimiter = child->remote.remote_id[top.size()];
  // A slash is refused by the general name check with its own text, so the delimiter error can be
  // seen only on a server that uses another character.
  if (delimiter != '/') {
    auto r = rt_.block_on(p->create_folder(parent->remote, std::string("a") + delimiter + "b"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display_text(),
              "Invalid data or provider response: Folder name contains the server hierarchy delimiter");
  }
}

// An import looks for its bytes among the folder's messages of exactly its size: one a byte shorter or
// longer, or of the same size with other bytes, is never taken for it, and its own copy always is.
TEST_F(RealMail, ImportFindsItsCopyOnlyAmongMessagesOfTheSameSizeAndBytes) {
  auto p = connect("carol");
  const auto folder = ensure_folder(*p, unique("Sizes"));
  // One subject for all four messages, so that the headers are equal and the body makes the whole
  // difference.
  const std::string subject = unique("size-");
  const std::string wanted = message(subject, "bbbb\r\n");
  const std::vector<std::string> neighbours{message(subject, "bbb\r\n"), message(subject, "bbbbb\r\n"),
                                            message(subject, "cccc\r\n")};
  // Guards the premise of the third neighbour: with another length it would no longer test equal
  // size with other bytes.
  ASSERT_EQ(neighbours.back().size(), wanted.size());
  std::vector<RemoteRef> stored;
  for (const auto& raw : neighbours) {
    auto r = rt_.block_on(p->import_message(folder, import_of(raw)));
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
    EXPECT_TRUE(r->is_imported());
    stored.push_back(r->remote());
  }
  // Comes after the neighbours, so that all the near matches are in the folder when the search for
  // an existing copy runs.
  auto first = rt_.block_on(p->import_message(folder, import_of(wanted)));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  EXPECT_TRUE(first->is_imported());
  for (const auto& other : stored) EXPECT_NE(first->remote(), other);
  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    auto again = rt_.block_on(p->import_message(folder, import_of(neighbours[i])));
    ASSERT_TRUE(again.has_value()) << again.error().display_text();
    // A result that is not imported means an existing copy was found. Its reference must be the
    // one from the first import, although the folder now also holds the wanted message of nearly
    // the same content.
    EXPECT_FALSE(again->is_imported());
    EXPECT_EQ(again->remote(), stored[i]);
  }
  auto again = rt_.block_on(p->import_message(folder, import_of(wanted)));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote(), first->remote());
  auto listed =
      rt_.block_on(p->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  // Three neighbours and the wanted message make 4; the four repeated imports added nothing.
  EXPECT_EQ(listed->messages.size(), neighbours.size() + 1);
}

// A message whose lines end in a bare LF is kept by the server with CRLF endings, so its stored size and
// bytes are those of that form. An import asked again (an interrupted transfer tried once more) must still
// find the copy, whatever mix of line endings the message had, and never store a second one.
TEST_F(RealMail, ImportFindsItsCopyWhenTheServerKeptItWithCrlfLineEndings) {
  auto p = connect("carol");
  const auto folder = ensure_folder(*p, unique("Endings"));
  struct Case {
    const char* name;
    std::string raw;
  };
  const std::string subject = unique("endings-");
  // Drops every CR, in the headers too, which leaves LF as the only line ending.
  auto bare = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  };
  // Each case has a subject suffix of its own. Without it the first and the third would be the
  // same bytes once stored with CRLF, and the third import would find the first one's copy.
  const std::vector<Case> cases = {
      {"bare LF throughout", bare(message(subject + "-lf", "One.\r\nTwo.\r\n"))},
      {"mixed endings", message(subject + "-mixed", "One.\nTwo.\r\nThree.\n")},
      {"CRLF throughout", message(subject + "-crlf", "One.\r\nTwo.\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = rt_.block_on(p->import_message(folder, import_of(c.raw)));
    ASSERT_TRUE(first.has_value()) << first.error().display_text();
    EXPECT_TRUE(first->is_imported());
    auto again = rt_.block_on(p->import_message(folder, import_of(c.raw)));
    ASSERT_TRUE(again.has_value()) << again.error().display_text();
    EXPECT_FALSE(again->is_imported());
    // The second import hands over the same bytes as the first, not the stored form, so the match
    // has to allow for the changed line endings.
    EXPECT_EQ(again->remote(), first->remote());
  }
  auto listed =
      rt_.block_on(p->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  // One message for each case, though each was imported twice.
  EXPECT_EQ(listed->messages.size(), cases.size());
}

// Follows one message through its life: import, first sync, flag and keyword changes, reading,
// deletion. The steps depend on each other, as each sync continues from the checkpoint of the one
// before.
TEST_F(RealMail, ImportSyncFlagsKeywordsAndPermanentDeletion) {
  auto p = connect("carol");
  const auto folder = ensure_folder(*p, unique("Sync"));
  const std::string subject = unique("inventory-");
  const std::string raw = message(subject);

  // Stored as seen, so that clearing the flag further down is a change the next sync has to
  // report.
  auto first = rt_.block_on(p->import_message(folder, import_of(raw, true)));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  EXPECT_TRUE(first->is_imported());
  // Asking again finds the same message instead of storing a second copy.
  auto again = rt_.block_on(p->import_message(folder, import_of(raw, false)));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote(), first->remote());
  const RemoteRef ref = first->remote();

  auto initial =
      rt_.block_on(p->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(initial.has_value()) << initial.error().display_text();
  ASSERT_EQ(initial->messages.size(), 1u);
  // Without a checkpoint the run knows no earlier state, so what it finds arrives as messages, and
  // there is nothing to update or remove.
  EXPECT_TRUE(initial->flag_updates.empty());
  EXPECT_TRUE(initial->removed.empty());
  const auto& record = initial->messages.front();
  EXPECT_EQ(record.remote, ref);
  EXPECT_EQ(record.folder, folder);
  EXPECT_EQ(record.subject, subject);
  EXPECT_EQ(record.size, raw.size());
  // Still seen, although the second import asked for unseen: finding the existing copy leaves its
  // flags alone.
  EXPECT_TRUE(record.flags.seen);
  // The time handed over with the import, neither the Date header nor the moment of storing.
  EXPECT_EQ(record.received_at, (quillpost_contracts::DateTime{1'765'000'000, 0}));

  // One flag is cleared and another set, so the next sync has to show a change in both directions.
  FlagsPatch patch;
  patch.seen = false;
  patch.flagged = true;
  ASSERT_TRUE(rt_.block_on(p->set_flags({ref}, patch)).has_value());
  ASSERT_TRUE(rt_.block_on(p->set_keywords({ref}, {"$Work", "Later"}, {})).has_value());
  // The dot makes the keyword invalid. The refused call must leave no trace: the sync below lists
  // just the two keywords set before it.
  auto bad_keyword = rt_.block_on(p->set_keywords({ref}, {"no.dots"}, {}));
  ASSERT_FALSE(bad_keyword.has_value());
  EXPECT_EQ(bad_keyword.error().display_text(), "Invalid data or provider response: Invalid IMAP keyword");

  // The checkpoint makes the message a known one, so its changes come as a flag update and not as
  // a message once more.
  auto second = rt_.block_on(
      p->sync_folder(folder, initial->checkpoint, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  EXPECT_TRUE(second->messages.empty());
  ASSERT_EQ(second->flag_updates.size(), 1u);
  EXPECT_EQ(second->flag_updates[0].remote, ref);
  EXPECT_FALSE(second->flag_updates[0].flags.seen);
  EXPECT_TRUE(second->flag_updates[0].flags.flagged);
  EXPECT_EQ(second->flag_updates[0].keywords, (std::vector<std::string>{"$Work", "Later"}));

  // Fetching never marks the message read.
  auto fetched = rt_.block_on(p->fetch_raw_message(ref));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().display_text();
  EXPECT_EQ(**fetched, raw);
  auto headers = rt_.block_on(p->fetch_headers(folder, {ref}));
  ASSERT_TRUE(headers.has_value()) << headers.error().display_text();
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_FALSE(headers->front().flags.seen);
  EXPECT_EQ(headers->front().subject, subject);
  auto state = rt_.block_on(p->refresh_message_state(ref));
  ASSERT_TRUE(state.has_value()) << state.error().display_text();
  EXPECT_EQ(state->bytes(), raw);
  EXPECT_TRUE(state->flags.flagged);
  EXPECT_EQ(state->folders, std::vector<RemoteRef>{folder});

  // A reference with an older UIDVALIDITY is stale: not found, and left out of a header fetch.
  const auto decoded = quillpost_imap::mail::decode_message_ref(ref.remote_id);
  ASSERT_TRUE(decoded.has_value());
  const RemoteRef stale = stale_of(ref);
  auto stale_fetch = rt_.block_on(p->fetch_raw_message(stale));
  ASSERT_FALSE(stale_fetch.has_value());
  EXPECT_EQ(stale_fetch.error().kind(), ProviderErrorKind::NotFound);
  // Here a stale reference is no error: the call succeeds and answers with an empty list, unlike
  // the fetch of a single message above.
  auto stale_headers = rt_.block_on(p->fetch_headers(folder, {stale}));
  ASSERT_TRUE(stale_headers.has_value());
  EXPECT_TRUE(stale_headers->empty());
  // Message ids are only read as references: one that does not read fails the call with the reference
  // text, whatever makes it unreadable; one written with spaces, or handed over under another account,
  // names its message of this folder and is answered as given.
  for (const std::string& bad :
       {std::string(), std::string("[\"IN\tBOX\",1,2]"), std::string("[\"INBOX\",1]")}) {
    // A good reference stands before the bad one, so this also shows that a single unreadable id
    // fails the whole call, with no headers returned for the good one.
    auto refused = rt_.block_on(p->fetch_headers(folder, {ref, RemoteRef{kAccount, bad, std::nullopt}}));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), ProviderError::protocol("Invalid IMAP message reference")) << bad;
  }
  // The same three values as in ref, written with a blank after each comma: ["X", 10, 5] for
  // ["X",10,5].
  const std::string spaced = "[\"" + decoded->folder + "\", " + std::to_string(decoded->uidvalidity) + ", " +
                             std::to_string(decoded->uid) + "]";
  auto read_as_given =
      rt_.block_on(p->fetch_headers(folder, {RemoteRef{kAccount, spaced, std::nullopt},
                                             RemoteRef{LocalId::from_row(8), ref.remote_id, std::nullopt}}));
  ASSERT_TRUE(read_as_given.has_value()) << read_as_given.error().display_text();
  ASSERT_EQ(read_as_given->size(), 2u);
  // The answer carries the id as the caller wrote it, so callers can match answers to the
  // references they passed in.
  EXPECT_EQ(read_as_given->at(0).remote, (RemoteRef{kAccount, spaced, std::nullopt}));
  EXPECT_EQ(read_as_given->at(1).remote, ref);
  // Changing a message through a stale reference is a Conflict, where reading it was NotFound.
  auto stale_flags = rt_.block_on(p->set_flags({stale}, patch));
  ASSERT_FALSE(stale_flags.has_value());
  EXPECT_EQ(stale_flags.error().kind(), ProviderErrorKind::Conflict);

  // The second argument chooses permanent deletion; with false the message goes to Trash, as a
  // later test shows.
  ASSERT_TRUE(rt_.block_on(p->delete_messages({ref}, true)).has_value());
  auto third =
      rt_.block_on(p->sync_folder(folder, second->checkpoint, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(third.has_value());
  // Removals are reported as id texts and not as references.
  EXPECT_EQ(third->removed, std::vector<std::string>{ref.remote_id});
  auto gone = rt_.block_on(p->fetch_raw_message(ref));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ProviderErrorKind::NotFound);

  // A windowed run refuses the checkpoint of a run over the whole folder.
  auto mixed = rt_.block_on(
      p->sync_folder(folder, third->checkpoint, quillpost_contracts::model::SyncWindow::last_days(30)));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().kind(), ProviderErrorKind::Conflict);
}

// The sources of several transfers go with one flag store and one expunge per folder: exactly those
// messages, across folders, with one already gone passed over.
TEST_F(RealMail, TransferredSourcesAreDeletedAndOnlyThose) {
  auto p = connect("carol");
  const auto first = ensure_folder(*p, unique("SourcesA"));
  const auto second = ensure_folder(*p, unique("SourcesB"));
  // The random subject makes each call store a message of its own; equal bytes would find the
  // earlier copy and return its reference again.
  auto put = [&](const RemoteRef& folder) {
    auto imported = rt_.block_on(p->import_message(folder, import_of(message(unique("source-")), false)));
    EXPECT_TRUE(imported.has_value());
    return imported ? imported->remote() : RemoteRef{};
  };
  // The variable kept is not handed to the deletion and has to survive. The folder of b1 is the
  // second one, so the deletion has to work in two folders.
  const RemoteRef a1 = put(first), a2 = put(first), a3 = put(first), kept = put(first), b1 = put(second);
  // Deletes a3 beforehand, so that the call below meets a source that is already gone.
  ASSERT_TRUE(rt_.block_on(p->delete_messages({a3}, true)).has_value());

  // The order mixes the folders and puts the vanished a3 before a2: the call must neither fail on
  // it nor stop there.
  auto removed = rt_.block_on(p->delete_transferred_sources({a1, b1, a3, a2}));
  ASSERT_TRUE(removed.has_value()) << removed.error().display_text();
  // Lists what a folder holds now by a sync without a checkpoint, which is independent of the
  // references the test already has.
  auto left = [&](const RemoteRef& folder) {
    std::vector<std::string> ids;
    auto listed =
        rt_.block_on(p->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      for (const auto& m : listed->messages) ids.push_back(m.remote.remote_id);
    }
    return ids;
  };
  EXPECT_EQ(left(first), std::vector<std::string>{kept.remote_id});
  EXPECT_TRUE(left(second).empty());
}

TEST_F(RealMail, FetchesOnePartOfAMessage) {
  auto p = connect("carol");
  const auto folder = ensure_folder(*p, unique("Parts"));
  const std::string raw =
      "From: carol@example.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
      "--b\r\nContent-Type: text/plain; name=a.txt\r\nContent-Disposition: attachment; filename=a.txt\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b--\r\n";
  const RemoteRef ref = import(*p, folder, raw);
  // IMAP numbers the parts from 1, so 2 is the attachment. The content arrives with its transfer
  // encoding undone: the base64 text aGVsbG8= comes back as hello.
  auto part = rt_.block_on(p->fetch_message_part(ref, "2"));
  ASSERT_TRUE(part.has_value()) << part.error().display_text();
  EXPECT_EQ(**part, "hello");
  auto missing = rt_.block_on(p->fetch_message_part(ref, "9"));
  // The message has two parts; asking for a ninth is an error and not an empty result.
  ASSERT_FALSE(missing.has_value());
}

// Dovecot ends the session when it cannot read a message's file ("* BYE FETCH failed"): that one message
// is left out of the folder's inventory and its body fetch fails as unreadable, while the others arrive.
TEST_F(RealMail, AMessageTheServerCannotReadLeavesTheOthersReadable) {
  auto p = connect("carol");
  // Kept apart from the reference because the name is also needed for the folder's directory and
  // for the subjects.
  const std::string name = unique("Unreadable");
  const auto folder = ensure_folder(*p, name);
  std::vector<RemoteRef> refs;
  for (const char* subject : {"first", "second", "third"})
    refs.push_back(import(*p, folder, message(name + "-" + subject)));
  // The file of the second message, found by its subject in the folder's Maildir.
  const std::filesystem::path maildir =
      std::filesystem::path(quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR)) / "mail" /
      "example.test" / "carol" / ("." + name);
  std::vector<std::filesystem::path> hidden;
  // A Maildir keeps a message in new until a client session has taken note of it and in cur from
  // then on, so both are searched.
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    // With the error code a directory that cannot be opened gives an empty loop in place of an
    // exception; the check on the number of files found then reports the problem.
    for (const auto& entry : std::filesystem::directory_iterator(maildir / sub, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find("Subject: " + name + "-second") != std::string::npos) hidden.push_back(entry.path());
    }
  }
  // Exactly one file must match. With none, front() below would be undefined; with more, the
  // messages expected to arrive would be affected too.
  ASSERT_EQ(hidden.size(), 1u) << maildir;
  // Takes all permissions from the file, so reading it fails on the server. Changing them needs
  // ownership of the file or root rights.
  std::filesystem::permissions(hidden.front(), std::filesystem::perms::none);

  auto synced =
      rt_.block_on(p->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  // The run as a whole succeeds although the server ended a session on the way.
  ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
  std::vector<std::string> subjects;
  for (const auto& m : synced->messages) subjects.push_back(m.subject);
  // Sorted because the order of the messages is not what this test is about.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{name + "-first", name + "-third"}));

  auto one = rt_.block_on(p->fetch_raw_message(refs[1]));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().display_text(),
            ProviderError::protocol("IMAP server could not read the message").display_text());
  // The batch succeeds as a whole and holds one result for each reference, in the order asked.
  // Only the middle one carries an error, so one bad message does not cost the caller the others.
  auto all = rt_.block_on(p->fetch_raw_messages(refs));
  ASSERT_TRUE(all.has_value()) << all.error().display_text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].has_value());
  EXPECT_FALSE((*all)[1].has_value());
  EXPECT_TRUE((*all)[2].has_value());

  // Readable again, it arrives with the next pass (it stayed out of the checkpoint).
  std::filesystem::permissions(hidden.front(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again =
      rt_.block_on(p->sync_folder(folder, synced->checkpoint, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  // The other two messages are known to the checkpoint, so the one that had been left out comes
  // alone.
  ASSERT_EQ(again->messages.size(), 1u);
  EXPECT_EQ(again->messages.front().subject, name + "-second");
}

TEST_F(RealMail, WindowedSyncLeavesOutOlderMessages) {
  auto p = connect("carol");
  const auto folder = ensure_folder(*p, unique("Window"));
  auto old_item = import_of(message(unique("old-")));
  old_item.meta.received_at = quillpost_contracts::DateTime{946'684'800, 0};  // 2000-01-01
  ASSERT_TRUE(rt_.block_on(p->import_message(folder, std::move(old_item))).has_value());
  auto recent_item = import_of(message(unique("recent-")));
  // Uses the real current time, because the fixed time set by import_of would fall out of a 30-day
  // window as the clock moves on.
  recent_item.meta.received_at = quillpost_contracts::DateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  auto recent = rt_.block_on(p->import_message(folder, std::move(recent_item)));
  ASSERT_TRUE(recent.has_value());

  auto windowed = rt_.block_on(
      p->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::last_days(30)));
  ASSERT_TRUE(windowed.has_value()) << windowed.error().display_text();
  // Both messages are in the folder; the old one is left out because of its received time, as both
  // have the same Date header.
  ASSERT_EQ(windowed->messages.size(), 1u);
  EXPECT_EQ(windowed->messages[0].remote, recent->remote());
  auto next = rt_.block_on(
      p->sync_folder(folder, windowed->checkpoint, quillpost_contracts::model::SyncWindow::last_days(30)));
  ASSERT_TRUE(next.has_value()) << next.error().display_text();
  // Dovecot keeps mod-sequences: a folder without changes reports no flags again (a server without
  // CONDSTORE re-reads the flags of every known message, as the transcripts show).
  ASSERT_TRUE(p->server_condstore());
  EXPECT_TRUE(next->flag_updates.empty());
  EXPECT_TRUE(next->messages.empty());
  // Even a wider window that contains the earlier one refuses its checkpoint: 60 days cannot
  // continue a run of 30. A changed window has to start without a checkpoint.
  auto wider = rt_.block_on(
      p->sync_folder(folder, windowed->checkpoint, quillpost_contracts::model::SyncWindow::last_days(60)));
  ASSERT_FALSE(wider.has_value());
  EXPECT_EQ(wider.error().kind(), ProviderErrorKind::Conflict);
}

TEST_F(RealMail, CopyMoveAndDeleteIntoTrash) {
  auto p = connect("carol");
  const auto source = ensure_folder(*p, unique("Source"));
  const auto target = ensure_folder(*p, unique("Target"));
  // Makes sure of the folder that deletion without the permanent option moves into; its reference
  // also narrows the search at the end.
  const auto trash = ensure_folder(*p, "Trash");
  const std::string raw1 = message(unique("one-")), raw2 = message(unique("two-"));
  // The first message is stored as seen and the second is not, so the copy of the first can show
  // that flags are taken along.
  const RemoteRef m1 = import(*p, source, raw1, true), m2 = import(*p, source, raw2);

  auto copies = rt_.block_on(p->copy_messages({m1}, target));
  ASSERT_TRUE(copies.has_value()) << copies.error().display_text();
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_NE(copies->front(), m1);
  // A repeated copy finds the earlier one.
  auto again = rt_.block_on(p->copy_messages({m1}, target));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *copies);
  auto copied = rt_.block_on(p->refresh_message_state(copies->front()));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->bytes(), raw1);
  EXPECT_TRUE(copied->flags.seen);
  // The copy keeps the received time of its source and is not dated to the moment of copying.
  EXPECT_EQ(copied->received_at, (quillpost_contracts::DateTime{1'765'000'000, 0}));

  // The first reference already lies in the target and the second does not. The call is refused as
  // a whole, and the second message is still there for the move below.
  auto mixed = rt_.block_on(p->move_messages({copies->front(), m2}, target));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().display_text(),
            "Invalid data or provider response: Cannot mix messages already in the target folder with other "
            "folders");
  // With all messages already in the target there is nothing to move, and the same references come
  // back.
  auto unchanged = rt_.block_on(p->move_messages({copies->front()}, target));
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, std::vector<RemoteRef>{copies->front()});

  // The target holds a copy of the first message from above. The results keep the order of the
  // arguments, so entry 1 is the new place of the second message.
  auto moved = rt_.block_on(p->move_messages({m1, m2}, target));
  ASSERT_TRUE(moved.has_value()) << moved.error().display_text();
  ASSERT_EQ(moved->size(), 2u);
  auto moved_raw = rt_.block_on(p->fetch_raw_message((*moved)[1]));
  ASSERT_TRUE(moved_raw.has_value());
  EXPECT_EQ(**moved_raw, raw2);
  auto source_gone = rt_.block_on(p->fetch_raw_message(m2));
  ASSERT_FALSE(source_gone.has_value());
  EXPECT_EQ(source_gone.error().kind(), ProviderErrorKind::NotFound);

  ASSERT_TRUE(rt_.block_on(p->delete_messages({(*moved)[1]}, false)).has_value());
  SearchQuery q;
  // Cuts the subject out of the raw text. "Subject: " has 9 characters, so the value begins 9
  // after the match and ends at the line break before Date. If "Subject: two-42" starts at 50, the
  // break is at 65, and 65 - 50 - 9 = 6 characters are taken.
  q.text = raw2.substr(raw2.find("Subject: ") + 9, raw2.find("\r\nDate") - raw2.find("Subject: ") - 9);
  q.folders = {trash.remote_id};
  q.limit = 10;
  auto in_trash = rt_.block_on(p->search(q));
  ASSERT_TRUE(in_trash.has_value()) << in_trash.error().display_text();
  EXPECT_EQ(in_trash->size(), 1u);
}

TEST_F(RealMail, MessagesAboveTheImportLimitMoveToTrash) {
  auto p = connect("carol");
  const auto folder = ensure_folder(*p, unique("Large"));
  // Trash must exist, so that the deletion at the end can fail for the size and not for want of a
  // folder.
  ensure_folder(*p, "Trash");
  const std::string subject = unique("large-");
  std::string raw = message(subject, "");
  // 998 characters and the CRLF make 1000 bytes, the longest line the mail standards allow.
  const std::string line(998, 'x');
  while (raw.size() < 52'428'800 + 4096) raw += line + "\r\n";

  auto too_large = rt_.block_on(p->import_message(folder, import_of(raw)));
  ASSERT_FALSE(too_large.has_value());
  // The limit of 52,428,800 bytes is 50 MiB (50 * 1024 * 1024). The error names the limit, not the
  // size of the message, which is at least 4096 bytes above it.
  EXPECT_EQ(too_large.error(), ProviderError::too_large(52'428'800));

  // Put it there the way another client would.
  auto params = quillpost_imap::load_connection_params(*p);
  ASSERT_TRUE(params.has_value());
  // Opens a second session with the provider's own connection parameters, to send a plain IMAP
  // command that does not pass through import_message and its size limit.
  auto session = rt_.block_on(quillpost_imap::establish_session(*params, p.get()));
  ASSERT_TRUE(session.has_value());
  quillpost_imap::wire::Command append("APPEND");
  append.astring(folder.remote_id).literal(raw);
  auto appended = rt_.block_on(session->run(std::move(append), 120s));
  ASSERT_TRUE(appended.has_value());
  // The check before this one covers the exchange itself. A server that refuses the APPEND still
  // gives an answer, so its status has to be looked at separately.
  ASSERT_EQ(appended->status.status, quillpost_imap::wire::Status::Ok);

  auto synced =
      rt_.block_on(p->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
  ASSERT_EQ(synced->messages.size(), 1u);
  // The limit applies to importing and not to syncing: the large message is listed with its full
  // size.
  EXPECT_EQ(synced->messages[0].size, raw.size());

  // A copy is written by an import, which refuses it: nothing is copied, and a move into Trash (a copy
  // first) leaves the message where it is.
  const auto copies = ensure_folder(*p, unique("LargeCopies"));
  auto copied = rt_.block_on(p->copy_messages({synced->messages[0].remote}, copies));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), ProviderError::too_large(52'428'800));
  auto trashed = rt_.block_on(p->delete_messages({synced->messages[0].remote}, false));
  ASSERT_FALSE(trashed.has_value());
  EXPECT_EQ(trashed.error(), ProviderError::too_large(52'428'800));
  // Looks at both folders after the refused calls: the copy target must hold 0 messages, the
  // source still its 1.
  for (const auto& f : {copies, folder}) {
    auto held = rt_.block_on(p->sync_folder(f, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
    ASSERT_TRUE(held.has_value()) << held.error().display_text();
    EXPECT_EQ(held->messages.size(), f == folder ? 1u : 0u) << f.remote_id;
  }
}

// A move is a copy made by an import, then the permanent deletion of each source on its own; a permanent
// deletion handles one message after the other.
TEST_F(RealMail, AMoveCopiesByImportAndDeletesEachSource) {
  auto p = connect("carol");
  const auto source = ensure_folder(*p, unique("MoveFrom"));
  const auto target = ensure_folder(*p, unique("MoveTo"));
  const std::string raw_present = message(unique("present-")), raw_deleted = message(unique("deleted-"));
  const RemoteRef present = import(*p, source, raw_present);
  // The same bytes are placed in the target before the move, so that the move meets a copy it did
  // not write.
  const RemoteRef earlier_copy = import(*p, target, raw_present);
  const RemoteRef marked = import(*p, source, raw_deleted, true);
  FlagsPatch deleted;
  deleted.deleted = true;
  // Marks the message \Deleted without removing it; it stays in the folder and can still be moved.
  ASSERT_TRUE(rt_.block_on(p->set_flags({marked}, deleted)).has_value());

  // The message the target holds already is not stored again; the copy of one marked \Deleted is not.
  auto moved = rt_.block_on(p->move_messages({present, marked}, target));
  ASSERT_TRUE(moved.has_value()) << moved.error().display_text();
  ASSERT_EQ(moved->size(), 2u);
  // The move returns the reference of the copy that was already there, not that of a new one.
  EXPECT_EQ(moved->front(), earlier_copy);
  auto in_target =
      rt_.block_on(p->sync_folder(target, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(in_target.has_value()) << in_target.error().display_text();
  // The earlier copy and the new copy of the marked message make 2; a second copy of the first
  // message would make 3.
  EXPECT_EQ(in_target->messages.size(), 2u);
  auto copy = rt_.block_on(p->refresh_message_state((*moved)[1]));
  ASSERT_TRUE(copy.has_value()) << copy.error().display_text();
  EXPECT_EQ(copy->bytes(), raw_deleted);
  EXPECT_TRUE(copy->flags.seen);
  // The seen flag travels with the copy, while \Deleted is dropped; otherwise the moved message
  // would go with the next expunge of the target.
  EXPECT_FALSE(copy->flags.deleted);
  auto in_source =
      rt_.block_on(p->sync_folder(source, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(in_source.has_value());
  // Both sources are gone, also the one whose copy existed before the move.
  EXPECT_TRUE(in_source->messages.empty());

  // A stale reference fails the deletion with Conflict when its turn comes: the messages before it are gone.
  const RemoteRef first = import(*p, source, message(unique("first-")));
  const RemoteRef second = import(*p, source, message(unique("second-")));
  // Has the UID of the second message under another UIDVALIDITY, so a deletion that looked at the
  // UID alone would hit that message.
  const RemoteRef stale = stale_of(second);
  auto refused = rt_.block_on(p->delete_messages({first, stale}, true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Conflict);
  auto left =
      rt_.block_on(p->sync_folder(source, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->messages.size(), 1u);
  // The second message is still there: the differing UIDVALIDITY was noticed before anything was
  // deleted under its UID.
  EXPECT_EQ(left->messages[0].remote, second);
}

TEST_F(RealMail, SearchFindsNonAsciiTextNewestFirstWithinTheWindow) {
  auto p = connect("carol");
  const auto a = ensure_folder(*p, unique("SearchA"));
  const auto b = ensure_folder(*p, unique("SearchB"));
  const std::string word = unique("Grüße");
  // Filled in the order of storing, so in_a[2] is the newest. All messages carry the same received
  // time, so that time cannot decide the order of the results.
  std::vector<RemoteRef> in_a;
  for (int i = 0; i < 3; ++i)
    in_a.push_back(import(*p, a, message(unique("s-"), word + " number " + std::to_string(i) + "\r\n")));
  const RemoteRef in_b = import(*p, b, message(unique("s-"), word + "\r\n"));

  SearchQuery q;
  q.text = word;
  q.folders = {a.remote_id, b.remote_id};
  q.limit = 10;
  auto all = rt_.block_on(p->search(q));
  ASSERT_TRUE(all.has_value()) << all.error().display_text();
  // The results follow the order of q.folders, with the newest first inside each folder. The
  // message in b was stored last of all and still comes after those of a.
  EXPECT_EQ(*all, (std::vector<RemoteRef>{in_a[2], in_a[1], in_a[0], in_b}));
  q.offset = 1;
  q.limit = 2;
  auto window = rt_.block_on(p->search(q));
  ASSERT_TRUE(window.has_value());
  // Offset and limit apply to the joined list: of a2, a1, a0, b the first is skipped and the next
  // two are taken, which gives a1 and a0.
  EXPECT_EQ(*window, (std::vector<RemoteRef>{in_a[1], in_a[0]}));
  // A quote needs escaping in an IMAP quoted string, and a line break cannot stand in one at all.
  // The test asks that such a text gets through as a search, not what it finds.
  q.text = "quote \" and\r\nbreak " + word;
  auto odd = rt_.block_on(p->search(q));
  EXPECT_TRUE(odd.has_value());
}

TEST_F(RealMail, DraftsAreSavedAndReplaced) {
  auto p = connect("carol");
  const auto drafts = ensure_folder(*p, unique("Drafts"));
  const std::string first_raw = message(unique("draft-"));
  // The last argument names the draft to be replaced; without one the text is stored as a new
  // draft.
  auto first = rt_.block_on(p->save_draft(drafts, first_raw, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  // The same bytes again: the same message, nothing deleted.
  auto same = rt_.block_on(p->save_draft(drafts, first_raw, *first));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *first);
  // A stored IMAP message cannot be changed, so other bytes mean a new message with a new
  // reference, and the draft named by *first is removed.
  auto second = rt_.block_on(p->save_draft(drafts, message(unique("draft-")), *first));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  EXPECT_NE(*second, *first);
  auto synced =
      rt_.block_on(p->sync_folder(drafts, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(synced.has_value());
  ASSERT_EQ(synced->messages.size(), 1u);
  EXPECT_EQ(synced->messages[0].remote, *second);
  // The raw text says nothing about being a draft; the flag is set by saving it this way.
  EXPECT_TRUE(synced->messages[0].flags.draft);
}

TEST_F(RealMail, SentMessageReachesTheOtherUserAndItsCopyLandsInSent) {
  auto carol = connect("carol");
  auto dave = connect("dave");
  ensure_folder(*carol, "Sent");
  const std::string subject = unique("delivery-");
  // In SMTP a line with a single dot ends the message, so a sender doubles a dot at the start of a
  // line and the receiver takes one away. This line shows whether both sides did so.
  const std::string raw = message(subject, ".leading dot line\r\nbody\r\n");
  SmtpEnvelope envelope;
  // Delivery goes by the envelope and not by the From and To headers, so the addresses have to be
  // given here too.
  envelope.from = "carol@example.test";
  envelope.to = {"dave@example.test"};
  envelope.request_delivery_receipt = true;  // Postfix announces DSN
  // The last argument asks for a copy in Sent; the receipt's remote then names that copy.
  auto receipt = rt_.block_on(carol->send_message(raw, envelope, true));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display_text();
  ASSERT_TRUE(receipt->remote.has_value());
  EXPECT_FALSE(receipt->message_id.has_value());
  auto sent_copy = rt_.block_on(carol->fetch_raw_message(*receipt->remote));
  ASSERT_TRUE(sent_copy.has_value()) << sent_copy.error().display_text();
  // The copy in Sent equals the message handed in, so the doubling of dots touches the
  // transmission alone.
  EXPECT_EQ(**sent_copy, raw);
  EXPECT_EQ(quillpost_imap::mail::decode_message_ref(receipt->remote->remote_id)->folder, "Sent");

  SearchQuery q;
  q.text = subject;
  q.folders = {"INBOX"};
  q.limit = 1;
  std::vector<RemoteRef> found;
  // The message may reach the Inbox some time after send_message has returned, so the search is
  // repeated up to 100 times with a pause of 100 ms, about 10 seconds in all. The first hit ends
  // the loop.
  for (int attempt = 0; attempt < 100 && found.empty(); ++attempt) {
    auto r = rt_.block_on(dave->search(q));
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
    found = *r;
    if (found.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(found.size(), 1u) << subject << " never reached dave's Inbox";
  auto delivered = rt_.block_on(dave->fetch_raw_message(found[0]));
  ASSERT_TRUE(delivered.has_value());
  // Looks for the one line and does not compare the whole text, because mail servers add header
  // lines such as Received on the way.
  EXPECT_NE((*delivered)->find("\r\n.leading dot line\r\n"), std::string::npos)
      << "the dot must arrive unstuffed";

  // Without a copy in Sent the receipt names nothing.
  envelope.request_delivery_receipt = false;
  auto plain = rt_.block_on(carol->send_message(message(unique("plain-")), envelope, false));
  ASSERT_TRUE(plain.has_value()) << plain.error().display_text();
  EXPECT_FALSE(plain->remote.has_value());
}

TEST_F(RealMail, ReferencesOfAnotherAccountAreRefusedBeforeAnyWork) {
  auto p = connect("carol");
  // The provider was made for account 7 and this reference belongs to 8. INBOX exists for each
  // user, so the account alone makes the difference.
  const RemoteRef foreign{LocalId::from_row(8), "INBOX", std::nullopt};
  // The empty list leaves nothing to fetch, yet the call fails: the folder's account is checked
  // all the same.
  auto listed = rt_.block_on(p->fetch_headers(foreign, {}));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), ProviderError::auth(AuthError::PermissionDenied));
  // This folder belongs to the right account, so the refusal is about push itself.
  auto push = rt_.block_on(p->watch_push({folder_ref("INBOX")}));
  ASSERT_FALSE(push.has_value());
  EXPECT_EQ(push.error(), ProviderError::unsupported("IMAP push is not available"));
  // The reference is built by hand with a random name, so the server has no such folder to open.
  auto missing = rt_.block_on(p->sync_folder(folder_ref(unique("Missing")), std::nullopt,
                                             quillpost_contracts::model::SyncWindow::all()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ProviderErrorKind::Network) << "the refused SELECT, mapped";
}

}  // namespace
