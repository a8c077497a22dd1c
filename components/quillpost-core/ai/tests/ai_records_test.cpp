// The JSON forms of the local AI and assistant records the page exchanges.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/ai/writing_help.hpp"

namespace quillpost_core {
namespace {

namespace json = quillpost_contracts::json;

// The whole text is compared, so the order of the keys counts too. Members left unset are still
// written: absent numbers as null, empty lists as [].
TEST(AiRecords, StatusWritesItsWords) {
  ai::AiStatus status;
  status.choice = ai::AiChoice::Enabled;
  status.phase = ai::AiPhase::ModelsReady;
  status.hardware.cpu_cores = 8;
  EXPECT_EQ(
      json::to_json_text(status),
      R"({"choice":"enabled","phase":"models_ready","hardware":{"tier":"","memory_bytes":null,"cpu_cores":8,)"
      R"("free_disk_bytes":null},"language_model_id":"","downloads":[],"error":null,)"
      R"("runtime_available":false,"benchmarks":[]})");
}

TEST(AiRecords, DownloadsAndBenchmarksWriteEveryMember) {
  std::vector<ai::AiDownload> downloads = {ai::AiDownload{"m1", "m1.gguf", 10, 100, 5, false}};
  EXPECT_EQ(
      json::to_json_text(downloads),
      R"([{"id":"m1","filename":"m1.gguf","bytes":10,"total":100,"verified_bytes":5,"verified":false}])");
  EXPECT_EQ(json::to_json_text(std::vector<ai::AiBenchmark>{}), "[]");
  ai::AiBenchmark b{"m1", "ab12", 128, 12.0, "2024-05-01T08:00:00Z"};
  EXPECT_EQ(
      json::to_json_text(b),
      R"({"model_id":"m1","model_sha256":"ab12","generated_tokens":128,"tokens_per_second":12.0,"measured_at":"2024-05-01T08:00:00Z"})");
  // Reading the written text back must give an equal record, so no member may be lost or rounded
  // on the way.
  EXPECT_EQ(json::read_json<ai::AiBenchmark>(json::to_json_text(b)).value(), b);
  // JSON has no number for infinity, so the rate is written as null while its key stays.
  b.tokens_per_second = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_json_text(b).find(R"("tokens_per_second":null,)"), std::string::npos);
}

TEST(AiRecords, ReadingRefusesWhatTheRecordsDoNotHold) {
  struct Case {
    std::string text;
    bool reads;
  };
  // The words are matched exactly, and a capital letter is enough for refusal.
  const std::vector<Case> choices = {{R"("never")", true}, {R"("Never")", false}, {R"("sometimes")", false}};
  for (const auto& c : choices) {
    EXPECT_EQ(json::read_json<ai::AiChoice>(c.text).has_value(), c.reads) << c.text;
  }
  // Left open after "index": so that each check can close it with its own number. 255 is the
  // largest index that reads; 256 is refused, not wrapped to 0.
  const std::string edit = R"({"plan_id":"p","request_id":"r","subject":"s","body":"b","index":)";
  EXPECT_TRUE(json::read_json<ai_assistant::AssistantMailEditInput>(edit + "255}").has_value());
  EXPECT_FALSE(json::read_json<ai_assistant::AssistantMailEditInput>(edit + "256}").has_value());
  // The account hint travels as the JSON string "4" and arrives as an id with the value 4. Keys
  // with null are accepted here, while the last check leaves keys out and is refused.
  const std::string plan =
      R"({"instruction":"i","request_id":"r","source_message_id":null,"account_hint":"4",)"
      R"("calendar_hint":null,"timezone":"UTC"})";
  auto read = json::read_json<ai_assistant::AssistantPlanInput>(plan);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->account_hint->value(), 4);
  EXPECT_FALSE(json::read_json<ai_assistant::AssistantPlanInput>(R"({"instruction":"i"})").has_value());
}

}  // namespace
}  // namespace quillpost_core
