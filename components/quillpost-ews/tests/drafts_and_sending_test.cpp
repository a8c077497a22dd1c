// Drafts and sending of the Exchange provider against the fake Exchange server: a draft is found again by
// the fingerprint of its bytes (so a save whose answer was lost is not created twice), a saved draft is
// sent as it is with SendItem, and a message is checked against its send envelope before anything is sent.

#include <gtest/gtest.h>

#include <algorithm>

#include "connected_provider.hpp"
#include "ews_test_support.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::provider::Transmission;
using quillpost_contracts::support::SmtpEnvelope;
using quillpost_ews::testing::count_of;
using quillpost_ews::testing::protocol_text;

// Drives the provider's save_draft and send_message and judges them by what the fake server holds
// afterwards: the items in a folder, the log of operations and the messages sent. A save returns a
// reference with an id and a change key; a later save passes it back to name the item to replace,
// while a send finds its draft by the message bytes alone. This helper builds the envelope that a
// send is checked against. The operation log grows through a test, so counts are either totals for
// the whole test or compared with a number taken earlier.
SmtpEnvelope envelope(std::vector<std::string> to, bool delivery_receipt = false) {
  SmtpEnvelope out;
  out.request_delivery_receipt = delivery_receipt;
  out.from = "jo@example.test";
  out.to = std::move(to);
  return out;
}

class EwsDraftsTest : public quillpost_ews::testing::ConnectedProviderTest {
 protected:
  EwsDraftsTest() : ConnectedProviderTest(kAccount) {}

  RemoteRef drafts() const { return ref(ews_.folder_id("drafts")); }

  // Static, because it is handed to the base constructor before any member of this class exists.
  // The test of a foreign copy uses row 8, so the two must stay different.
  static constexpr LocalId kAccount = LocalId::from_row(7);
  // The exact bytes matter, line ends included: a draft is matched by them, so a change of one
  // character makes it another message.
  static constexpr const char* kDraft =
      "From: jo@example.test\r\nTo: ann@example.test\r\nSubject: plan\r\nMessage-ID: "
      "<d1@example.test>\r\n\r\nDraft body\r\n";
};

TEST_F(EwsDraftsTest, ADraftSavedAgainAfterItsAnswerWasLostIsNotCreatedTwice) {
  // The server still carries out the CreateItem and only its answer is lost, which is why the save
  // fails and yet one item is in the folder.
  ews_.lose_answer_of("CreateItem");
  auto lost = run(provider_->save_draft(drafts(), kDraft, std::nullopt));
  ASSERT_FALSE(lost);
  ASSERT_EQ(ews_.items_in(drafts().remote_id).size(), 1u);

  // No earlier copy is passed, as the caller never got a reference. The retry can recognise the
  // stored draft only by its bytes, and has to return that item's current id and change key.
  auto again = run(provider_->save_draft(drafts(), kDraft, std::nullopt));
  ASSERT_TRUE(again) << again.error().display_text();
  auto kept = ews_.items_in(drafts().remote_id);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(again->remote_id, kept[0].id);
  EXPECT_EQ(again->remote_rev, kept[0].change_key);
  EXPECT_EQ(count_of(ews_.operations(), "CreateItem"), 1u);
}

TEST_F(EwsDraftsTest, ASavedDraftIsUpdatedInPlaceAndAnUnchangedOneIsNotWritten) {
  auto first = run(provider_->save_draft(drafts(), kDraft, std::nullopt));
  ASSERT_TRUE(first) << first.error().display_text();

  // The same bytes again: nothing is written.
  const auto writes = count_of(ews_.operations(), "UpdateItem") + count_of(ews_.operations(), "CreateItem");
  auto same = run(provider_->save_draft(drafts(), kDraft, *first));
  ASSERT_TRUE(same) << same.error().display_text();
  EXPECT_EQ(same->remote_id, first->remote_id);
  // Updates and creates are added up, so neither an update in place nor a second copy can slip
  // through.
  EXPECT_EQ(count_of(ews_.operations(), "UpdateItem") + count_of(ews_.operations(), "CreateItem"), writes);

  // New bytes replace the content of the same item.
  const std::string edited =
      "From: jo@example.test\r\nTo: ann@example.test\r\nSubject: plan B\r\n\r\nNew\r\n";
  auto second = run(provider_->save_draft(drafts(), edited, *first));
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_EQ(second->remote_id, first->remote_id);
  // The id stays and the change key moves on, so *first now carries an outdated key. The third
  // save below relies on that.
  EXPECT_NE(second->remote_rev, first->remote_rev);
  auto kept = ews_.items_in(drafts().remote_id);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].message.mime, edited);
  EXPECT_EQ(kept[0].message.subject, "plan B");

  // The change key of the first save is long gone: the draft is still the one replaced.
  auto third = run(provider_->save_draft(drafts(), kDraft, *first));
  ASSERT_TRUE(third) << third.error().display_text();
  EXPECT_EQ(third->remote_id, first->remote_id);
  // These are the bytes of the first save, but the item holds the edited ones by now. Deciding
  // from the old reference that nothing changed would leave "plan B" on the server.
  EXPECT_EQ(ews_.item(first->remote_id)->message.mime, kDraft);
  EXPECT_EQ(ews_.items_in(drafts().remote_id).size(), 1u);
}

