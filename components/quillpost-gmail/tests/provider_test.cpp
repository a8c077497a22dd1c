// The Gmail provider against the stateful fake: connecting, labels as folders, synchronisation by scan and
// by history, label changes, deletion, content, drafts, sending and import.

#include <gtest/gtest.h>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_gmail.hpp"

namespace {

using namespace quillpost_gmail;
using fake::FakeGmail;
using fake::make_raw;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::provider::Transmission;
using quillpost_contracts::support::FlagsPatch;
namespace fake_https = quillpost_test_support::fake_https;
namespace qc = quillpost_contracts;

// Gives each test its own runtime, fake mailbox and in-memory state store, since GoogleTest builds
// a new fixture per test. Providers made within one test share all three, so a second provider
// sees the labels and messages that the first one changed. Members are destroyed in reverse order,
// so the runtime outlives the fake and the fixture's hold on the store.
class ProviderTest : public ::testing::Test {
 protected:
  // Builds a provider of account 1 whose requests and tokens come from the fake. The transport
  // options are taken from the fake first and the clock is set on them afterwards; without an
  // argument the clock stays null. Every call gives a new provider on the same store.
  std::shared_ptr<GmailProvider> provider(std::shared_ptr<quillpost_platform::Clock> clock = nullptr) {
    GmailOptions options;
    options.transport = gmail_.transport_options();
    options.transport.clock = std::move(clock);
    return GmailProvider::create(runtime_.executor(), qc::identity::LocalId::from_row(1), gmail_.tokens(),
                                 state_, options)
        .value();
  }
  // Names an item of account 1, the account that `provider` uses. Tests of a foreign account build
  // the RemoteRef by hand with row 2, because the provider refuses such a reference.
  RemoteRef ref(std::string id) {
    return RemoteRef{qc::identity::LocalId::from_row(1), std::move(id), std::nullopt};
  }
  // Runs one provider call to its end on the fixture's runtime and hands back its result, so the
  // checks that follow see the requests and mailbox changes of a finished call.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  quillpost_platform::Runtime runtime_;
  FakeGmail gmail_;
  std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
};

// One provider connects three times with the same settings object, so each step starts from the
// address that the step before it left there.
TEST_F(ProviderTest, ConnectChecksTheSignedInMailbox) {
  auto gmail = provider();
  qc::support::AccountSettings settings;
  settings.email = "User@Example.com";
  settings.display_name = "User";
  auto probe = run(gmail->connect(qc::support::Credentials::none(), settings));
  ASSERT_TRUE(probe) << probe.error().display_text();
  ASSERT_EQ(probe->identities.size(), 1u);
  // The identity carries the address in the spelling of the settings, capitals included.
  EXPECT_EQ(probe->identities[0].email, "User@Example.com");
  EXPECT_TRUE(probe->capabilities.mail_import);
  EXPECT_EQ(probe->capabilities.max_message_size, kUploadLimit);

  // A well-formed address that is not the signed-in mailbox is a permission error, not a protocol
  // error.
  settings.email = "other@example.com";
  auto refused = run(gmail->connect(qc::support::Credentials::none(), settings));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::auth(AuthError::PermissionDenied));

  // The settings still hold the foreign address here. The answer is nevertheless the protocol
  // error, so an empty address in the profile is recognised before the two addresses are compared.
  gmail_.fail_next("GET", "profile", fake_https::Response::json(200, R"({"emailAddress":""})"));
  auto empty = run(gmail->connect(qc::support::Credentials::none(), settings));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), protocol_error("Incomplete Google response"));
}

// Checks names, roles and order together. "Work/Projects" keeps its slash as one full path, and
// "Chat", a system label with no role of its own, is still listed as a folder without a role.
TEST_F(ProviderTest, LabelsBecomeFolders) {
  gmail_.add_label("Work/Projects");
  gmail_.add_label("Chat", "system");
  gmail_.add_message(make_raw("a@x.org", "user@example.com", "one", "1@x"), {"INBOX", "UNREAD"});
  auto folders = run(provider()->list_folders());
  ASSERT_TRUE(folders);
  std::vector<std::pair<std::string, std::optional<FolderRole>>> seen;
  for (const auto& f : *folders) seen.emplace_back(f.full_path, f.role);
  // The vectors are compared element by element, so the order counts too: the folders with known
  // roles come first, then the two added labels in the order they were added, and All Mail, which
  // no label in this test stands for, comes last.
  const std::vector<std::pair<std::string, std::optional<FolderRole>>> expected = {
      {"Inbox", FolderRole::Inbox},         {"Sent", FolderRole::Sent},      {"Drafts", FolderRole::Drafts},
      {"Junk", FolderRole::Junk},           {"Trash", FolderRole::Trash},    {"Starred", FolderRole::Flagged},
      {"Important", FolderRole::Important}, {"Work/Projects", std::nullopt}, {"Chat", std::nullopt},
      {"All Mail", FolderRole::All}};
  EXPECT_EQ(seen, expected);
  // The single message bears both INBOX and UNREAD, so it counts once in the total and once among
  // the unread.
  EXPECT_EQ(folders->front().counts.total, 1u);
  EXPECT_EQ(folders->front().counts.unread, 1u);
}

