// Drafts, sending and import: what reaches Gmail, and what a replay of an interrupted upload does.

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
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::provider::Transmission;
namespace fake_https = quillpost_test_support::fake_https;
namespace qc = quillpost_contracts;

// Runs a Gmail provider against an in-process fake and checks both what the provider answers and
// what the fake received. A typical test prepares a broken or refused answer, makes a call, moves
// the manual clock and repeats the call. It then compares the counted requests, the messages or
// drafts the fake holds and, in places, the record in the state store. Those records are keyed by
// a fingerprint of the message bytes, so a test has to repeat exactly the same bytes to reach the
// same record. GoogleTest builds a new fixture for each test, so no clock, record or message
// carries over.
class UploadsTest : public ::testing::Test {
 protected:
  UploadsTest() {
    GmailOptions options;
    options.transport = gmail_.transport_options();
    // Must follow the assignment of the whole transport struct, which would otherwise overwrite
    // the clock. With the shared manual clock, waits in these tests are jumps and take no real
    // time.
    options.transport.clock = clock_;
    // The tests advance by 601 s to land one second past this grace, and by a few seconds to stay
    // inside it. Changing the value means changing those steps too.
    options.upload_grace = std::chrono::seconds(600);
    provider_ = GmailProvider::create(runtime_.executor(), qc::identity::LocalId::from_row(1),
                                      gmail_.tokens(), state_, options)
                    .value();
  }
  // The account row is the one the provider was created with, and the revision is left empty.
  RemoteRef ref(std::string id) {
    return RemoteRef{qc::identity::LocalId::from_row(1), std::move(id), std::nullopt};
  }
  // Blocks until the task has finished, so successive calls in a test never overlap and the fake's
  // counters can be read straight after each one.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // A connection cut after the answer's head: Gmail did the work, the answer never arrived whole.
  static fake_https::Response lost_answer() {
    // Leading blanks are legal JSON, so this 2002-byte text would parse if it arrived whole; only
    // the early cut makes the call fail.
    auto response = fake_https::Response::json(200, std::string(2000, ' ') + "{}");
    response.reset_after = 5;
    return response;
  }

  // Members are destroyed in reverse order, so the provider goes first and the runtime whose
  // executor it was given goes last. Keep the runtime at the top and the provider at the bottom.
  quillpost_platform::Runtime runtime_;
  FakeGmail gmail_;
  std::shared_ptr<quillpost_platform::ManualClock> clock_ =
      std::make_shared<quillpost_platform::ManualClock>();
  std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
  std::shared_ptr<GmailProvider> provider_;
};