TEST_F(EwsDraftsTest, ADraftWhoseFlagsWereSetIsReplacedByItsPreparedCopyAndSent) {
  // The program marks its new draft read and unflagged; that write gives the item a change key the
  // caller never learns, so the prepared copy comes with the change key of the first save.
  auto saved = run(provider_->save_draft(drafts(), kDraft, std::nullopt));
  ASSERT_TRUE(saved) << saved.error().display_text();
  quillpost_contracts::support::FlagsPatch flags;
  flags.seen = true;
  flags.flagged = false;
  ASSERT_TRUE(run(provider_->set_flags({*saved}, flags)));
  // Guards the premise of the test: if setting the flags left the change key alone, the next save
  // would not be using an outdated one.
  ASSERT_NE(ews_.item(saved->remote_id)->change_key, saved->remote_rev);

  // From, To, Message-ID and Date all differ from the saved text, so the bytes cannot lead to the
  // item. Only the id in *saved ties the two together.
  const std::string prepared =
      "From: \"Jo\" <jo@example.test>\r\nTo: <ann@example.test>\r\nSubject: plan\r\nMessage-ID: "
      "<d2@example.test>\r\nDate: Sat, 19 Dec 2026 18:43:37 +0000\r\n\r\nDraft body\r\n";
  auto replaced = run(provider_->save_draft(drafts(), prepared, *saved));
  ASSERT_TRUE(replaced) << replaced.error().display_text();
  EXPECT_EQ(replaced->remote_id, saved->remote_id);
  EXPECT_EQ(ews_.item(saved->remote_id)->message.mime, prepared);

  // The send is given no reference. It finds the draft by the prepared bytes, so replacing the
  // content must also have renewed the fingerprint the item is found by; otherwise the message
  // would be uploaded anew and the draft would stay behind.
  auto receipt = run(provider_->send_message(prepared, envelope({"ann@example.test"}), true));
  ASSERT_TRUE(receipt) << receipt.error().display_text();
  auto sent = ews_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].draft, saved->remote_id);
  EXPECT_EQ(sent[0].mime, prepared);
  EXPECT_TRUE(ews_.items_in(drafts().remote_id).empty());
}

TEST_F(EwsDraftsTest, AnEarlierCopyOfAnotherAccountIsRefusedOnceSignedIn) {
  const RemoteRef foreign{.account_id = LocalId::from_row(8), .remote_id = "I-1", .remote_rev = std::nullopt};
  // The session comes first: a provider not signed in says so.
  quillpost_ews::EwsProvider idle(kAccount);
  auto unsigned_in = run(idle.save_draft(drafts(), kDraft, foreign));
  ASSERT_FALSE(unsigned_in);
  // The two different errors fix the order of the checks: the session is looked at before the
  // account of the earlier copy. With the order reversed, this save would report PermissionDenied.
  EXPECT_EQ(unsigned_in.error(),
            ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired));
  auto refused = run(provider_->save_draft(drafts(), kDraft, foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  // The refusal is decided from the reference alone, without looking up the item on the server or
  // creating a new one.
  EXPECT_EQ(count_of(ews_.operations(), "GetItem") + count_of(ews_.operations(), "CreateItem"), 0u);
}

TEST_F(EwsDraftsTest, ADraftGoneFromTheServerIsNotFoundAndNotCreatedAgain) {
  auto first = run(provider_->save_draft(drafts(), kDraft, std::nullopt));
  ASSERT_TRUE(first);
  // Removes the item behind the provider's back, as a deletion from another client would. The next
  // save also has new bytes, so no stored draft could match them.
  ews_.remove_item(first->remote_id);
  auto gone = run(provider_->save_draft(drafts(), "Subject: other\r\n\r\nx\r\n", *first));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ProviderErrorKind::NotFound));
  // An empty folder shows that the save did not bring the deleted draft back as a new item.
  EXPECT_TRUE(ews_.items_in(drafts().remote_id).empty());
}

