// The POP3 texts read and written without a server: the maildrop inventory from UIDL and LIST answers,
// its signature, Received: dates, the Inbox checkpoint and the migration cursor.

#include <gtest/gtest.h>

#include <string>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_pop3/pop3_checkpoint.hpp"
#include "quillpost_pop3/pop3_inventory.hpp"

namespace {

namespace pop3 = quillpost_pop3;
using quillpost_contracts::DateTime;
using quillpost_contracts::support::SyncBound;

// Feeds literal protocol and JSON texts to the parsers and encoders and compares what comes back
// with exact expected values. Inventory cases go through one parameterized test, which turns
// either result into a line of text; the other tests walk tables of rows or assert directly.
// Inventories are parsed first and then signed, and checkpoints and cursors are written and read
// back. The tests share constants and a formatting helper but no mutable state, so they may run in
// any order.
struct InventoryCase {
  // Becomes part of the test's name through the generator at the end of the suite, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;
  // Both listings are given as bare lines ending in CRLF, without the +OK status line or the
  // closing dot.
  std::string uidl;
  std::string list;
  std::string expected;  // "n entries" or the failure text
};

// Flattens success and failure into one string, so that a single comparison covers both and a
// mismatch prints the whole outcome.
std::string inventory_outcome(const pop3::Pop3Result<pop3::Pop3Inventory>& r) {
  if (!r) return r.error().display_text();
  std::string out = std::to_string(r->size()) + " entries";
  // The entries come out in order of id, not of message number: UIDL "1 b", "2 a" with sizes 10
  // and 20 gives "a=2/20 b=1/10".
  for (const auto& [id, e] : *r)
    out += " " + id + "=" + std::to_string(e.number) + "/" + std::to_string(e.size);
  return out;
}

class Pop3InventoryText : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(Pop3InventoryText, Reads) {
  const auto& c = GetParam();
  EXPECT_EQ(inventory_outcome(pop3::parse_inventory(c.uidl, c.list)), c.expected);
}

// The prefix display_text() is expected to put before the message; the cases add only the message
// itself.
const std::string kBad = "Invalid data or provider response: ";

// The limits are tried from both sides: an id of 70 characters passes and 71 fails, size
// 18446744073709551615 (the largest 64-bit value) passes and one more fails, and number 4294967296
// is one past 32 bits. A surplus field is refused with the same text as a duplicate. In the last
// case the literals are split because a hex escape would otherwise swallow the following "a" or
// "5" as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3InventoryText,
    ::testing::Values(
        InventoryCase{"empty", "", "", "0 entries"},
        InventoryCase{"two", "1 b\r\n2 a\r\n", "1 10\r\n2 20\r\n", "2 entries a=2/20 b=1/10"},
        InventoryCase{"third_list_field", "1 b\r\n2 a\r\n", "1 10\r\n2 20 x\r\n",
                      kBad + "Duplicate POP3 inventory entry"},
        InventoryCase{"plus_sign_and_zero_size", "+3 a\r\n", "+3 0\r\n", "1 entries a=3/0"},
        InventoryCase{"number_zero", "0 a\r\n", "0 1\r\n", kBad + "Invalid POP3 message index"},
        InventoryCase{"negative_number", "1 a\r\n", "-1 1\r\n", kBad + "Invalid POP3 message index"},
        InventoryCase{"number_overflow", "1 a\r\n", "4294967296 1\r\n", kBad + "Invalid POP3 message index"},
        InventoryCase{"blank_list_line", "1 a\r\n", "1 1\r\n\r\n", kBad + "Invalid POP3 message index"},
        InventoryCase{"blank_uidl_line", "1 a\r\n\r\n", "1 1\r\n", kBad + "Invalid POP3 message index"},
        InventoryCase{"missing_size", "1 a\r\n", "1\r\n", kBad + "Invalid POP3 message size"},
        InventoryCase{"size_max", "1 a\r\n", "1 18446744073709551615\r\n",
                      "1 entries a=1/18446744073709551615"},
        InventoryCase{"size_overflow", "1 a\r\n", "1 18446744073709551616\r\n",
                      kBad + "Invalid POP3 message size"},
        InventoryCase{"id_of_70", "1 " + std::string(70, 'x') + "\r\n", "1 1\r\n",
                      "1 entries " + std::string(70, 'x') + "=1/1"},
        InventoryCase{"id_of_71", "1 " + std::string(71, 'x') + "\r\n", "1 1\r\n",
                      kBad + "Invalid POP3 UIDL"},
        InventoryCase{"id_with_del", "1 a\x7F\r\n", "1 1\r\n", kBad + "Invalid POP3 UIDL"},
        InventoryCase{"id_non_ascii", "1 \xC3\xA9\r\n", "1 1\r\n", kBad + "Invalid POP3 UIDL"},
        InventoryCase{"list_not_utf8", "1 a\r\n", "1 1\xFF\r\n", kBad + "Invalid POP3 inventory"},
        InventoryCase{"uidl_not_utf8", "1 a\xFF\r\n", "1 1\r\n", kBad + "Invalid POP3 UIDL inventory"},
        InventoryCase{"uidl_number_not_listed", "4 a\r\n", "1 1\r\n2 1\r\n3 1\r\n",
                      kBad + "POP3 inventory changed during retrieval"},
        InventoryCase{"uidl_shorter_than_list", "1 a\r\n2 b\r\n", "1 1\r\n2 1\r\n3 1\r\n",
                      kBad + "POP3 inventory changed during retrieval"},
        InventoryCase{"same_id_twice", "1 a\r\n2 a\r\n", "1 1\r\n2 1\r\n", kBad + "Duplicate POP3 UIDL"},
        InventoryCase{"same_number_twice", "1 a\r\n1 b\r\n", "1 1\r\n2 1\r\n", kBad + "Duplicate POP3 UIDL"},
        InventoryCase{"third_uidl_field", "1 a b\r\n", "1 1\r\n", kBad + "Duplicate POP3 UIDL"},
        InventoryCase{"unicode_space_separates",
                      "1\xC2\xA0"
                      "a\r\n",
                      "1\xE2\x80\x83"
                      "5\r\n",
                      "1 entries a=1/5"}),
    [](const auto& info) { return info.param.name; });

