// Folder synchronisation against the fake Exchange server when a folder's changes never end, and when
// items cannot be read: what one call holds and sends, what a walk sends across the calls that resume it,
// and the items that are asked for again.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_ews.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"

#include "ews_test_support.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::support::MailChanges;
using quillpost_ews::provider::SyncLimits;
using quillpost_ews::testing::contains;
using quillpost_ews::testing::count_of;
using quillpost_ews::testing::protocol_text;
using quillpost_test_support::FakeEws;

constexpr LocalId kAccount = LocalId::from_row(5);

// One synchronisation of a calendar, address book or task list, as the interfaces' answer counts: the
// server ids of the records it held, its removals and its checkpoint, or the error.
struct CollectionAnswer {
  std::vector<std::string> held;
  std::vector<std::string> removed;
  std::string checkpoint;
};
using CollectionSync =
    std::function<std::expected<CollectionAnswer, quillpost_contracts::provider::ProviderError>(
        quillpost_platform::Runtime&, quillpost_ews::EwsProvider&, RemoteRef, std::optional<std::string>)>;

template <class Changes>
std::expected<CollectionAnswer, quillpost_contracts::provider::ProviderError> answer_of(
    std::expected<Changes, quillpost_contracts::provider::ProviderError> changes) {
  auto answer = QP_TRY(std::move(changes));
  CollectionAnswer out{{}, answer.removed, answer.checkpoint};
  for (const auto& record : answer.created) out.held.push_back(record.remote.remote_id);
  for (const auto& record : answer.updated) out.held.push_back(record.remote.remote_id);
  return out;
}

struct CollectionKind {
  const char* name;
  const char* distinguished;
  CollectionSync sync;
  // Adds the `n`th item of the kind to the folder; answers its id.
  std::function<std::string(FakeEws&, const std::string&, int)> add;
};

const std::vector<CollectionKind>& collection_kinds() {
  static const std::vector<CollectionKind> kinds = {
      {"address book", "contacts",
       [](auto& rt, auto& ews, RemoteRef folder, auto token) {
         return answer_of(rt.block_on(ews.sync_contacts(std::move(folder), std::move(token))));
       },
       [](FakeEws& ews, const std::string& folder, int n) {
         return ews.add_contact(folder, {.fields = {{"DisplayName", "Contact " + std::to_string(n)}}});
       }},
      {"task list", "tasks",
       [](auto& rt, auto& ews, RemoteRef folder, auto token) {
         return answer_of(rt.block_on(ews.sync_tasks(std::move(folder), std::move(token))));
       },
       [](FakeEws& ews, const std::string& folder, int n) {
         return ews.add_task(folder, {{"Subject", "Task " + std::to_string(n)}});
       }},
      {"calendar", "calendar",
       [](auto& rt, auto& ews, RemoteRef folder, auto token) {
         return answer_of(rt.block_on(ews.sync_events(std::move(folder), std::move(token), {})));
       },
       [](FakeEws& ews, const std::string& folder, int n) {
         return ews.add_appointment(folder,
                                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                                    "UID:event-" +
                                        std::to_string(n) +
                                        "\r\nDTSTAMP:20240301T090000Z\r\nDTSTART:20240301T090000Z\r\n"
                                        "DTEND:20240301T100000Z\r\nSUMMARY:Event\r\nEND:VEVENT\r\nEND:"
                                        "VCALENDAR\r\n");
       }},
  };
  return kinds;
}

class FolderSyncTest : public ::testing::Test {
 protected:
  // A provider with these limits, signed in to the fake server.
  std::shared_ptr<quillpost_ews::EwsProvider> provider(SyncLimits limits = {}) {
    auto made = std::make_shared<quillpost_ews::EwsProvider>(
        kAccount, quillpost_net::http::HttpClientOptions{}, limits);
    made->on_skipped_item(
        [this](const quillpost_ews::provider::SkippedItem& item) { skipped_.push_back(item); });
    auto probe = rt_.block_on(made->connect(ews_.credentials(), ews_.settings()));
    EXPECT_TRUE(probe) << probe.error().display_text();
    return made;
  }