// A listed label without an id stays out of the label cache and does not fail the listing; only a lookup
// that picks that very label fails.
TEST_F(ProviderTest, ALabelWithoutItsIdFailsOnlyWhereItIsPicked) {
  // `label` is the JSON text placed after INBOX in the label listing, `name` is what gets looked
  // up, and `ok` tells whether the lookup succeeds.
  struct Case {
    const char* label;
    const char* name;
    bool ok;
  };
  // The first three entries have no id, an empty id, and no object at all; none is picked, so the
  // lookup succeeds and finds nothing. The last case repeats the first label but asks for its
  // name, and then the absent id is an error.
  const Case cases[] = {
      {R"({"name":"Kept","type":"user"})", "Other", true},
      {R"({"id":"","name":"Kept","type":"user"})", "Other", true},
      {R"("Label_1")", "Kept", true},
      {R"({"name":"Kept","type":"user"})", "Kept", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.name);
    // The answer is scripted for the next label listing, and a new provider is made for each case
    // below, so no labels cached in an earlier case can answer the lookup.
    gmail_.fail_next("GET", "labels",
                     fake_https::Response::json(
                         200, std::string(R"({"labels":[{"id":"INBOX","name":"INBOX"},)") + c.label + "]}"));
    // With false as the second argument an unknown name is not created. It is left out of the
    // result, which is why the successful cases give an empty list and not an error.
    auto resolved = run(provider()->resolve_label_ids({c.name}, false));
    if (c.ok) {
      ASSERT_TRUE(resolved) << resolved.error().display_text();
      EXPECT_TRUE(resolved->empty());
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error(), protocol_error("Incomplete Google response"));
    }
  }
}

// Names are compared byte for byte; a label made for an earlier name of the call is found through the
// creation's answer as Gmail gave it (an answer that names no user label is not matched later).
TEST_F(ProviderTest, ResolvingCreatesEachMissingNameOnce) {
  // The result has one id per requested name, in the order of the request and with duplicates
  // kept: three names give three ids, of which the first and third are equal, while only "Foo" and
  // "foo" cost a creation.
  auto gmail = provider();
  auto ids = run(gmail->resolve_label_ids({"Foo", "foo", "Foo"}, true));
  ASSERT_TRUE(ids) << ids.error().display_text();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[0], (*ids)[2]);
  EXPECT_NE((*ids)[0], (*ids)[1]);
  EXPECT_EQ(gmail_.count("POST", "labels"), 2u);

  gmail_.clear_requests();
  // The scripted answer has an id but no name or type, and it serves the first creation only. Its
  // id is used for the first "Bar", but the second "Bar" cannot be matched to it, so a second
  // creation goes out and the count is 2.
  gmail_.fail_next("POST", "labels", fake_https::Response::json(200, R"({"id":"Label_bare"})"));
  auto bare = run(gmail->resolve_label_ids({"Bar", "Bar"}, true));
  ASSERT_TRUE(bare) << bare.error().display_text();
  EXPECT_EQ(gmail_.count("POST", "labels"), 2u);
  EXPECT_EQ(bare->front(), "Label_bare");
}

// The counts are Gmail's own, each on its own: clamped to 32 bits, and 0 when they are no count.
TEST(GmailLabelFolder, CountsAreReadAsGiven) {
  // A null `total` stands for a label without "messagesTotal"; `unread` is put into the label as
  // it is, whatever its JSON type.
  struct Case {
    Json total;
    Json unread;
    std::uint32_t expected_total;
    std::uint32_t expected_unread;
  };
  // 5,000,000,000 does not fit 32 bits and becomes 4,294,967,295. Negative, fractional, absent and
  // text values become 0, so "4" is not parsed as a number. The pair 3 and 7 stays as given:
  // unread may exceed the total, because neither count is corrected by the other.
  const Case cases[] = {
      {5'000'000'000LL, 2, 4'294'967'295u, 2},
      {-1, 1.5, 0, 0},
      {3, 7, 3, 7},
      {nullptr, "4", 0, 0},
  };
  for (const auto& c : cases) {
    Json label{{"id", "Label_1"}, {"name", "Work"}, {"type", "user"}};
    // Skipping null leaves the member out of the label, so that the last case covers a missing
    // count and not a null one.
    if (!c.total.is_null()) label["messagesTotal"] = c.total;
    label["messagesUnread"] = c.unread;
    auto folder = read_label_folder(qc::identity::LocalId::from_row(1), label);
    ASSERT_TRUE(folder) << label.dump();
    EXPECT_EQ(folder->counts.total, c.expected_total) << label.dump();
    EXPECT_EQ(folder->counts.unread, c.expected_unread) << label.dump();
  }
}

