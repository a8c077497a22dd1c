// Google contacts: People persons to vCard and back (the program's clientData entries, what an update keeps),
// and the contacts interface against the stateful fake People service.

#include <gtest/gtest.h>

#include <functional>

#include "fake_google_apis.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_gmail/contacts.hpp"
#include "quillpost_gmail/tasks.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace {

using namespace quillpost_gmail;
using namespace quillpost_gmail::contacts;
using fake::FakeGoogleApis;
using nlohmann::json;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderErrorKind;
namespace qc = quillpost_contracts;
namespace fake_https = quillpost_test_support::fake_https;

// Wraps property lines into a version 4.0 card. The body must end each of its lines with CRLF
// itself, because END:VCARD is appended straight after it; without the last break it would run
// into the final property.
std::string card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:4.0\r\n" + body + "END:VCARD\r\n";
}

// The line break is part of the match, so a value has to end where expected: "FN:Ann" does not
// match a card that says "FN:Ann Lee". The start is not tied to a line start.
bool holds(const std::string& text, const std::string& line) {
  return text.find(line + "\r\n") != std::string::npos;
}

// The id is what follows "people/", and it must be non-empty and hold no further slash:
// "people/c123" gives "c123", while "people/" and "people/a/b" are errors rather than empty or
// shortened ids.
TEST(GoogleContactIds, ResourceNames) {
  struct Case {
    std::string name;
    // Empty when the name must be refused.
    std::optional<std::string> id;
  };
  const Case cases[] = {{"people/c123", "c123"},           {"people/x", "x"},
                        {"people/", std::nullopt},         {"people/a/b", std::nullopt},
                        {"contactGroups/x", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    auto id = contact_id_from_resource_name(c.name);
    // Both branches are spelled as optionals so that an error compares equal to an empty
    // expectation, and one check covers accepted and refused names.
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.id) << c.name;
    if (!id) {
      EXPECT_EQ(id.error().display_text(),
                "Invalid data or provider response: Invalid Google contact identifier");
    }
  }
}

// Values and parameters are treated differently: a semicolon or newline in a value is escaped and
// so survives, while the characters that would end or break a TYPE parameter are dropped from it.
TEST(GooglePersonToVcard, MappedFields) {
  // In these literals a pair of strings becomes an object member and one more brace level becomes
  // an array, so "organizations" is an array of one object. "phoneNumbers" is an array holding a
  // plain string, to show that an entry of the wrong shape does not fail the whole person.
  const json person = {
      {"resourceName", "people/c1"},
      {"etag", "e"},
      {"names", {{{"displayName", "Ann Lee"}, {"givenName", "Ann"}, {"familyName", "Lee"}}}},
      {"organizations", {{{"name", "Acme; Inc"}, {"title", "Boss"}}}},
      {"emailAddresses",
       {{{"type", "wo:r;k\""}, {"value", "ann@example.com"}}, {{"value", "a2@example.com"}}}},
      {"phoneNumbers", {"not an object"}},
      {"addresses",
       {{{"type", "home"}, {"streetAddress", "1 Main St; Apt 2"}, {"city", "Town"}, {"country", "NZ"}}}},
      {"biographies", {{{"value", "Met at\nthe fair"}}}},
  };
  auto text = person_to_vcard(person);
  ASSERT_TRUE(text) << text.error().display_text();
  // The type wo:r;k" comes out as work. The malformed phone entry still yields a TEL line with
  // empty type and value. ADR has seven positions (box, extended, street, city, region, postal
  // code, country), so the missing region and postal code leave ";;;" between Town and NZ.
  for (const std::string line :
       {"UID:people/c1@google", "FN:Ann Lee", "N:Lee;Ann;;;", "ORG:Acme\\; Inc", "TITLE:Boss",
        "EMAIL;TYPE=work:ann@example.com", "EMAIL;TYPE=:a2@example.com",
        "TEL;TYPE=:", "ADR;TYPE=home:;;1 Main St\\; Apt 2;Town;;;NZ", "NOTE:Met at\\nthe fair"})
    EXPECT_TRUE(holds(*text, line)) << line << " in\n" << *text;
  // Parsing the result shows that the escaped text is still a readable card. With no stored UID in
  // the person, the UID is the resource name followed by "@google".
  auto parsed = quillpost_vcard::parse_vcard(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uid, "people/c1@google");
}

