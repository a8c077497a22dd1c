// The recipients of confirmed sends: recent use, and collected contacts in Local Folders.

#include "quillpost_store/parts/collected_contacts.hpp"

#include "outbound_fixture.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/parts/submission_attempts.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace cc = collected_contacts;
namespace sr = send_replay;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// Records the recipients of sends, first by direct calls and then through a whole confirmed send,
// and checks the recent-use rows and the contacts collected from them. recipient builds an entry
// with a stored card, and record_recipients counts its use and, once an account of kind 'local'
// exists, may create a contact for it. The last test must follow the order of a real send: store
// the submission, claim it, begin the attempt, store the receipt, then record the sent message.
// All of those steps after the first share one ReplayContext.
class CollectedRecipientsTest : public OutboundStoreTest {
 public:
  // A test that does not call this has no Local Folders account, and record_recipients then
  // creates no contacts.
  std::int64_t add_local_account() {
    exec(db_,
         "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) "
         "VALUES('local','Local Folders','','#000','{}',0)");
    return db_.last_insert_rowid();
  }
  cc::CollectedRecipient recipient(const std::string& email, const std::string& name) {
    cc::CollectedRecipient r;
    r.email = email;
    r.name = name;
    // The uid comes from the address alone, so recording the same address again yields the same
    // uid whatever the display name.
    r.uid = cc::recipient_uid(email);
    const std::string card = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + r.uid + "\r\nFN:" + name +
                             "\r\nEMAIL:" + email + "\r\nEND:VCARD\r\n";
    auto blob = blobs::put_blob(
        *store_,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(card.data()), card.size()));
    EXPECT_TRUE(blob.has_value());
    r.vcard_blob_hash = *blob;
    return r;
  }
  std::string recent() {
    return text(db_,
                "SELECT coalesce(group_concat(email||'='||name||'x'||uses,' '),'') FROM (SELECT * FROM "
                "recent_recipients ORDER BY email)");
  }
};

TEST_F(CollectedRecipientsTest, RecentUseAlwaysContactsOnlyWithLocalFolders) {
  // Bo's name equals his address, which is how an entry without a display name looks.
  std::vector<cc::CollectedRecipient> first{recipient("ann@example.org", "Ann"),
                                            recipient("bo@example.org", "bo@example.org")};
  auto without = cc::record_recipients(first, db_);
  ASSERT_TRUE(without.has_value()) << without.error().debug_string();
  EXPECT_FALSE(without->local_account_id.has_value());
  EXPECT_TRUE(without->created_contacts.empty());
  // The flag is written into the caller's own elements, so the vector has to be inspected after
  // the call.
  EXPECT_FALSE(first[0].collected);
  EXPECT_EQ(recent(), "ann@example.org=Annx1 bo@example.org=bo@example.orgx1");

  const auto local = add_local_account();
  // Another account's contact already holds Bo, in other letter case.
  exec(db_, "INSERT INTO addressbooks(account_id,name,remote_id) VALUES(" + std::to_string(world_.account) +
                ",'B','b')");
  // The book's id is read while this string is built, before the contact insert runs and changes
  // last_insert_rowid.
  exec(db_, "INSERT INTO contacts(addressbook_id,uid,emails_json) VALUES(" +
                std::to_string(db_.last_insert_rowid()) +
                ",'x','[{\"label\":\"work\",\"value\":\"BO@Example.org\"}]')");
  // A second send to Ann without a display name keeps her stored name.
  std::vector<cc::CollectedRecipient> second{recipient("ann@example.org", "ann@example.org"),
                                             recipient("bo@example.org", "Bo"),
                                             recipient("cy@example.org", "Cy")};
  auto with = cc::record_recipients(second, db_);
  ASSERT_TRUE(with.has_value()) << with.error().debug_string();
  EXPECT_EQ(with->local_account_id, std::optional<std::int64_t>(local));
  // Ann and Cy get contacts; Bo is passed over because the other account's contact matches him
  // regardless of case. Ann's earlier recorded use does not count as a contact.
  ASSERT_EQ(with->created_contacts.size(), 2u);
  EXPECT_TRUE(second[0].collected);
  EXPECT_FALSE(second[1].collected);
  EXPECT_TRUE(second[2].collected);
  // Bo's stored name was only his address, so the real name replaces it, while Ann's real name
  // survives an entry that carries only her address. Both counts rise to 2.
  EXPECT_EQ(recent(), "ann@example.org=Annx2 bo@example.org=Box2 cy@example.org=Cyx1");
  EXPECT_EQ(
      text(db_, "SELECT name||'/'||can_write FROM addressbooks WHERE remote_id='local-collected-contacts'"),
      "Collected contacts/1");
  const auto ann = std::to_string(with->created_contacts[0]);
  // A collected contact's remote_id is its own row id as text.
  EXPECT_EQ(text(db_, "SELECT remote_id||'|'||display_name||'|'||emails_json FROM contacts WHERE id=" + ann),
            ann + "|ann@example.org|[{\"label\":\"email\",\"value\":\"ann@example.org\"}]");

  // The same uid in the book again creates nothing, even once the address left the contact.
  exec(db_, "UPDATE contacts SET emails_json='[]' WHERE id=" + ann);
  std::vector<cc::CollectedRecipient> third{recipient("ann@example.org", "Ann")};
  auto again = cc::record_recipients(third, db_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->created_contacts.empty());
  // Two calls ran with a Local Folders account present, and the second reused the book made by the
  // first.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM addressbooks WHERE remote_id='local-collected-contacts'"), 1);
}