// Follows one label through creation, repeated creation, renaming and deletion. The later steps
// use the reference returned by the first creation, so they depend on the label's id staying the
// same when its name changes.
TEST_F(ProviderTest, FolderChanges) {
  auto gmail = provider();
  const auto work = gmail_.add_label("Work");
  auto created = run(gmail->create_folder(ref(work), "Projects"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "Work/Projects");
  // Creating it again finds it.
  auto again = run(gmail->create_folder(ref(work), "Projects"));
  // The second call finds the label by its full name "Work/Projects" and returns the same
  // reference. The request count stays at 1, so repeating a creation makes no duplicate.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->remote, created->remote);
  EXPECT_EQ(gmail_.count("POST", "labels"), 1u);

  struct Refusal {
    const char* name;
    RemoteRef parent;
    ProviderError error;
  };
  // A parent must be a user label of the same account. All Mail and the system labels give an
  // "unsupported" error, while a reference of account 2 is refused as invalid although its label
  // id exists in this mailbox.
  const Refusal refusals[] = {
      {"All Mail", ref("quillpost:all"), ProviderError::unsupported("Changing the All Mail folder")},
      {"Inbox", ref("INBOX"), ProviderError::unsupported("Changing a Gmail system folder")},
      {"another account", RemoteRef{qc::identity::LocalId::from_row(2), work, std::nullopt},
       protocol_error("Invalid Google resource reference")},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = run(gmail->create_folder(r.parent, "X"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.error);
  }
  // The bad names are one byte over the limit, blanks alone, a tab, and U+0085, a control
  // character outside ASCII that takes the two bytes C2 85 in UTF-8. A check of single ASCII bytes
  // would let the last one through.
  for (const std::string& bad : std::vector<std::string>{std::string(226, 'a'), std::string("   "),
                                                         std::string("a\tb"), std::string("a\xC2\x85")}) {
    auto refused = run(gmail->create_folder(std::nullopt, bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), protocol_error("Enter a Gmail label name of 1 to 225 bytes"));
  }
  // Exactly 225 bytes is still allowed, the other side of the 226-byte case above.
  EXPECT_TRUE(run(gmail->create_folder(std::nullopt, std::string(225, 'a'))));

  // The new name replaces the whole path: "Work/Projects" becomes "Old", not "Work/Old". The id
  // stays, so the old reference is still good for the deletion below.
  ASSERT_TRUE(run(gmail->rename_folder(created->remote, "Old")));
  EXPECT_EQ(gmail_.labels().at(created->remote.remote_id), "Old");
  ASSERT_TRUE(run(gmail->delete_folder(created->remote)));
  // The log is emptied after the first deletion so that its DELETE is not counted with the second
  // call.
  gmail_.clear_requests();
  // Already gone: done, without a DELETE.
  ASSERT_TRUE(run(gmail->delete_folder(created->remote)));
  EXPECT_EQ(gmail_.count("DELETE", "labels/" + created->remote.remote_id), 0u);
}

// A scan lists one page per call and reports removals when it ends; afterwards changes come from history.
TEST_F(ProviderTest, SyncScansThenFollowsHistory) {
  // The same provider, folder and store serve the whole test: a scan of three pages, a pass with
  // nothing new, a pass from history, and a second scan after the history has expired. `token`
  // carries the checkpoint from one stage to the next.
  auto gmail = provider();
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i)
    ids.push_back(gmail_.add_message(
        make_raw("a@x.org", "user@example.com", "s" + std::to_string(i), std::to_string(i) + "@x"), {"INBOX"},
        1'700'000'000'000 + i * 1000));
  // No token starts a scan. After that each call has to be given the checkpoint of the call before
  // it, since that is how the scan finds its next page.
  std::optional<std::string> token;
  std::vector<std::size_t> pages;
  for (int call = 0; call < 3; ++call) {
    auto changes = run(gmail->sync_folder(ref("INBOX"), token, SyncWindow::all()));
    ASSERT_TRUE(changes) << changes.error().display_text();
    pages.push_back(changes->messages.size());
    EXPECT_TRUE(changes->removed.empty());
    token = changes->checkpoint;
  }
  // 120 messages at 50 a page take three calls, of 50, 50 and 20.
  EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 20}));
  // A checkpoint is the prefix "g1:" and 64 further characters, 67 in all, however many messages
  // the state behind it covers.
  ASSERT_TRUE(token && token->starts_with("g1:") && token->size() == 67);

  // Nothing changed: the same token and no writes.
  const auto writes = state_->writes();
  // A pass without changes must hand back the very same token. A new token would need a new state
  // in the store, and the unchanged write count shows that nothing was stored.
  auto unchanged = run(gmail->sync_folder(ref("INBOX"), token, SyncWindow::all()));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->checkpoint, *token);
  EXPECT_EQ(state_->writes(), writes);

  // History: one message moved out, one deleted, one flagged, one new.
  gmail_.set_labels(ids[0], {"Label_9"});
  gmail_.remove_message(ids[1]);
  gmail_.set_labels(ids[2], {"INBOX", "STARRED"});
  const auto fresh = gmail_.add_message(make_raw("b@x.org", "user@example.com", "new", "new@x"), {"INBOX"});
  gmail_.clear_requests();
  auto changes = run(gmail->sync_folder(ref("INBOX"), token, SyncWindow::all()));
  ASSERT_TRUE(changes);
  // Counts listings of messages, not reads of one message by its id. None may occur here, because
  // the changes are to come from the history and not from a new scan.
  EXPECT_EQ(gmail_.count("GET", "messages"), 0u);
  std::vector<std::string> upserted;
  for (const auto& m : changes->messages) upserted.push_back(m.remote.remote_id);
  std::sort(upserted.begin(), upserted.end());
  std::vector<std::string> expected_up{ids[2], fresh};
  std::sort(expected_up.begin(), expected_up.end());
  EXPECT_EQ(upserted, expected_up);
  // Only the expected ids are sorted here, unlike the updated ones above where both sides are. The
  // pass therefore has to deliver its removed ids in ascending order itself.
  std::vector<std::string> expected_removed{ids[0], ids[1]};
  std::sort(expected_removed.begin(), expected_removed.end());
  EXPECT_EQ(changes->removed, expected_removed);
  for (const auto& m : changes->messages)
    if (m.remote.remote_id == ids[2]) {
      EXPECT_TRUE(m.flags.flagged);
    }
  token = changes->checkpoint;

  // Expired history: a new scan, whose last page reports what vanished meanwhile.
  gmail_.remove_message(ids[3]);
  gmail_.expire_history();
  gmail_.add_message(make_raw("c@x.org", "user@example.com", "late", "late@x"), {"INBOX"});
  std::vector<std::string> removed;
  // The folder now holds 119 messages: 120 less the three that left, plus the two new ones. That
  // is three pages again. The first two calls may not report removals, because a message not seen
  // so far could still be on a later page.
  for (int call = 0; call < 3; ++call) {
    auto scan = run(gmail->sync_folder(ref("INBOX"), token, SyncWindow::all()));
    ASSERT_TRUE(scan) << scan.error().display_text();
    if (call < 2) {
      EXPECT_TRUE(scan->removed.empty());
    }
    removed.insert(removed.end(), scan->removed.begin(), scan->removed.end());
    token = scan->checkpoint;
  }
  EXPECT_EQ(removed, std::vector<std::string>{ids[3]});
}