TEST_F(UploadsTest, DraftSavesAreIdempotentByContent) {
  const auto v1 = make_raw("user@example.com", "b@x.org", "draft", "d1@x");
  auto saved = run(provider_->save_draft(ref("DRAFT"), v1, std::nullopt));
  ASSERT_TRUE(saved) << saved.error().display_text();
  EXPECT_EQ(gmail_.count("POST", "drafts"), 1u);
  // The record's name comes from the bytes alone. Both revisions below share the Message-ID d1@x,
  // yet they have different keys.
  const auto key = "draft:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(v1));
  EXPECT_EQ(state_->rows().at(key)["remote"]["remote_id"], saved->remote_id);

  // The same bytes again: the stored copy is taken, nothing is uploaded.
  auto again = run(provider_->save_draft(ref("DRAFT"), v1, std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *saved);
  EXPECT_EQ(gmail_.count("POST", "drafts"), 1u);

  // A new revision replaces the draft that holds the previous one.
  const auto v2 = make_raw("user@example.com", "b@x.org", "draft two", "d1@x");
  // Passing the earlier reference is what turns the save into a PUT on the existing draft; without
  // it this would be a first save of new content.
  auto revised = run(provider_->save_draft(ref("DRAFT"), v2, *saved));
  ASSERT_TRUE(revised);
  // The reference names the message inside the draft, not the draft itself. An update gives that
  // message a new id while the draft keeps its own, which is why one draft remains and the PUT
  // path below uses the map's key, not its value.
  EXPECT_NE(revised->remote_id, saved->remote_id);
  EXPECT_EQ(gmail_.drafts().size(), 1u);
  EXPECT_EQ(gmail_.count("PUT", "drafts/" + gmail_.drafts().begin()->first), 1u);

  struct Refusal {
    const char* name;
    RemoteRef folder;
    std::string raw;
    std::optional<RemoteRef> replaces;
    ProviderError error;
  };
  // The folder id is matched with its case, so "draft" is refused like any other folder. The
  // oversized text is one byte past the limit and has no headers, so the size error has to win
  // over any complaint about its content.
  const std::vector<Refusal> refusals = {
      {"not Drafts", ref("INBOX"), v1, std::nullopt,
       ProviderError::unsupported("Save Google drafts in Drafts")},
      {"lower-case draft", ref("draft"), v1, std::nullopt,
       ProviderError::unsupported("Save Google drafts in Drafts")},
      {"too large", ref("DRAFT"), std::string(kUploadLimit + 1, 'a'), std::nullopt,
       ProviderError::too_large(kUploadLimit)},
      {"replaced message is no draft", ref("DRAFT"), make_raw("user@example.com", "b@x.org", "x", "x@x"),
       ref("m999"), ProviderError::conflict()},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = run(provider_->save_draft(r.folder, r.raw, r.replaces));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.error);
  }
  // The second reference belongs to no draft, and the call still succeeds: discarding something
  // that is not there is not an error.
  ASSERT_TRUE(run(provider_->discard_drafts({*revised, ref("m12345")})));
  EXPECT_TRUE(gmail_.drafts().empty());
}

// An upload whose answer was lost is found again by its content; one that never reached Gmail keeps its
// record, and the bytes are never uploaded blindly a second time.
TEST_F(UploadsTest, InterruptedDraftUploadIsNeverUploadedTwice) {
  const auto lost = make_raw("user@example.com", "b@x.org", "draft", "p1@x");
  // The fake carries out the request and then loses the answer, whereas fail_next answers without
  // doing the work. The provider may see the same failure in both cases, but only here is there a
  // draft to find.
  gmail_.lose_answer_of_next("POST", "drafts", lost_answer());
  ASSERT_FALSE(run(provider_->save_draft(ref("DRAFT"), lost, std::nullopt)));
  clock_->advance(std::chrono::seconds(601));
  auto found = run(provider_->save_draft(ref("DRAFT"), lost, std::nullopt));
  ASSERT_TRUE(found) << found.error().display_text();
  // The fake maps draft ids to message ids, so the value, not the key, is what a saved reference
  // holds.
  EXPECT_EQ(found->remote_id, gmail_.drafts().begin()->second);
  EXPECT_EQ(gmail_.count("POST", "drafts"), 1u);

  const auto refused = make_raw("user@example.com", "b@x.org", "draft two", "p2@x");
  // Nothing is stored for this request, so later searches by content have nothing to find.
  gmail_.fail_next("POST", "drafts", fake_https::Response::retry_after(503, "5"));
  auto first = run(provider_->save_draft(ref("DRAFT"), refused, std::nullopt));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ProviderErrorKind::Throttled));
  // The first wait passes the 5 s the server asked for but stays within the grace; the second
  // brings the total to 610 s, past it. Both answer a conflict, so for a draft the end of the
  // grace does not permit another upload.
  for (auto wait : {std::chrono::seconds(10), std::chrono::seconds(600)}) {
    clock_->advance(wait);
    auto again = run(provider_->save_draft(ref("DRAFT"), refused, std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ProviderError::conflict());
  }
  // One POST for the lost upload and one for the refused one; the two retries added none.
  EXPECT_EQ(gmail_.count("POST", "drafts"), 2u);
  EXPECT_EQ(gmail_.drafts().size(), 1u);
  const auto key = "draft:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(refused));
  // The record outlives the conflicts. The extra parentheses keep the comma inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(state_->rows().at(key), (Json{{"pending", true}}));
}

