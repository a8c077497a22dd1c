// The contacts interface of the Exchange provider against the fake server: address books, their
// synchronisation, saving, importing, fetching and deleting contacts, and the directory search.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connected_provider.hpp"
#include "ews_test_support.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ews::testing::contains;
using quillpost_ews::testing::count_of;
using quillpost_ews::testing::protocol_text;

std::string vcard(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\n" + lines + "END:VCARD\r\n";
}

// The text with its folded content lines joined.
std::string unfold(std::string text) {
  for (auto fold = text.find("\r\n "); fold != std::string::npos; fold = text.find("\r\n "))
    text.erase(fold, 3);
  return text;
}

// The calls of one provider that have ended.
struct Finished {
  std::mutex mutex;
  std::vector<std::string> names;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return names.size();
  }
};

boost::asio::awaitable<void> note_when_done(quillpost_contracts::provider::ProviderFuture<RemoteRef> call,
                                            std::shared_ptr<Finished> finished, std::string name) {
  (void)co_await std::move(call);
  std::lock_guard lock(finished->mutex);
  finished->names.push_back(std::move(name));
}

template <class Done>
void wait_for(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class EwsContactsTest : public quillpost_ews::testing::ConnectedProviderTest {
 protected:
  EwsContactsTest() : ConnectedProviderTest(kAccount), book_(ews_.folder_id("contacts")) {}
  // The same id in another account.
  static RemoteRef foreign(const std::string& id) {
    return RemoteRef{.account_id = LocalId::from_row(10), .remote_id = id, .remote_rev = std::nullopt};
  }
  quillpost_contracts::provider::ContactsProvider& contacts() { return *provider_->contacts(); }
  // The Updates of the last UpdateItem request.
  std::string last_updates() const {
    const std::string request = ews_.last_request("UpdateItem");
    const auto begin = request.find("<t:Updates>");
    return begin == std::string::npos ? std::string()
                                      : request.substr(begin, request.find("</t:Updates>") - begin);
  }

  static constexpr LocalId kAccount = LocalId::from_row(9);
  std::string book_;
};

TEST_F(EwsContactsTest, AddressBooksAreTheContactFolders) {
  const std::string work = ews_.add_folder(ews_.folder_id("msgfolderroot"), "Work people", "IPF.Contact");
  ews_.add_folder(ews_.folder_id("msgfolderroot"), "Notes", "IPF.StickyNote");
  auto books = run(contacts().list_address_books());
  ASSERT_TRUE(books) << protocol_text(books.error());
  ASSERT_EQ(books->size(), 2u);
  EXPECT_EQ((*books)[0].remote.remote_id, book_);
  EXPECT_EQ((*books)[0].name, "Contacts");
  EXPECT_TRUE((*books)[0].is_default);
  EXPECT_EQ((*books)[1].remote.remote_id, work);
  EXPECT_FALSE((*books)[1].is_default);
  for (const auto& book : *books) {
    EXPECT_EQ(book.kind, quillpost_contracts::model::AddressBookKind::Personal);
    EXPECT_EQ(book.remote.account_id, kAccount);
    EXPECT_TRUE(book.remote.remote_rev);
  }
  auto caps = run(provider_->capabilities());
  EXPECT_TRUE(caps.contacts && caps.directory_search);
}

TEST_F(EwsContactsTest, SynchronisationPagesAndResumesFromItsCheckpoint) {
  ews_.set_page_size(2);
  const std::string ann = ews_.add_contact(book_, {.fields = {{"DisplayName", "Ann"}}});
  ews_.add_distribution_list(book_, "Team");
  const std::string bo = ews_.add_contact(
      book_, {.fields = {{"DisplayName", "Bo"}}, .emails = {{"EmailAddress1", "bo@x.test"}}});
  const std::string cy = ews_.add_contact(book_, {.fields = {{"DisplayName", "Cy"}}});
  // A stored card that cannot be read leaves that one contact out, not the address book.
  const std::string broken = ews_.add_contact(
      book_, {.properties = {{"Canonical", "not a card"}}, .fields = {{"DisplayName", "Broken"}}});

  auto first = run(contacts().sync_contacts(ref(book_), std::nullopt));
  ASSERT_TRUE(first) << protocol_text(first.error());
  ASSERT_EQ(first->updated.size(), 3u);
  EXPECT_TRUE(first->created.empty());
  EXPECT_EQ(first->updated[0].remote.remote_id, ann);
  EXPECT_EQ(first->updated[1].remote.remote_id, bo);
  EXPECT_EQ(first->updated[2].remote.remote_id, cy);
  EXPECT_EQ(first->updated[1].remote.remote_rev, ews_.item(bo)->change_key);
  EXPECT_TRUE(contains(first->updated[1].vcard, "EMAIL:bo@x.test\r\n"));
  EXPECT_TRUE(first->updated[1].uid.starts_with("urn:quillpost:ews:"));
  EXPECT_TRUE(contains(unfold(first->updated[1].vcard), "UID:" + first->updated[1].uid + "\r\n"));
  ASSERT_EQ(skipped_.size(), 1u);
  EXPECT_EQ(skipped_[0].id, broken);
  EXPECT_FALSE(first->checkpoint.empty());
  EXPECT_GE(count_of(ews_.operations(), "SyncFolderItems"), 3u);

  ews_.set_contact_field(bo, "DisplayName", "Bo Bell");
  ews_.remove_item(cy);
  auto next = run(contacts().sync_contacts(ref(book_), first->checkpoint));
  ASSERT_TRUE(next) << protocol_text(next.error());
  ASSERT_EQ(next->updated.size(), 1u);
  EXPECT_EQ(next->updated[0].remote.remote_id, bo);
  EXPECT_TRUE(contains(next->updated[0].vcard, "FN:Bo Bell\r\n"));
  EXPECT_EQ(next->updated[0].uid, first->updated[1].uid);
  EXPECT_EQ(next->removed, std::vector<std::string>{cy});

  auto quiet = run(contacts().sync_contacts(ref(book_), next->checkpoint));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->updated.empty() && quiet->removed.empty());

  const auto before = ews_.operations().size();
  auto elsewhere = run(contacts().sync_contacts(foreign(book_), std::nullopt));
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().is(ProviderErrorKind::Auth));
  EXPECT_EQ(ews_.operations().size(), before);
}