// Walks through three generations of checkpoints. Repeating the pass from the first checkpoint
// works while it is one generation old; after the pass that builds on the repeated result it is
// gone.
TEST_F(ProviderTest, SyncCheckpointsAreCheckedAndKeptTwoDeep) {
  auto gmail = provider();
  gmail_.add_message(make_raw("a@x.org", "user@example.com", "s", "s@x"), {"INBOX"});
  auto first = run(gmail->sync_folder(ref("INBOX"), std::nullopt, SyncWindow::all()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messages.size(), 1u);
  gmail_.add_message(make_raw("a@x.org", "user@example.com", "t", "t@x"), {"INBOX"});
  auto second = run(gmail->sync_folder(ref("INBOX"), first->checkpoint, SyncWindow::all()));
  ASSERT_TRUE(second);
  // The engine may repeat a pass whose token it did not record.
  auto repeated = run(gmail->sync_folder(ref("INBOX"), first->checkpoint, SyncWindow::all()));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->messages.size(), 1u);
  gmail_.add_message(make_raw("a@x.org", "user@example.com", "u", "u@x"), {"INBOX"});
  // This pass starts from the checkpoint of the repeated pass, which makes the first checkpoint
  // two generations old and so drops it for the cases below.
  auto third = run(gmail->sync_folder(ref("INBOX"), repeated->checkpoint, SyncWindow::all()));
  ASSERT_TRUE(third);

  struct Case {
    const char* name;
    std::optional<std::string> token;
    ProviderError error;
  };
  // The form is checked before the store is asked. A wrong prefix or length is "invalid", while a
  // token of the right shape that the store does not hold is "missing" and asks for a
  // resynchronisation.
  const Case cases[] = {
      {"not a token", "g2:" + std::string(64, 'a'), protocol_error("Invalid Google checkpoint")},
      {"short", "g1:abc", protocol_error("Invalid Google checkpoint")},
      {"unknown", "g1:" + std::string(64, 'A'),
       protocol_error("Google checkpoint is missing; resynchronize this account")},
      {"two generations back", first->checkpoint,
       protocol_error("Google checkpoint is missing; resynchronize this account")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(gmail->sync_folder(ref("INBOX"), c.token, SyncWindow::all()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Another folder's token is not found under this folder.
  auto elsewhere = run(gmail->sync_folder(ref("SENT"), third->checkpoint, SyncWindow::all()));
  ASSERT_FALSE(elsewhere);
}

// A day window keeps known old messages up to date and ignores old ones it never had; a bounded pass refuses
// a cutoff earlier than the one its state was built for.
TEST_F(ProviderTest, SyncWindowsAndBounds) {
  auto clock = std::make_shared<quillpost_platform::ManualClock>();  // 2024-01-01
  auto gmail = provider(clock);
  // Gmail dates are in milliseconds: 86,400,000 make a day, and `now` is the manual clock's start
  // in the same unit.
  const std::int64_t day = 86'400'000;
  const std::int64_t now = 1'704'067'200'000;
  const auto aging =
      gmail_.add_message(make_raw("a@x.org", "u@x", "aging", "a@x"), {"INBOX"}, now - 20 * day);
  const auto outside =
      gmail_.add_message(make_raw("a@x.org", "u@x", "outside", "o@x"), {"INBOX"}, now - 40 * day);
  // The 30-day window reaches back past the message that is 20 days old but not to the one of 40
  // days, so the first pass learns of `aging` alone.
  auto first = run(gmail->sync_folder(ref("INBOX"), std::nullopt, SyncWindow::last_days(30)));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->messages.size(), 1u);
  EXPECT_EQ(first->messages[0].remote.remote_id, aging);
  // Twenty days on, both lie outside the window; only the one already known is still followed.
  clock->advance(std::chrono::hours(24 * 20));
  gmail_.set_labels(aging, {"INBOX", "STARRED"});
  gmail_.set_labels(outside, {"INBOX", "STARRED"});
  auto next = run(gmail->sync_folder(ref("INBOX"), first->checkpoint, SyncWindow::last_days(30)));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->messages.size(), 1u);
  EXPECT_EQ(next->messages[0].remote.remote_id, aging);
  EXPECT_TRUE(next->messages[0].flags.flagged);
  // Growing older than the window is not a removal; a message is reported as removed when it
  // leaves the folder.
  EXPECT_TRUE(next->removed.empty());

  // The cutoff is in seconds, unlike the message dates above: ten days before 1 January 2024,
  // which is 22 December 2023.
  qc::support::SyncBound bound{30, qc::DateTime{1'704'067'200 - 10 * 86'400, 0}};
  auto bounded = run(gmail->sync_folder_bounded(ref("INBOX"), std::nullopt, bound));
  ASSERT_TRUE(bounded) << bounded.error().display_text();
  for (const auto& m : bounded->messages) EXPECT_GE(m.received_at, bound.cutoff);
  auto later = bound;
  // A cutoff one minute later asks for less than the stored state covers, so the checkpoint can
  // still be used.
  later.cutoff.unix_seconds += 60;
  EXPECT_TRUE(run(gmail->sync_folder_bounded(ref("INBOX"), bounded->checkpoint, later)));
  auto earlier = bound;
  // A cutoff one minute earlier asks for messages that the stored state may never have listed. It
  // is a conflict and not a shorter answer, since the caller could not tell that the minute was
  // missing.
  earlier.cutoff.unix_seconds -= 60;
  auto refused = run(gmail->sync_folder_bounded(ref("INBOX"), bounded->checkpoint, earlier));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::conflict());
}

TEST_F(ProviderTest, SyncRequestsMatchTheFolder) {
  auto gmail = provider();
  struct Case {
    std::string folder;
    std::string query;
  };
  // The queries are compared as sent, with the colon as %3A and the space as a plus sign. All Mail
  // and INBOX exclude Trash and Spam by search terms, because the request itself includes them;
  // TRASH is chosen by its label alone, and "quillpost:any" has no filter at all.
  const Case cases[] = {
      {"quillpost:all", "maxResults=50&includeSpamTrash=true&q=-in%3Atrash+-in%3Aspam"},
      {"quillpost:any", "maxResults=50&includeSpamTrash=true"},
      {"TRASH", "maxResults=50&includeSpamTrash=true&labelIds=TRASH"},
      {"INBOX", "maxResults=50&includeSpamTrash=true&labelIds=INBOX&q=-in%3Atrash+-in%3Aspam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    gmail_.clear_requests();
    ASSERT_TRUE(run(gmail->sync_folder(ref(c.folder), std::nullopt, SyncWindow::all())));
    // The listing is looked for anywhere in the log, so its place among the requests of a pass is
    // left open.
    auto requests = gmail_.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "GET messages?" + c.query), requests.end());
  }
}

