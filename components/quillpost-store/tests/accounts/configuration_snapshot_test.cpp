// The shared configuration document: its file form, its checks and the merge of two devices' records.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/configuration_snapshot.hpp"
#include "store_fixture.hpp"

namespace {

namespace qc = quillpost_store::configuration;

// Device A sorts before device B, which settles the merge cases where both counters are equal.
constexpr const char* kDeviceA = "0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70";
constexpr const char* kDeviceB = "9c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
constexpr const char* kAccount = "11111111-2222-4333-8444-555555555555";

// Name and email are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes.
std::string account_value(const std::string& name, const std::string& email = "ann@example.test") {
  return R"({"colour":"#112233","display_name":")" + name + R"(","email":")" + email +
         R"(","endpoints":{"imap_url":"imaps://imap.example.test:993"},"kind":"Imap","sync_window":"All"})";
}

// Builds a snapshot with a single record and checks nothing, so tests can also make invalid ones.
// The value is JSON text: a string needs its own inner quotes.
qc::Snapshot one(const std::string& key, std::int64_t counter, const char* device, const std::string& value,
                 std::uint32_t version = 1) {
  qc::Snapshot s;
  s.version = version;
  s.records[key] = qc::Register{counter, device, value};
  return s;
}

TEST(ConfigurationDocument, WrittenFormReadsBackAndReadFormIsLenient) {
  auto snapshot = one("preference/mail.signature_text", 3, kDeviceA, R"("Hi")");
  auto text = qc::encode_configuration_document(snapshot);
  ASSERT_TRUE(text.has_value());
  // The written form is compact, with a fixed member order, and the value is embedded as JSON
  // rather than as a quoted string.
  EXPECT_EQ(
      *text,
      std::string(R"({"version":1,"records":{"preference/mail.signature_text":{"counter":3,"device":")") +
          kDeviceA + R"(","value":"Hi"}}})");
  EXPECT_EQ(qc::decode_configuration_document(*text).value(), snapshot);
  // Members in any order, surrounding white space, a repeated record key.
  const std::string lenient =
      std::string(" \n{\"records\":{\"preference/mail.signature_text\":{\"counter\":1,\"device\":\"") +
      kDeviceA + "\",\"value\":\"Old\"},\"preference/mail.signature_text\":{\"value\":\"Hi\",\"device\":\"" +
      kDeviceA + "\",\"counter\":3}},\"version\":1}\t";
  // Of the two entries under the same key, the second one, with counter 3 and "Hi", is what
  // remains.
  EXPECT_EQ(qc::decode_configuration_document(lenient).value(), snapshot);
  // The document and each record may also be an array of the member values, in the written order.
  qc::Snapshot empty;
  empty.version = 2;
  // In array form the position gives the meaning: version 2 first, then an empty set of records.
  EXPECT_EQ(qc::decode_configuration_document(R"([2,{}])").value(), empty);
  const std::string arrays =
      std::string(R"([1,{"preference/mail.signature_text":[3,")") + kDeviceA + R"(","Hi"]}])";
  EXPECT_EQ(qc::decode_configuration_document(arrays).value(), snapshot);
}