TEST(GooglePersonToVcard, NamelessPersonsStillSync) {
  // A contact holding only an address or a number has no display name at Google.
  struct Case {
    json person;
    // The complete FN line expected, property name included.
    std::string fn;
  };
  // FN falls back to the e-mail address, to the phone number, or in the end to the resource name,
  // so the card has a name in each case.
  const Case cases[] = {
      {{{"resourceName", "people/c1"}, {"emailAddresses", {{{"value", "x@example.com"}}}}},
       "FN:x@example.com"},
      {{{"resourceName", "people/c2"}, {"phoneNumbers", {{{"value", "+64 1"}}}}}, "FN:+64 1"},
      {{{"resourceName", "people/c3"}}, "FN:people/c3"},
  };
  for (const auto& c : cases) {
    auto text = person_to_vcard(c.person);
    ASSERT_TRUE(text) << c.person.dump() << text.error().display_text();
    EXPECT_TRUE(holds(*text, c.fn)) << *text;
  }
  // A person without a usable resource name cannot be identified later, so a value that is not an
  // object, an empty name and an absent name all fail the conversion instead of giving a card with
  // an invented UID.
  for (const json& bad : {json::array(), json{{"resourceName", ""}}, json{{"names", json::array()}}}) {
    auto text = person_to_vcard(bad);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display_text(), "Invalid data or provider response: Incomplete Google response");
  }
}

// Follows one card to a person and back. BDAY and X-CUSTOM have no mapped field in this
// conversion, so they can return only through the copy of the card that the person carries in
// clientData.
TEST(GoogleVcardToPerson, CreationAndStoredCardRoundTrip) {
  const std::string text = card(
      "UID:u-1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=work:ann@example.com\r\nTEL;TYPE=cell:+64 21\r\n"
      "ADR;TYPE=home:;;1 Main St;Town;;9000;NZ\r\nADR;TYPE=work:;;2 Quay\\; Level 3;Port;;9010;NZ\r\n"
      "BDAY:19800101\r\nX-CUSTOM:kept\r\n");
  auto person = vcard_to_person(text, std::nullopt);
  ASSERT_TRUE(person) << person.error().display_text();
  // The FN text goes into unstructuredName, while the parts of N fill givenName and familyName.
  // The extra braces make the expected value an array of one object.
  EXPECT_EQ((*person)["names"],
            (json{{{"givenName", "Ann"}, {"familyName", "Lee"}, {"unstructuredName", "Ann Lee"}}}));
  EXPECT_EQ((*person)["emailAddresses"], (json{{{"type", "work"}, {"value", "ann@example.com"}}}));
  EXPECT_EQ((*person)["addresses"][0]["streetAddress"], "1 Main St");
  EXPECT_EQ((*person)["addresses"][0]["postalCode"], "9000");
  // A semicolon inside a component stays in it, and the later components keep their places.
  EXPECT_EQ((*person)["addresses"][1], (json{{"type", "work"},
                                             {"poBox", ""},
                                             {"extendedAddress", ""},
                                             {"streetAddress", "2 Quay; Level 3"},
                                             {"city", "Port"},
                                             {"region", ""},
                                             {"postalCode", "9010"},
                                             {"country", "NZ"}}));
  // The card has no ORG, TITLE or NOTE, yet the fields are present with empty strings rather than
  // left out.
  EXPECT_EQ((*person)["organizations"], (json{{{"name", ""}, {"title", ""}}}));
  EXPECT_EQ((*person)["biographies"], (json{{{"value", ""}, {"contentType", "TEXT_PLAIN"}}}));
  // Without a current person there is no revision to send. contains is used because reading a
  // missing key with [] on a mutable json would add it as null.
  EXPECT_FALSE(person->contains("etag"));
  // One entry keeps the card's UID and the other the card itself; the UID entry comes first.
  ASSERT_EQ((*person)["clientData"].size(), 2u);
  EXPECT_EQ((*person)["clientData"][0], (json{{"key", "quillpost.uid"}, {"value", "u-1"}}));

  // Read back after People changed the e-mail: the new address wins, properties without a field survive.
  json stored = *person;
  // Imitates what the service adds to a created person. The resource name is required, since
  // person_to_vcard refuses a person without one.
  stored["resourceName"] = "people/c9";
  stored["names"][0]["displayName"] = "Ann Lee";
  stored["emailAddresses"][0]["value"] = "ann@new.example.com";
  auto back = person_to_vcard(stored);
  ASSERT_TRUE(back) << back.error().display_text();
  // Both checks are needed: the stored copy of the card still holds the old address, so merging it
  // without dropping mapped properties would return the two side by side.
  EXPECT_NE(back->find("ann@new.example.com"), std::string::npos) << *back;
  EXPECT_EQ(back->find("ann@example.com"), std::string::npos) << *back;
  EXPECT_TRUE(holds(*back, "BDAY:19800101")) << *back;
  EXPECT_TRUE(holds(*back, "X-CUSTOM:kept")) << *back;
  // The UID kept in clientData wins over the one derived from the resource name, which would be
  // people/c9@google here.
  EXPECT_TRUE(holds(*back, "UID:u-1")) << *back;

  // The note alone is 16384 bytes, and the other lines come on top. The conversion must report
  // TooLarge rather than store a shortened card, from which properties would be lost on the way
  // back.
  std::string big = card("UID:b\r\nFN:Big\r\nNOTE:" + std::string(16384, 'x') + "\r\n");
  auto large = vcard_to_person(big, std::nullopt);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind(), ProviderErrorKind::TooLarge);
}