TEST_F(ProviderTest, FlagChangesAreLabelChanges) {
  auto gmail = provider();
  const auto id =
      gmail_.add_message(make_raw("a@x.org", "user@example.com", "s", "s@x"), {"INBOX", "UNREAD", "SPAM"});
  // Read state is stored the other way round: setting `seen` removes UNREAD, while setting
  // `flagged` adds STARRED. With `junk` false SPAM is removed, so one patch gives one label to add
  // and two to remove, all in a single request.
  FlagsPatch patch;
  patch.seen = true;
  patch.flagged = true;
  patch.junk = false;
  ASSERT_TRUE(run(gmail->set_flags({ref(id)}, patch)));
  auto bodies = gmail_.bodies("POST", "messages/batchModify");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["addLabelIds"], Json::array({"STARRED"}));
  EXPECT_EQ(bodies[0]["removeLabelIds"], Json::array({"UNREAD", "SPAM"}));

  // Clearing answered where its label does not exist sends no label for it.
  FlagsPatch clear;
  clear.answered = false;
  ASSERT_TRUE(run(gmail->set_flags({ref(id)}, clear)));
  EXPECT_EQ(gmail_.count("POST", "labels"), 0u);

  // The draft flag is never changed, only confirmed.
  FlagsPatch draft;
  // The message is not a draft, so asking for the flag would be a change and is refused.
  draft.draft = true;
  auto refused = run(gmail->set_flags({ref(id)}, draft));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::unsupported("Changing the Gmail draft flag directly"));

  // 2,500 messages go in three batches.
  std::vector<RemoteRef> many;
  for (int i = 0; i < 2500; ++i) many.push_back(ref("x" + std::to_string(i)));
  gmail_.clear_requests();
  FlagsPatch seen;
  seen.seen = true;
  ASSERT_TRUE(run(gmail->set_flags(many, seen)));
  bodies = gmail_.bodies("POST", "messages/batchModify");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2]["ids"].size(), 500u);
}

// The first use of the answered flag creates its label. Flag changes take no lock of their own: when
// Gmail refuses the creation (another change made the label meanwhile), that refusal is the answer and no
// label change is sent.
TEST_F(ProviderTest, FlagLabelCreationAndItsRefusal) {
  auto gmail = provider();
  const auto a = gmail_.add_message(make_raw("a@x.org", "user@example.com", "a", "a@x"), {"INBOX"});
  FlagsPatch answered;
  answered.answered = true;
  // The scripted 409 stands for the creation that another change has won. It answers one request
  // only, so the retry below reaches the fake and succeeds.
  gmail_.fail_next("POST", "labels", fake_https::Response::json(409, R"({"error":{"code":409}})"));
  auto refused = run(gmail->set_flags({ref(a)}, answered));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_EQ(gmail_.count("POST", "messages/batchModify"), 0u);

  ASSERT_TRUE(run(gmail->set_flags({ref(a)}, answered)));
  auto created = gmail_.bodies("POST", "labels");
  // The refused creation is in the log as well, so there are two bodies, and the one that made the
  // label is at index 1.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1]["labelListVisibility"], "labelShow");
  EXPECT_EQ(created[1]["messageListVisibility"], "show");
  // Once the labels are listed again, the metadata shows the flag.
  ASSERT_TRUE(run(gmail->list_folders()));
  auto headers = run(gmail->fetch_headers(ref("INBOX"), {ref(a)}));
  ASSERT_TRUE(headers && headers->size() == 1);
  EXPECT_TRUE((*headers)[0].flags.answered);
}