TEST_F(UploadsTest, SendAddsHiddenRecipientsAndChecksTheEnvelope) {
  const auto raw = make_raw("User <user@example.com>", "B@X.org", "hi", "s1@x");
  qc::support::SmtpEnvelope envelope{false, "USER@example.com", {"b@x.org", "c@x.org", "d@x.org"}};
  auto receipt = run(provider_->send_message(raw, envelope, true));
  ASSERT_TRUE(receipt) << receipt.error().display_text();
  const auto sent = gmail_.message(receipt->remote->remote_id);
  ASSERT_TRUE(sent);
  // Only c and d are missing from the visible headers, so only they go into the Bcc line. It is
  // put in front, folded with CRLF and a space, and the prepared bytes after it stay unchanged.
  EXPECT_EQ(sent->raw, "Bcc: <c@x.org>,\r\n <d@x.org>\r\n" + raw);

  struct Refusal {
    const char* name;
    std::string raw;
    qc::support::SmtpEnvelope envelope;
    ProviderError error;
  };
  const std::string envelope_text = "Google submission envelope does not match the prepared message";
  // Recipients outside the visible headers become header text, so a CRLF in one would begin a new
  // header line, here "X: y". The long address has 250 + 6 = 256 bytes, two over the bound.
  const std::vector<Refusal> refusals = {
      {"receipt asked",
       raw,
       {true, "user@example.com", {"b@x.org"}},
       ProviderError::unsupported("Gmail delivery receipt requests")},
      {"other sender", raw, {false, "other@example.com", {"b@x.org"}}, protocol_error(envelope_text)},
      {"no recipients", raw, {false, "user@example.com", {}}, protocol_error(envelope_text)},
      {"Bcc in the message",
       make_raw("user@example.com", "b@x.org", "hi", "s2@x", "Bcc: z@x.org\r\n"),
       {false, "user@example.com", {"b@x.org"}},
       protocol_error(envelope_text)},
      {"visible recipient missing",
       raw,
       {false, "user@example.com", {"c@x.org"}},
       protocol_error("Google submission recipients do not match the prepared message")},
      {"recipient with a line break",
       raw,
       {false, "user@example.com", {"b@x.org", "c@x.org\r\nX: y"}},
       protocol_error("Invalid Google recipient")},
      {"recipient over 254 bytes",
       raw,
       {false, "user@example.com", {"b@x.org", std::string(250, 'a') + "@x.org"}},
       protocol_error("Invalid Google recipient")},
  };
  // The successful send above was counted as well; without this reset the final check for zero
  // sends would fail.
  gmail_.clear_requests();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = run(provider_->send_message(r.raw, r.envelope, true));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().value == r.error.value) << refused.error().display_text();
    // None tells the caller that the message did not go out, in contrast to Started, which leaves
    // the outcome open.
    EXPECT_EQ(refused.error().transmission, Transmission::None);
  }
  EXPECT_EQ(gmail_.count("POST", "messages/send"), 0u);
}

TEST_F(UploadsTest, SavedDraftIsSentAsTheDraft) {
  const auto raw = make_raw("user@example.com", "b@x.org", "hi", "ds@x");
  ASSERT_TRUE(run(provider_->save_draft(ref("DRAFT"), raw, std::nullopt)));
  // The same bytes lead back to the saved draft. Sending that draft, not a fresh message, also
  // empties Drafts, so no leftover copy stays behind.
  auto receipt = run(provider_->send_message(raw, {false, "user@example.com", {"b@x.org"}}, true));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(gmail_.count("POST", "drafts/send"), 1u);
  EXPECT_EQ(gmail_.count("POST", "messages/send"), 0u);
  EXPECT_TRUE(gmail_.drafts().empty());
}

