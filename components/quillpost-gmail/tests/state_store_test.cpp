// The account's state rows seen as JSON values: a row that is not JSON, and a value that cannot be written
// as JSON text, fail with the Google state texts rather than with a reader's message or an exception.

#include <gtest/gtest.h>

#include <map>

#include "quillpost_gmail/state_store.hpp"
#include "quillpost_gmail/tasks.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderFuture;

// Rows held as the texts the store would hold.
class TextRows final : public quillpost_contracts::provider::ProviderStateStore {
 public:
  std::map<std::string, std::string> rows;

  ProviderFuture<std::optional<std::string>> load_state(std::string key) override {
    auto found = rows.find(key);
    if (found == rows.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(found->second);
  }
  ProviderFuture<bool> write_state(std::string key, std::string json) override {
    rows[std::move(key)] = std::move(json);
    co_return true;
  }
  ProviderFuture<bool> write_state_if_absent(std::string key, std::string json) override {
    co_return rows.emplace(std::move(key), std::move(json)).second;
  }
};

TEST(StoredStateStore, FailuresHaveTheGoogleStateTexts) {
  quillpost_platform::Runtime runtime;
  auto rows = std::make_shared<TextRows>();
  quillpost_gmail::StoredStateStore state(rows);
  rows->rows["broken"] = "{not json";
  auto read = runtime.block_on(state.load_state("broken"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ProviderError::protocol("Could not read Google synchronization state"));

  const nlohmann::json unwritable = std::string("\xff\xfe");
  for (bool only_if_absent : {false, true}) {
    SCOPED_TRACE(only_if_absent);
    std::expected<void, ProviderError> written;
    if (only_if_absent) {
      auto claimed = runtime.block_on(state.write_state_if_absent("k", unwritable));
      if (!claimed) written = std::unexpected(claimed.error());
    } else {
      written = runtime.block_on(state.write_state("k", unwritable));
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ProviderError::protocol("Could not save Google synchronization state"));
  }
  EXPECT_FALSE(rows->rows.contains("k"));

  // A value that can be written reads back as it was.
  ASSERT_TRUE(runtime.block_on(state.write_state("k", nlohmann::json{{"a", 1}})));
  auto back = runtime.block_on(state.load_state("k"));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (nlohmann::json{{"a", 1}}));
}

// A stored object that holds a member twice reads as null, wherever it sits; the rest of the value reads as
// stored. So a repeated member of a receipt or a checkpoint makes that value one its reader refuses.
TEST(StoredStateStore, AnObjectWithARepeatedMemberReadsAsNull) {
  quillpost_platform::Runtime runtime;
  auto rows = std::make_shared<TextRows>();
  quillpost_gmail::StoredStateStore state(rows);
  struct Case {
    const char* text;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {R"({"account_id":"1","remote_id":"a","remote_id":"b"})", nullptr},
      {R"({"g1:x":{"folder":"INBOX","ids":[],"folder":"SENT"},"g1:y":[]})",
       nlohmann::json{{"g1:x", nullptr}, {"g1:y", nlohmann::json::array()}}},
      {R"([{"a":1},{"a":1,"b":{"a":2}}])",
       nlohmann::json::array({{{"a", 1}}, {{"a", 1}, {"b", {{"a", 2}}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rows->rows["k"] = c.text;
    auto read = runtime.block_on(state.load_state("k"));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, c.expected);
  }
  rows->rows["k"] = R"({"account_id":"1","remote_id":"a","remote_id":"b"})";
  auto receipt = runtime.block_on(state.load_state("k"));
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_FALSE(quillpost_gmail::read_remote_ref_json(**receipt));
}

}  // namespace