TEST_F(ProviderTest, MovesAndCopiesChangeLabels) {
  auto gmail = provider();
  const auto user = gmail_.add_label("Work");
  struct Case {
    std::string source;
    std::string target;
    std::vector<std::string> add;
    std::vector<std::string> remove;
  };
  // A move adds the target's label and removes the source's. All Mail is no label, so it adds
  // nothing as a target and removes nothing as a source; leaving SPAM for it takes INBOX off too.
  // When source and target are the same, nothing is removed, since the message would otherwise
  // lose the label it was moved to.
  const std::vector<Case> cases = {
      {"INBOX", "quillpost:all", {}, {"INBOX"}}, {"SPAM", "quillpost:all", {}, {"INBOX", "SPAM"}},
      {"INBOX", "TRASH", {"TRASH"}, {"INBOX"}},  {user, "INBOX", {"INBOX"}, {user}},
      {"quillpost:all", user, {user}, {}},       {user, user, {user}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    gmail_.clear_requests();
    auto moved = run(gmail->move_messages_from({ref("m1")}, ref(c.source), ref(c.target)));
    ASSERT_TRUE(moved);
    // The message keeps its id, because only its labels change, so the reference that comes back
    // equals the one passed in.
    EXPECT_EQ(*moved, std::vector<RemoteRef>{ref("m1")});
    auto body = gmail_.bodies("POST", "messages/batchModify").at(0);
    EXPECT_EQ(body["addLabelIds"], Json(c.add));
    EXPECT_EQ(body["removeLabelIds"], Json(c.remove));
  }
  // Without a source folder the provider cannot know which label to take off, so it refuses
  // instead of leaving the message in both places.
  EXPECT_EQ(run(gmail->move_messages({ref("m1")}, ref("INBOX"))).error(),
            ProviderError::unsupported("Gmail moves require an explicit source folder"));
  EXPECT_EQ(run(gmail->copy_messages({ref("m1")}, ref("quillpost:all"))).error(),
            ProviderError::unsupported("Copying to All Mail"));
}

// A batch is checked as a whole before anything is deleted: one message outside Trash refuses all
// of it, and both messages are still there afterwards.
TEST_F(ProviderTest, PermanentDeletionOnlyFromTrash) {
  auto gmail = provider();
  const auto trashed = gmail_.add_message(make_raw("a@x.org", "u@x", "a", "a@x"), {"TRASH"});
  const auto inbox = gmail_.add_message(make_raw("a@x.org", "u@x", "b", "b@x"), {"INBOX"});
  auto refused = run(gmail->delete_messages({ref(trashed), ref(inbox)}, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::conflict());
  EXPECT_EQ(gmail_.messages().size(), 2u);
  // A message already gone is left out; the others go.
  ASSERT_TRUE(run(gmail->delete_messages({ref("gone"), ref(trashed)}, true)));
  EXPECT_FALSE(gmail_.message(trashed));
  // 257 references are one over the limit. That all of them name the same message does not bring
  // them below it.
  std::vector<RemoteRef> too_many(257, ref(inbox));
  EXPECT_EQ(run(gmail->delete_messages(too_many, true)).error(),
            protocol_error("Select between 1 and 256 messages"));
  // The message lies in the INBOX, which gave a conflict above. Now the permission error comes
  // back, so the permission is checked before the place of the messages.
  gmail_.tokens()->set_deletion_permission(false);
  EXPECT_EQ(run(gmail->delete_messages({ref(inbox)}, true)).error(),
            ProviderError::auth(AuthError::PermissionDenied));
}

TEST_F(ProviderTest, EmptyingTrash) {
  auto gmail = provider();
  for (int i = 0; i < 250; ++i)
    gmail_.add_message(make_raw("a@x.org", "u@x", "t", std::to_string(i) + "@t"), {"TRASH"});
  gmail_.add_message(make_raw("a@x.org", "u@x", "keep", "keep@t"), {"INBOX"});
  gmail_.clear_requests();
  ASSERT_TRUE(run(gmail->empty_trash_recursively(ref("TRASH"))));
  EXPECT_EQ(gmail_.messages().size(), 1u);
  // Three cycles take the 250 messages, and a fourth listing, now empty, tells that Trash is done.
  EXPECT_EQ(gmail_.count("GET", "messages"), 4u);
  EXPECT_EQ(run(gmail->empty_trash_recursively(ref("INBOX"))).error(),
            ProviderError::auth(AuthError::PermissionDenied));
  // An answer with a page token but no messages is not read as an empty Trash. Otherwise the
  // emptying would report success while messages remain.
  gmail_.fail_next("GET", "messages", fake_https::Response::json(200, R"({"nextPageToken":"x"})"));
  EXPECT_EQ(run(gmail->empty_trash_recursively(ref("TRASH"))).error(),
            protocol_error("Incomplete Google Trash inventory"));
}

// Each cycle lists the first page of what Trash still holds; after the thousandth deleting cycle the
// emptying stops with its bound, also when that cycle took the last messages.
TEST_F(ProviderTest, EmptyingTrashStopsAfterAThousandCycles) {
  auto gmail = provider();
  // Each cycle uses two scripted answers, in this order: a listing that names one message, then
  // the read of that message, whose TRASH label allows its deletion. 1,000 rounds therefore queue
  // 2,000 answers.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "t" + std::to_string(i);
    gmail_.fail_next("GET", "messages",
                     fake_https::Response::json(200, R"({"messages":[{"id":")" + id + R"("}]})"));
    gmail_.fail_next("GET", "messages",
                     fake_https::Response::json(200, R"({"id":")" + id + R"(","labelIds":["TRASH"]})"));
  }
  gmail_.clear_requests();
  auto emptied = run(gmail->empty_trash_recursively(ref("TRASH")));
  // There is no listing number 1,001. It would have reached the fake's own Trash, which is empty,
  // and ended in success; the bound is applied before it can be sent.
  EXPECT_EQ(gmail_.count("GET", "messages"), 1000u);
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error(),
            protocol_error("Google Trash emptying exceeded its bounded inventory; synchronize and retry"));
}

TEST_F(ProviderTest, RawContentRoundTrips) {
  auto gmail = provider();
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end. The literal has 11 characters, so 12 takes in its closing zero byte as well.
  std::string raw = make_raw("a@x.org", "u@x", "bytes", "r@x") + std::string("\xff\xfe\x00\x01 binary", 12);
  const auto id = gmail_.add_message(raw, {"INBOX"});
  auto fetched = run(gmail->fetch_raw_message(ref(id)));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(**fetched, raw);
  EXPECT_EQ(run(gmail->fetch_raw_message(ref("missing"))).error(), ProviderError::not_found());
  EXPECT_EQ(
      run(gmail->fetch_raw_message(RemoteRef{qc::identity::LocalId::from_row(2), id, std::nullopt})).error(),
      protocol_error("Invalid Google resource reference"));
  // Plus and slash belong to the ordinary base64 alphabet and not to the URL form, so this content
  // is an encoding error. The number in the next answer is no text at all and counts as an
  // incomplete response instead.
  gmail_.fail_next("GET", "messages/" + id, fake_https::Response::json(200, R"({"raw":"a+/b"})"));
  EXPECT_EQ(run(gmail->fetch_raw_message(ref(id))).error(), protocol_error("Invalid Gmail MIME encoding"));
  gmail_.fail_next("GET", "messages/" + id, fake_https::Response::json(200, R"({"raw":12})"));
  EXPECT_EQ(run(gmail->fetch_raw_message(ref(id))).error(), protocol_error("Incomplete Google response"));
  EXPECT_EQ(run(gmail->watch_push({})).error(),
            ProviderError::unsupported("Gmail push requires a server subscription"));
}