  RemoteRef ref(const std::string& id) const {
    return RemoteRef{.account_id = kAccount, .remote_id = id, .remote_rev = std::nullopt};
  }

  std::expected<MailChanges, quillpost_contracts::provider::ProviderError> sync(
      quillpost_ews::EwsProvider& on, const std::string& folder, std::optional<std::string> token) {
    return rt_.block_on(on.sync_folder(ref(folder), std::move(token), SyncWindow::all()));
  }

  std::size_t requests(const std::string& operation) const { return count_of(ews_.operations(), operation); }

  quillpost_platform::Runtime rt_;
  FakeEws ews_;
  std::vector<quillpost_ews::provider::SkippedItem> skipped_;
};

TEST_F(FolderSyncTest, EndlessMailChangesAreReadAFewPagesACallAndBoundedAcrossTheCallsThatResume) {
  auto ews = provider();
  const std::string inbox = ews_.folder_id("inbox");
  ews_.add_message(inbox, {.subject = "before"});
  ews_.make_changes_endless(inbox, 32);

  // One call reads its pages and answers them; the token goes on where it stopped.
  auto first = sync(*ews, inbox, std::nullopt);
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_EQ(requests("SyncFolderItems"), SyncLimits{}.pages_per_call);
  EXPECT_EQ(first->messages.size(), 1 + 32 * SyncLimits{}.pages_per_call);
  EXPECT_TRUE(contains(first->checkpoint, R"("requests":16)")) << first->checkpoint;
  EXPECT_EQ(requests("GetItem"), 0u);

  auto second = sync(*ews, inbox, first->checkpoint);
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_EQ(requests("SyncFolderItems"), 2 * SyncLimits{}.pages_per_call);
  ASSERT_EQ(second->messages.size(), 32 * SyncLimits{}.pages_per_call);
  std::set<std::string> seen;
  for (const auto& m : first->messages) seen.insert(m.remote.remote_id);
  for (const auto& m : second->messages) EXPECT_FALSE(seen.contains(m.remote.remote_id));
  EXPECT_TRUE(contains(second->checkpoint, R"("requests":32)")) << second->checkpoint;

  // The walk's requests are counted across calls: a token near the bound sends what is left of it, then the
  // call fails naming the bound, and so does every call resuming from that token.
  std::string near = second->checkpoint;
  near.replace(near.find(R"("requests":32)"), 13, R"("requests":99998)");
  const std::size_t before = requests("SyncFolderItems");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto over = sync(*ews, inbox, near);
    ASSERT_FALSE(over);
    EXPECT_EQ(protocol_text(over.error()), "EWS synchronization exceeds limits");
  }
  EXPECT_EQ(requests("SyncFolderItems"), before + 4);
}

TEST_F(FolderSyncTest, EndlessMailChangesAreBoundedInChangesAcrossTheCallsThatResume) {
  auto ews = provider();
  const std::string inbox = ews_.folder_id("inbox");
  ews_.make_changes_endless(inbox, 32);
  auto first = sync(*ews, inbox, std::nullopt);
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_TRUE(contains(first->checkpoint, R"("changes":512)")) << first->checkpoint;

  // A walk near its bound of changes: the call that reaches it answers what it read, and the calls
  // resuming from there fail at once, naming the bound, without asking the server again.
  std::string near = first->checkpoint;
  near.replace(near.find(R"("changes":512)"), 13, R"("changes":1999990)");
  const std::size_t before = requests("SyncFolderItems");
  auto last = sync(*ews, inbox, near);
  ASSERT_TRUE(last) << last.error().display_text();
  EXPECT_EQ(requests("SyncFolderItems"), before + 1);
  EXPECT_EQ(last->messages.size(), 32u);
  EXPECT_TRUE(contains(last->checkpoint, R"("changes":2000022)")) << last->checkpoint;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto over = sync(*ews, inbox, last->checkpoint);
    ASSERT_FALSE(over);
    EXPECT_EQ(protocol_text(over.error()), "EWS synchronization exceeds limits");
  }
  EXPECT_EQ(requests("SyncFolderItems"), before + 1);

  // With a smaller bound the same holds from the walk's start: three pages of 32 reach 80 within the
  // second call.
  const std::string other = ews_.add_folder(inbox, "Other");
  ews_.make_changes_endless(other, 32);
  auto strict = provider(SyncLimits{.changes_per_walk = 80, .pages_per_call = 2});
  auto part = sync(*strict, other, std::nullopt);
  ASSERT_TRUE(part) << part.error().display_text();
  EXPECT_EQ(part->messages.size(), 64u);
  auto rest = sync(*strict, other, part->checkpoint);
  ASSERT_TRUE(rest) << rest.error().display_text();
  EXPECT_EQ(rest->messages.size(), 32u);
  auto stopped = sync(*strict, other, rest->checkpoint);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(protocol_text(stopped.error()), "EWS synchronization exceeds limits");
}