TEST(ConfigurationDocument, MalformedDocumentsAreRefused) {
  // The value nests 127 arrays inside the record, the record map and the document, 130 levels in
  // all. Its brackets balance.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // Some limits of the lenient reading: a record key may repeat, but a member may not, whether in
  // the document, in a record or inside a profile value. Numbers must be whole, so 1.0 fails as a
  // counter, and 9223372036854775808 is one more than a signed 64-bit integer holds. Arrays must
  // have exactly the expected length, and nothing but white space may follow the document.
  const std::vector<std::string> refused = {
      R"({"version":1})",
      R"({"version":1,"records":{},"extra":1})",
      R"({"version":1,"version":1,"records":{}})",
      R"({"version":-1,"records":{}})",
      R"({"version":1.5,"records":{}})",
      R"({"version":1,"records":{"order":{"counter":1,"device":"x"}}})",
      R"({"version":1,"records":{"order":{"counter":1,"counter":2,"device":"x","value":[]}}})",
      R"({"version":1,"records":{"order":{"counter":1.0,"device":"x","value":[]}}})",
      R"({"version":1,"records":{"order":{"counter":9223372036854775808,"device":"x","value":[]}}})",
      "{\"version\":1,\"records\":{\"preference/\xc3\x28\":{\"counter\":1,\"device\":\"x\",\"value\":1}}}",
      R"({"version":1,"records":{"preference/a":{"counter":1,"device":"x","value":)" + deep + "}}}",
      R"({"version":1,"records":{}} x)",
      R"([2])",
      R"([2,{},3])",
      R"({"version":1,"records":{"order":[1,"x"]}})",
      R"({"version":1,"records":{"order":[1,"x",[],4]}})",
      R"({"version":1,"records":{"order":1}})",
      R"("version")",
      R"({"version":2,"records":{"profile/a":{"counter":1,"device":"x","value":{"name":"A","name":"B","icon":"i","colour":"c","accounts":[]}}}})",
  };
  for (const auto& text : refused) {
    auto decoded = qc::decode_configuration_document(text);
    EXPECT_FALSE(decoded.has_value()) << text.substr(0, 120);
  }
}

