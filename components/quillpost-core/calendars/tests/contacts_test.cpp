// Contacts over Local Folders and a server account: drafts, cards, revisions, search and deletion.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/contact_store.hpp"

namespace quillpost_core::testing {
namespace {

namespace contacts = quillpost_core::contacts;
namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_core::contacts::ContactDraft;

/// The settings text of an account row written directly, as the account writer stores it.
std::string stored_settings(const std::string& email) {
  // Goes through the contract type and its JSON codec instead of a hand-written literal, so the
  // text follows whatever field names and format the codec uses.
  quillpost_contracts::support::AccountSettings settings;
  settings.email = email;
  settings.display_name = "A";
  settings.colour = "#000000";
  settings.sync_window = quillpost_contracts::model::SyncWindow::all();
  return quillpost_contracts::json::to_json_text(settings);
}

/// The stored capability set of an account that serves contacts.
std::string contacts_capabilities() {
  quillpost_contracts::provider::CapabilitySet capabilities;
  capabilities.contacts = true;
  return quillpost_contracts::json::to_json_text(capabilities);
}

// Opens a core for each test and drives the contact commands as a client would: draft builds the
// input, create saves it and expects success, search lists names, and stored_card reads back the
// card text that was saved.
class ContactsTest : public CoreFixture {
 protected:
  // The core must be open before the lookup, because both the query and local_folders() go through
  // it. The lookup counts on Local Folders already having its address book at that point.
  ContactsTest() {
    open_or_fail();
    book = LocalId::from_row(query_int("SELECT id FROM addressbooks WHERE account_id=" +
                                       std::to_string(core().local_folders().value())));
  }

  // A draft with neither id nor expected revision, which is what marks it as a creation. Tests
  // that edit a contact set both.
  ContactDraft draft(std::string name, std::string email = {}) {
    ContactDraft d;
    d.addressbook_id = book;
    // Taken from the name, so two drafts with the same name share a token and count as the same
    // creation. The fixed parts alone are 19 characters, more than the 15 that DraftsAreChecked
    // sees refused. It must be built before the next line moves the name away.
    d.creation_token = "contact-" + name + "-0123456789";
    d.display_name = std::move(name);
    if (!email.empty()) d.emails.push_back({"work", email});
    return d;
  }

  // A failed save is recorded but does not end the test: the caller gets a default contact, so
  // later checks may fail as well. Look at the first failure reported.
  model::Contact create(const ContactDraft& d) {
    auto saved = run(contacts::upsert_contact(core(), d));
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : model::Contact{};
  }

  // Without a books argument every book is searched, while an empty list matches nothing. The
  // limit of 200 is the highest that the service is seen to take; SearchAndPages has 201 refused.
  // Names come back in the order of the listing, so tests can check sorting too.
  std::vector<std::string> search(std::optional<std::string> query,
                                  std::optional<std::vector<LocalId>> books = std::nullopt) {
    auto page = run(contacts::list_contacts(core(), std::move(books), std::move(query), 0, 200));
    EXPECT_TRUE(page) << page.error().message;
    std::vector<std::string> names;
    if (page)
      for (const auto& c : *page) names.push_back(c.display_name);
    return names;
  }