TEST(Pop3Inventory, AcceptsOneHundredThousandEntriesAndRefusesTheNext) {
  std::string uidl, list;
  for (std::uint32_t n = 1; n <= 100'001; ++n) {
    uidl += std::to_string(n) + " id" + std::to_string(n) + "\r\n";
    list += std::to_string(n) + " 1\r\n";
    // Parsed inside the loop, while the texts hold exactly the largest accepted count; the last
    // pass then adds the one entry too many that is checked below.
    if (n == 100'000) {
      auto full = pop3::parse_inventory(uidl, list);
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(full->size(), 100'000u);
    }
  }
  EXPECT_EQ(inventory_outcome(pop3::parse_inventory(uidl, list)),
            kBad + "POP3 inventory exceeds its bounded source limit");
}

TEST(Pop3Inventory, SignatureSignsTheIdsInByteOrderOnly) {
  // The expected signature is the hex fingerprint of a compact JSON array of ids, spelled out by
  // hand in each check.
  const auto hex = [](std::string_view text) {
    return quillpost_contracts::identity::fingerprint_to_hex(
        quillpost_contracts::identity::fingerprint_of(text));
  };
  // An empty maildrop signs the text "[]", not an empty text.
  EXPECT_EQ(pop3::inventory_signature({}), hex("[]"));
  auto inventory = pop3::parse_inventory("1 B\r\n2 a\r\n3 AB\r\n", "1 1\r\n2 2\r\n3 3\r\n");
  ASSERT_TRUE(inventory.has_value());
  // Byte order puts capitals before small letters and a prefix before longer ids: "AB" (0x41
  // first), "B" (0x42), "a" (0x61).
  EXPECT_EQ(pop3::inventory_signature(*inventory), hex("[\"AB\",\"B\",\"a\"]"));
  // The same ids under other numbers and sizes must keep the signature, since a server may
  // renumber messages between sessions.
  auto renumbered = pop3::parse_inventory("3 B\r\n1 a\r\n2 AB\r\n", "1 9\r\n2 8\r\n3 7\r\n");
  ASSERT_TRUE(renumbered.has_value());
  EXPECT_EQ(pop3::inventory_signature(*renumbered), pop3::inventory_signature(*inventory));
  // The id is the four characters a, quote, backslash, b; the quote and the backslash are escaped
  // before hashing.
  auto quoted = pop3::parse_inventory("1 a\"\\b\r\n", "1 1\r\n");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(pop3::inventory_signature(*quoted), hex(R"(["a\"\\b"])"));
}

TEST(Pop3Inventory, ReceivedTimeIsTheFirstReadableReceivedDate) {
  // 1765706400 is 10:00 UTC on that day; taking off the two hours of the offset gives 08:00 UTC.
  const DateTime at_0200{1'765'706'400 - 2 * 3600, 0};  // 2025-12-14 10:00:00 +0200
  struct Row {
    std::string headers;
    std::optional<DateTime> expected;
  };
  // The date is what follows the semicolon, also on a folded line, and the header name matches in
  // any case. An unreadable date passes the search on to the next Received header, but a Date
  // header is never a substitute.
  const std::vector<Row> rows = {
      {"Received: from a by b; Sun, 14 Dec 2025 10:00:00 +0200\r\nSubject: x\r\n", at_0200},
      {"RECEIVED: from a; Sun, 14 Dec 2025 10:00:00 +0200\r\n", at_0200},
      {"Received: from a by b;\r\n\tSun, 14 Dec 2025 10:00:00 +0200\r\n", at_0200},
      {"Received: from a; not a date\r\nReceived: by b; Sun, 14 Dec 2025 10:00:00 +0200\r\n", at_0200},
      {"Received: no semicolon\r\nDate: Sun, 14 Dec 2025 10:00:00 +0200\r\n", std::nullopt},
      {"Subject: nothing received\r\n", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(pop3::received_time_from_headers(row.headers), row.expected) << row.headers;
}

TEST(Pop3Checkpoint, WritesTheFixedFormAndReadsItsVariants) {
  pop3::Checkpoint c{"INBOX", std::string(64, 'a'), "id\"1", 30, DateTime{1'765'670'400, 0}};
  const std::string text = pop3::encode_checkpoint(c);
  // Pins the member order and the escaping of the quote in the id, as the text is compared byte
  // for byte.
  EXPECT_EQ(text, "{\"folder\":\"INBOX\",\"signature\":\"" + std::string(64, 'a') +
                      "\",\"after\":\"id\\\"1\",\"days\":30,\"cutoff\":\"2025-12-14T00:00:00Z\"}");
  EXPECT_EQ(pop3::decode_checkpoint(text), c);
  // Absent values are written as null, not left out.
  EXPECT_EQ(pop3::encode_checkpoint({"INBOX", "s", std::nullopt, std::nullopt, std::nullopt}),
            "{\"folder\":\"INBOX\",\"signature\":\"s\",\"after\":null,\"days\":null,\"cutoff\":null}");

  const pop3::Checkpoint bare{"INBOX", "s", std::nullopt, std::nullopt, std::nullopt};
  struct Row {
    std::string text;
    std::optional<pop3::Checkpoint> expected;
  };
  // The array form needs all five places, while the object form takes its members in any order and
  // may omit after, days and cutoff, but not signature. A repeated member is refused even with an
  // equal value, as is text after the end. 65536 days is one more than 16 bits hold, and 02:00 at
  // +02:00 is read as midnight UTC.
  const std::vector<Row> rows = {
      {R"(["INBOX","s",null,null,null])", bare},
      {R"( {"signature":"s","folder":"INBOX","other":[1,{"x":2}]} )", bare},
      {R"({"folder":"INBOX","folder":"INBOX","signature":"s"})", std::nullopt},
      {R"({"folder":"INBOX","signature":"s"} x)", std::nullopt},
      {R"(["INBOX","s",null,null])", std::nullopt},
      {R"({"folder":"INBOX"})", std::nullopt},
      {R"({"folder":"INBOX","signature":"s","days":65536})", std::nullopt},
      {R"({"folder":"INBOX","signature":"s","cutoff":"2025-12-14T02:00:00+02:00"})",
       pop3::Checkpoint{"INBOX", "s", std::nullopt, std::nullopt, DateTime{1'765'670'400, 0}}},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(pop3::decode_checkpoint(row.text), row.expected) << row.text;

  // A member the checkpoint does not know is skipped however deep its value nests, up to the levels every
  // JSON text of the program may have.
  const auto nested = [](std::size_t levels) {
    // The enclosing object adds a level of its own, so 126 arrays make a text nested 127 deep.
    return R"({"folder":"INBOX","signature":"s","other":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_EQ(pop3::decode_checkpoint(nested(40)), bare);
  EXPECT_EQ(pop3::decode_checkpoint(nested(126)), bare);
  EXPECT_EQ(pop3::decode_checkpoint(nested(200)), std::nullopt);

  // Trailing spaces count towards the size limit: 4096 bytes are read, and one more space makes
  // the same checkpoint unreadable.
  std::string padded = R"({"folder":"INBOX","signature":"s"})";
  padded += std::string(4096 - padded.size(), ' ');
  EXPECT_TRUE(pop3::decode_checkpoint(padded).has_value());
  EXPECT_FALSE(pop3::decode_checkpoint(padded + " ").has_value());
}

TEST(Pop3Checkpoint, ConflictsWithAnotherWindowOrFolder) {
  const DateTime today{1'765'670'400, 0};
  const DateTime yesterday{today.unix_seconds - 86'400, 0};
  const auto at = [](std::optional<std::uint16_t> days, std::optional<DateTime> cutoff,
                     std::string folder = "INBOX") {
    return std::optional<pop3::Checkpoint>(
        pop3::Checkpoint{std::move(folder), "s", std::nullopt, days, cutoff});
  };
  const std::optional<SyncBound> days30{SyncBound{30, today}};
  EXPECT_FALSE(pop3::checkpoint_conflicts(std::nullopt, days30));
  // A cutoff older than the bound's is no conflict while the number of days agrees; one even a
  // second later is, as the case after next shows.
  EXPECT_FALSE(pop3::checkpoint_conflicts(at(30, yesterday), days30));
  EXPECT_FALSE(pop3::checkpoint_conflicts(at(30, today), days30));
  EXPECT_TRUE(pop3::checkpoint_conflicts(at(30, DateTime{today.unix_seconds + 1, 0}), days30));
  EXPECT_TRUE(pop3::checkpoint_conflicts(at(60, yesterday), days30));
  // A checkpoint without a window conflicts with a bounded run, and a bounded checkpoint with an
  // unbounded run.
  EXPECT_TRUE(pop3::checkpoint_conflicts(at(std::nullopt, std::nullopt), days30));
  EXPECT_TRUE(pop3::checkpoint_conflicts(at(30, yesterday), std::nullopt));
  EXPECT_FALSE(pop3::checkpoint_conflicts(at(std::nullopt, std::nullopt), std::nullopt));
  // The folder name is compared with its case, so "Inbox" is not "INBOX".
  EXPECT_TRUE(pop3::checkpoint_conflicts(at(std::nullopt, std::nullopt, "Inbox"), std::nullopt));
}

TEST(Pop3Checkpoint, CursorReadsOnlyThreeStrings) {
  const pop3::InventoryCursor cursor{"INBOX", "sig", "u\"1"};
  EXPECT_EQ(pop3::encode_inventory_cursor(cursor), R"(["INBOX","sig","u\"1"])");
  EXPECT_EQ(pop3::decode_inventory_cursor(" [\"INBOX\",\"sig\",\"u\\\"1\"] "), cursor);
  // Unlike the checkpoint, the cursor has no object form, and a number in place of a string is
  // refused.
  for (std::string bad : {R"(["INBOX","sig"])", R"(["INBOX","sig",1])", R"(["INBOX","sig","a","b"])",
                          R"({"folder":"INBOX"})", R"(["INBOX","sig","a"]x)"})
    EXPECT_FALSE(pop3::decode_inventory_cursor(bad).has_value()) << bad;
}

// Answers whether the first id sorts strictly after the second, by bytes: "a" (0x61) comes after
// "B" (0x42), and an id never comes after itself.
TEST(Pop3Checkpoint, UniqueIdOrderPutsAPrefixFirst) {
  EXPECT_TRUE(pop3::unique_id_after("ab", "a"));
  EXPECT_FALSE(pop3::unique_id_after("a", "ab"));
  EXPECT_TRUE(pop3::unique_id_after("a", "B"));
  EXPECT_FALSE(pop3::unique_id_after("a", "a"));
}

}  // namespace