TEST_F(EwsContactsTest, FetchExportAndDeleteChecksTheirReferences) {
  const std::string ann = ews_.add_contact(book_, {.fields = {{"DisplayName", "Ann"}, {"Surname", "Lee"}}});
  const std::string list = ews_.add_distribution_list(book_, "Team");
  auto fetched = run(contacts().fetch_contact(ref(ann)));
  ASSERT_TRUE(fetched) << protocol_text(fetched.error());
  EXPECT_TRUE(contains(*fetched, "N:Lee;;;;\r\n"));
  EXPECT_EQ(*run(contacts().export_contact(ref(ann))), *fetched);

  struct Case {
    const char* name;
    RemoteRef contact;
    std::string fetch_error;
    std::string delete_error;
  };
  const Case cases[] = {
      {"a distribution list", ref(list), "Expected an Exchange contact", ""},
      {"an item that is gone", ref("C-999999"), "NotFound", "NotFound"},
      {"another account's", foreign(ann), "Auth", "Auth"},
      {"an empty id", ref(""), "Auth", "Auth"},
      {"a stale change key", ref(ann, "ck-stale"), "", "Conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ews_.operations().size();
    auto got = run(contacts().fetch_contact(c.contact));
    EXPECT_EQ(got ? std::string() : protocol_text(got.error()), c.fetch_error);
    auto exported = run(contacts().export_contact(c.contact));
    EXPECT_EQ(exported ? std::string() : protocol_text(exported.error()), c.fetch_error);
    if (c.delete_error.empty()) continue;
    auto deleted = run(contacts().delete_contact(c.contact));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(protocol_text(deleted.error()), c.delete_error);
    if (c.delete_error == "Auth") {
      EXPECT_EQ(ews_.operations().size(), before);
    }
  }
  EXPECT_TRUE(ews_.item(ann));

  ASSERT_TRUE(run(contacts().delete_contact(ref(ann, ews_.item(ann)->change_key))));
  EXPECT_FALSE(ews_.item(ann));
  EXPECT_EQ(ews_.items_in(ews_.folder_id("deleteditems")).size(), 1u);
  EXPECT_TRUE(contains(ews_.last_request("DeleteItem"), "DeleteType=\"MoveToDeletedItems\""));
}

TEST_F(EwsContactsTest, SavingCreatesOnceByUidAndStoresTheCard) {
  // A 3.0 card: the stored copy is the card as the vCard writer gives it.
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c-1\r\nFN:Ann "
      "Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=work:ann@acme.test\r\n"
      "TEL;TYPE=cell:+1 555\r\nNOTE:Met at <the> fair\r\nEND:VCARD\r\n";
  auto saved = run(contacts().save_contact(ref(book_), text, std::nullopt));
  ASSERT_TRUE(saved) << protocol_text(saved.error());
  auto item = ews_.item(saved->remote_id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->folder, book_);
  EXPECT_EQ(item->message.kind, "Contact");
  EXPECT_EQ(saved->remote_rev, item->change_key);
  EXPECT_EQ(item->message.fields.at("DisplayName"), "Ann Lee");
  EXPECT_EQ(item->message.fields.at("Body"), "Met at <the> fair");
  EXPECT_EQ(item->message.emails.at("EmailAddress1"), "ann@acme.test");
  EXPECT_EQ(item->message.phones.at("MobilePhone"), "+1 555");
  EXPECT_EQ(item->message.properties.at("Uid"), "c-1");
  const std::string canonical = item->message.properties.at("Canonical");
  EXPECT_EQ(canonical, quillpost_vcard::write_vcard(*quillpost_vcard::parse_vcard(text)));
  EXPECT_TRUE(canonical.starts_with("BEGIN:VCARD\r\nVERSION:4.0\r\n")) << canonical;
  const std::string request = ews_.last_request("CreateItem");
  const auto body = request.find("<t:Body");
  const auto uid = request.find("PropertyName=\"Uid\"");
  const auto stored = request.find("PropertyName=\"Canonical\"");
  const auto name = request.find("<t:DisplayName>");
  EXPECT_TRUE(body < uid && uid < stored && stored < name) << request;

  // The same UID again, saved or imported: the first item is answered and keeps its content.
  const auto creates = count_of(ews_.operations(), "CreateItem");
  auto again = run(contacts().save_contact(ref(book_), vcard("c-1", "FN:Other\r\n"), std::nullopt));
  ASSERT_TRUE(again) << protocol_text(again.error());
  EXPECT_EQ(again->remote_id, saved->remote_id);
  auto imported = run(contacts().import_contact(ref(book_), vcard("c-1", "FN:Other\r\n"), "c-1"));
  ASSERT_TRUE(imported);
  EXPECT_FALSE(imported->is_imported());
  EXPECT_EQ(imported->remote().remote_id, saved->remote_id);
  EXPECT_EQ(count_of(ews_.operations(), "CreateItem"), creates);
  EXPECT_EQ(ews_.item(saved->remote_id)->message.fields.at("DisplayName"), "Ann Lee");

  auto fresh = run(contacts().import_contact(ref(book_), vcard("c-2", "FN:Bo\r\n"), "c-2"));
  ASSERT_TRUE(fresh) << protocol_text(fresh.error());
  EXPECT_TRUE(fresh->is_imported());
  EXPECT_NE(fresh->remote().remote_id, saved->remote_id);

  struct Refusal {
    const char* name;
    RemoteRef book;
    std::string text;
    std::optional<std::string> import_uid;
    std::string error;
  };
  const Refusal refusals[] = {
      {"import of another UID", ref(book_), vcard("c-3", "FN:x\r\n"), "c-4", "Contact UID mismatch"},
      {"another account's address book", foreign(book_), vcard("c-3", "FN:x\r\n"), std::nullopt, "Auth"},
      {"a card without a name", ref(book_), vcard("c-3", ""), std::nullopt,
       "Contact formatted name is required"},
      {"four e-mails", ref(book_), vcard("c-3", "FN:x\r\nEMAIL:a\r\nEMAIL:b\r\nEMAIL:c\r\nEMAIL:d\r\n"),
       std::nullopt, "Unsupported"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto before = ews_.operations().size();
    auto refused = [&]() -> std::optional<ProviderError> {
      if (r.import_uid) {
        auto imported = run(contacts().import_contact(r.book, r.text, *r.import_uid));
        if (!imported) return imported.error();
      } else if (auto saved = run(contacts().save_contact(r.book, r.text, std::nullopt)); !saved) {
        return saved.error();
      }
      return std::nullopt;
    }();
    ASSERT_TRUE(refused);
    EXPECT_EQ(protocol_text(*refused), r.error);
    if (r.error != "Unsupported") {
      EXPECT_EQ(ews_.operations().size(), before);
    }
    EXPECT_EQ(count_of(ews_.operations(), "CreateItem"), creates + 1);
  }
}

// Exchange's schema wants at least one Entry in a contact's EmailAddresses, PhoneNumbers and
// PhysicalAddresses: a new contact that has none of a kind is created without that collection.
TEST_F(EwsContactsTest, ANewContactLeavesOutTheCollectionsItHasNothingFor) {
  struct Case {
    const char* uid;
    const char* lines;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"n-1", "FN:Name Only\r\n", {}},
      {"n-2", "FN:Mail\r\nEMAIL:mail@x.test\r\n", {"EmailAddresses"}},
      {"n-3", "FN:Phone\r\nTEL;TYPE=home:+1 555\r\n", {"PhoneNumbers"}},
      {"n-4", "FN:Post\r\nADR;TYPE=work:;;1 Rd;Town;;99;NL\r\n", {"PhysicalAddresses"}},
      {"n-5",
       "FN:All\r\nEMAIL:a@x.test\r\nTEL:1\r\nADR:;;2 Rd;Town;;9;NL\r\n",
       {"EmailAddresses", "PhysicalAddresses", "PhoneNumbers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto saved = run(contacts().save_contact(ref(book_), vcard(c.uid, c.lines), std::nullopt));
    ASSERT_TRUE(saved) << protocol_text(saved.error());
    const std::string request = ews_.last_request("CreateItem");
    for (const char* collection : {"EmailAddresses", "PhysicalAddresses", "PhoneNumbers"}) {
      const bool expected = std::ranges::find(c.written, collection) != c.written.end();
      EXPECT_EQ(contains(request, std::string("<t:") + collection + ">"), expected) << collection;
    }
    auto fetched = run(contacts().fetch_contact(*saved));
    ASSERT_TRUE(fetched) << protocol_text(fetched.error());
    EXPECT_EQ(quillpost_vcard::parse_vcard(*fetched)->uid, c.uid);
  }
  EXPECT_EQ(ews_.item(run(contacts().import_contact(ref(book_), vcard("n-6", "FN:Imported\r\n"), "n-6"))
                          ->remote()
                          .remote_id)
                ->message.fields.at("DisplayName"),
            "Imported");
}

TEST_F(EwsContactsTest, ASaveWaitsForTheAccountsOtherWritesBeforeItLooksAtItsCard) {
  // A first save holds the write gate while its CreateItem waits for its answer.
  ews_.hold_answers_of("CreateItem");
  auto finished = std::make_shared<Finished>();
  rt_.spawn(note_when_done(contacts().save_contact(ref(book_), vcard("g-1", "FN:First\r\n"), std::nullopt),
                           finished, "first save"));
  wait_for([&] { return ews_.held_answers() == 1; });
  ASSERT_EQ(ews_.held_answers(), 1u);
  // A card that cannot be read, and one for another account's book, are refused only once it is their turn.
  rt_.spawn(note_when_done(contacts().save_contact(ref(book_), "not a card", std::nullopt), finished,
                           "unreadable card"));
  rt_.spawn(note_when_done(contacts().save_contact(foreign(book_), vcard("g-2", "FN:B\r\n"), std::nullopt),
                           finished, "foreign book"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(finished->count(), 0u);
  ews_.release_held();
  wait_for([&] { return finished->count() == 3; });
  EXPECT_EQ(finished->count(), 3u);
}

TEST_F(EwsContactsTest, UpdatesWriteEveryFieldAndOnlyTheIndexedEntriesThatChanged) {
  const std::string original = vcard("c-7",
                                     "FN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL:one@x.test\r\nEMAIL:two@x.test\r\n"
                                     "ADR;TYPE=work:;;1 Main St;Springfield;;;\r\nTEL;TYPE=home:1\r\n");
  auto saved = run(contacts().save_contact(ref(book_), original, std::nullopt));
  ASSERT_TRUE(saved) << protocol_text(saved.error());

  // The second e-mail and the business city go; the phone stays.
  const std::string edited = vcard("c-7",
                                   "FN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL:one@x.test\r\n"
                                   "ADR;TYPE=work:;;1 Main St;;;;\r\nTEL;TYPE=home:1\r\n");
  auto updated = run(contacts().save_contact(ref(book_), edited, *saved));
  ASSERT_TRUE(updated) << protocol_text(updated.error());
  EXPECT_EQ(updated->remote_id, saved->remote_id);
  EXPECT_NE(updated->remote_rev, saved->remote_rev);
  const std::string updates = last_updates();
  const std::string drop_email =
      "<t:DeleteItemField><t:IndexedFieldURI FieldURI=\"contacts:EmailAddress\" "
      "FieldIndex=\"EmailAddress2\"/>"
      "</t:DeleteItemField>";
  const std::string set_email =
      "<t:SetItemField><t:IndexedFieldURI FieldURI=\"contacts:EmailAddress\" FieldIndex=\"EmailAddress1\"/>"
      "<t:Contact><t:EmailAddresses><t:Entry Key=\"EmailAddress1\">one@x.test</t:Entry></t:EmailAddresses>"
      "</t:Contact></t:SetItemField>";
  const std::string drop_city =
      "<t:DeleteItemField><t:IndexedFieldURI FieldURI=\"contacts:PhysicalAddress:City\" "
      "FieldIndex=\"Business\"/>"
      "</t:DeleteItemField>";
  ASSERT_TRUE(contains(updates, drop_email + set_email)) << updates;
  EXPECT_TRUE(contains(updates, drop_city)) << updates;
  EXPECT_FALSE(contains(updates, "PhysicalAddress:State")) << updates;
  EXPECT_FALSE(contains(updates, "FieldIndex=\"Home\"")) << updates;
  auto item = ews_.item(saved->remote_id);
  EXPECT_EQ(item->message.emails.size(), 1u);
  EXPECT_EQ(item->message.addresses.at("Business").count("City"), 0u);
  EXPECT_EQ(item->message.addresses.at("Business").at("Street"), "1 Main St");
  EXPECT_EQ(item->message.phones.at("HomePhone"), "1");

  // Nothing changed: every ordinary field and both properties are still written. A reference without
  // change key is resolved to the item's current one first.
  auto same = run(contacts().save_contact(ref(book_), edited, ref(saved->remote_id)));
  ASSERT_TRUE(same) << protocol_text(same.error());
  const std::string unchanged = last_updates();
  for (const char* uri : {"item:Body", "contacts:DisplayName", "contacts:GivenName", "contacts:CompanyName",
                          "contacts:JobTitle", "contacts:Surname"})
    EXPECT_TRUE(contains(unchanged, std::string("<t:FieldURI FieldURI=\"") + uri + "\"/>")) << uri;
  EXPECT_TRUE(contains(unchanged, "PropertyName=\"Uid\""));
  EXPECT_TRUE(contains(unchanged, "PropertyName=\"Canonical\""));
  EXPECT_FALSE(contains(unchanged, "DeleteItemField"));
  EXPECT_TRUE(contains(ews_.last_request("UpdateItem"), "ChangeKey=\"" + *updated->remote_rev + "\""));

  struct Refusal {
    const char* name;
    std::string text;
    RemoteRef existing;
    std::string error;
  };
  const Refusal refusals[] = {
      {"a stale change key", edited, *updated, "Conflict"},
      {"another UID", vcard("c-8", "FN:Ann\r\n"), ref(saved->remote_id), "Contact UID cannot change"},
      {"a contact that is gone", edited, ref("C-999999"), "NotFound"},
      {"another account's contact", edited, foreign("x"), "Auth"},
  };
  const auto writes = count_of(ews_.operations(), "UpdateItem");
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto result = run(contacts().save_contact(ref(book_), r.text, r.existing));
    ASSERT_FALSE(result);
    EXPECT_EQ(protocol_text(result.error()), r.error);
  }
  // Only the stale change key reached the server's UpdateItem, which refused it.
  EXPECT_EQ(count_of(ews_.operations(), "UpdateItem"), writes + 1);
}

TEST_F(EwsContactsTest, AnUpdateChecksTheBookAndTheCardBeforeTheSessionAndTheContactAfter) {
  const std::string card = vcard("c-9", "FN:Ann\r\n");
  // A card that cannot be read says so before the contact's reference is looked at.
  auto unreadable = run(contacts().save_contact(ref(book_), "not a card", foreign("C-1")));
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().is(ProviderErrorKind::Auth)) << unreadable.error().display_text();
  // Not signed in: the session's answer, before the contact's reference is looked at.
  quillpost_ews::EwsProvider idle(kAccount);
  auto unsigned_in = run(idle.contacts()->save_contact(ref(book_), card, foreign("C-1")));
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error(),
            ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired));
  auto refused = run(contacts().save_contact(ref(book_), card, foreign("C-1")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  EXPECT_EQ(count_of(ews_.operations(), "GetItem") + count_of(ews_.operations(), "UpdateItem"), 0u);
}

TEST_F(EwsContactsTest, SavedCardComesBackWhole) {
  const std::string text = vcard(
      "c-9",
      "FN:Ann "
      "Lee\r\nN:Lee;Ann;Quinn;Dr.;\r\nEMAIL;TYPE=work:ann@acme.test\r\nEMAIL;TYPE=home:ann@home.test\r\n"
      "TEL;TYPE=fax:+1 555\r\nTEL;TYPE=\"cell,voice\":+1 666\r\nADR;TYPE=home:PO Box 4;;1 Rd;Town;;99;NL\r\n"
      "BDAY:19800229\r\nNOTE:first\\nsecond\r\nPHOTO:data:image/png;base64,iVBORw0KGgo=\r\nX-OWN:kept\r\n");
  auto saved = run(contacts().save_contact(ref(book_), text, std::nullopt));
  ASSERT_TRUE(saved) << protocol_text(saved.error());
  auto synced = run(contacts().sync_contacts(ref(book_), std::nullopt));
  ASSERT_TRUE(synced) << protocol_text(synced.error());
  ASSERT_EQ(synced->updated.size(), 1u);
  EXPECT_EQ(synced->updated[0].uid, "c-9");
  EXPECT_EQ(synced->updated[0].vcard, text);

  // A card without a photo stays without one.
  auto plain = run(contacts().save_contact(ref(book_), vcard("c-10", "FN:Bo\r\n"), std::nullopt));
  ASSERT_TRUE(plain);
  auto fetched = run(contacts().fetch_contact(*plain));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, vcard("c-10", "FN:Bo\r\n"));

  // Another client renames the contact: the name is the server's, the rest is still the card's.
  ews_.set_contact_field(saved->remote_id, "GivenName", "Anna");
  auto changed = run(contacts().sync_contacts(ref(book_), synced->checkpoint));
  ASSERT_TRUE(changed) << protocol_text(changed.error());
  ASSERT_EQ(changed->updated.size(), 2u);  // the renamed card and the new one, by id
  ASSERT_EQ(changed->updated[0].remote.remote_id, saved->remote_id);
  const std::string& merged = changed->updated[0].vcard;
  EXPECT_TRUE(contains(merged, "N:Lee;Anna;;;\r\n")) << merged;
  for (const char* kept : {"EMAIL;TYPE=work:ann@acme.test\r\n", "TEL;TYPE=fax:+1 555\r\n", "PO Box 4",
                           "BDAY:19800229\r\n", "PHOTO:data:image/png", "X-OWN:kept\r\n"})
    EXPECT_TRUE(contains(merged, kept)) << kept << "\n" << merged;
}

TEST_F(EwsContactsTest, DirectorySearch) {
  ews_.set_directory({
      {.name = "Annex Room", .email = "annex@acme.test", .mailbox = false},
      {.name = "Ann Lee", .email = "ann@acme.test", .company = "Acme", .phones = {"+1 555", "+1 666"}},
      {.name = "Joanne Po", .email = "jo@acme.test", .contact = false},
      {.name = "Hannah <Q>", .email = "hq@acme.test"},
      {.name = "Anneke", .email = "anneke@acme.test"},
  });
  using quillpost_contracts::support::DirectoryEntry;
  struct Case {
    const char* name;
    std::string query;
    std::uint32_t limit;
    bool sent;
    std::vector<DirectoryEntry> expected;
  };
  const Case cases[] = {
      {"white space only", " \t\xE3\x80\x80", 50, false, {}},
      {"empty", "", 50, false, {}},
      {"nobody", "zed", 50, true, {}},
      {"one match", "hannah <q", 50, true, {{"Hannah <Q>", {"hq@acme.test"}, {}, ""}}},
      {"several, the first without mailbox, limited to two",
       "ann",
       2,
       true,
       {{"Ann Lee", {"ann@acme.test"}, {"+1 555", "+1 666"}, "Acme"},
        {"Joanne Po", {"jo@acme.test"}, {}, std::nullopt}}},
      {"a limit of zero still asks", "ann", 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = count_of(ews_.operations(), "ResolveNames");
    auto found = run(contacts().search_directory(c.query, c.limit));
    ASSERT_TRUE(found) << protocol_text(found.error());
    EXPECT_EQ(*found, c.expected);
    EXPECT_EQ(count_of(ews_.operations(), "ResolveNames"), before + (c.sent ? 1 : 0));
  }
  // The query goes as given, escaped, not trimmed.
  ASSERT_TRUE(run(contacts().search_directory(" a&b ", 5)));
  const std::string request = ews_.last_request("ResolveNames");
  EXPECT_TRUE(contains(request, "<m:UnresolvedEntry> a&amp;b </m:UnresolvedEntry>")) << request;
  EXPECT_TRUE(contains(request, "ReturnFullContactData=\"true\" SearchScope=\"ActiveDirectoryContacts\""));
}

}  // namespace