  // Follows the reference held in the object passed in, not the current row. After an edit, pass
  // the contact that the edit returned to see the new card.
  std::string stored_card(const model::Contact& contact) {
    auto bytes = quillpost_store::blobs::read_blob(core().store(), contact.vcard_blob_ref);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  LocalId book;
};

TEST_F(ContactsTest, DraftsAreChecked) {
  struct Case {
    std::string what;
    std::function<void(ContactDraft&)> edit;
    std::string message;
  };
  // Each case makes one edit to a draft that is otherwise valid. The blank name holds a UTF-8
  // no-break space between two plain ones, so blankness covers more than ASCII spaces. The token
  // with a tab is 17 characters long, so its length is not what gets it refused.
  const std::vector<Case> cases = {
      {"blank name", [](ContactDraft& d) { d.display_name = " \xC2\xA0 "; }, "Invalid contact fields"},
      {"label with a space",
       [](ContactDraft& d) {
         d.emails = {{"my work", "a@b.example"}};
       },
       "Invalid contact fields"},
      {"NUL in a value",
       [](ContactDraft& d) {
         // The length is given because a string made from the literal alone would end at the NUL;
         // the four bytes are 1, 2, NUL and 3. The literal is split because \0 followed directly
         // by 3 would be read as a single octal escape.
         d.phones = {{"", std::string("12\0"
                                      "3",
                                      4)}};
       },
       "Invalid contact fields"},
      {"51 addresses",
       [](ContactDraft& d) {
         // The empty label is not the fault here: CreateChangeAndDelete saves a phone without a
         // label.
         d.emails.assign(51, {"", "a@b.example"});
       },
       "Invalid contact fields"},
      {"long phone",
       [](ContactDraft& d) {
         d.phones = {{"", std::string(4097, '1')}};
       },
       "Invalid contact fields"},
      {"revision on a new contact", [](ContactDraft& d) { d.expected_revision.emplace(); },
       "An existing contact requires its current revision"},
      {"change without revision", [](ContactDraft& d) { d.id = LocalId::from_row(4); },
       "An existing contact requires its current revision"},
      {"short token", [](ContactDraft& d) { d.creation_token = std::string(15, 'x'); },
       "A new contact requires a fresh creation token"},
      {"tab in token", [](ContactDraft& d) { d.creation_token = "0123456789\t123456"; },
       "A new contact requires a fresh creation token"},
  };
  for (const Case& c : cases) {
    // A fresh draft for each case keeps one edit from leaking into the next.
    ContactDraft d = draft("Checked");
    c.edit(d);
    auto saved = run(contacts::upsert_contact(core(), d));
    // ASSERT rather than EXPECT, since error() may only be read when the result holds no value.
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().message, c.message) << c.what;
  }
}

// One contact goes through its whole life, and the steps depend on each other: each save or delete
// has to name the revision left by the step before it.
TEST_F(ContactsTest, CreateChangeAndDelete) {
  ContactDraft first = draft("Ada Lovelace", "ada@engines.example");
  first.given = "Ada";
  first.family = "Lovelace";
  // The semicolon and comma are separators in a vCard. The model must return them as typed, while
  // the stored card must carry them with backslashes.
  first.org = "Analytical; Engines, Ltd";
  first.phones = {{"", "+44 20 1234"}};
  auto created = create(first);
  EXPECT_EQ(created.display_name, "Ada Lovelace");
  EXPECT_EQ(created.org, "Analytical; Engines, Ltd");
  EXPECT_EQ(created.emails, (std::vector<model::Labelled>{{"work", "ada@engines.example"}}));
  // Local Folders names a contact by its own id.
  EXPECT_EQ(created.remote.remote_id, std::to_string(created.id.value()));
  const std::string card = stored_card(created);
  EXPECT_NE(card.find("ORG:Analytical\\; Engines\\, Ltd\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("TEL:+44 20 1234\r\n"), std::string::npos) << card;

  // A retried creation finds the first contact; the same token with other content is refused.
  EXPECT_EQ(create(first).id, created.id);
  // Keeps the token of the first draft and differs only in its notes, so the refusal has to come
  // from comparing the content.
  ContactDraft other = first;
  other.notes = "changed";
  auto reused = run(contacts::upsert_contact(core(), other));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message, "Creation token already used with different contact content");

  // A line the form does not show survives an edit made through the form.
  const std::string with_photo = card.substr(0, card.find("END:VCARD")) + "X-PET:cat\r\nEND:VCARD\r\n";
  // Stores the extended card as a blob of its own. The returned reference serves twice: as the
  // hash written into the row and as the revision the next edit expects.
  auto blob = quillpost_store::blobs::put_blob(
      core().store(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(with_photo.data()),
                                                    with_photo.size()));
  ASSERT_TRUE(blob);
  // Writes the row directly, behind the service, as if the card had gained a line from elsewhere.
  // The hash is an SQL blob literal and so needs hex text. From here on the current revision is
  // *blob, no longer created.vcard_blob_ref.
  exec_sql("UPDATE contacts SET vcard_blob_hash=x'" +
           quillpost_contracts::identity::fingerprint_to_hex(*blob) +
           "' WHERE id=" + std::to_string(created.id.value()));

  // Starting from the first draft keeps every form field but the notes as it was. The id and
  // expected revision turn the draft into an edit.
  ContactDraft change = first;
  change.id = created.id;
  change.creation_token.reset();
  change.expected_revision = *blob;
  change.notes = "First programmer";
  auto changed = run(contacts::upsert_contact(core(), change));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->notes, "First programmer");
  EXPECT_NE(stored_card(*changed).find("X-PET:cat"), std::string::npos);

  // The identical edit again. The first one stored a new card, so *blob is now out of date and the
  // save is refused instead of overwriting newer content.
  auto stale = run(contacts::upsert_contact(core(), change));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Contact changed; reload before saving");
  // Deletion checks the revision by the same rule, with its own message.
  auto stale_delete = run(contacts::delete_contact(core(), created.id, *blob));
  ASSERT_FALSE(stale_delete);
  EXPECT_EQ(stale_delete.error().message, "Contact changed; reload before deleting");

  ASSERT_TRUE(run(contacts::delete_contact(core(), created.id, changed->vcard_blob_ref)));
  EXPECT_TRUE(search(std::nullopt).empty());
  // In Local Folders the contact is gone for reads by id as well. Compare the server account test,
  // where a deleted contact can still be read.
  auto gone = run(contacts::get_contact(core(), created.id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code.name(), "Protocol");
}

// A contact or address book that does not exist is reported as a failed read of the local storage, by
// every operation that names one.
TEST_F(ContactsTest, AMissingContactOrAddressBookIsAFailedStorageRead) {
  // A real contact supplies a genuine revision, so in the edit and delete cases only the id is
  // wrong. It is also the single row counted at the end.
  const model::Contact stored = create(draft("Ada Lovelace"));
  const LocalId missing = LocalId::from_row(424242);
  ContactDraft edit = draft("Ada Lovelace");
  edit.id = missing;
  edit.creation_token.reset();
  edit.expected_revision = stored.vcard_blob_ref;
  // Stays a creation, with its token and without an id, so the missing address book is its only
  // fault.
  ContactDraft elsewhere = draft("Charles Babbage");
  elsewhere.addressbook_id = missing;
  struct Case {
    std::string name;
    std::function<std::optional<CoreError>()> call;
  };
  // Generic, so that calls with different result types fit the one signature in Case. An empty
  // optional means the call succeeded.
  const auto outcome = [](const auto& result) {
    return result ? std::optional<CoreError>() : std::optional<CoreError>(result.error());
  };
  const Case cases[] = {
      {"read", [&] { return outcome(run(contacts::get_contact(core(), missing))); }},
      {"edit", [&] { return outcome(run(contacts::upsert_contact(core(), edit))); }},
      {"delete",
       [&] { return outcome(run(contacts::delete_contact(core(), missing, stored.vcard_blob_ref))); }},
      {"creation in a missing book",
       [&] { return outcome(run(contacts::upsert_contact(core(), elsewhere))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CoreError> failure = c.call();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code.name(), "Protocol");
    EXPECT_EQ(failure->message, "Local storage operation failed");
    EXPECT_FALSE(failure->retryable);
  }
  // Still one row: the refused creation added nothing and the refused deletion left the real
  // contact alone.
  EXPECT_EQ(query_int("SELECT count(*) FROM contacts"), 1);
}

TEST_F(ContactsTest, ReplayedCreationOfADeletedContactIsRefused) {
  ContactDraft d = draft("Grace Hopper", "grace@navy.example");
  auto created = create(d);
  // A creation leaves a settings row keyed by book id and contact uid, whose value is the new
  // contact's id as a bare number, so query_int can read it.
  const std::string key = "internal.contact_creation." + std::to_string(book.value()) + ":" + created.uid;
  EXPECT_EQ(query_int("SELECT value_json FROM settings WHERE key='" + key + "'"), created.id.value());
  ASSERT_TRUE(run(contacts::delete_contact(core(), created.id, created.vcard_blob_ref)));

  // The same draft again (a retried request) must not bring the contact back under another id.
  auto replayed = run(contacts::upsert_contact(core(), d));
  ASSERT_FALSE(replayed) << "came back as id " << replayed->id.value();
  EXPECT_EQ(replayed.error().code.name(), "Conflict");
  EXPECT_EQ(replayed.error().message, "The created contact was deleted; start a new contact");
  EXPECT_TRUE(search(std::nullopt).empty());

  // A fresh token creates a new contact, whose id is not the deleted one's.
  d.creation_token = "another-token-0123456789";
  // Name and address are unchanged, so the token alone makes this a new creation.
  auto fresh = create(d);
  // Greater, not merely different: SQLite can hand out the highest row id again after a delete
  // unless something prevents it, and an old reference would then point at the wrong contact.
  EXPECT_GT(fresh.id.value(), created.id.value());
}

TEST_F(ContactsTest, SearchAndPages) {
  create(draft("bob Builder", "bob@build.example"));
  ContactDraft carol = draft("Carol", "carol@home.example");
  // Gives Carol a second address that holds both "work" and "acme", which the searches below rely
  // on.
  carol.emails.push_back({"", "c.work@acme.example"});
  create(carol);
  ContactDraft dave = draft("Dave");
  dave.org = "ACME Corp";
  create(dave);
  create(draft("alice 100%"));

  // The order ignores case. A bytewise sort would put Carol and Dave before alice and bob, and
  // creation order would put alice last.
  EXPECT_EQ(search(std::nullopt), (std::vector<std::string>{"alice 100%", "bob Builder", "Carol", "Dave"}));
  EXPECT_EQ(search("BUILD"), std::vector<std::string>{"bob Builder"});
  // Carol is found through her second address and Dave through his organisation, so the search
  // covers more than names and first addresses.
  EXPECT_EQ(search("acme"), (std::vector<std::string>{"Carol", "Dave"}));
  // The LIKE wildcards are taken literally. Left unescaped, "%" and "_" would each match all four
  // contacts.
  EXPECT_EQ(search("%"), std::vector<std::string>{"alice 100%"});
  EXPECT_EQ(search("_"), std::vector<std::string>{});
  // Only the addresses themselves are searched, not the form they are stored in.
  for (const char* form : {"value", "label", "\"", "\":\"", "{"})
    EXPECT_EQ(search(std::string(form)), std::vector<std::string>{}) << form;
  EXPECT_EQ(search("work"), std::vector<std::string>{"Carol"});
  // An empty list of books means no books, not all of them; leaving the list out means all.
  EXPECT_TRUE(search(std::nullopt, std::vector<LocalId>{}).empty());
  EXPECT_EQ(search(std::nullopt, std::vector<LocalId>{book}).size(), 4u);

  // Offset 1 and limit 2 over alice, bob, Carol, Dave give bob and Carol.
  auto page = run(contacts::list_contacts(core(), std::nullopt, std::nullopt, 1, 2));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].display_name, "bob Builder");

  // Each row breaks one limit: a page size of 0, a page size of 201, 201 books, or a query of 4097
  // bytes. A zero in the second or third place leaves that argument out.
  for (auto [limit, books, query] :
       {std::tuple{0u, std::size_t{0}, std::size_t{0}}, std::tuple{201u, 0ul, 0ul},
        std::tuple{10u, 201ul, 0ul}, std::tuple{10u, 0ul, 4097ul}}) {
    std::optional<std::vector<LocalId>> ids;
    // The same book repeated 201 times, so the limit counts entries, duplicates included.
    if (books) ids = std::vector<LocalId>(books, book);
    std::optional<std::string> text;
    if (query) text = std::string(query, 'q');
    auto refused = run(contacts::list_contacts(core(), ids, text, 0, limit));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Contact query exceeds its limits");
  }
}

TEST_F(ContactsTest, ServerAccountContactsWaitForTheServer) {
  // The accounts are written as rows without capabilities. Account 700 accepts a contact below
  // before any capability is stored for it, while 710, of kind imap, refuses one.
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
      "VALUES(700,'ews','Work','me@work.example','#112233',0,'" +
      stored_settings("me@work.example") + "',0)");
  exec_sql("INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(701,700,'Work','book')");
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
      "VALUES(710,'imap','Mail','me@mail.example','#112233',0,'" +
      stored_settings("me@mail.example") + "',0)");
  exec_sql("INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(711,710,'Collected','collected')");