TEST_F(EwsDraftsTest, SendingTheBytesOfASavedDraftSendsThatDraft) {
  auto saved = run(provider_->save_draft(drafts(), kDraft, std::nullopt));
  ASSERT_TRUE(saved);
  // Taken after the save, so the draft's own CreateItem is in the number and only a further one
  // would break the comparison.
  const auto creates = count_of(ews_.operations(), "CreateItem");
  auto receipt = run(provider_->send_message(kDraft, envelope({"ann@example.test"}), true));
  ASSERT_TRUE(receipt) << receipt.error().display_text();
  EXPECT_EQ(receipt->message_id, "d1@example.test");
  EXPECT_FALSE(receipt->remote);
  auto operations = ews_.operations();
  EXPECT_EQ(count_of(operations, "CreateItem"), creates);
  EXPECT_EQ(count_of(operations, "SendItem"), 1u);
  // Normal importance, no receipts and no blind copies: the draft is sent without changing it first.
  EXPECT_EQ(count_of(operations, "UpdateItem"), 0u);
  // The last argument of send_message, true here, asks for a copy of the sent message. It appears
  // in the request as SaveItemToFolder with the sent items folder as the target.
  EXPECT_NE(ews_.last_request("SendItem").find("<m:SendItem SaveItemToFolder=\"true\">"), std::string::npos);
  EXPECT_NE(ews_.last_request("SendItem").find("<t:DistinguishedFolderId Id=\"sentitems\">"),
            std::string::npos);
  auto sent = ews_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].draft, saved->remote_id);
  // The item leaves the drafts and a single one appears in the sent items, so the message is not
  // left in both places.
  EXPECT_TRUE(ews_.items_in(drafts().remote_id).empty());
  EXPECT_EQ(ews_.items_in(ews_.folder_id("sentitems")).size(), 1u);
}

TEST_F(EwsDraftsTest, ASavedDraftGetsItsBlindCopiesAndReceiptsBeforeItIsSent) {
  ASSERT_TRUE(run(provider_->save_draft(drafts(), kDraft, std::nullopt)));
  // Recipients missing from the message's own headers become blind copies. ANN matches the To line
  // when case is ignored and drops out; the two spellings of zed are one address. Four envelope
  // entries therefore leave two blind copies.
  auto receipt = run(provider_->send_message(
      kDraft,
      envelope({"ANN@example.test", "Zed@Example.test", "Hidden@Example.test", "zed@example.TEST"},
               /*delivery_receipt=*/true),
      false));
  ASSERT_TRUE(receipt) << receipt.error().display_text();
  // The blind copies and the receipt request travel together in a single UpdateItem.
  EXPECT_EQ(count_of(ews_.operations(), "UpdateItem"), 1u);
  // The last argument was false, so the request must name no folder for a copy; find returning
  // npos means the text is absent.
  EXPECT_EQ(ews_.last_request("SendItem").find("SavedItemFolderId"), std::string::npos);
  auto sent = ews_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Lowercased, in byte order, each once.
  EXPECT_EQ(sent[0].bcc, (std::vector<std::string>{"hidden@example.test", "zed@example.test"}));
  EXPECT_TRUE(sent[0].delivery_receipt);
  EXPECT_FALSE(sent[0].read_receipt);
  EXPECT_FALSE(sent[0].saved);
  EXPECT_TRUE(ews_.items_in(ews_.folder_id("sentitems")).empty());
}