// An update merges the card into the person as last read. What a card cannot express, such as a
// department or a second organization, has to come through unchanged, or saving a name would erase
// it on Google.
TEST(GoogleVcardToPerson, UpdateKeepsWhatPeopleHolds) {
  const json current = {
      {"resourceName", "people/c1"},
      {"etag", "e1"},
      {"metadata", {{"sources", json::array()}}},
      {"names", {{{"givenName", "Ann"}, {"middleName", "M"}}}},
      {"organizations",
       {{{"name", "Old"}, {"department", "R&D"}},
        {{"name", "Second"}, {"metadata", 1}, {"formattedType", "x"}}}},
      {"emailAddresses", {{{"value", "ann@example.com"}, {"displayName", "Ann at work"}}}},
      {"biographies", {{{"value", "same note"}, {"metadata", {{"primary", true}}}}, {{"value", "second"}}}},
      {"clientData",
       {{{"key", "other.app"}, {"value", "1"}},
        {{"key", "quillpost.uid"}, {"value", "old"}},
        {{"key", "z"}, {"value", "2"}}}},
  };
  // The card names neither a title, a department nor a middle name, and its e-mail and note equal
  // the current ones.
  auto person = vcard_to_person(
      card("UID:u-1\r\nFN:Ann\r\nORG:New\r\nEMAIL:ann@example.com\r\nNOTE:same note\r\n"), current);
  ASSERT_TRUE(person) << person.error().display_text();
  EXPECT_EQ((*person)["names"][0]["middleName"], "M");
  // The first organization takes the card's name and an empty title but keeps its department. The
  // second is carried over without its metadata and formattedType, leaving just the name.
  EXPECT_EQ((*person)["organizations"][0], (json{{"name", "New"}, {"title", ""}, {"department", "R&D"}}));
  EXPECT_EQ((*person)["organizations"][1], (json{{"name", "Second"}}));
  EXPECT_EQ((*person)["emailAddresses"][0]["displayName"], "Ann at work");
  // The note is unchanged, so the whole list stays as it was, including the metadata and the
  // second biography.
  EXPECT_EQ((*person)["biographies"], current["biographies"]);
  EXPECT_EQ((*person)["etag"], "e1");
  EXPECT_EQ((*person)["metadata"], current["metadata"]);
  const auto& data = (*person)["clientData"];
  // Three entries less the old quillpost.uid leaves two, and the two fresh entries follow them:
  // four in total. Entries of other applications keep their values and order.
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0]["key"], "other.app");
  EXPECT_EQ(data[1]["key"], "z");
  EXPECT_EQ(data[2], (json{{"key", "quillpost.uid"}, {"value", "u-1"}}));
  EXPECT_EQ(data[3]["key"], "quillpost.vcard");

  auto without_etag = vcard_to_person(card("UID:u\r\nFN:A\r\n"), json{{"resourceName", "people/c1"}});
  ASSERT_TRUE(without_etag);
  // Reading with [] gives null for an absent key too, so these checks accept a missing revision in
  // either form; what matters is that none is made up.
  EXPECT_TRUE((*without_etag)["etag"].is_null());
  EXPECT_TRUE((*without_etag)["metadata"].is_null());
}