  ContactDraft d = draft("Colleague", "col@work.example");
  d.addressbook_id = LocalId::from_row(711);
  auto refused = run(contacts::upsert_contact(core(), d));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not supported: Contact provider");

  d.addressbook_id = LocalId::from_row(701);
  auto saved = create(d);
  // Named by its own id until the server names it; the queued change creates it there.
  EXPECT_EQ(saved.remote.remote_id, std::to_string(saved.id.value()));
  // The kind column holds JSON text, hence the double quotes inside the SQL string. json_extract
  // gives NULL both for an absent key and for a JSON null, so either form counts as a change
  // without an existing contact.
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"UpsertContact\"' AND account_id=700 AND "
                      "json_extract(payload_json,'$.existing') IS NULL"),
            1);
  // The save also asks for a sync of the account, which is what gets the queued change sent.
  ASSERT_FALSE(scheduler->requests().empty());
  EXPECT_EQ(scheduler->requests().back().account, 700);
  // The revision is right here; the unsent change alone blocks the deletion.
  auto pending = run(contacts::delete_contact(core(), saved.id, saved.vcard_blob_ref));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message,
            "This item has a pending server change; synchronize before editing again");

  // Stands in for a finished sync by marking the queued changes done, so the same deletion now
  // goes through.
  exec_sql("UPDATE local_ops SET state='done'");
  ASSERT_TRUE(run(contacts::delete_contact(core(), saved.id, saved.vcard_blob_ref)));
  EXPECT_TRUE(search("Colleague").empty());
  // The contact has left the listing but can still be read by id, unlike one deleted from Local
  // Folders.
  EXPECT_TRUE(run(contacts::get_contact(core(), saved.id)));

  // A server account's address books are writable only when the account serves contacts.
  exec_sql("UPDATE accounts SET capabilities_json='" + contacts_capabilities() + "' WHERE id=700");
  auto books = run(contacts::list_addressbooks(core()));
  ASSERT_TRUE(books) << books.error().message;
  // The three books are 701, 711 and the one in Local Folders.
  ASSERT_EQ(books->size(), 3u);
  EXPECT_EQ(books->back().account_id, core().local_folders());
  // Only 711 is read-only, as no contacts capability was stored for its account. The Local Folders
  // book is writable without one.
  for (const auto& b : *books) EXPECT_EQ(b.can_write, b.id != LocalId::from_row(711)) << b.name;
}