TEST_F(EwsDraftsTest, AMessageNotSavedAsADraftIsUploadedWithItsImportanceAndReceipts) {
  ASSERT_TRUE(run(provider_->save_draft(drafts(), kDraft, std::nullopt)));
  // One byte differs from the saved draft.
  const std::string raw =
      "From: jo@example.test\r\nTo: ann@example.test\r\nSubject: plan\r\nMessage-ID: <d1@example.test>\r\n"
      "Importance: high\r\nDisposition-Notification-To: jo@example.test\r\n\r\nDraft body!\r\n";
  // The Message-ID is that of the saved draft, yet the message must not be sent as that draft: the
  // match goes by the bytes, not by the id.
  auto receipt = run(provider_->send_message(raw, envelope({"ann@example.test"}), false));
  ASSERT_TRUE(receipt) << receipt.error().display_text();
  EXPECT_EQ(count_of(ews_.operations(), "SendItem"), 0u);
  EXPECT_NE(ews_.last_request("CreateItem").find("MessageDisposition=\"SendOnly\""), std::string::npos);
  EXPECT_EQ(ews_.last_request("CreateItem").find("SavedItemFolderId"), std::string::npos);
  auto sent = ews_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mime, raw);
  // The header value "high" turns into the Exchange value "High", and Disposition-Notification-To
  // sets the read receipt. The delivery receipt comes from the envelope instead, which does not
  // ask for one here.
  EXPECT_EQ(sent[0].importance, "High");
  EXPECT_TRUE(sent[0].read_receipt);
  EXPECT_FALSE(sent[0].delivery_receipt);
  EXPECT_TRUE(sent[0].bcc.empty());
  // The saved draft stays where it was, because what went out was a separate upload.
  EXPECT_EQ(ews_.items_in(drafts().remote_id).size(), 1u);
}

TEST_F(EwsDraftsTest, AMessageThatDisagreesWithItsEnvelopeIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string raw;
    SmtpEnvelope envelope;
    const char* text;
  };
  const std::string plain = "From: jo@example.test\r\nTo: ann@example.test\r\nSubject: s\r\n\r\nx\r\n";
  SmtpEnvelope other_sender = envelope({"ann@example.test"});
  other_sender.from = "someone@else.test";
  // The first two rows fail on the envelope itself, the others on comparing it with the headers.
  // Every To and Cc address has to be in the envelope. The reverse is allowed, as extra envelope
  // addresses are blind copies, but a Bcc header is refused even when the envelope agrees. From
  // must hold exactly one address, the envelope's sender.
  const Case cases[] = {
      {"no recipients", plain, envelope({}),
       "Exchange send requires this account's sender and at least one recipient"},
      {"another sender", plain, other_sender,
       "Exchange send requires this account's sender and at least one recipient"},
      {"a To missing from the envelope", plain, envelope({"bob@example.test"}),
       "Message recipients differ from the send envelope"},
      {"a Cc missing from the envelope",
       "From: jo@example.test\r\nTo: ann@example.test\r\nCc: cy@example.test\r\nSubject: s\r\n\r\nx\r\n",
       envelope({"ann@example.test"}), "Message recipients differ from the send envelope"},
      {"a Bcc header, even one the envelope names",
       "From: jo@example.test\r\nTo: ann@example.test\r\nBcc: hid@example.test\r\nSubject: s\r\n\r\nx\r\n",
       envelope({"ann@example.test", "hid@example.test"}),
       "Message recipients differ from the send envelope"},
      {"two senders",
       "From: jo@example.test, ann@example.test\r\nTo: ann@example.test\r\nSubject: s\r\n\r\nx\r\n",
       envelope({"ann@example.test"}), "Message sender differs from the send envelope"},
      {"a From of another mailbox",
       "From: boss@example.test\r\nTo: ann@example.test\r\nSubject: s\r\n\r\nx\r\n",
       envelope({"ann@example.test"}), "Message sender differs from the send envelope"},
      {"no From", "To: ann@example.test\r\nSubject: s\r\n\r\nx\r\n", envelope({"ann@example.test"}),
       "Message sender differs from the send envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, so a failure points at the row that caused a request.
    // Transmission::None and the unchanged count have to agree: the error tells the caller that
    // nothing went out.
    const auto before = ews_.operations().size();
    auto refused = run(provider_->send_message(c.raw, c.envelope, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(protocol_text(refused.error()), c.text);
    EXPECT_EQ(refused.error().transmission, Transmission::None);
    EXPECT_EQ(ews_.operations().size(), before);
  }
  EXPECT_TRUE(ews_.sent().empty());

  // The account's address in other letter case is the account's sender.
  SmtpEnvelope capitals = envelope({"ann@example.test"});
  capitals.from = "JO@Example.TEST";
  // The same plain text passes with a matching envelope, which also shows that the rows using it
  // were refused for their envelope and not for the message.
  EXPECT_TRUE(run(provider_->send_message(plain, capitals, true)));
}

}  // namespace