class ContactsTest : public ::testing::Test {
 protected:
  // The members the provider needs are already built when this runs. contacts_ is taken from
  // provider_ and is valid only as long as that provider lives.
  void SetUp() override {
    provider_ = google_.provider(runtime_.executor(), state_);
    contacts_ = provider_->contacts();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Leaving out the revision builds a reference that does not say which state of the person the
  // caller saw.
  RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{LocalId::from_row(1), std::move(id), std::move(rev)};
  }
  static json person(std::string id, std::string name) {
    return {{"resourceName", "people/" + id}, {"names", {{{"displayName", name}}}}};
  }

  // Declared first and therefore destroyed last, so the provider, which was given this runtime's
  // executor, is released before it.
  quillpost_platform::Runtime runtime_;
  FakeGoogleApis google_;
  // Shared with the provider, so a test can read the rows that a call left behind.
  std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
  std::shared_ptr<GmailProvider> provider_;
  // Not owned here.
  qc::provider::ContactsProvider* contacts_ = nullptr;
};

TEST_F(ContactsTest, OneBookAndFullSync) {
  auto books = run(contacts_->list_address_books());
  ASSERT_TRUE(books);
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ((*books)[0].name, "Google Contacts");
  EXPECT_EQ((*books)[0].remote.remote_id, "contacts");
  EXPECT_TRUE((*books)[0].is_default && (*books)[0].can_write);

  google_.put_person(person("c1", "One"));
  google_.put_person(person("c2", "Two"));
  google_.put_person({{"resourceName", "people/c3"}, {"emailAddresses", {{{"value", "three@example.com"}}}}});
  auto first = run(contacts_->sync_contacts(ref("contacts"), std::nullopt));
  ASSERT_TRUE(first) << first.error().display_text();
  // The third person has no name, yet it is reported like the others.
  ASSERT_EQ(first->created.size(), 3u);
  EXPECT_EQ(first->created[0].uid, "people/c1@google");
  // The etag becomes the revision of the reference, which later updates and deletes must present.
  EXPECT_EQ(first->created[0].remote.remote_rev, google_.persons()[0]["etag"].get<std::string>());
  EXPECT_TRUE(
      google_.requests().back().find(
          "people/me/"
          "connections?personFields=names%2CemailAddresses%2CphoneNumbers%2Caddresses%2Corganizations%"
          "2Cbiographies%2CclientData%2Cmetadata&pageSize=1000&sources=READ_SOURCE_TYPE_CONTACT") !=
      std::string::npos)
      << google_.requests().back();

  google_.remove_person("people/c2");
  auto second = run(contacts_->sync_contacts(ref("contacts"), first->checkpoint));
  ASSERT_TRUE(second) << second.error().display_text();
  // Removed contacts are reported by resource name, the same form as remote_id, and not by UID.
  EXPECT_EQ(second->removed, std::vector<std::string>{"people/c2"});
  // A token the state store no longer holds is the caller's to resynchronize.
  auto unknown = run(contacts_->sync_contacts(ref("contacts"), "g1:" + std::string(64, 'a')));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display_text(),
            "Invalid data or provider response: Google checkpoint is missing; resynchronize this account");

  // "contacts" is the one collection id this interface lists; another id is refused instead of
  // being read as the same book.
  auto other = run(contacts_->sync_contacts(ref("otherContacts"), std::nullopt));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ProviderErrorKind::NotFound);
  auto directory = run(contacts_->search_directory("ann", 10));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display_text(),
            "Not supported: Google Workspace administrator directory access");
}

