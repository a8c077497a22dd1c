// The local AI control commands through the bridge, on a local AI state of the built-in manifest.

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "quillpost_core/ai/ai_state.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace ai = quillpost_core::ai;

class AiCommandsTest : public BridgeFixture {
 protected:
  ai::AiStatePtr open_ai() {
    auto opened = ai::load_model_catalogue(dir.path(), ai::AiSettings{}, &runtime);
    EXPECT_TRUE(opened.has_value());
    bridge->install_ai(*opened);
    return *opened;
  }
};

TEST_F(AiCommandsTest, CommandsWaitForTheState) {
  const Answer answer = call("ai.status");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("needs the shared state `ai`"), std::string::npos) << answer.json;
}

TEST_F(AiCommandsTest, ChoicesAnswerTheStatusAndTheirRefusals) {
  auto state = open_ai();
  struct Case {
    const char* command;
    const char* payload;
    bool ok;
    const char* expected;  // in the answer
  };
  const std::vector<Case> cases = {
      {"ai.status", "{}", true, R"("choice":"undecided","phase":"disabled")"},
      {"ai.choice", R"({"choice":"enabled"})", false, "Choose Later or Never"},
      {"ai.choice", R"({"choice":"later"})", true, R"("choice":"later","phase":"disabled")"},
      {"ai.reminder_claim", "{}", true, "false"},
      {"ai.download_pause", "{}", false, "AI is not active"},
      {"ai.download_resume", "{}", false, "AI is not active"},
      {"ai.download_cancel", "{}", true, R"("choice":"later","phase":"disabled")"},
      {"ai.activate", R"({"acceptEmbeddingTerms":false})", false,
       "Accept the EmbeddingGemma terms before downloading"},
      {"ai.rewrite_selection",
       R"({"input":{"selection":"Hi","surrounding":"","language":"EN","preset":"shorter"}})", false,
       "The local AI runtime is not available"},
      {"ai.deactivate", R"({"removeModels":false})", true, R"("choice":"never","phase":"disabled")"},
      {"ai.choice", R"({"choice":"sometimes"})", false, "choice"},
  };
  for (const auto& c : cases) {
    const Answer answer = call(c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << answer.json;
    EXPECT_NE(answer.json.find(c.expected), std::string::npos) << c.command << " " << answer.json;
  }
  EXPECT_EQ(ai::status_snapshot(*state).choice, ai::AiChoice::Never);
}

}  // namespace
}  // namespace quillpost_ipc::testing