// A send whose answer was lost may have gone out: it is reported as open, and the replay finds the copy in
// Sent instead of sending the message a second time.
TEST_F(UploadsTest, ReplayedSendIsNeverSentTwice) {
  const auto raw = make_raw("user@example.com", "b@x.org", "once", "once@x");
  const qc::support::SmtpEnvelope envelope{false, "user@example.com", {"b@x.org"}};
  gmail_.lose_answer_of_next("POST", "messages/send", lost_answer());
  auto first = run(provider_->send_message(raw, envelope, true));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().transmission, Transmission::Started);
  ASSERT_EQ(gmail_.count("POST", "messages/send"), 1u);

  // The clock has not moved: a copy found in Sent settles the outcome at once, without waiting for
  // the grace to end.
  auto replay = run(provider_->send_message(raw, envelope, true));
  ASSERT_TRUE(replay) << replay.error().display_text();
  EXPECT_EQ(gmail_.count("POST", "messages/send"), 1u);
  ASSERT_TRUE(replay->remote);
  EXPECT_EQ(gmail_.message(replay->remote->remote_id)->raw, raw);
  // And once more: the record answers without a search or a send.
  gmail_.clear_requests();
  ASSERT_TRUE(run(provider_->send_message(raw, envelope, true)));
  EXPECT_TRUE(gmail_.requests().empty());
}

// With no copy in Sent, the grace decides. At 0 s the replay reports the send as still open and
// posts nothing; at 601 s it posts again. That makes two requests but one stored message, since
// the first was never carried out.
TEST_F(UploadsTest, SendWithOpenOutcomeAndNoCopyWaitsThenSends) {
  const auto raw = make_raw("user@example.com", "b@x.org", "lost", "lost@x");
  const qc::support::SmtpEnvelope envelope{false, "user@example.com", {"b@x.org"}};
  // The request never reached Gmail, but the provider cannot know.
  gmail_.fail_next("POST", "messages/send", lost_answer());
  ASSERT_FALSE(run(provider_->send_message(raw, envelope, true)));
  auto soon = run(provider_->send_message(raw, envelope, true));
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().transmission, Transmission::Started);
  EXPECT_EQ(gmail_.count("POST", "messages/send"), 1u);
  clock_->advance(std::chrono::seconds(601));
  auto later = run(provider_->send_message(raw, envelope, true));
  ASSERT_TRUE(later) << later.error().display_text();
  EXPECT_EQ(gmail_.count("POST", "messages/send"), 2u);
  EXPECT_EQ(gmail_.messages().size(), 1u);
}

TEST_F(UploadsTest, RefusedSendIsNotTransmittedAndMayGoAgain) {
  const auto raw = make_raw("user@example.com", "b@x.org", "busy", "busy@x");
  const qc::support::SmtpEnvelope envelope{false, "user@example.com", {"b@x.org"}};
  // A 429 is a definite refusal, unlike a cut connection, so the outcome is not open. The retry
  // after 4 s only has to outlast the 3 s asked for, not the 600 s grace.
  gmail_.fail_next("POST", "messages/send", fake_https::Response::retry_after(429, "3"));
  auto refused = run(provider_->send_message(raw, envelope, true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ProviderErrorKind::Throttled));
  EXPECT_EQ(refused.error().transmission, Transmission::None);
  clock_->advance(std::chrono::seconds(4));
  ASSERT_TRUE(run(provider_->send_message(raw, envelope, true)));
  EXPECT_EQ(gmail_.messages().size(), 1u);
}

