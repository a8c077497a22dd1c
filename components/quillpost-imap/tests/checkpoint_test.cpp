#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "quillpost_imap/fetched_flags.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/mail/checkpoint.hpp"
#include "quillpost_imap/wire/response_parser.hpp"

namespace {

using namespace quillpost_imap::mail;
using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderErrorKind;

DateTime at(const char* text) {
  // Only used with the fixed forms of the tests: read through a checkpoint to stay on the real reader.
  auto cp = read_checkpoint(std::string("{\"validity\":1,\"anchor\":\"") + text + "\"}");
  EXPECT_TRUE(cp.has_value()) << text;
  return *cp->anchor;
}

TEST(Checkpoint, WritesRangesAndNullsInTheFixedKeyOrder) {
  Checkpoint cp;
  cp.validity = 7;
  cp.uids = {1, 2, 3, 4, 5, 7, 9};
  auto text = encode_checkpoint(cp);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      "{\"validity\":7,\"uid_ranges\":[[1,5],[7,7],[9,9]],\"days\":null,\"folder\":null,\"anchor\":null,"
      "\"cutoff\":null}");

  Checkpoint empty;
  empty.validity = 3;
  empty.days = 30;
  empty.folder = "INBOX";
  empty.anchor = at("2026-03-01T00:00:00Z");
  empty.cutoff = at("2026-03-05T10:20:30.5Z");
  EXPECT_EQ(*encode_checkpoint(empty),
            "{\"validity\":3,\"days\":30,\"folder\":\"INBOX\",\"anchor\":\"2026-03-01T00:00:00Z\","
            "\"cutoff\":\"2026-03-05T10:20:30.500Z\"}");
}

TEST(Checkpoint, SwitchesToDeltasAboveTheRangeLimitAndReadsThemBack) {
  Checkpoint cp;
  cp.validity = 1;
  for (std::uint32_t u = 1; u <= 40'000; ++u) cp.uids.insert(u * 2);  // 40,000 one-UID ranges
  auto text = encode_checkpoint(cp);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"uid_deltas\":\""), std::string::npos);
  EXPECT_EQ(text->find("uid_ranges"), std::string::npos);
  auto back = read_checkpoint(*text);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(check_checkpoint_uids(*back).has_value());
  ASSERT_TRUE(expand_checkpoint_uids(*back).has_value());
  EXPECT_EQ(back->uids, cp.uids);
}

TEST(Checkpoint, DeltaFormOfSmallUidsIsExact) {
  auto cp = read_checkpoint("{\"validity\":1,\"uid_deltas\":\"AQGAAQ\"}");
  ASSERT_TRUE(cp.has_value());
  ASSERT_TRUE(expand_checkpoint_uids(*cp).has_value());
  EXPECT_EQ(cp->uids, (std::set<std::uint32_t>{1, 2, 130}));
}

TEST(Checkpoint, ReaderRefusesBrokenTextsAsConflict) {
  const char* bad[] = {
      "{\"uids\":[1]}",                                // no validity
      "{\"validity\":1,\"validity\":2}",               // key twice
      "{\"validity\":1,\"uid_deltas\":\"AQGAAQ==\"}",  // padding
      "{\"validity\":1,\"uid_deltas\":\"AQA\"}",       // delta 0 (repeated UID)
      "{\"validity\":1,\"uid_deltas\":\"gQA\"}",       // 81 00: longer than needed
      "{\"validity\":1,\"uid_deltas\":\"gQ\"}",        // ends inside a number
      "{\"validity\":1,\"uid_deltas\":\"AR\"}",        // non-zero unused bits
      "{\"validity\":1,\"uid_deltas\":\"/////x8\"}",   // fifth byte too large for 32 bits (> 4294967295)
      "{\"validity\":1,\"uids\":[1],\"uid_ranges\":[[2,3]]}",    // two forms
      "{\"validity\":1,\"uid_ranges\":[[5,9],[9,12]]}",          // ranges share a UID
      "{\"validity\":1,\"uid_ranges\":[[0,2]]}",                 // starts at 0
      "{\"validity\":1,\"uid_ranges\":[[3,2]]}",                 // first > last
      "{\"validity\":1,\"days\":1,\"uid_ranges\":[[1,50001]]}",  // over the window limit
      "[]",                                                      // no validity
      "[null,[1]]",                                              // nor here
      "[4,null,null,null,null,null,null,null,null]",             // a value past the eight keys
      "\"x\"",
      "{\"validity\":-1}",
      "{\"validity\":1,\"anchor\":\"yesterday\"}",
  };
  for (const char* text : bad) {
    auto cp = read_checkpoint(text);
    if (cp) {
      // The check that spares an unchanged folder the expansion refuses what the expansion refuses.
      auto checked = check_checkpoint_uids(*cp);
      ASSERT_FALSE(checked.has_value()) << text;
      EXPECT_EQ(checked.error().kind(), ProviderErrorKind::Conflict);
      auto expanded = expand_checkpoint_uids(*cp);
      ASSERT_FALSE(expanded.has_value()) << text;
      EXPECT_EQ(expanded.error().kind(), ProviderErrorKind::Conflict);
    } else {
      EXPECT_EQ(cp.error().kind(), ProviderErrorKind::Conflict) << text;
    }
  }
}