TEST_F(FolderSyncTest, AWalkThatReachesTheEndStartsItsCountAgain) {
  auto ews = provider(SyncLimits{.requests_per_walk = 6, .pages_per_call = 2});
  const std::string inbox = ews_.folder_id("inbox");
  ews_.set_page_size(2);
  for (int i = 0; i < 9; ++i) ews_.add_message(inbox, {.subject = "m" + std::to_string(i)});
  std::optional<std::string> token;
  std::size_t messages = 0;
  // Nine messages two a page: five pages, over three calls; the token names the walk only while it goes on.
  for (int call = 0; call < 3; ++call) {
    auto changes = sync(*ews, inbox, token);
    ASSERT_TRUE(changes) << changes.error().display_text();
    messages += changes->messages.size();
    EXPECT_EQ(contains(changes->checkpoint, "requests"), call < 2) << changes->checkpoint;
    EXPECT_EQ(contains(changes->checkpoint, "changes"), call < 2) << changes->checkpoint;
    token = changes->checkpoint;
  }
  EXPECT_EQ(messages, 9u);
  EXPECT_EQ(requests("SyncFolderItems"), 5u);
  // A new walk from the end may send its six requests again.
  for (int i = 0; i < 13; ++i) ews_.add_message(inbox, {.subject = "n" + std::to_string(i)});
  for (int call = 0; call < 3; ++call) {
    auto changes = sync(*ews, inbox, token);
    ASSERT_TRUE(changes) << changes.error().display_text();
    token = changes->checkpoint;
  }
  auto over = sync(*ews, inbox, token);
  ASSERT_FALSE(over);
  EXPECT_EQ(protocol_text(over.error()), "EWS synchronization exceeds limits");
}

TEST_F(FolderSyncTest, EndlessContactChangesAreBoundedWhetherOrNotTheAnswerMayBePartial) {
  auto ews = provider(SyncLimits{.pages_per_call = 2, .items_per_call = 100});
  const std::string book = ews_.folder_id("contacts");
  ews_.add_contact(book, {.fields = {{"DisplayName", "Ann"}}});
  auto listed = rt_.block_on(ews->sync_contacts(ref(book), std::nullopt));
  ASSERT_TRUE(listed) << listed.error().display_text();
  ASSERT_EQ(listed->updated.size(), 1u);

  ews_.make_changes_endless(book, 32);
  // With a checkpoint part of the changes may wait: two pages, then the token goes on.
  const std::size_t before = requests("SyncFolderItems");
  auto part = rt_.block_on(ews->sync_contacts(ref(book), listed->checkpoint));
  ASSERT_TRUE(part) << part.error().display_text();
  EXPECT_EQ(requests("SyncFolderItems"), before + 2);
  EXPECT_EQ(part->updated.size(), 64u);
  auto more = rt_.block_on(ews->sync_contacts(ref(book), part->checkpoint));
  ASSERT_TRUE(more) << more.error().display_text();
  EXPECT_EQ(more->updated.size(), 64u);

  // Without one the answer must hold the whole book: the items one call may hold bound it.
  auto whole = rt_.block_on(ews->sync_contacts(ref(book), std::nullopt));
  ASSERT_FALSE(whole);
  EXPECT_EQ(protocol_text(whole.error()), "EWS synchronization exceeds limits");
}