TEST_F(UploadsTest, ImportInsertsOnceAndTakesExistingCopies) {
  const auto label = gmail_.add_label("Archive");
  qc::support::MessageImport item;
  item.raw = std::make_shared<const std::string>(make_raw("a@x.org", "user@example.com", "old", "imp@x"));
  // Taken from the bytes just set; whenever the raw text changes, the fingerprint has to be
  // computed again.
  item.fingerprint = qc::identity::fingerprint_of(item.bytes());
  item.meta.flags.seen = false;
  item.meta.flags.flagged = true;
  item.meta.keywords = {"Kept"};
  auto imported = run(provider_->import_message(ref(label), item));
  ASSERT_TRUE(imported) << imported.error().display_text();
  EXPECT_TRUE(imported->is_imported());
  auto body = gmail_.bodies("POST", "messages").at(0);
  // Only "Archive" was added beforehand, so the label for the keyword was made during the import.
  // Its id is read from the request because the test cannot know it in advance.
  const auto kept = body["labelIds"][0].get<std::string>();
  EXPECT_EQ(gmail_.labels().at(kept), "Kept");
  // Gmail marks unread mail, not read mail, so seen = false adds a label where seen = true would
  // not.
  EXPECT_EQ(body["labelIds"], Json::array({kept, label, "UNREAD", "STARRED"}));

  auto again = run(provider_->import_message(ref(label), item));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote(), imported->remote());
  // Into another label: the copy Gmail holds gets that label too, nothing is inserted.
  auto inbox = run(provider_->import_message(ref("INBOX"), item));
  ASSERT_TRUE(inbox);
  EXPECT_FALSE(inbox->is_imported());
  EXPECT_EQ(gmail_.count("POST", "messages"), 1u);
  auto labels = gmail_.message(imported->remote().remote_id)->labels;
  EXPECT_NE(std::find(labels.begin(), labels.end(), "INBOX"), labels.end());

  // The fingerprint is deliberately left as it was, so it no longer fits the bytes and the import
  // is refused.
  item.raw = std::make_shared<const std::string>(std::string(item.bytes()) + "changed");
  auto mismatch = run(provider_->import_message(ref(label), item));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), protocol_error("MIME fingerprint mismatch"));
}

// The receipt of an earlier import is read as every stored reference is: in either of its two forms, and
// only when each member has its type. A receipt naming another message is a conflict; an unreadable one is
// passed over for the search.
TEST_F(UploadsTest, ImportReadsItsReceiptAsAStoredReference) {
  const auto label = gmail_.add_label("Archive");
  qc::support::MessageImport item;
  item.raw =
      std::make_shared<const std::string>(make_raw("a@x.org", "user@example.com", "kept", "receipt@x"));
  item.fingerprint = qc::identity::fingerprint_of(item.bytes());
  const auto copy = gmail_.add_message(std::string(item.bytes()), {label});
  const auto other = gmail_.add_message(make_raw("b@x.org", "user@example.com", "other", "o@x"), {label});
  // The label is part of the key, so the same content has a separate record for each label it is
  // imported into.
  const std::string key = "mail-import:" + label + ":" + qc::identity::fingerprint_to_hex(item.fingerprint);
  struct Case {
    Json receipt;
    bool conflict;
  };
  // The first two are the array and the object form, the latter without its optional revision;
  // both read well and name the other message. The last two have a number where a string belongs,
  // in the revision and in the account, so they do not count as references.
  const Case cases[] = {
      {Json::array({"1", other, nullptr}), true},
      {Json{{"account_id", "1"}, {"remote_id", other}}, true},
      {Json{{"account_id", "1"}, {"remote_id", other}, {"remote_rev", 7}}, false},
      {Json{{"account_id", 1}, {"remote_id", other}, {"remote_rev", nullptr}}, false},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so that none depends on what the import before it left under
    // this key.
    ASSERT_TRUE(run(state_->write_state(key, c.receipt)));
    auto outcome = run(provider_->import_message(ref(label), item));
    if (c.conflict) {
      ASSERT_FALSE(outcome) << c.receipt.dump();
      EXPECT_EQ(outcome.error().kind(), ProviderErrorKind::Conflict) << c.receipt.dump();
    } else {
      ASSERT_TRUE(outcome) << c.receipt.dump() << " " << outcome.error().display_text();
      EXPECT_FALSE(outcome->is_imported());
      // The search has to arrive at the real copy; getting the other id here would mean the
      // malformed receipt had been believed.
      EXPECT_EQ(outcome->remote().remote_id, copy) << c.receipt.dump();
    }
  }
  EXPECT_EQ(gmail_.count("POST", "messages"), 0u);
}

}  // namespace