// The array form holds the values in the order of the written keys, the missing end absent; a key the
// reader does not know is skipped however deep its value nests.
TEST(Checkpoint, ReaderTakesTheArrayFormAndSkipsUnknownKeys) {
  auto short_form = read_checkpoint("[9]");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ(short_form->validity, 9u);
  EXPECT_TRUE(short_form->uid_ranges.empty());
  EXPECT_EQ(short_form->days, std::nullopt);
  auto full = read_checkpoint("[4,null,[[1,5]],null,30,\"INBOX\",null,\"2025-01-15T00:00:00Z\"]");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->validity, 4u);
  EXPECT_EQ(full->uid_ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 5}}));
  EXPECT_EQ(full->days, 30);
  EXPECT_EQ(full->folder, "INBOX");
  ASSERT_TRUE(full->cutoff.has_value());
  ASSERT_TRUE(expand_checkpoint_uids(*full).has_value());
  const std::string deep = "{\"validity\":2,\"note\":" + std::string(20, '[') + std::string(20, ']') + "}";
  auto skipped = read_checkpoint(deep);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->validity, 2u);
}

// The plain list is the set as written, with no check of its numbers or its length.
TEST(Checkpoint, ReaderTakesThePlainListAsWritten) {
  auto cp = read_checkpoint("{\"validity\":7,\"days\":1,\"uids\":[3,0,5]}");
  ASSERT_TRUE(cp.has_value());
  ASSERT_TRUE(check_checkpoint_uids(*cp).has_value());
  ASSERT_TRUE(expand_checkpoint_uids(*cp).has_value());
  EXPECT_EQ(cp->uids, (std::set<std::uint32_t>{0, 3, 5}));
  std::string many = "{\"validity\":7,\"uids\":[";
  for (std::uint32_t u = 1; u <= 2'000'001; ++u) many += u % 2 == 0 ? "2," : "1,";
  many.back() = ']';
  many += "}";
  auto large = read_checkpoint(many);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->uids, (std::set<std::uint32_t>{1, 2}));
}

TEST(Checkpoint, WriterWritesUidZeroLikeAnyOther) {
  Checkpoint cp;
  cp.validity = 7;
  cp.uids = {0, 1, 5};
  auto text = encode_checkpoint(cp);
  ASSERT_TRUE(text.has_value()) << text.error().display_text();
  EXPECT_EQ(*text,
            "{\"validity\":7,\"uid_ranges\":[[0,1],[5,5]],\"days\":null,\"folder\":null,\"anchor\":null,"
            "\"cutoff\":null}");
}

TEST(Checkpoint, ReaderAcceptsTouchingRangesUnknownKeysAndOffsets) {
  auto cp = read_checkpoint(
      "{ \"extra\": [1,{}], \"uid_ranges\": [[1,5],[6,9]], \"validity\": 4,"
      " \"anchor\": \"2026-03-01T01:00:00+01:00\" }");
  ASSERT_TRUE(cp.has_value());
  ASSERT_TRUE(check_checkpoint_uids(*cp).has_value());
  ASSERT_TRUE(expand_checkpoint_uids(*cp).has_value());
  EXPECT_EQ(cp->uids.size(), 9u);
  EXPECT_EQ(format_date_time(*cp->anchor), "2026-03-01T00:00:00Z");
}

TEST(Checkpoint, ReaderTakesANullListAsAnEmptyOne) {
  auto nulls = read_checkpoint("{\"validity\":2,\"uids\":null,\"uid_ranges\":null,\"uid_deltas\":null}");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->uids.empty() && nulls->uid_ranges.empty() && !nulls->uid_deltas);
}

TEST(Checkpoint, PlainListIsTakenAsReadWhateverTheWindow) {
  // The window's bound on the UIDs of ranges and deltas does not apply to the plain list.
  std::string text = "{\"validity\":1,\"days\":1,\"uids\":[";
  for (std::uint32_t u = 1; u <= 50'001; ++u) text += (u == 1 ? "" : ",") + std::to_string(u);
  text += "]}";
  auto cp = read_checkpoint(text);
  ASSERT_TRUE(cp.has_value());
  ASSERT_TRUE(check_checkpoint_uids(*cp).has_value());
  ASSERT_TRUE(expand_checkpoint_uids(*cp).has_value());
  EXPECT_EQ(cp->uids.size(), 50'001u);
}

TEST(SearchCriterion, SinceTheDayBeforeTheAnchorDate) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-01T00:00:00Z", "SINCE 28-Feb-2026"},
      {"2024-03-01T23:59:59Z", "SINCE 29-Feb-2024"},
      {"2026-01-01T00:00:00Z", "SINCE 31-Dec-2025"},
      {"2026-03-10T08:00:00Z", "SINCE 09-Mar-2026"},
  };
  for (const auto& [anchor, criterion] : cases) EXPECT_EQ(*search_criterion(at(anchor)), criterion);
  EXPECT_EQ(*search_criterion(std::nullopt), "ALL");
  EXPECT_EQ(search_all_criterion(), "ALL");
  auto none = require_mail_cutoff(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display_text(), "Invalid data or provider response: Invalid mail cutoff");
}