// Address books come account by account (Local Folders last, the others by sort order then id), each
// account's by id, accounts being removed left out; the store gives an account's books as stored.
TEST_F(ContactsTest, AddressBooksAreListedAccountByAccount) {
  // Sort order runs against the ids, so sorting by id alone would show up: 820 has order 0, 810
  // has 1 and 800 has 2.
  for (const auto& [id, order] : std::vector<std::pair<int, int>>{{800, 2}, {810, 1}, {820, 0}}) {
    const std::string email = "a" + std::to_string(id) + "@x.example";
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(" +
        std::to_string(id) + ",'imap','A','" + email + "','#112233'," + std::to_string(order) + ",'" +
        stored_settings(email) + "',0)");
  }
  exec_sql("UPDATE accounts SET capabilities_json='" + contacts_capabilities() +
           "' WHERE id IN(800,810,820)");
  // 905 goes in before 901, and the directory book is stored as not writable, so order, kind and
  // write flag can each be checked against the row.
  exec_sql(
      "INSERT INTO addressbooks(id,account_id,name,remote_id,kind,can_write) VALUES"
      "(905,800,'B2','b2','directory',0),(901,800,'B1','b1','personal',1),(903,810,'A1','a1','personal',1),"
      "(902,820,'G1','g1','personal',1)");
  // This settings key marks account 820 as being removed. By sort order its book 902 would
  // otherwise come first.
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.820','true')");

  auto books = run(contacts::list_addressbooks(core()));
  ASSERT_TRUE(books) << books.error().message;
  std::vector<std::int64_t> ids;
  for (const auto& b : *books) ids.push_back(b.id.value());
  // Four books: 903, 901, 905 and the Local Folders one. The size must hold before the next check
  // steps three places past begin().
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ((std::vector<std::int64_t>(ids.begin(), ids.begin() + 3)),
            (std::vector<std::int64_t>{903, 901, 905}));
  EXPECT_EQ(books->back().account_id, core().local_folders());

  // The store's listing of one account: every book by id, kind and write flag as stored, even while the
  // account is being removed.
  auto own = quillpost_store::list_addressbooks(core().store(), 800);
  ASSERT_TRUE(own) << own.error().debug_string();
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].id.value(), 901);
  EXPECT_EQ((*own)[1].kind, model::AddressBookKind::Directory);
  EXPECT_FALSE((*own)[1].can_write);
  EXPECT_EQ((*own)[1].remote.remote_id, "b2");
  EXPECT_EQ((*own)[1].account_id.value(), 800);
  // The store still gives book 902 of the account being removed; leaving such accounts out is done
  // above the store.
  EXPECT_EQ(quillpost_store::list_addressbooks(core().store(), 820)->size(), 1u);
  // A stored book without its server id does not read.
  exec_sql("UPDATE addressbooks SET remote_id=NULL WHERE id=905");
  // One unreadable book fails the whole listing; book 901 is not returned on its own.
  EXPECT_FALSE(quillpost_store::list_addressbooks(core().store(), 800));
}