// An import whose answer was lost, of a message Gmail's search cannot be asked for by its Message-ID and
// that is older than every other message of the label: the retry compares every message of the label and
// takes the first copy. An insert that never reached Gmail leaves the retry with a conflict, never with a
// second insert.
TEST_F(UploadsTest, ImportWhoseAnswerWasLostIsNeverStoredTwice) {
  const auto label = gmail_.add_label("Archive");
  // The explicit, rising timestamps keep these 120 messages newer than the imported one. Together
  // they make the 121 expected below.
  for (int i = 0; i < 120; ++i)
    gmail_.add_message(make_raw("a@x.org", "user@example.com", "newer " + std::to_string(i),
                                "n" + std::to_string(i) + "/x@x"),
                       {label}, 1'700'000'000'000 + i);
  qc::support::MessageImport item;
  // A slash in the Message-ID keeps it out of Gmail's search; the Date header makes it the oldest.
  item.raw = std::make_shared<const std::string>(make_raw("a@x.org", "user@example.com", "oldest", "a/b@x"));
  item.fingerprint = qc::identity::fingerprint_of(item.bytes());
  gmail_.lose_answer_of_next("POST", "messages", lost_answer());
  auto first = run(provider_->import_message(ref(label), item));
  ASSERT_FALSE(first);
  ASSERT_EQ(gmail_.messages().size(), 121u) << "Gmail stored the message";

  clock_->advance(std::chrono::seconds(601));
  auto retried = run(provider_->import_message(ref(label), item));
  ASSERT_TRUE(retried) << retried.error().display_text();
  EXPECT_FALSE(retried->is_imported());
  EXPECT_EQ(gmail_.message(retried->remote().remote_id)->raw, item.bytes());
  EXPECT_EQ(gmail_.count("POST", "messages"), 1u);
  EXPECT_EQ(gmail_.messages().size(), 121u);

  qc::support::MessageImport unsent = item;
  // Raw text and fingerprint are replaced together; keeping the copied fingerprint would end in a
  // mismatch error before any upload.
  unsent.raw =
      std::make_shared<const std::string>(make_raw("a@x.org", "user@example.com", "never stored", "c/d@x"));
  unsent.fingerprint = qc::identity::fingerprint_of(unsent.bytes());
  gmail_.fail_next("POST", "messages", lost_answer());
  ASSERT_FALSE(run(provider_->import_message(ref(label), unsent)));
  // The waits add up to 1 s and 602 s, one inside the grace and one past it. Unlike a send, an
  // import with an open outcome is not tried again once the grace is over.
  for (auto wait : {std::chrono::seconds(1), std::chrono::seconds(601)}) {
    clock_->advance(wait);
    auto again = run(provider_->import_message(ref(label), unsent));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ProviderError::conflict());
  }
  // One insert request for each of the two items, both from their first attempts; none of the
  // three retries posted.
  EXPECT_EQ(gmail_.count("POST", "messages"), 2u);
  EXPECT_EQ(gmail_.messages().size(), 121u);
  const std::string key = "mail-import:" + label + ":" + qc::identity::fingerprint_to_hex(unsent.fingerprint);
  // The record still says pending, so the import stays open and is not mistaken for a finished
  // one.
  EXPECT_EQ(state_->rows().at(key), (Json{{"pending", true}}));
}
