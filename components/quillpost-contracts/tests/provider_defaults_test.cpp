/*
 * Checks the behaviour that the account, mail and calendar provider interfaces supply when an
 * implementation overrides only the operations it must. A test typically scripts a StubProvider
 * through its answer fields, calls a default operation through the interface, and drives the
 * returned coroutine to its end with await(). It then compares the answer and the stub's records,
 * so both the result and the way the default delegates are pinned. Answers must be set before the
 * call that reads them. The call log grows for the life of a stub, while fields such as moved and
 * deleted keep only the latest call.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"

namespace quillpost_contracts::provider {
namespace {

using identity::LocalId;
using identity::RemoteRef;

// Runs one coroutine to completion on the calling thread and returns its value, so that tests can
// stay ordinary functions. The operation has to finish through work on the local io_context,
// because the result is read as soon as run() returns.
template <class T>
T await(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  // The optional starts empty, so T needs no default constructor here and is built only once a
  // value arrives.
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    // An exception thrown inside the coroutine is rethrown from the completion handler, which
    // makes it leave io.run() and reach the test. Without this it would be lost and an empty
    // result would be read. A ProviderError travels inside T instead and never takes this path.
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  // The handler captures result by reference, which is valid because run() blocks here until the
  // handler has been called.
  io.run();
  return std::move(*result);
}

// Builds a reference from an account row, a remote id and an optional revision. Leaving the
// revision out gives an absent one, which is different from an empty string and takes part in the
// equality checks below.
RemoteRef ref(std::int64_t account, std::string id, std::optional<std::string> rev = std::nullopt) {
  return RemoteRef{LocalId::from_row(account), std::move(id), std::move(rev)};
}

// The answer of operations that no default is expected to reach. Its text "stub" differs from the
// feature texts of the defaults, so a default that wrongly delegated to such an operation would
// show "Not supported: stub" in a failing check.
ProviderError stub_refusal() { return ProviderError::unsupported("stub"); }

// A provider that supplies only what it must, with scripted answers for the operations the
// defaults build on and a record of how they were called.
class StubProvider final : public AccountProvider, public MailProvider, public CalendarProvider {
 public:
  // Scripted answers.
  std::expected<support::ConnectionProbe, ProviderError> connect_answer = support::ConnectionProbe{};
  // Like the other scripted answers, this is copied on each call and stays in force until a test
  // replaces it, so two calls in a row get the same answer.
  std::expected<std::vector<RemoteRef>, ProviderError> move_answer = std::vector<RemoteRef>{};
  // A default-constructed expected<void> holds success, so deletions succeed unless a test scripts
  // an error.
  std::expected<void, ProviderError> delete_answer;
  std::expected<support::MessageState, ProviderError> state_answer = support::MessageState{};
  // A function rather than a fixed value, because one find_messages call asks about several
  // folders and a test has to answer each of them differently.
  std::function<std::expected<std::vector<support::RemoteMessage>, ProviderError>(const RemoteRef&)>
      headers_answer = [](const RemoteRef&) { return std::vector<support::RemoteMessage>{}; };
  // Refuses by default, unlike the scripted answers above, so a test that reads raw messages has
  // to supply its own function.
  std::function<std::expected<support::SharedBytes, ProviderError>(const RemoteRef&)> raw_answer =
      [](const RemoteRef&) { return std::unexpected(stub_refusal()); };

  // What the defaults called.
  std::vector<std::string> calls;
  std::optional<support::AccountSettings> connected_with;
  std::vector<RemoteRef> moved;
  std::optional<RemoteRef> moved_to;
  std::vector<RemoteRef> deleted;
  // Empty means delete_messages has not run since the last reset, which lets a test tell "never
  // called" from "called with false".
  std::optional<bool> deleted_permanently;
  // Parallel to headers_messages: entry i of both lists comes from the same fetch_headers call.
  std::vector<RemoteRef> headers_folders;
  std::vector<std::vector<RemoteRef>> headers_messages;
  // Holds the shared pointers themselves, so a test can check that the same buffer arrived and not
  // just equal bytes.
  std::vector<support::SharedBytes> imported;

  model::AccountKind kind() const override { return model::AccountKind::Imap; }
  // Records the settings before answering, so they can be checked even when the scripted answer is
  // an error. The credentials are ignored.
  ProviderFuture<support::ConnectionProbe> connect(support::Credentials,
                                                   support::AccountSettings settings) override {
    calls.push_back("connect");
    connected_with = std::move(settings);
    co_return connect_answer;
  }
  // Returns a plain value with no error alternative, unlike the ProviderFuture operations around
  // it.
  boost::asio::awaitable<CapabilitySet> capabilities() override { co_return CapabilitySet{}; }

  ProviderFuture<std::vector<support::RemoteFolder>> list_folders() override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<support::RemoteFolder> create_folder(std::optional<RemoteRef>, std::string) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::optional<support::RemoteFolder>> rename_folder(RemoteRef, std::string) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<void> delete_folder(RemoteRef) override { co_return std::unexpected(stub_refusal()); }
  ProviderFuture<support::MailChanges> sync_folder(RemoteRef, std::optional<std::string>,
                                                   model::SyncWindow) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::vector<support::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override {
    calls.push_back("fetch_headers");
    headers_folders.push_back(folder);
    headers_messages.push_back(messages);
    // The scripted function sees the folder only; the requested messages are recorded above for
    // the test to compare.
    co_return headers_answer(folder);
  }
  ProviderFuture<support::SharedBytes> fetch_raw_message(RemoteRef message) override {
    calls.push_back("fetch_raw_message");
    co_return raw_answer(message);
  }
  ProviderFuture<support::SharedBytes> fetch_message_part(RemoteRef, std::string) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::unique_ptr<PushStream>> watch_push(std::vector<RemoteRef>) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<void> set_flags(std::vector<RemoteRef>, support::FlagsPatch) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<void> set_keywords(std::vector<RemoteRef>, std::vector<std::string>,
                                    std::vector<std::string>) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override {
    calls.push_back("move_messages");
    // Overwrites the record of an earlier call, whereas the call log keeps an entry for both.
    moved = std::move(messages);
    moved_to = std::move(target);
    co_return move_answer;
  }
  ProviderFuture<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef>, RemoteRef) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override {
    calls.push_back("delete_messages");
    deleted = std::move(messages);
    deleted_permanently = permanent;
    co_return delete_answer;
  }
  ProviderFuture<RemoteRef> save_draft(RemoteRef, std::string, std::optional<RemoteRef>) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<support::SendReceipt> send_message(std::string, support::SmtpEnvelope, bool) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::vector<RemoteRef>> search(support::SearchQuery) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<support::MessageState> refresh_message_state(RemoteRef) override {
    calls.push_back("refresh_message_state");
    co_return state_answer;
  }
  ProviderFuture<support::ImportOutcome> import_message(RemoteRef folder,
                                                        support::MessageImport item) override {
    calls.push_back("import_message");
    imported.push_back(item.raw);
    // The returned id counts the buffers received so far, after the push above: the first import
    // gives "i1" and the second "i2", both under the account of the target folder.
    co_return support::ImportOutcome::imported(
        ref(folder.account_id.value(), "i" + std::to_string(imported.size())));
  }

  ProviderFuture<std::vector<support::RemoteCalendar>> list_calendars() override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<support::EventChanges> sync_events(RemoteRef, std::optional<std::string>,
                                                    support::DateRange) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::string> fetch_event(RemoteRef) override { co_return std::unexpected(stub_refusal()); }
  ProviderFuture<RemoteRef> save_event(RemoteRef, std::string, std::optional<RemoteRef>, bool) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<void> delete_event(RemoteRef, bool) override { co_return std::unexpected(stub_refusal()); }
  ProviderFuture<void> respond_to_invitation(RemoteRef, model::PartStat,
                                             std::optional<std::string>) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::vector<support::FreeBusy>> free_busy(std::vector<std::string>,
                                                           support::DateRange) override {
    co_return std::unexpected(stub_refusal());
  }
  ProviderFuture<std::string> export_event(RemoteRef) override { co_return std::unexpected(stub_refusal()); }
  ProviderFuture<support::ImportOutcome> import_event(RemoteRef, std::string, std::string) override {
    co_return std::unexpected(stub_refusal());
  }
};

// Builds an equal value on each call, so tests can pass one copy in and compare the outcome with a
// fresh one.
support::AccountSettings sample_settings() {
  support::AccountSettings s;
  s.kind = model::AccountKind::Imap;
  s.email = "ann@example.org";
  s.display_name = "Ann";
  s.colour = "#0078d4";
  s.endpoints["imap_host"] = "imap.example.org";
  return s;
}

// --- account provider ------------------------------------------------------------------------

TEST(AccountProviderDefaults, AnswerNothingWithoutWork) {
  auto provider = std::make_shared<StubProvider>();
  // Calls go through the base interface, so the defaults are looked up as a caller holding only an
  // AccountProvider would find them.
  std::shared_ptr<AccountProvider> held = provider;
  EXPECT_EQ(await(held->server_host()), std::nullopt);
  EXPECT_EQ(held->received_bytes(), std::nullopt);
  // The stub is itself a MailProvider, yet the default still answers null: an implementation has
  // to override mail() to offer its mail side, and the same goes for calendar() below.
  EXPECT_EQ(held->mail(), nullptr);
  EXPECT_EQ(held->calendar(), nullptr);
  EXPECT_EQ(held->contacts(), nullptr);
  EXPECT_EQ(held->tasks(), nullptr);
  EXPECT_EQ(held->extras(), nullptr);
  EXPECT_TRUE(provider->calls.empty());
}

TEST(AccountProviderDefaults, VerifySettingsAnswersTheConnectErrorUnchanged) {
  StubProvider provider;
  provider.connect_answer = std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  auto answer =
      await(provider.verify_settings(support::Credentials::password("ann", "secret"), sample_settings()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ProviderError::auth(AuthError::SignInRequired));
  // Exactly one connect and nothing after it: the failure is passed on without a retry or a
  // further step.
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"connect"}));
}

TEST(AccountProviderDefaults, VerifySettingsAnswersACopyOfTheSettingsAfterConnecting) {
  StubProvider provider;
  support::ConnectionProbe probe;
  // The probe is given a capability and a foreign identity, values that sample_settings() lacks,
  // so that any merging of the probe into the settings would break the equality below.
  probe.capabilities.mail = true;
  probe.identities.push_back(model::Identity{"Other", "other@example.org", {}, {}, {}, true});
  provider.connect_answer = probe;
  auto answer = await(provider.verify_settings(support::Credentials::none(), sample_settings()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, sample_settings());  // nothing of the probe leaks into the settings
  // The settings also have to reach connect() unaltered, since that is what was verified.
  EXPECT_EQ(provider.connected_with, sample_settings());
}

// --- mail provider ---------------------------------------------------------------------------

TEST(MailProviderDefaults, RefusingDefaultsCarryTheirFeatureTexts) {
  StubProvider provider;
  MailProvider& mail = provider;
  auto folder = ref(1, "INBOX");
  // Reduces answers of different result types to expected<void>, so one table can hold them all;
  // for these defaults only the error matters.
  struct Case {
    std::expected<void, ProviderError> answer;
    std::string text;
  };
  // Keeps the error and throws the value away. A default that unexpectedly succeeded becomes an
  // empty success here and then fails the ASSERT_FALSE in the loop.
  auto drop_value = [](auto r) -> std::expected<void, ProviderError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The operations run while this table is being built, before the loop checks anything. The Inbox
  // preview appears twice, with limit 50 over all time and with limit 0 over seven days, to show
  // that the refusal does not depend on the arguments: a limit of 0 is not short-cut to an empty
  // list.
  const std::vector<Case> cases = {
      {drop_value(await(mail.prepare_folder_rename(folder, "New"))), "Not supported: Prepared folder rename"},
      {await(mail.delete_folder_permanently(folder)), "Not supported: Permanent folder deletion"},
      {await(mail.empty_trash_recursively(folder)), "Not supported: Recursive trash emptying"},
      {drop_value(await(mail.migration_inventory_page(folder, std::nullopt))),
       "Not supported: Mail migration inventory"},
      {drop_value(await(mail.recent_inbox_preview(folder, 50, model::SyncWindow::all()))),
       "Not supported: Recent Inbox preview"},
      {drop_value(await(mail.recent_inbox_preview(folder, 0, model::SyncWindow::last_days(7)))),
       "Not supported: Recent Inbox preview"},
      {drop_value(
           await(mail.sync_folder_bounded(folder, std::string("cp"), support::SyncBound{30, DateTime{}}))),
       "Not supported: Bounded mail synchronization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(c.answer);
    EXPECT_EQ(c.answer.error().kind(), ProviderErrorKind::Unsupported);
    EXPECT_EQ(c.answer.error().display_text(), c.text);
  }
  // Refusing must not touch the provider, so a caller can try a feature and fall back without side
  // effects.
  EXPECT_TRUE(provider.calls.empty());
}

TEST(MailProviderDefaults, ImmediateAnswers) {
  StubProvider provider;
  MailProvider& mail = provider;
  // value() throws if the answer is an error, so these lines demand a success that carries
  // nothing, as opposed to the refusals of the previous test.
  EXPECT_EQ(await(mail.migration_identity()).value(), std::nullopt);
  EXPECT_EQ(await(mail.apply_folder_plan(ref(1, "f"), {ref(1, "f")}, {ref(1, "m")})).value(), std::nullopt);
  EXPECT_EQ(await(mail.reconcile_batch({ref(1, "f")}, {"m"})).value(), std::nullopt);
  EXPECT_TRUE(mail.tracks_folder_memberships());
  // One default-constructed folder is passed so that the answer is shown for a list that is not
  // empty.
  EXPECT_EQ(mail.server_id_upgrade({support::RemoteFolder{}}), std::nullopt);

  // The prepared reference is the argument, all three fields, an absent revision included.
  for (const auto& folder : {ref(1, "Trash/x"), ref(1, "Work", std::string("rev-7"))}) {
    auto prepared = await(mail.prepare_folder_trash(folder));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(*prepared, folder);
  }
  EXPECT_TRUE(provider.calls.empty());
}

TEST(MailProviderDefaults, MoveFromAnswersWhatMoveAnswers) {
  StubProvider provider;
  MailProvider& mail = provider;
  // The stub's move_messages has no source parameter, so the default can only drop the source
  // folder and pass on the messages and the target. The scripted answer uses a new id and
  // revision, "m9" and "r2", to show that the result comes from the provider and is not an echo of
  // the argument "m1".
  auto messages = std::vector<RemoteRef>{ref(1, "m1")};
  provider.move_answer = std::vector<RemoteRef>{ref(1, "m9", std::string("r2"))};
  auto moved = await(mail.move_messages_from(messages, ref(1, "source"), ref(1, "target")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<RemoteRef>{ref(1, "m9", std::string("r2"))});
  EXPECT_EQ(provider.moved, messages);
  EXPECT_EQ(provider.moved_to, ref(1, "target"));

  provider.move_answer = std::unexpected(ProviderError::conflict());
  auto refused = await(mail.move_messages_from(messages, ref(1, "source"), ref(1, "target")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::conflict());
  // Two calls for two requests: after the conflict the default neither retries nor tries another
  // operation.
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"move_messages", "move_messages"}));
}

TEST(MailProviderDefaults, DiscardAndSourceDeletionDeletePermanently) {
  StubProvider provider;
  MailProvider& mail = provider;
  // An empty list is still passed on to delete_messages. The empty deleted list would look the
  // same without a call, so it is the permanent flag, unset until then, that proves the call took
  // place.
  ASSERT_TRUE(await(mail.discard_drafts({})));
  EXPECT_TRUE(provider.deleted.empty());
  EXPECT_EQ(provider.deleted_permanently, true);

  // Clears the flag so that the true left by the previous step cannot satisfy the next check.
  provider.deleted_permanently.reset();
  ASSERT_TRUE(await(mail.discard_drafts({ref(1, "d1"), ref(1, "d2")})));
  EXPECT_EQ(provider.deleted, (std::vector<RemoteRef>{ref(1, "d1"), ref(1, "d2")}));
  EXPECT_EQ(provider.deleted_permanently, true);

  provider.deleted_permanently.reset();
  provider.delete_answer = std::unexpected(ProviderError::not_found());
  // The single reference has to arrive as a list of one with its revision "r1" intact, and the
  // provider's error has to come back as it was.
  auto gone = await(mail.delete_transferred_source(ref(1, "src", std::string("r1"))));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ProviderError::not_found());
  EXPECT_EQ(provider.deleted, std::vector<RemoteRef>{ref(1, "src", std::string("r1"))});
  EXPECT_EQ(provider.deleted_permanently, true);
}

TEST(MailProviderDefaults, RawMessagesReachTheCallerAsTheBuffersTheProviderRead) {
  StubProvider provider;
  MailProvider& mail = provider;
  // Two separate buffers whose addresses serve as identity in the checks below; comparing contents
  // would also pass for a copy.
  const std::vector<support::SharedBytes> read = {std::make_shared<const std::string>("From: a\r\n\r\none"),
                                                  std::make_shared<const std::string>("From: b\r\n\r\ntwo")};
  provider.raw_answer = [&](const RemoteRef& message) -> std::expected<support::SharedBytes, ProviderError> {
    if (message.remote_id == "gone") return std::unexpected(ProviderError::not_found());
    // Only "m1" and "m2" get this far, because "gone" has already been answered with an error, so
    // the second choice always means "m2".
    return read.at(message.remote_id == "m1" ? 0 : 1);
  };
  // The failing message stands in the middle on purpose. The batch as a whole succeeds, the error
  // stays in slot 1, and "m2" is still fetched into slot 2, so results line up with the requested
  // order.
  auto bodies = await(mail.fetch_raw_messages({ref(1, "m1"), ref(1, "gone"), ref(1, "m2")}));
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 3u);
  // The very buffers the provider answered: not one byte copied on the way.
  ASSERT_TRUE((*bodies)[0]);
  EXPECT_EQ((*bodies)[0]->get(), read[0].get());
  EXPECT_EQ((*bodies)[1].error(), ProviderError::not_found());
  ASSERT_TRUE((*bodies)[2]);
  EXPECT_EQ((*bodies)[2]->get(), read[1].get());
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"fetch_raw_message", "fetch_raw_message", "fetch_raw_message"}));
}

TEST(MailProviderDefaults, ABatchImportHandsEachMessageOnAsTheBufferItWasGiven) {
  StubProvider provider;
  MailProvider& mail = provider;
  std::vector<support::MessageImport> items(2);
  items[0].raw = std::make_shared<const std::string>("From: a\r\n\r\none");
  items[1].raw = std::make_shared<const std::string>("From: b\r\n\r\ntwo");
  // The pointers are copied before items is moved away; afterwards items can no longer be used for
  // the comparison.
  const std::vector<support::SharedBytes> given = {items[0].raw, items[1].raw};
  auto answers = await(mail.import_messages(ref(1, "INBOX"), std::move(items)));
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  // Comparing shared pointers compares addresses, and comparing the vectors also fixes the order
  // of the imports.
  EXPECT_EQ(provider.imported, given);  // the same buffers, not copies of their bytes
}

// A header of `message` as reported in `folder`.
support::RemoteMessage header(RemoteRef message, RemoteRef folder) {
  support::RemoteMessage h;
  h.remote = std::move(message);
  h.folder = std::move(folder);
  return h;
}

// Gives each test a fresh stub with empty records. The provider is declared before mail because
// mail is a reference to it, and the message carries revision "r1" so that tests can tell whether
// revisions matter.
class FindMessagesDefault : public ::testing::Test {
 protected:
  StubProvider provider;
  MailProvider& mail = provider;
  RemoteRef message = ref(1, "m1", std::string("r1"));
};

TEST_F(FindMessagesDefault, KeepsTheFoldersWhoseHeadersNameTheMessageThere) {
  support::MessageState state;
  state.raw = std::make_shared<const std::string>("raw");
  state.keywords = {"$label"};
  // Three candidate folders, of which only A should survive. A is kept although its header says
  // "r9" where the message says "r1", B is dropped because its header names folder A, and C is
  // dropped because it holds "m2".
  state.folders = {ref(1, "A"), ref(1, "B"), ref(1, "C")};
  provider.state_answer = state;
  provider.headers_answer =
      [&](const RemoteRef& folder) -> std::expected<std::vector<support::RemoteMessage>, ProviderError> {
    // A: the message, with another revision on both references (revisions are not compared).
    if (folder.remote_id == "A")
      return std::vector{header(ref(1, "m1", std::string("r9")), ref(1, "A", std::string("x")))};
    // B: the message, but reported under a different folder.
    if (folder.remote_id == "B") return std::vector{header(ref(1, "m1"), ref(1, "A"))};
    // C: a different message only.
    return std::vector{header(ref(1, "m2"), ref(1, "C"))};
  };
  // The folder passed here is not consulted: the folders to search come from the refreshed message
  // state, as the check of headers_folders below confirms.
  auto found = await(mail.find_messages(message, {ref(1, "ignored")}));
  ASSERT_TRUE(found);
  // The kept reference has no revision, so it is the one from the state and not the header's
  // folder reference, which carries "x".
  EXPECT_EQ(found->folders, std::vector<RemoteRef>{ref(1, "A")});
  EXPECT_EQ(found->raw, state.raw);  // the buffer the provider answered, not a copy of it
  EXPECT_EQ(found->keywords, std::vector<std::string>{"$label"});
  EXPECT_EQ(provider.headers_folders, state.folders);
  // The full reference, revision included, is sent in each request, even though the comparison of
  // the answers ignores revisions.
  for (const auto& asked : provider.headers_messages) EXPECT_EQ(asked, std::vector<RemoteRef>{message});
}

TEST_F(FindMessagesDefault, AFolderOfAnotherAccountIsRefusedEvenAfterMatches) {
  support::MessageState state;
  // The middle folder has the same remote id "A" but account 2, so a check that looked at the
  // remote id alone would miss it. It follows a match to show that the match already found is
  // discarded.
  state.folders = {ref(1, "A"), ref(2, "A"), ref(1, "B")};
  provider.state_answer = state;
  provider.headers_answer =
      [&](const RemoteRef& folder) -> std::expected<std::vector<support::RemoteMessage>, ProviderError> {
    return std::vector{header(message, folder)};
  };
  auto found = await(mail.find_messages(message, {}));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), ProviderError::auth(AuthError::PermissionDenied));
  // Neither the foreign folder nor B was asked about: the account is checked before a request is
  // made for that folder.
  EXPECT_EQ(provider.headers_folders, std::vector<RemoteRef>{ref(1, "A")});  // stopped there
}

TEST_F(FindMessagesDefault, ErrorsOfTheUnderlyingOperationsAreTheAnswer) {
  provider.state_answer = std::unexpected(ProviderError::not_found());
  auto missing = await(mail.find_messages(message, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ProviderError::not_found());
  // Without a message state there are no folders to search, so no headers are requested.
  EXPECT_EQ(provider.calls, std::vector<std::string>{"refresh_message_state"});

  support::MessageState state;
  state.folders = {ref(1, "A")};
  provider.state_answer = state;
  provider.headers_answer =
      [](const RemoteRef&) -> std::expected<std::vector<support::RemoteMessage>, ProviderError> {
    // A failure while reading headers fails the whole search. It is not treated as "message not in
    // this folder", which would silently shorten the list.
    return std::unexpected(ProviderError::network("reset"));
  };
  auto failed = await(mail.find_messages(message, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProviderError::network("reset"));
}

TEST_F(FindMessagesDefault, NoFoldersGivesAnEmptyList) {
  // A successful state without folders is a valid answer, distinct from the not-found error in the
  // previous test, and costs no header request.
  provider.state_answer = support::MessageState{};
  auto found = await(mail.find_messages(message, {}));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->folders.empty());
  EXPECT_TRUE(provider.headers_folders.empty());
}

// --- calendar provider -----------------------------------------------------------------------

TEST(CalendarProviderDefaults, ImportTransferEventAnswersNothing) {
  StubProvider provider;
  CalendarProvider& calendar = provider;
  auto answer =
      await(calendar.import_transfer_event(ref(1, "no-such-calendar"), {ref(1, "e1"), "BEGIN:VCALENDAR"}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
}  // namespace quillpost_contracts::provider