// Where a message lies comes from its labels in the minimal form; the message itself is not read.
TEST_F(ProviderTest, LocatingAMessageReadsOnlyItsLabels) {
  auto gmail = provider();
  const auto user = gmail_.add_label("Work");
  const auto inbox = gmail_.add_message(make_raw("a@x.org", "u@x", "a", "a@x"), {"INBOX", "UNREAD", user});
  const auto trashed = gmail_.add_message(make_raw("a@x.org", "u@x", "b", "b@x"), {"TRASH", user});
  gmail_.clear_requests();
  struct Case {
    std::string id;
    std::vector<RemoteRef> held;
  };
  // Outside Trash a message is in each folder whose label it bears and in All Mail too; UNREAD is
  // not a folder. The second message also bears the user label, but Trash hides every other place.
  const std::vector<Case> cases = {
      {inbox, {ref("INBOX"), ref(user), ref("quillpost:all")}},
      {trashed, {ref("TRASH")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto held = run(gmail->locate_message(ref(c.id)));
    ASSERT_TRUE(held) << held.error().display_text();
    EXPECT_EQ(*held, c.held);
  }
  EXPECT_EQ(run(gmail->locate_message(ref("missing"))).error(), ProviderError::not_found());
  for (const auto& line : gmail_.requests()) {
    EXPECT_TRUE(line.starts_with("GET messages/")) << line;
    EXPECT_NE(line.find("format=minimal"), std::string::npos) << line;
  }
  // Two located messages and one missing make three requests, so no label listing was needed to
  // answer.
  EXPECT_EQ(gmail_.requests().size(), 3u);
}

TEST(GmailRawForm, StrictBase64Url) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // "SGk" is accepted with no, one or two padding signs. A single character carries 6 bits, too
  // few for a byte, so "a==" is refused, as are signs of the ordinary alphabet and blanks. "_-8"
  // stands for 63, 62 and 60, whose first 16 bits are FF EF. Empty text is valid and gives no
  // bytes, which differs from a failure.
  const Case cases[] = {
      {"SGk", "Hi"},          {"SGk=", "Hi"},      {"SGk==", "Hi"},        {"a==", std::nullopt},
      {"a+/b", std::nullopt}, {"_-8", "\xff\xef"}, {"SG k", std::nullopt}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_raw(c.text), c.bytes);
  }
  EXPECT_EQ(encode_raw("\xff\xef"), "_-8");
}