TEST(ConfigurationDocument, ChecksRefuseWhatNoDeviceMayShare) {
  struct Case {
    qc::Snapshot snapshot;
    std::string_view message;
  };
  // These 257 accounts are one more than may be shared. Each is valid by itself, so only their
  // number can be refused.
  qc::Snapshot accounts;
  for (int i = 0; i < 257; ++i) {
    // Room for the 36 characters of the id and the terminating zero.
    char id[37];
    std::snprintf(id, sizeof id, "%08x-2222-4333-8444-555555555555", i);
    accounts.records["account/" + std::string(id)] = qc::Register{1, kDeviceA, account_value("A")};
  }
  const std::vector<Case> cases = {
      {one("order", 1, kDeviceA, "[]", 0), "This configuration format needs a newer Quillpost version"},
      {one("order", 1, kDeviceA, "[]", 3), "This configuration format needs a newer Quillpost version"},
      {accounts, "Shared configuration exceeds its size limit"},
      {one("order", 1, "0B0F5E4E-7C1D-4A9E-8F3B-2D6C1A9E5B70", "[]"), "Invalid configuration revision"},
      {one("order", 9007199254740992, kDeviceA, "[]"), "Invalid configuration revision"},
      {one("order", 1, kDeviceA, std::string("[\"") + kAccount + "\",\"" + kAccount + "\"]"),
       "Invalid shared account order"},
      {one(std::string("profile_deleted/") + kAccount, 1, kDeviceA, "true", 1),
       "Invalid shared profile removal"},
      {one(std::string("account/") + kAccount, 1, kDeviceA, account_value("A", "no-at-sign")),
       "Invalid shared account settings"},
      {one(std::string("account/") + kAccount, 1, kDeviceA,
           R"({"colour":"#112233","display_name":"A","email":"a@b","endpoints":{"allow_unencrypted":"true"},"kind":"Gmail","sync_window":"All"})"),
       "Invalid shared unencrypted connection allowance"},
      {one(std::string("account/") + kAccount, 1, kDeviceA,
           R"({"colour":"#112233","display_name":"A","email":"a@b","endpoints":{"imap_url":"imap://h:143"},"kind":"Imap","sync_window":"All"})"),
       "Shared server URLs must use TLS and contain no credentials"},
      {one(std::string("account/") + kAccount, 1, kDeviceA,
           R"({"colour":"#112233","display_name":"A","email":"a@b","endpoints":{"imap_url":"imaps://u:p@h"},"kind":"Imap","sync_window":"All"})"),
       "Shared server URLs must use TLS and contain no credentials"},
      {one(std::string("deleted/") + kAccount, 1, kDeviceA, "false"), "Invalid account removal record"},
      {one("preference/appearance.language", 1, kDeviceA, R"("de")"),
       "Device-local preference cannot be shared"},
      {one("password", 1, kDeviceA, R"("x")"), "Unknown shared configuration field"},
  };
  for (const auto& c : cases) {
    auto checked = qc::validate_configuration_snapshot(c.snapshot);
    ASSERT_FALSE(checked.has_value()) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
  // An order that is not an array of strings is the JSON reader's refusal.
  const std::vector<std::pair<std::string, std::string>> orders = {
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& [value, text] : orders) {
    // A wrong JSON type keeps the reader's own error, while a proper array of strings with bad
    // content, such as the repeated id above, gets the order message.
    auto checked = qc::validate_configuration_snapshot(one("order", 1, kDeviceA, value));
    ASSERT_FALSE(checked.has_value()) << value;
    EXPECT_EQ(checked.error(), quillpost_store::StoreError::json(text)) << checked.error().debug_string();
  }
  EXPECT_TRUE(qc::validate_configuration_snapshot(
                  one(std::string("account/") + kAccount, 1, kDeviceA, account_value("A")))
                  .has_value());
  // An account that connects in cleartext travels with its allowance.
  EXPECT_TRUE(
      qc::validate_configuration_snapshot(
          one(std::string("account/") + kAccount, 1, kDeviceA,
              R"({"colour":"#112233","display_name":"A","email":"a@b","endpoints":{"allow_unencrypted":"true","imap_url":"imap://h:143","smtp_url":"smtp://h:25"},"kind":"Imap","sync_window":"All"})"))
          .has_value());
}

// A snapshot that passed is passed again without a second reading; one that differs from it anywhere is
// read in full.
TEST(ConfigurationDocument, ASnapshotOneChangeAwayFromAnAcceptedOneIsCheckedInFull) {
  const std::string key = std::string("account/") + kAccount;
  // The starting point holds an account and an order that lists it, and it must pass, or the
  // refusals below would prove nothing.
  qc::Snapshot accepted = one(key, 1, kDeviceA, account_value("A"));
  accepted.records["order"] = qc::Register{1, kDeviceA, std::string("[\"") + kAccount + "\"]"};
  struct Case {
    std::function<void(qc::Snapshot&)> change;
    std::string_view message;
  };
  // The changes touch a value, a counter, a device, the version and the set of records in turn. A
  // comparison that ignored one of these would let the matching case through as already accepted.
  const std::vector<Case> cases = {
      {[&](qc::Snapshot& s) { s.records[key].value_json = account_value("A", "no-at-sign"); },
       "Invalid shared account settings"},
      {[&](qc::Snapshot& s) { s.records[key].counter = 9007199254740992; }, "Invalid configuration revision"},
      {[](qc::Snapshot& s) { s.records["order"].device = "0B0F5E4E-7C1D-4A9E-8F3B-2D6C1A9E5B70"; },
       "Invalid configuration revision"},
      {[](qc::Snapshot& s) { s.version = 3; }, "This configuration format needs a newer Quillpost version"},
      {[](qc::Snapshot& s) {
         s.records["password"] = qc::Register{1, kDeviceA, "1"};
       },
       "Unknown shared configuration field"},
  };
  for (const auto& c : cases) {
    // Accepting the good snapshot directly before the changed one gives a remembered result every
    // chance to be wrongly reused.
    ASSERT_TRUE(qc::validate_configuration_snapshot(accepted).has_value());
    auto changed = accepted;
    c.change(changed);
    auto checked = qc::validate_configuration_snapshot(changed);
    ASSERT_FALSE(checked.has_value()) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
    // A refusal must not spoil the verdict on the snapshot that was accepted before it.
    EXPECT_TRUE(qc::validate_configuration_snapshot(accepted).has_value());
  }
}

TEST(ConfigurationMerge, HigherRevisionThenGreaterDeviceWinsInEitherOrder) {
  const std::string key = std::string("account/") + kAccount;
  struct Case {
    qc::Register left;
    qc::Register right;
    qc::Register winner;
  };
  // The counter decides first, so a2 beats b1 although device B is the greater. With both counters
  // at 2 the device decides and b2 wins. Merging a record with its equal changes nothing.
  const qc::Register a2{2, kDeviceA, account_value("A2")};
  const qc::Register b1{1, kDeviceB, account_value("B1")};
  const qc::Register b2{2, kDeviceB, account_value("B2")};
  const std::vector<Case> cases = {{a2, b1, a2}, {a2, b2, b2}, {a2, a2, a2}};
  for (const auto& c : cases) {
    // Each pair is merged in both directions, since two devices that exchange records must end up
    // with the same winner.
    for (bool swapped : {false, true}) {
      qc::Snapshot local = one(key, 0, kDeviceA, "null");
      // Replaces the placeholder record from the line above, so its null value never reaches the
      // merge.
      local.records[key] = swapped ? c.right : c.left;
      qc::Snapshot remote;
      remote.records[key] = swapped ? c.left : c.right;
      ASSERT_TRUE(qc::merge_configuration_snapshot(local, remote).has_value());
      EXPECT_EQ(local.records.at(key), c.winner);
      EXPECT_TRUE(qc::snapshot_covers(local, remote));
    }
  }
}

TEST(ConfigurationMerge, ConflictsAreRefused) {
  const std::string key = std::string("account/") + kAccount;
  qc::Snapshot local = one(key, 2, kDeviceA, account_value("A"));
  // Same counter and same device but different values: neither rule can pick a winner, so the
  // merge refuses instead of keeping one at random.
  auto same_revision = qc::merge_configuration_snapshot(local, one(key, 2, kDeviceA, account_value("Other")));
  ASSERT_FALSE(same_revision.has_value());
  EXPECT_EQ(same_revision.error().message(), "Conflicting configuration records share a revision");
  // Counter 3 would beat 2, but the email differs from the local one. The identity check takes
  // precedence over the newer revision.
  auto moved =
      qc::merge_configuration_snapshot(local, one(key, 3, kDeviceB, account_value("A", "new@example.test")));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(),
            "A shared account's server identity changed. No saved credentials were used");
  // An invalid document leaves the local records as they were.
  const auto before = local;
  EXPECT_FALSE(qc::merge_configuration_snapshot(local, one("password", 9, kDeviceB, "1")).has_value());
  EXPECT_EQ(local, before);
}

// What the checked remote did not bring is checked in the merged result, by either merge: the records
// the local side kept, and the limits of the whole.
TEST(ConfigurationMerge, MergedResultIsCheckedBeyondTheRemote) {
  // Makes accounts numbered from the given start, padded to twelve digits, so ranges that do not
  // overlap give distinct ids and emails.
  const auto accounts = [](int from, int count) {
    qc::Snapshot s;
    for (int n = from; n < from + count; ++n) {
      const std::string digits = std::to_string(n);
      s.records["account/11111111-2222-4333-8444-" + std::string(12 - digits.size(), '0') + digits] =
          qc::Register{1, kDeviceA, account_value("A", "a" + digits + "@example.test")};
    }
    return s;
  };
  struct Case {
    const char* what;
    qc::Snapshot local;
    qc::Snapshot remote;
    const char* error;  // none: the merge succeeds
  };
  // The bad local order matters only if it survives: at counter 1 it loses to the remote's 2 and
  // the merge succeeds, at counter 3 it stays and is refused. For the account limit, 200 and 57
  // make 257, one too many, while 200 and 56 make exactly the permitted 256.
  const std::vector<Case> cases = {
      {"an unknown record the local side kept", one("password", 1, kDeviceA, "1"),
       one("order", 1, kDeviceB, "[]"), "Unknown shared configuration field"},
      {"a bad local record the remote replaced", one("order", 1, kDeviceA, R"(["x"])"),
       one("order", 2, kDeviceB, "[]"), nullptr},
      {"a bad local record the remote lost to", one("order", 3, kDeviceA, R"(["x"])"),
       one("order", 2, kDeviceB, "[]"), "Invalid shared account order"},
      {"more accounts together than the limit", accounts(0, 200), accounts(200, 57),
       "Shared configuration exceeds its size limit"},
      {"accounts together up to the limit", accounts(0, 200), accounts(200, 56), nullptr},
  };
  for (const auto& c : cases) {
    // The second kind of merge expects a remote that has already been checked. It also shows that
    // a refusal below stems from the merged result and not from the remote.
    ASSERT_TRUE(qc::validate_configuration_snapshot(c.remote).has_value()) << c.what;
    for (bool validated : {false, true}) {
      // A merge changes its first argument, so each round starts from a fresh copy.
      auto local = c.local;
      auto merged = validated ? qc::merge_validated_configuration_snapshot(local, c.remote)
                              : qc::merge_configuration_snapshot(local, c.remote);
      if (c.error) {
        ASSERT_FALSE(merged.has_value()) << c.what;
        EXPECT_EQ(merged.error().message(), c.error) << c.what;
      } else {
        EXPECT_TRUE(merged.has_value()) << c.what << ": " << merged.error().message();
      }
    }
  }
}

// A snapshot covers another when it holds each of the other's records at the same or a later
// revision. Counter 5 covers counter 4 even from a greater device, but not counter 6, and a record
// it lacks altogether is not covered.
TEST(ConfigurationMerge, CoverageNeedsEveryOlderRecord) {
  qc::Snapshot newer = one("order", 5, kDeviceA, "[]");
  EXPECT_TRUE(qc::snapshot_covers(newer, qc::Snapshot{}));
  EXPECT_TRUE(qc::snapshot_covers(newer, one("order", 4, kDeviceB, "[]")));
  EXPECT_FALSE(qc::snapshot_covers(newer, one("order", 6, kDeviceA, "[]")));
  EXPECT_FALSE(qc::snapshot_covers(newer, one("preference/mail.view_unread", 1, kDeviceA, "true")));
  // Equal counter and device with another value is the conflict a merge refuses, so it must not
  // pass as covered.
  EXPECT_FALSE(qc::snapshot_covers(newer, one("order", 5, kDeviceA, "[\"x\"]")));
}

class StoredConfiguration : public quillpost_store::testing::StoreFixture {};

// A stored record whose value is not JSON does not read: the database holds what no writer wrote.
TEST_F(StoredConfiguration, AStoredValueThatIsNotJsonDoesNotRead) {
  // Written directly into the table, past the checks that a snapshot goes through.
  write(std::string("INSERT INTO configuration_records(key,counter,device,value_json) VALUES('order',1,'") +
        kDeviceA + "','not json')");
  auto loaded = qc::local_configuration_snapshot(store);
  ASSERT_FALSE(loaded.has_value());
  ASSERT_NE(loaded.error().sql_error(), nullptr) << loaded.error().message();
  // The failure appears as a column that could not be converted, not as the JSON error that a bad
  // order in a snapshot gives.
  EXPECT_EQ(loaded.error().sql_error()->condition, quillpost_store::SqlCondition::ColumnConversion);
}

TEST(ConfigurationRecords, TheHighestCounterIsTheLargestOfAllRecords) {
  // Without records there is no counter at all, which is kept distinct from a highest counter of
  // 0.
  EXPECT_EQ(qc::highest_record_counter({}), std::nullopt);
  qc::Snapshot s;
  s.records["order"] = qc::Register{3, kDeviceA, "[]"};
  s.records["preference/mail.view_unread"] = qc::Register{9, kDeviceB, "true"};
  s.records["preference/mail.signature_text"] = qc::Register{5, kDeviceA, R"("Hi")"};
  EXPECT_EQ(qc::highest_record_counter(s.records), 9);
  // The largest, not the last in key order, nor the first.
  s.records["zzz"] = qc::Register{1, kDeviceA, "1"};
  EXPECT_EQ(qc::highest_record_counter(s.records), 9);
  // Now the largest counter stands first in key order. The keys aaa and zzz belong to no known
  // field, which does not matter here because only counters are compared.
  s.records["aaa"] = qc::Register{qc::max_revision, kDeviceA, "1"};
  EXPECT_EQ(qc::highest_record_counter(s.records), qc::max_revision);
}

}  // namespace