TEST_F(CollectedRecipientsTest, RecipientsOfASendAndTheirCards) {
  const std::vector<quillpost_contracts::model::Address> draft{{std::string("  "), "ann@example.org"},
                                                               {std::string("Bo Brown"), "BO@example.org"}};
  auto list = cc::recipients_of_send(
      "Me@Example.org",
      {" Ann@Example.org ", "me@example.org", "bo@example.org", "ann@example.org", "new@example.org"}, draft);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].email, "ann@example.org");
  EXPECT_EQ(list[0].name, "ann@example.org");
  EXPECT_EQ(list[1].name, "Bo Brown");
  EXPECT_EQ(list[2].name, "new@example.org");
  EXPECT_EQ(list[1].uid, cc::recipient_uid("bo@example.org"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(list[1].uid.rfind("recipient-", 0), 0u);
}

TEST_F(CollectedRecipientsTest, ConfirmedSendCollectsItsRecipients) {
  const auto local = add_local_account();
  const auto draft = add_draft(*store_, db_, world_, "draft");
  // Brings the stored totals in line with the rows before the send, so that the later comparisons
  // test the changes the send makes.
  ASSERT_TRUE(recount_folder_totals(db_, world_.account).has_value());
  const std::vector<std::uint8_t> bytes{'m', 'i', 'm', 'e'};
  auto request = send_request(draft, bytes);
  request.envelope.to = {"You@Example.org", "me@example.org"};
  auto queued = store_prepared_submission(*store_, request);
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  sr::ReplayContext context{*store_, world_.account, std::nullopt};
  ASSERT_TRUE(sr::claim_next_local_op(context).has_value());
  QP_ASSERT_OK(sr::begin_submission_attempt(
      context, RemoteRef{LocalId::from_row(world_.account), "d-1", std::nullopt}));
  quillpost_contracts::support::SendReceipt receipt{
      "<x@example.org>", RemoteRef{LocalId::from_row(world_.account), "s-1", std::nullopt}};
  // Queued in the Outbox, then sending: the totals follow the draft.
  expect_totals_match_recount(db_, world_.account);
  QP_ASSERT_OK(sr::store_submission_receipt(context, receipt));
  // Copied from the active operation, so the downloaded message names the same blob as the queued
  // payload.
  const auto blob_ref = context.active->send->payload.blob_ref;
  const sr::DownloadedMessage sent{bytes, blob_ref, quillpost_contracts::DateTime{1'765'000'000, 0}};
  quillpost_contracts::support::RemoteMessage metadata;
  metadata.remote = RemoteRef{LocalId::from_row(world_.account), "", std::nullopt};
  metadata.size = bytes.size();
  const SearchDocument terms{"Hello", "", "", "", ""};
  // A recipient whose card cannot be written fails the record and leaves the send confirmed.
  auto refused =
      sr::record_sent_message(context, sent, metadata, terms,
                              [](std::string_view, std::string_view,
                                 std::string_view) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::invalid("Invalid recipient card"));
  // The refused record leaves no contact behind, and the same context can be used again for the
  // retry that follows.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM contacts"), 0);
  QP_ASSERT_OK(sr::record_sent_message(
      context, sent, metadata, terms, [](std::string_view uid, std::string_view, std::string_view email) {
        return std::optional<std::string>("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + std::string(uid) +
                                          "\r\nFN:x\r\nEMAIL:" + std::string(email) + "\r\nEND:VCARD\r\n");
      }));

  expect_totals_match_recount(db_, world_.account);
  EXPECT_EQ(recent(), "you@example.org=you@example.orgx1");
  // Joined through the address book to check the owner: the contact belongs to the Local Folders
  // account, not to the account that sent the message.
  EXPECT_EQ(
      scalar(
          db_,
          "SELECT count(*) FROM contacts c JOIN addressbooks b ON b.id=c.addressbook_id WHERE b.account_id=" +
              std::to_string(local) + " AND c.uid='" + cc::recipient_uid("you@example.org") + "'"),
      1);
  // The card's one reference belongs to the contact now.
  EXPECT_EQ(scalar(db_, "SELECT b.refcount FROM contacts c JOIN blobs b ON b.hash=c.vcard_blob_hash"), 1);
  // Turns the raw hash column back into a Fingerprint for read_blob. The query names no contact
  // because just one exists here.
  auto card = blobs::read_blob(*store_, [&] {
    quillpost_contracts::identity::Fingerprint f;
    auto raw = quillpost_store::testing::raw_sql(db_).query_value<std::vector<std::uint8_t>>(
        "SELECT vcard_blob_hash FROM contacts");
    EXPECT_TRUE(raw.has_value() && raw->size() == 32);
    // The EXPECT_ above does not stop the lambda, so the size is tested again before the copy into
    // the fixed-size array.
    if (raw && raw->size() == 32) std::copy(raw->begin(), raw->end(), f.bytes.begin());
    return f;
  }());
  ASSERT_TRUE(card.has_value());
  EXPECT_NE(std::string(card->begin(), card->end()).find("EMAIL:you@example.org"), std::string::npos);
}

}  // namespace
}  // namespace quillpost_store::testing
