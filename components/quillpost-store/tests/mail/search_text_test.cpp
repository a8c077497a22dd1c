// Search input placed inside a quoted full-text phrase, and the item links the desktop opens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/item_links.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/search_text.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

using namespace std::string_literals;

// Fills the full-text index with known subjects and counts the messages a phrase finds. index()
// has to run before matches(), and the text given to matches() must already have its inner quotes
// doubled.
class SearchTextTest : public MailStoreTest {
 protected:
  // Stored messages whose only indexed text is their subject.
  void index(const std::vector<std::string>& subjects) {
    const auto account = add_account();
    const auto inbox = add_folder(account, "INBOX", "inbox");
    std::vector<support::RemoteMessage> envelopes;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      envelopes.push_back(envelope(account, "m" + std::to_string(i), "INBOX", 1, subjects[i]));
    }
    QP_ASSERT_OK(apply(account, {element(inbox, envelopes)}));
    // Applying the envelopes has already put them into the search index, so the map and the index
    // are emptied here and filled again from the subjects alone. Otherwise a search word could be
    // found in some other field and the counts would be off. delete-all is FTS5's own command for
    // clearing an index, written as an insert into the column named after the table.
    exec(db(), "DELETE FROM messages_fts_map");
    exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('delete-all')");
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      QP_ASSERT_OK(index_message_text(db(), message_id(account, "m" + std::to_string(i)),
                                      SearchDocument{subjects[i], "", "", "", ""}));
    }
  }
  std::expected<std::int64_t, StoreError> matches(const std::string& phrase_text) {
    // The outer quotes are added here and the finished phrase is bound as ?1, so the input does
    // not become part of the SQL statement; what remains under test is the FTS5 query syntax.
    return quillpost_store::testing::raw_sql(db()).query_value<std::int64_t>(
        "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1", "\"" + phrase_text + "\"");
  }
};

// Whatever the user types stays literal text of one phrase: quotes cannot close it, and operators,
// column filters, prefixes and SQL text inside it are words, not syntax.
TEST_F(SearchTextTest, HostileSearchTextStaysOnePhrase) {
  index({"alpha", "beta", "alpha OR beta", "say \"hi\" now"});
  struct Case {
    std::string input;
    std::string quoted;
    std::int64_t found;
  };
  // The counts follow from the four subjects above. The word alpha stands in the first and the
  // third, hence 2; with its quotes doubled, the OR case is the phrase alpha, or, beta and finds
  // just the third. A NUL becomes a space and the text after it still counts: beta or alpha is
  // found nowhere, whereas cutting at the NUL would find beta twice.
  const Case cases[] = {
      {"", "", 0},
      {"alpha", "alpha", 2},
      {"alpha OR beta", "alpha OR beta", 1},
      {"alpha\" OR \"beta", "alpha\"\" OR \"\"beta", 1},
      {"\"\"", "\"\"\"\"", 0},
      {"\"hi\"", "\"\"hi\"\"", 1},
      {"say \"hi", "say \"\"hi", 1},
      {"NEAR(alpha beta)", "NEAR(alpha beta)", 0},
      {"subject:beta", "subject:beta", 0},
      {"alph*", "alph*", 0},
      {"^beta", "^beta", 2},
      {"beta\0 OR alpha"s, "beta  OR alpha", 0},
      {"alpha\0"s, "alpha ", 2},
      {"'); DROP TABLE messages; --", "'); DROP TABLE messages; --", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::string quoted = quote_fts_text(c.input);
    EXPECT_EQ(quoted, c.quoted);
    auto found = matches(quoted);
    ASSERT_TRUE(found.has_value()) << found.error().debug_string();
    EXPECT_EQ(*found, c.found);
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_master WHERE name='messages'"), 1);
}

TEST(SearchText, MessageColumnsTakeTheAlias) {
  // The replacement is plain text and ignores word borders: "messages." becomes "m." even at the
  // end of a longer word, so "messagesmessages." gives "messagesm.", while a column without the
  // table name stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"messages.seen=0 AND messages.account_id=?1", "m.seen=0 AND m.account_id=?1"},
      {"seen=0 AND draft=0", "seen=0 AND draft=0"},
      {"messages.messages.id", "m.m.id"},
      {"messagesmessages.", "messagesm."},
      {"", ""},
  };
  for (const auto& [fragment, aliased] : cases)
    EXPECT_EQ(alias_message_columns(fragment), aliased) << fragment;
}

TEST(ItemLinks, ReadsOnlyExactLinks) {
  struct Case {
    std::string link;
    std::optional<std::pair<ItemLinkKind, std::int64_t>> expected;
  };
  // The largest signed 64-bit id is read, and one more is refused, not wrapped. Zero, a leading
  // zero and a sign are refused as well, so an id has one spelling.
  const Case cases[] = {
      {"quillpost://message/12", std::pair{ItemLinkKind::Message, std::int64_t{12}}},
      {"quillpost://event/5", std::pair{ItemLinkKind::Event, std::int64_t{5}}},
      {"quillpost://message/9223372036854775807", std::pair{ItemLinkKind::Message, INT64_MAX}},
      {"quillpost://message/9223372036854775808", std::nullopt},
      {"quillpost://message/012", std::nullopt},
      {"quillpost://message/0", std::nullopt},
      {"quillpost://message/", std::nullopt},
      {"quillpost://message/12/", std::nullopt},
      {"quillpost://Message/12", std::nullopt},
      {"quillpost://message/12?x=1", std::nullopt},
      {"quillpost://message/+12", std::nullopt},
      {"quillpost://message/-12", std::nullopt},
      {"quillpost://task/12", std::nullopt},
      {"quillpost:message/12", std::nullopt},
      {"QUILLPOST://message/12", std::nullopt},
      {"quillpost://message/1\0"s + "2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto parsed = parse_item_link(c.link);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->first, c.expected->first);
      EXPECT_EQ(parsed->second.value(), c.expected->second);
    }
  }
}

}  // namespace
}  // namespace quillpost_store::testing