quillpost_imap::wire::Response fetch(std::string line) {
  quillpost_imap::wire::ResponseParserState state;
  line += "\r\n";
  auto step = quillpost_imap::wire::parse_response(std::as_bytes(std::span(line.data(), line.size())), state);
  EXPECT_TRUE(step.has_value());
  return std::get<quillpost_imap::wire::Parsed>(*step).response;
}

TEST(FlagsFromFetch, MapsSystemFlagsAndKeywords) {
  auto f = quillpost_imap::flags_from_fetch(
      fetch("* 1 FETCH (UID 5 FLAGS (\\Seen $junk Later \\Recent \\* SEEN))"));
  EXPECT_TRUE(f.flags.seen);
  EXPECT_TRUE(f.flags.junk);
  EXPECT_FALSE(f.flags.forwarded);
  EXPECT_EQ(f.keywords, (std::vector<std::string>{"Later", "SEEN"}));

  auto g = quillpost_imap::flags_from_fetch(
      fetch("* 2 FETCH (FLAGS ($FORWARDED \\Answered \\Flagged \\Deleted \\Draft x x))"));
  EXPECT_TRUE(g.flags.forwarded && g.flags.answered && g.flags.flagged && g.flags.deleted && g.flags.draft);
  EXPECT_FALSE(g.flags.seen);
  EXPECT_EQ(g.keywords, (std::vector<std::string>{"x", "x"}));

  auto none = quillpost_imap::flags_from_fetch(fetch("* 3 FETCH (FLAGS (\\Recent))"));
  EXPECT_EQ(none, quillpost_imap::FetchedFlags{});
}

}  // namespace

namespace {

// A "modseq" key is no key of the checkpoint: read, it is skipped as any unknown key is, whatever its value;
// a checkpoint read and written again has the eight keys alone.
TEST(Checkpoint, ModSequenceKeyIsUnknown) {
  for (const char* text : {"{\"validity\":7,\"uid_ranges\":[[1,2]],\"days\":null,\"folder\":null,\"anchor\":"
                           "null,\"cutoff\":null,"
                           "\"modseq\":12}",
                           "{\"validity\":7,\"modseq\":\"x\",\"uid_ranges\":[[1,2]]}",
                           "{\"modseq\":[1,[2]],\"uids\":[1,2],\"validity\":7}"}) {
    SCOPED_TRACE(text);
    auto read = read_checkpoint(text);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(expand_checkpoint_uids(*read).has_value());
    auto again = encode_checkpoint(*read);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again,
              "{\"validity\":7,\"uid_ranges\":[[1,2]],\"days\":null,\"folder\":null,\"anchor\":null,"
              "\"cutoff\":null}");
  }
}

// The folder's mod-sequence is kept beside the checkpoint text. The caller may hold a text from any of
// its writings, so the one remembered is that of the writing that first gave the text; rewriting the same
// text never moves it on, nor gives one to a text that had none.
TEST(CheckpointModseq, RememberedForTheFirstWritingOfATextOnly) {
  const std::string t1 = "{\"validity\":1,\"uid_ranges\":[[1,1]]}";
  const std::string t2 = "{\"validity\":1,\"uid_ranges\":[[1,2]]}";
  struct Step {
    const char* what;
    std::optional<std::string> handed;
    std::string written;
    std::optional<std::uint64_t> modseq;
    std::optional<std::uint64_t> t1_after, t2_after;
  };
  const Step steps[] = {
      {"first writing", std::nullopt, t1, 5, 5, std::nullopt},
      {"same text again: kept at its first writing", t1, t1, 9, 5, std::nullopt},
      {"another text", t1, t2, 12, std::nullopt, 12},
      {"back to the first text", t2, t1, 14, 14, std::nullopt},
      {"without a mod-sequence", t1, t2, std::nullopt, std::nullopt, std::nullopt},
      {"a text handed back that had none gets none", t2, t2, 20, std::nullopt, std::nullopt},
  };
  quillpost_imap::ImapProvider provider(quillpost_contracts::identity::LocalId::from_row(1));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    provider.remember_checkpoint_modseq("INBOX", s.handed, s.written, s.modseq);
    EXPECT_EQ(provider.checkpoint_modseq("INBOX", t1), s.t1_after);
    EXPECT_EQ(provider.checkpoint_modseq("INBOX", t2), s.t2_after);
    EXPECT_EQ(provider.checkpoint_modseq("Other", s.written), std::nullopt);
  }
}

}  // namespace