TEST_F(ContactsTest, CreationIsIdempotentByUid) {
  const std::string text = card("UID:new-1\r\nFN:New Person\r\nEMAIL:new@example.com\r\n");
  auto created = run(contacts_->save_contact(ref("contacts"), text, std::nullopt));
  ASSERT_TRUE(created) << created.error().display_text();
  ASSERT_EQ(google_.persons().size(), 1u);
  EXPECT_EQ(created->remote_id, google_.persons()[0]["resourceName"].get<std::string>());
  // The person reads back with the card's UID.
  auto fetched = run(contacts_->fetch_contact(*created));
  ASSERT_TRUE(fetched) << fetched.error().display_text();
  EXPECT_TRUE(holds(*fetched, "UID:new-1")) << *fetched;

  // Importing a UID that the listing already shows returns the existing person's reference and
  // marks it as not imported, so the caller can tell a match from a creation.
  auto again = run(contacts_->import_contact(ref("contacts"), text, "new-1"));
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_FALSE(again->is_imported());
  EXPECT_EQ(again->remote().remote_id, created->remote_id);
  EXPECT_EQ(google_.persons().size(), 1u);
  // The UID passed beside the card must equal the one inside it; otherwise the receipt and the
  // stored person could stand for different contacts.
  auto mismatch = run(contacts_->import_contact(ref("contacts"), text, "other"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display_text(), "Invalid data or provider response: Contact UID mismatch");

  // The creation's receipt holds the person's reference, and a creation the listing answers writes nothing.
  const std::string receipt =
      "contact-import:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of("new-1"));
  EXPECT_EQ(state_->rows().at(receipt), remote_ref_to_json(*created));
  EXPECT_EQ(read_remote_ref_json(state_->rows().at(receipt)), *created);
  // Comparing the write counter rather than the rows also catches a write that puts back the same
  // value.
  const auto writes = state_->writes();
  ASSERT_TRUE(run(contacts_->save_contact(ref("contacts"), text, std::nullopt)));
  EXPECT_EQ(state_->writes(), writes);

  // A card whose UID names an existing person by its resource name matches that person.
  google_.put_person(person("c77", "Found"));
  const auto before = google_.persons().size();
  auto matched = run(
      contacts_->save_contact(ref("contacts"), card("UID:people/c77@google\r\nFN:Found\r\n"), std::nullopt));
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->remote_id, "people/c77");
  EXPECT_EQ(google_.persons().size(), before);
}

