// The checkpoint store behind the tokens of the collections listed whole on every pass: values larger than
// a state row takes are kept in pieces, read back whole, and removed with the token that named them or with
// the scope.

#include <gtest/gtest.h>

#include "fake_google_apis.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

using namespace quillpost_gmail;
using fake::FakeGoogleApis;
using nlohmann::json;

constexpr std::size_t kStateValueLimit = 8388608;

class CheckpointTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::string store(std::optional<std::string> previous, const json& value) {
    auto token = run(provider_->store_checkpoint("calendar:big", std::move(previous), value));
    EXPECT_TRUE(token) << token.error().display_text();
    return token ? *token : std::string();
  }
  json load(const std::string& token) {
    auto value = run(provider_->load_checkpoint("calendar:big", token));
    EXPECT_TRUE(value && *value) << (value ? "no value" : value.error().display_text());
    return value && *value ? **value : json();
  }
  // Values of several megabytes are compared with EXPECT_TRUE, so that a failure does not print them.
  std::size_t largest_row() const {
    std::size_t most = 0;
    for (const auto& [key, value] : state_->rows()) most = std::max(most, value.dump().size());
    return most;
  }

  quillpost_platform::Runtime runtime_;
  FakeGoogleApis google_;
  std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
  std::shared_ptr<GmailProvider> provider_ = google_.provider(runtime_.executor(), state_);
};

// Id sets of about 6 MB of compact text each, by the kind of text that makes cutting them hard: plain
// ids, ids whose quotes and backslashes double again when a piece is stored as text, and ids of four-byte
// characters that a cut at a fixed byte count would split.
TEST_F(CheckpointTest, LargeValuesTravelInPieces) {
  struct Case {
    const char* name;
    std::string element;
    std::size_t count;
  };
  const Case cases[] = {
      {"plain", R"(["c_0123456789abcdef@group.calendar.google.com","0123456789abcdefghijklmnopqrstuv"])",
       70000},
      {"quotes and backslashes", std::string(500, '"') + std::string(500, '\\'), 3000},
      {"four-byte characters",
       [] {
         std::string text;
         for (int i = 0; i < 999; ++i) text += "\xF0\x9F\x98\x80";
         return text;
       }(),
       1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<MemoryStateStore>();
    provider_ = google_.provider(runtime_.executor(), state_);
    json first = json::array();
    for (std::size_t i = 0; i < c.count; ++i) first.push_back(std::to_string(i) + c.element);
    json second = first;
    second.push_back("one more");
    const json small = json::array({"only"});

    const auto t1 = store(std::nullopt, first);
    const auto t2 = store(t1, second);
    EXPECT_GT(state_->rows().size(), 2u);  // the scope's row and pieces of both values
    EXPECT_LE(largest_row(), kStateValueLimit);
    EXPECT_TRUE(load(t1) == first);
    EXPECT_TRUE(load(t2) == second);
    // The same value again keeps its pieces and its token.
    EXPECT_EQ(store(t2, second), t2);
    EXPECT_TRUE(load(t2) == second);

    // A small value stays in the scope's row; the pieces of the token dropped now go.
    const auto t3 = store(t2, small);
    const auto pieces_of_second = state_->rows().size() - 1;
    EXPECT_TRUE(load(t2) == second);
    EXPECT_EQ(load(t3), small);
    auto dropped = run(provider_->load_checkpoint("calendar:big", t1));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().display_text(),
              "Invalid data or provider response: Google checkpoint is missing; resynchronize this account");
    const auto t4 = store(t3, small);
    EXPECT_EQ(t4, t3);
    EXPECT_EQ(state_->rows().size(), 1u) << pieces_of_second << " pieces left behind";
  }
}

// A lost piece makes its token unknown (the engine then starts over), never a wrong id set.
TEST_F(CheckpointTest, LostPieceMakesTheTokenUnknown) {
  json ids = json::array();
  for (int i = 0; i < 80000; ++i)
    ids.push_back(R"(["c_group@group.calendar.google.com","event)" + std::to_string(i) + R"("])");
  const auto token = store(std::nullopt, ids);
  std::string piece;
  for (const auto& [key, value] : state_->rows())
    if (key.ends_with(":1")) piece = key;
  ASSERT_FALSE(piece.empty());
  ASSERT_TRUE(run(state_->remove_state(piece)));
  auto value = run(provider_->load_checkpoint("calendar:big", token));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().display_text(),
            "Invalid data or provider response: Google checkpoint is missing; resynchronize this account");
}

// The memory rows refuse what the program's rows refuse, so that tests see the same limits.
TEST_F(CheckpointTest, MemoryRowsKeepTheStoreLimits) {
  struct Case {
    std::size_t key_bytes;
    std::size_t text_bytes;  // of the stored JSON string, quotes included
    bool accepted;
  };
  const Case cases[] = {
      {8192, 16, true}, {8193, 16, false}, {8, kStateValueLimit, true}, {8, kStateValueLimit + 1, false}};
  for (const auto& c : cases) {
    const std::string key(c.key_bytes, 'k');
    const json value = std::string(c.text_bytes - 2, 'v');
    auto saved = run(state_->write_state(key, value));
    auto claimed = run(state_->write_state_if_absent(key + "!", value));
    EXPECT_EQ(bool(saved), c.accepted) << c.key_bytes << " " << c.text_bytes;
    EXPECT_EQ(bool(claimed), c.accepted && c.key_bytes < 8192) << c.key_bytes << " " << c.text_bytes;
    if (!saved) {
      EXPECT_EQ(saved.error().display_text(),
                "Invalid data or provider response: Could not save Google synchronization state");
    }
  }
}

}  // namespace