// The store's own listing answers at most 200 contacts whatever the limit, and reads each contact as its
// lookup does: a row id below 1 fails the list.
TEST_F(ContactsTest, TheStoreListsAtMostTwoHundredContacts) {
  const std::string b = std::to_string(book.value());
  // A 32-byte hash written as 64 hex digits. The contacts below share this one blob row, which is
  // inserted first so that their hash refers to something.
  const std::string card = "x'" + std::string(64, '7') + "'";
  exec_sql("INSERT INTO blobs(hash,refcount,size,stored_size,created_at) VALUES(" + card + ",1,10,10,0)");
  // The recursive query counts i from 1 to 201, giving ids 5001 to 5201: one contact more than the
  // listing returns.
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<201) "
      "INSERT INTO contacts(id,addressbook_id,uid,vcard_blob_hash,display_name,emails_json,phones_json,"
      "addresses_json) SELECT 5000+i," +
      b + ",'u'||i," + card + ",'C'||i,'[]','[]','[]' FROM n");
  // A limit of 1000 is quietly cut to 200 here, while the service's list_contacts refuses anything
  // above 200.
  auto page = quillpost_store::contact_rows::list_contacts(core().store(), std::nullopt, "", 0, 1000);
  ASSERT_TRUE(page) << page.error().debug_string();
  EXPECT_EQ(page->size(), 200u);

  exec_sql(
      "INSERT INTO contacts(id,addressbook_id,uid,vcard_blob_hash,display_name,emails_json,phones_json,"
      "addresses_json) VALUES(0," +
      b + ",'zero'," + card + ",'Zero','[]','[]','[]')");
  // The query narrows the list to the row with id 0, as the others are named C1 to C201. SQLite
  // accepts that id; reading it as a contact id does not.
  auto zero = quillpost_store::contact_rows::list_contacts(core().store(), std::nullopt, "Zero", 0, 10);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), quillpost_store::StoreError::invalid("ID must be a positive SQLite row ID"));
}

// A contact saved in an address book of a server account that is being removed is refused where its change
// would be queued.
TEST_F(ContactsTest, ASaveInAnAccountBeingRemovedIsRefusedAtItsQueuedChange) {
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
      "VALUES(700,'ews','Work','me@work.example','#112233',0,'" +
      stored_settings("me@work.example") + "',0)");
  exec_sql("INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(701,700,'Work','book')");
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.700','true')");
  ContactDraft d = draft("Leaving", "leave@work.example");
  d.addressbook_id = LocalId::from_row(701);
  auto refused = run(contacts::upsert_contact(core(), d));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This account is being removed");
  // No contact row is left behind, so the save and its queued change succeed or fail together.
  EXPECT_EQ(query_int("SELECT count(*) FROM contacts WHERE addressbook_id=701"), 0);
}

}  // namespace
}  // namespace quillpost_core::testing