// A creation claims its UID before its request and the claim stays, whatever became of the request: a
// retry that the listing does not answer is refused with Conflict and sends nothing, so a person is never
// made twice; once the listing shows the person the retry answers it.
TEST_F(ContactsTest, ACreationsMarkerIsKept) {
  // The receipt key is built from a fingerprint of the UID, so it has the same length whatever the
  // UID contains.
  const auto receipt_of = [](const std::string& uid) {
    return "contact-import:" + qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(uid));
  };
  const auto save = [&](const std::string& uid) {
    return run(contacts_->save_contact(ref("contacts"), card("UID:" + uid + "\r\nFN:" + uid + "\r\n"),
                                       std::nullopt));
  };
  // Counts creation requests since the requests were last cleared; each comparison adds 0 or 1.
  const auto posts = [&] {
    std::size_t n = 0;
    for (const auto& request : google_.requests())
      n += request.find("people:createContact") != std::string::npos;
    return n;
  };
  struct Case {
    std::string uid;
    // Arms the failure for the next creation request, so it has to run directly before the save.
    std::function<void()> fail;
    std::size_t on_google;  // persons Google holds after the failed attempt
  };
  // The first two attempts leave nothing on Google. In the third the person is made and just the
  // answer is lost, which the caller cannot tell apart from a failure, hence one person more.
  const Case cases[] = {
      {"refused",
       [&] {
         google_.fail_next("POST", "v1/people:createContact",
                           fake_https::Response::json(400, R"({"error":{"code":400}})"));
       },
       0},
      {"unavailable",
       [&] { google_.fail_next("POST", "v1/people:createContact", fake_https::Response::json(503, "{}")); },
       0},
      {"lost", [&] { google_.lose_answer_of_next("POST", "v1/people:createContact"); }, 1},
  };
  // Keeps new persons out of the listings, so a retry cannot find the lost one there and has to
  // rely on the receipt alone.
  google_.delay_listings(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto before = google_.persons().size();
    c.fail();
    ASSERT_FALSE(save(c.uid));
    EXPECT_EQ(state_->rows().at(receipt_of(c.uid)), (json{{"pending", true}}));
    EXPECT_EQ(google_.persons().size(), before + c.on_google);
    // Cleared after the failed attempt, whose own request would otherwise be counted against the
    // retry.
    google_.clear_requests();
    auto again = save(c.uid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ProviderErrorKind::Conflict);
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(state_->rows().at(receipt_of(c.uid)), (json{{"pending", true}}));
  }

  // The lost creation made the person: once the listing shows it, the retry answers it.
  google_.catch_up_listings();
  google_.delay_listings(false);
  google_.clear_requests();
  auto listed = save("lost");
  ASSERT_TRUE(listed) << listed.error().display_text();
  EXPECT_EQ(posts(), 0u);
  // An answer taken from the listing does not touch the receipt, so the marker stays pending even
  // though the person is now known.
  EXPECT_EQ(state_->rows().at(receipt_of("lost")), (json{{"pending", true}}));

  // Deleted on Google, the person is not made again: the receipt holds its reference.
  auto created = save("answered");
  ASSERT_TRUE(created) << created.error().display_text();
  ASSERT_TRUE(run(contacts_->delete_contact(*created)));
  google_.clear_requests();
  auto gone = save("answered");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_EQ(posts(), 0u);
  // Deleting the contact leaves its receipt in place, and that is what blocks the second creation.
  EXPECT_EQ(state_->rows().at(receipt_of("answered")), remote_ref_to_json(*created));
}

TEST_F(ContactsTest, UpdatesAndDeletesCheckTheRevision) {
  google_.put_person(person("c1", "Old Name"));
  const std::string etag = google_.persons()[0]["etag"];
  const std::string text = card("UID:people/c1@google\r\nFN:New Name\r\n");
  struct Case {
    RemoteRef existing;
    ProviderErrorKind kind;
  };
  // In order: an outdated revision, no revision at all, a person that does not exist, and a
  // malformed resource name. A missing revision counts as a conflict, so an update cannot
  // overwrite blindly.
  const Case cases[] = {
      {ref("people/c1", "\"stale\""), ProviderErrorKind::Conflict},
      {ref("people/c1"), ProviderErrorKind::Conflict},
      {ref("people/gone", etag), ProviderErrorKind::NotFound},
      {ref("people/a/b", etag), ProviderErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    auto saved = run(contacts_->save_contact(ref("contacts"), text, c.existing));
    ASSERT_FALSE(saved) << c.existing.remote_id;
    EXPECT_EQ(saved.error().kind(), c.kind) << c.existing.remote_id << ": " << saved.error().display_text();
  }
  // Each of the four was refused before an update request was sent.
  EXPECT_TRUE(google_.bodies("PATCH").empty());

  auto saved = run(contacts_->save_contact(ref("contacts"), text, ref("people/c1", etag)));
  ASSERT_TRUE(saved) << saved.error().display_text();
  EXPECT_EQ(google_.persons()[0]["names"][0]["unstructuredName"], "New Name");
  // A successful save returns the new revision. The caller must use it from then on, as the
  // deletion with the old etag shows.
  EXPECT_NE(saved->remote_rev, etag);

  auto stale = run(contacts_->delete_contact(ref("people/c1", etag)));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_EQ(google_.persons().size(), 1u);
  ASSERT_TRUE(run(contacts_->delete_contact(*saved)));
  EXPECT_TRUE(google_.persons().empty());
  // Deleting a person that is already gone succeeds, so a repeated deletion needs no special
  // handling by the caller.
  EXPECT_TRUE(run(contacts_->delete_contact(*saved)));  // already gone
}

}  // namespace
