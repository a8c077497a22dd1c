// The checkpoint store behind the tokens the sync engine keeps: one row per scope with the previous and the
// new token, what an earlier build kept in pieces, and the limits of the memory rows.

#include <gtest/gtest.h>

#include "fake_google_apis.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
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

std::string hex(const std::string& text) {
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(text));
}

const std::string kMissing =
    "Invalid data or provider response: Google checkpoint is missing; resynchronize this account";

// An id set of `count` ids of the form the calendar keeps, each about 100 bytes of compact text.
json id_set(std::size_t count, const std::string& tag) {
  json ids = json::array();
  for (std::size_t i = 0; i < count; ++i)
    ids.push_back(R"(["c_0123456789abcdef0123456789abcdef@group.calendar.google.com",")" + tag +
                  std::to_string(i) + R"("])");
  return ids;
}

// A scope has one row holding the token the store was given as previous and the new one, whatever the
// size of their values; a token two stores old is gone, and a store from it changes nothing.
TEST_F(CheckpointTest, OneRowHoldsThePreviousAndTheNewToken) {
  struct Case {
    const char* name;
    std::size_t ids;  // per value
  };
  const Case cases[] = {{"small", 3}, {"over 1 MiB each", 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<MemoryStateStore>();
    provider_ = google_.provider(runtime_.executor(), state_);
    const json first = id_set(c.ids, "a");
    const json second = id_set(c.ids, "b");
    const json third = id_set(c.ids, "c");
    const auto t1 = store(std::nullopt, first);
    const auto t2 = store(t1, second);
    const auto t3 = store(t2, third);
    const auto rows = state_->rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.begin()->second;
    EXPECT_EQ(rows.begin()->first, "checkpoints:" + hex("calendar:big"));
    ASSERT_EQ(row.size(), 2u);
    EXPECT_TRUE(row.contains(t2) && row.contains(t3));
    EXPECT_TRUE(load(t2) == second);
    EXPECT_TRUE(load(t3) == third);
    auto gone = run(provider_->load_checkpoint("calendar:big", t1));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display_text(), kMissing);
    const auto before = state_->rows();
    auto from_gone = run(provider_->store_checkpoint("calendar:big", t1, first));
    ASSERT_FALSE(from_gone);
    EXPECT_EQ(from_gone.error().display_text(), kMissing);
    EXPECT_TRUE(state_->rows() == before);
    // The same value again keeps its token, and the row holds it once.
    EXPECT_EQ(store(t3, third), t3);
    EXPECT_EQ(state_->rows().begin()->second.size(), 1u);
    // Another scope has a row of its own and does not know these tokens.
    auto elsewhere = run(provider_->load_checkpoint("calendar:other", t3));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().display_text(), kMissing);
  }
}

// Two id sets that one row cannot hold together, while each fits alone: the row keeps the new one only,
// so the collection keeps synchronising; the token before it is missing.
TEST_F(CheckpointTest, TwoValuesARowCannotHoldKeepTheNewOne) {
  const json first = id_set(60000, "a");
  const json second = id_set(60000, "b");
  ASSERT_LE(first.dump().size(), kStateValueLimit);
  ASSERT_GT(first.dump().size() + second.dump().size(), kStateValueLimit);
  const auto t1 = store(std::nullopt, first);
  const auto t2 = store(t1, second);
  ASSERT_EQ(state_->rows().size(), 1u);
  EXPECT_EQ(state_->rows().begin()->second.size(), 1u);
  EXPECT_TRUE(load(t2) == second);
  auto gone = run(provider_->load_checkpoint("calendar:big", t1));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display_text(), kMissing);
  EXPECT_TRUE(load(store(t2, first)) == first);
}

// Rows an earlier build wrote, with a large value in pieces of its own rows listed under "parts": its
// token still reads, and the next store from it puts the value into the scope's row. A piece that is gone
// makes its token missing, never a wrong value.
TEST_F(CheckpointTest, ValuesKeptInPiecesByEarlierBuildsStillRead) {
  const json earlier = id_set(20000, "p");
  const std::string text = earlier.dump();
  const std::string token = "g1:" + hex(text);
  const std::string key = "checkpoints:" + hex("calendar:big");
  const std::size_t cut = text.size() / 2;
  const json small = json::array({"s"});
  const std::string small_token = "g1:" + hex(small.dump());
  ASSERT_TRUE(run(state_->write_state(key, {{small_token, small}, {"parts", {{token, 2u}}}})));
  ASSERT_TRUE(run(state_->write_state(key + ":" + token + ":0", text.substr(0, cut))));
  ASSERT_TRUE(run(state_->write_state(key + ":" + token + ":1", text.substr(cut))));

  EXPECT_EQ(load(small_token), small);
  EXPECT_TRUE(load(token) == earlier);
  const json next = id_set(20001, "p");
  const auto next_token = store(token, next);
  const auto row = state_->rows().at(key);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_TRUE(row.at(token) == earlier);
  EXPECT_TRUE(load(next_token) == next);

  ASSERT_TRUE(run(state_->write_state(key, {{"parts", {{token, 3u}}}})));
  auto lost = run(provider_->load_checkpoint("calendar:big", token));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display_text(), kMissing);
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