TEST_F(FolderSyncTest, AnEndlessCollectionReadFromItsStartFailsAtItsBound) {
  auto ews = provider(SyncLimits{.items_per_call = 100});
  for (const auto& kind : collection_kinds()) {
    SCOPED_TRACE(kind.name);
    const std::string folder = ews_.folder_id(kind.distinguished);
    ews_.make_changes_endless(folder, 32);
    auto answer = kind.sync(rt_, *ews, ref(folder), std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(protocol_text(answer.error()), "EWS synchronization exceeds limits");
  }
}

TEST_F(FolderSyncTest, ACollectionReadOverSeveralPagesAnswersEachItemOnceAndItsRemovals) {
  auto ews = provider();
  ews_.set_page_size(2);
  for (const auto& kind : collection_kinds()) {
    SCOPED_TRACE(kind.name);
    const std::string folder = ews_.folder_id(kind.distinguished);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(kind.add(ews_, folder, i));
    // Three pages: the first two creations, the next two, then the last creation and the deletion of the
    // second item, which is already gone when the first page is read.
    ews_.remove_item(ids[1]);
    auto answer = kind.sync(rt_, *ews, ref(folder), std::nullopt);
    ASSERT_TRUE(answer) << answer.error().display_text();
    EXPECT_EQ(answer->held, (std::vector<std::string>{ids[0], ids[2], ids[3], ids[4]}));
    EXPECT_EQ(answer->removed, std::vector<std::string>{ids[1]});

    // The answer's checkpoint covers every page: nothing comes again.
    auto quiet = kind.sync(rt_, *ews, ref(folder), answer->checkpoint);
    ASSERT_TRUE(quiet) << quiet.error().display_text();
    EXPECT_TRUE(quiet->held.empty());
    EXPECT_TRUE(quiet->removed.empty());
  }
}

TEST_F(FolderSyncTest, AMessageThatCannotBeReadIsCountedAndAskedForAgainUntilItCanBe) {
  auto ews = provider();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string fine = ews_.add_message(inbox, {.subject = "fine"});
  const std::string undated = ews_.add_message(inbox, {.subject = "undated", .received = ""});
  const std::string corrupt = ews_.add_message(inbox, {.subject = "corrupt", .unrenderable = true});

  // The first look at the account leaves them out rather than failing for them.
  auto preview = rt_.block_on(ews->recent_inbox_preview(ref(inbox), 10, SyncWindow::all()));
  ASSERT_TRUE(preview) << preview.error().display_text();
  ASSERT_EQ(preview->size(), 1u);
  EXPECT_EQ((*preview)[0].remote.remote_id, fine);

  auto first = sync(*ews, inbox, std::nullopt);
  ASSERT_TRUE(first) << first.error().display_text();
  ASSERT_EQ(first->messages.size(), 1u);
  EXPECT_EQ(first->messages[0].remote.remote_id, fine);
  EXPECT_EQ(first->unreadable, 2u);
  ASSERT_EQ(skipped_.size(), 2u);
  EXPECT_EQ(protocol_text(skipped_[0].error), "EWS message has no valid received date");

  // Nothing changed on the server: both are asked for again, and still left out.
  const std::size_t fetches = requests("GetItem");
  auto again = sync(*ews, inbox, first->checkpoint);
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_TRUE(again->messages.empty());
  EXPECT_EQ(again->unreadable, 2u);
  EXPECT_GT(requests("GetItem"), fetches);
  EXPECT_TRUE(again->removed.empty());

  // The server renders one again without any change of it; the other is changed on the server.
  ews_.make_renderable(corrupt);
  ews_.set_received(undated, "2024-03-02T08:00:00Z");
  auto fixed = sync(*ews, inbox, again->checkpoint);
  ASSERT_TRUE(fixed) << fixed.error().display_text();
  std::set<std::string> ids;
  for (const auto& m : fixed->messages) ids.insert(m.remote.remote_id);
  EXPECT_EQ(ids, (std::set<std::string>{undated, corrupt}));
  EXPECT_EQ(fixed->unreadable, 0u);
  EXPECT_FALSE(contains(fixed->checkpoint, "retry")) << fixed->checkpoint;

  // The list of items asked for again is bounded: past it the call fails, naming the bound.
  auto strict = provider(SyncLimits{.retried_items = 1});
  ews_.add_message(inbox, {.subject = "a", .received = ""});
  ews_.add_message(inbox, {.subject = "b", .received = ""});
  auto over = sync(*strict, inbox, fixed->checkpoint);
  ASSERT_FALSE(over);
  EXPECT_EQ(protocol_text(over.error()), "EWS folder holds more than 1 messages that cannot be read");
  // So is the token that names them: the store keeps only so much of it.
  auto short_token = provider(SyncLimits{.token_bytes = 50});
  auto too_long = sync(*short_token, inbox, fixed->checkpoint);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(protocol_text(too_long.error()),
            "EWS folder holds more messages that cannot be read than its checkpoint of 50 bytes can name");
  auto roomy = sync(*provider(SyncLimits{.token_bytes = 200}), inbox, fixed->checkpoint);
  ASSERT_TRUE(roomy) << roomy.error().display_text();
  EXPECT_EQ(roomy->unreadable, 2u);
}

TEST_F(FolderSyncTest, AnItemWhoseMetadataTheServerRefusesIsAskedForByItsIdAlone) {
  auto ews = provider();
  const std::string inbox = ews_.folder_id("inbox");
  const std::string post = ews_.add_message(inbox, {.kind = "PostItem", .refuses_metadata = true});
  const std::string message = ews_.add_message(inbox, {.subject = "odd", .refuses_metadata = true});
  const std::string plain = ews_.add_message(inbox, {.subject = "plain"});

  auto changes = sync(*ews, inbox, std::nullopt);
  ASSERT_TRUE(changes) << changes.error().display_text();
  // One batch with the metadata, then each refused item alone by its id: the post is no message, the
  // message cannot be read and is asked for again next time.
  EXPECT_EQ(requests("GetItem"), 3u);
  EXPECT_EQ(ews_.last_request("GetItem").find("item:DateTimeReceived"), std::string::npos);
  ASSERT_EQ(changes->messages.size(), 1u);
  EXPECT_EQ(changes->messages[0].remote.remote_id, plain);
  EXPECT_EQ(changes->removed, std::vector<std::string>{post});
  EXPECT_EQ(changes->unreadable, 1u);
  ASSERT_EQ(skipped_.size(), 1u);
  EXPECT_EQ(skipped_[0].id, message);
  EXPECT_EQ(protocol_text(skipped_[0].error), "EWS rejected the operation: ErrorInvalidPropertyRequest");

  // The header fetch leaves out what is no message and fails on a message it cannot read.
  auto headers = rt_.block_on(ews->fetch_headers(ref(inbox), {ref(post), ref(plain)}));
  ASSERT_TRUE(headers) << headers.error().display_text();
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].remote.remote_id, plain);
  auto refused = rt_.block_on(ews->fetch_headers(ref(inbox), {ref(message)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(protocol_text(refused.error()), "EWS rejected the operation: ErrorInvalidPropertyRequest");
}

TEST_F(FolderSyncTest, AFolderRefusingTheMetadataIsSynchronisedByIdsAndFetchedInBatches) {
  auto ews = provider();
  const std::string inbox = ews_.folder_id("inbox");
  ews_.refuse_metadata_in_sync(inbox);
  for (int i = 0; i < 65; ++i) ews_.add_message(inbox, {.subject = "m" + std::to_string(i)});
  auto changes = sync(*ews, inbox, std::nullopt);
  ASSERT_TRUE(changes) << changes.error().display_text();
  EXPECT_EQ(changes->messages.size(), 65u);
  // Once with the metadata, refused; once by ids; then the 65 messages 32 at a time.
  EXPECT_EQ(requests("SyncFolderItems"), 2u);
  EXPECT_EQ(requests("GetItem"), 3u);
}

}  // namespace