// The message travels the whole way from the fake to a header record first; after that single
// resources are parsed directly, so that damaged values can be tried without storing a message.
TEST_F(ProviderTest, MetadataBecomesHeaderRecords) {
  auto gmail = provider();
  const auto label = gmail_.add_label("Projects");
  const auto id = gmail_.add_message(make_raw("Ann <a@x.org>", "user@example.com", "Hello", "h@x"),
                                     {"INBOX", "STARRED", label}, -1000);
  // The labels have to be listed before the headers are fetched: the message carries only a
  // label's id, and the keyword is its name, "Projects".
  ASSERT_TRUE(run(gmail->list_folders()));
  auto headers = run(gmail->fetch_headers(ref("INBOX"), {ref(id), ref("missing")}));
  ASSERT_TRUE(headers);
  // The missing message is left out of the answer and does not make the call fail.
  ASSERT_EQ(headers->size(), 1u);
  const auto& m = (*headers)[0];
  EXPECT_EQ(m.subject, "Hello");
  ASSERT_EQ(m.from.size(), 1u);
  EXPECT_EQ(m.from[0].email, "a@x.org");
  // The date of -1000 milliseconds lies one second before 1970, so dates before the epoch keep
  // their sign.
  EXPECT_EQ(m.received_at.unix_seconds, -1);
  // The message was stored without UNREAD, and it is that absence which makes it seen.
  EXPECT_TRUE(m.flags.seen);
  EXPECT_TRUE(m.flags.flagged);
  EXPECT_EQ(m.keywords, std::vector<std::string>{"Projects"});
  EXPECT_EQ(m.thread_id, "t" + id);

  struct Case {
    const char* name;
    Json resource;
    ProviderError error;
  };
  // The smallest resource used here that still parses. Each case changes or adds one member of a
  // copy, so its error comes from that member alone.
  const Json base{{"id", "m"}, {"internalDate", "0"}, {"sizeEstimate", 1}};
  auto with = [&](const char* key, Json value) {
    Json r = base;
    r[key] = std::move(value);
    return r;
  };
  const std::vector<Case> cases = {
      {"no id", Json{{"internalDate", "0"}}, protocol_error("Incomplete Google response")},
      {"date with a letter", with("internalDate", "12a"), protocol_error("Invalid Gmail received date")},
      {"empty date", with("internalDate", ""), protocol_error("Invalid Gmail received date")},
      {"two signs", with("internalDate", "+-5"), protocol_error("Invalid Gmail received date")},
      {"a lone sign", with("internalDate", "+"), protocol_error("Invalid Gmail received date")},
      // Beyond the years a date-time carries (-262143 to 262142), and past what nanoseconds could hold.
      {"the largest date", with("internalDate", "9223372036854775807"),
       protocol_error("Invalid Gmail received date")},
      {"the smallest date", with("internalDate", "-9223372036854775808"),
       protocol_error("Invalid Gmail received date")},
      {"a millisecond after the last year", with("internalDate", "8210266876800000"),
       protocol_error("Invalid Gmail received date")},
      {"a millisecond before the first year", with("internalDate", "-8334601315200001"),
       protocol_error("Invalid Gmail received date")},
      {"negative size", with("sizeEstimate", -1), protocol_error("Missing Gmail size estimate")},
      {"fractional size", with("sizeEstimate", 1.5), protocol_error("Missing Gmail size estimate")},
      {"colon in a name",
       with("payload", Json{{"headers", Json::array({{{"name", "X:Y"}, {"value", "v"}}})}}),
       protocol_error("Invalid Gmail message header")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = gmail->parse_message_metadata(c.resource, ref("INBOX"));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  auto bare = gmail->parse_message_metadata(base, ref("INBOX"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->from.empty());
  EXPECT_FALSE(bare->has_attachments);
  // The first and the last millisecond that a date-time carries.
  auto first = gmail->parse_message_metadata(with("internalDate", "-8334601315200000"), ref("INBOX"));
  ASSERT_TRUE(first) << first.error().display_text();
  // The date is given in milliseconds and kept in seconds, so this value loses its last three
  // zeros.
  EXPECT_EQ(first->received_at.unix_seconds, -8334601315200);
  auto last = gmail->parse_message_metadata(with("internalDate", "+8210266876799999"), ref("INBOX"));
  ASSERT_TRUE(last) << last.error().display_text();
  // A leading plus sign is allowed. The last 799,999 of the digits split into whole seconds ending
  // in 799 and 999 milliseconds, which are 999,000,000 nanoseconds.
  EXPECT_EQ(last->received_at, (quillpost_contracts::DateTime{8210266876799, 999'000'000}));
}

TEST_F(ProviderTest, ReconcilePreviewAndInventory) {
  auto gmail = provider();
  const auto label = gmail_.add_label("Work");
  const auto both = gmail_.add_message(make_raw("a@x.org", "u@x", "both", "both@x"), {"INBOX", label});
  const auto trashed = gmail_.add_message(make_raw("a@x.org", "u@x", "bin", "bin@x"), {"INBOX", "TRASH"});
  auto reconciled =
      run(gmail->reconcile_batch({ref("INBOX"), ref(label), ref("TRASH")}, {both, trashed, "gone"}));
  ASSERT_TRUE(reconciled && *reconciled);
  ASSERT_EQ((*reconciled)->size(), 3u);
  std::vector<std::vector<std::string>> folders;
  for (const auto& entry : **reconciled) {
    folders.emplace_back();
    for (const auto& m : entry.messages) folders.back().push_back(m.folder.remote_id);
  }
  EXPECT_EQ(folders, (std::vector<std::vector<std::string>>{{"INBOX", label}, {"TRASH"}, {}}));
  // An id may occur once in a batch, so repeating it refuses the whole call.
  EXPECT_EQ(run(gmail->reconcile_batch({ref("INBOX")}, {both, both})).error(),
            protocol_error("Invalid Gmail reconciliation batch"));

  // The preview lists the newest and leaves out what is no longer in the folder.
  gmail_.clear_requests();
  auto preview = run(gmail->recent_inbox_preview(ref("INBOX"), 0, SyncWindow::all()));
  ASSERT_TRUE(preview);
  // A limit of 0 still asks Gmail for one message, so the request never carries maxResults=0.
  EXPECT_EQ(gmail_.requests().front(), "GET messages?maxResults=1&labelIds=INBOX");
  EXPECT_TRUE(preview->empty());
  preview = run(gmail->recent_inbox_preview(ref("INBOX"), 5, SyncWindow::all()));
  ASSERT_TRUE(preview);
  // Both messages bear the INBOX label, but the one that is in Trash too does not count as being
  // in the folder.
  ASSERT_EQ(preview->size(), 1u);
  EXPECT_EQ(preview->front().remote.remote_id, both);

  // The inventory lists Trash messages too, and pages by a cursor naming its folder.
  for (int i = 0; i < 250; ++i)
    gmail_.add_message(make_raw("a@x.org", "u@x", "n", std::to_string(i) + "@n"), {"INBOX"});
  auto first = run(gmail->migration_inventory_page(ref("INBOX"), std::nullopt));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items.size(), 200u);
  ASSERT_TRUE(first->next_cursor);
  // The cursor is a JSON array of the folder id and Gmail's own page token. With 252 messages the
  // first page ends at 200 and the second brings the remaining 52 and no cursor.
  EXPECT_EQ(*first->next_cursor, R"(["INBOX","200"])");
  auto second = run(gmail->migration_inventory_page(ref("INBOX"), first->next_cursor));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->items.size(), 52u);
  EXPECT_FALSE(second->next_cursor);
  // The cursor names INBOX, so using it for another folder is a conflict; its page token would
  // mean nothing there.
  EXPECT_EQ(run(gmail->migration_inventory_page(ref(label), first->next_cursor)).error(),
            ProviderError::conflict());
  // A folder id that no JSON text can hold (a damaged store) gives no cursor, and the page is refused.
  const std::string damaged = "Label_\xff";
  for (int i = 0; i < 201; ++i)
    gmail_.add_message(make_raw("a@x.org", "u@x", "d", std::to_string(i) + "@d"), {damaged});
  EXPECT_EQ(run(gmail->migration_inventory_page(ref(damaged), std::nullopt)).error(),
            protocol_error("Invalid migration cursor"));
}

TEST(GmailFolderMembership, TrashAndSpamBelongOnlyToThemselves) {
  struct Case {
    std::vector<std::string> labels;
    std::string folder;
    bool in;
  };
  // TRASH overrides the other labels for INBOX and All Mail, while "quillpost:any" takes the
  // message all the same. Without any label a message is still in All Mail but not in INBOX, since
  // an archived message is one that no folder label names.
  const Case cases[] = {
      {{"INBOX", "TRASH"}, "TRASH", true},
      {{"INBOX", "TRASH"}, "INBOX", false},
      {{"INBOX", "TRASH"}, "quillpost:all", false},
      {{"INBOX", "TRASH"}, "quillpost:any", true},
      {{}, "quillpost:all", true},
      {{}, "INBOX", false},
      {{"SPAM"}, "SPAM", true},
      {{"Label_1"}, "Label_1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(message_in_folder(Json{{"labelIds", c.labels}}, c.folder), c.in);
  }
  // A resource without "labelIds" is read like one with no labels: it is seen, because UNREAD is
  // absent, and no other flag is set.
  auto flags = label_flags(Json::object());
  EXPECT_TRUE(flags.seen);
  EXPECT_FALSE(flags.flagged || flags.deleted || flags.junk || flags.draft);
}

}  // namespace
