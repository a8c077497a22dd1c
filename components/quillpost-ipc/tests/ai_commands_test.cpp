// The local AI control commands through the bridge, on a local AI state of the built-in manifest.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "bridge_fixture.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace ai = quillpost_core::ai;

// Opening the state is left to each test, because the first one needs a bridge on which no AI
// state has been installed.
class AiCommandsTest : public BridgeFixture {
 protected:
  // Loads the catalogue with default settings in the test's own directory and installs it in the
  // bridge. The same state is returned, so a test can look at it directly or add a runtime to it.
  // The check is an EXPECT because a function that returns a value cannot use ASSERT.
  ai::AiStatePtr open_ai() {
    auto opened = ai::load_model_catalogue(dir.path(), ai::AiSettings{}, &runtime);
    EXPECT_TRUE(opened.has_value());
    bridge->install_ai(*opened);
    return *opened;
  }
};

// The runtime is taken before any argument is read: a call with a wrong argument still answers that the
// runtime is missing.
TEST_F(AiCommandsTest, CommandsWaitForTheState) {
  // The last two payloads have the wrong type for their argument, a number and a bool, and must
  // not get as far as being read.
  for (const auto& [command, payload] :
       {std::pair{"ai.status", "{}"}, std::pair{"ai.choice", R"({"choice":5})"},
        std::pair{"ai.rewrite_selection", R"({"input":true})"}}) {
    const Answer answer = call(command, payload);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.json, text_answer(std::string("command ") + command +
                                       " needs the shared state `runtime`, which is not registered yet"))
        << command;
  }
}

// All rows run on one state in the order given, so each starts from what the rows before it left.
TEST_F(AiCommandsTest, ChoicesAnswerTheStatusAndTheirRefusals) {
  auto state = open_ai();
  struct Case {
    const char* command;
    const char* payload;
    bool ok;
    const char* expected;  // in the answer
  };
  // The choice starts as undecided, and the accepted "later" is still there when the download is
  // cancelled, which only changes the phase to paused. Deactivating then sets "never". The two
  // rewrite rows differ in a repeated `preset`: the first is decoded and stops at the absent
  // runtime, the second is refused while being read.
  const std::vector<Case> cases = {
      {"ai.status", "{}", true, R"("choice":"undecided","phase":"disabled")"},
      {"ai.choice", R"({"choice":"enabled"})", false, "Choose Later or Never"},
      {"ai.choice", R"({"choice":"later"})", true, R"("choice":"later","phase":"disabled")"},
      {"ai.reminder_claim", "{}", true, "false"},
      {"ai.download_pause", "{}", false, "AI is not active"},
      {"ai.download_resume", "{}", false, "AI is not active"},
      {"ai.download_cancel", "{}", true, R"("choice":"later","phase":"paused")"},
      {"ai.activate", R"({"acceptEmbeddingTerms":false})", false,
       "Accept the EmbeddingGemma terms before downloading"},
      {"ai.rewrite_selection",
       R"({"input":{"selection":"Hi","surrounding":"","language":"EN","preset":"shorter"}})", false,
       "The local AI runtime is not available"},
      {"ai.rewrite_selection",
       R"({"input":{"selection":"Hi","surrounding":"","language":"EN","preset":"shorter","preset":"longer"}})",
       false, "duplicate field `preset`"},
      {"ai.deactivate", R"({"removeModels":false})", true, R"("choice":"never","phase":"disabled")"},
      {"ai.choice", R"({"choice":"sometimes"})", false, "choice"},
  };
  for (const auto& c : cases) {
    const Answer answer = call(c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << answer.json;
    // Only a fragment is compared, since a full status holds more than the row is about.
    EXPECT_NE(answer.json.find(c.expected), std::string::npos) << c.command << " " << answer.json;
  }
  // The last row was refused for an unknown choice, so the state must still hold what deactivating
  // set before it.
  EXPECT_EQ(ai::status_snapshot(*state).choice, ai::AiChoice::Never);
}

// The window offers the assistant only when the status says the model server program is there.
TEST_F(AiCommandsTest, StatusSaysWhetherTheModelServerProgramIsInstalled) {
  auto state = open_ai();
  // Without any runtime the answer is a plain false and not an error, so the window can always
  // ask.
  EXPECT_NE(call("ai.status").json.find(R"("runtime_available":false)"), std::string::npos)
      << "no runtime installed";
  const auto runtime_dir = dir.path() / "ai-runtime";
  auto made = ai::AiRuntime::create(runtime, {.runtime_dir = runtime_dir, .data_dir = dir.path()});
  ASSERT_TRUE(made.has_value());
  ai::install_runtime(*state, *made);
  // The place where the runtime looks for the program below its directory; the cases put different
  // things at this path.
  const auto program = runtime_dir / "linux-x64-cpu" / "llama-server";
  const auto elsewhere = dir.path() / "server-program";
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // case links to it. It lies outside the runtime directory and therefore survives the clearing
  // between cases.
  std::ofstream(elsewhere) << "program";
  struct Case {
    const char* name;
    void (*lay_out)(const std::filesystem::path& program, const std::filesystem::path& elsewhere);
    bool available;
  };
  // What counts is whether the path leads to a regular file: a link is followed, so one with an
  // existing target is accepted and a dangling one is not. The plain file is created without
  // execute permission and still counts as available.
  const std::vector<Case> cases = {
      {"nothing there", [](const auto&, const auto&) {}, false},
      {"a directory of that name", [](const auto& p, const auto&) { std::filesystem::create_directories(p); },
       false},
      {"a link to a file",
       [](const auto& p, const auto& e) {
         std::filesystem::create_directories(p.parent_path());
         std::filesystem::create_symlink(e, p);
       },
       true},
      {"a link to nothing",
       [](const auto& p, const auto& e) {
         std::filesystem::create_directories(p.parent_path());
         std::filesystem::create_symlink(e.string() + ".gone", p);
       },
       false},
      {"a file",
       [](const auto& p, const auto&) {
         std::filesystem::create_directories(p.parent_path());
         std::ofstream(p) << "program";
       },
       true},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty place. Links are removed themselves and not followed, so the
    // shared target file stays.
    std::filesystem::remove_all(runtime_dir);
    c.lay_out(program, elsewhere);
    // The runtime is not installed again between cases, so the status has to look at the disk on
    // each call and may not remember an earlier answer.
    const Answer answer = call("ai.status");
    EXPECT_TRUE(answer.ok) << c.name << " " << answer.json;
    const std::string expected = std::string(R"("runtime_available":)") + (c.available ? "true" : "false");
    EXPECT_NE(answer.json.find(expected), std::string::npos) << c.name << " " << answer.json;
  }
}

// The commands that end the user's use of the model stop its server; a refused command leaves it running.
TEST_F(AiCommandsTest, ChoosingAgainstAiStopsTheModelServer) {
  auto state = open_ai();
  const auto runtime_dir = dir.path() / "ai-runtime";
  std::filesystem::create_directories(runtime_dir / "linux-x64-cpu");
  // The program that the build names is linked under the name the runtime starts, so a real
  // process runs without a real model.
  std::filesystem::create_symlink(QP_MODEL_SERVER_STANDIN, runtime_dir / "linux-x64-cpu" / "llama-server");
  const auto model = dir.path() / "model.gguf";
  std::ofstream(model) << "model bytes";
  auto made = ai::AiRuntime::create(runtime, {.runtime_dir = runtime_dir, .data_dir = dir.path()});
  ASSERT_TRUE(made.has_value());
  const auto model_runtime = *made;
  ai::install_runtime(*state, model_runtime);
  // Run before every row: a row that stopped the server needs a new one, so that the next row has
  // something to stop or to leave alone.
  const auto start_server = [&] {
    auto started = runtime.block_on(ai::ensure_server_running(model_runtime, model, "A"));
    EXPECT_TRUE(started.has_value()) << started.error().message;
    return model_runtime->server_pid();
  };
  struct Case {
    const char* command;
    const char* payload;
    bool ok;
    bool stops;
  };
  // The refused commands come first and must not touch the server. The accepted ones each end it,
  // and "later" does so just as "never" does.
  const std::vector<Case> cases = {
      {"ai.choice", R"({"choice":"enabled"})", false, false},
      {"ai.download_pause", "{}", false, false},
      {"ai.choice", R"({"choice":"never"})", true, true},
      {"ai.choice", R"({"choice":"later"})", true, true},
      {"ai.download_cancel", "{}", true, true},
      {"ai.deactivate", R"({"removeModels":false})", true, true},
  };
  for (const auto& c : cases) {
    // The process id is kept from before the command, because the runtime no longer reports one
    // after stopping.
    const auto pid = start_server();
    ASSERT_TRUE(pid.has_value()) << c.command;
    const Answer answer = call(c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << answer.json;
    if (c.stops) {
      EXPECT_FALSE(model_runtime->server_pid().has_value()) << c.command << " " << c.payload;
      // Signal 0 sends nothing and only asks whether the process exists. An ended child that has
      // not been waited for still exists in this sense, so the check also needs the server to have
      // been reaped.
      EXPECT_NE(::kill(*pid, 0), 0) << c.command << " " << c.payload << ": the server process lives on";
    } else {
      // Comparing the id and not just its presence rules out a server that was stopped and started
      // again.
      EXPECT_EQ(model_runtime->server_pid(), pid) << c.command << " " << c.payload;
    }
  }
  // The last row already stops the server; this covers a run in which a failed check left one
  // behind.
  runtime.block_on(ai::stop_runtime(model_runtime));
}

TEST_F(AiCommandsTest, ComposeInstructionReadsItsInputStrictly) {
  install_core();
  open_ai();
  // Nine of the ten members, all but `source_id`, without the outer braces, so that a case can put
  // another member before or after them.
  const std::string fields =
      R"("mode":"instruction","instruction":"Say thanks","kind":"New","account_id":"1","subject":"",)"
      R"("recipients":[],"existing_text":"","language":"EN","desired_length":2)";
  // Swaps one piece of the fields for another and wraps the result as a payload. The piece must
  // occur in the fields: if it did not, the search would give `npos` and `replace` would throw.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string changed = fields;
    changed.replace(changed.find(from), from.size(), to);
    return R"({"input":{)" + changed + "}}";
  };
  struct Case {
    const char* name;
    std::string payload;
    const char* expected;  // in the refusal
  };
  // Where the expected text is about the absent runtime, the input was decoded completely, so that
  // refusal stands for success of the reading. The length 256 is one more than an unsigned byte
  // can hold.
  const std::vector<Case> cases = {
      // Decoded whole, source null or absent alike; the missing model runtime answers then.
      {"source absent", R"({"input":{)" + fields + "}}", "The local AI runtime is not available"},
      {"source null", R"({"input":{"source_id":null,)" + fields + "}}",
       "The local AI runtime is not available"},
      // A member it does not know is refused by name, with the ten it knows.
      {"unknown member", R"({"input":{"tone":"warm",)" + fields + "}}",
       "unknown field `tone`, expected one of `mode`, `instruction`, `kind`, `source_id`, `account_id`, "
       "`subject`, `recipients`, `existing_text`, `language`, `desired_length`"},
      // The sending account is required: null or absent is refused before anything runs.
      {"account null", with("\"account_id\":\"1\"", "\"account_id\":null"), "invalid type: null"},
      {"account absent",
       R"({"input":{"mode":"instruction","instruction":"Say thanks","kind":"New","subject":"","recipients":[],)"
       R"("existing_text":"","language":"EN","desired_length":2}})",
       "account_id"},
      {"missing field", R"({"input":{"mode":"instruction"}})", "instruction"},
      {"length beyond a byte", with("\"desired_length\":2", "\"desired_length\":256"), "expected u8"},
      {"a key given twice", R"({"input":{)" + fields + R"(,"account_id":"1"}})",
       "duplicate field `account_id`"},
  };
  for (const auto& c : cases) {
    const Answer answer = call("ai.compose_instruction", c.payload);
    // Every case is a refusal, so the flag alone tells nothing about the reading; the text shows
    // at which stage the call stopped.
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_NE(answer.json.find(c.expected), std::string::npos) << c.name << " " << answer.json;
  }
}

TEST_F(AiCommandsTest, AssistantPlanCommandsReadTheirInputStrictly) {
  install_core();
  open_ai();
  // No plan with this id is ever made. The calls that carry it still answer about the runtime, so
  // that check comes before the plan is looked up.
  const std::string plan_id(48, 'a');
  struct Case {
    const char* command;
    std::string payload;
    const char* expected;  // in the refusal
  };
  // The first row of each of the first two commands is well formed and gets as far as the absent
  // runtime. Its partner changes one thing, an extra `send` member or an account id that is not a
  // number, and must be refused while being read.
  const std::vector<Case> cases = {
      {"ai.assistant_plan",
       R"({"input":{"instruction":"Reply to Anna","request_id":"request-0000-0001","timezone":"UTC"}})",
       "The local AI runtime is not available"},
      {"ai.assistant_plan",
       R"({"input":{"instruction":"x","request_id":"request-0000-0001","timezone":"UTC","send":true}})",
       "send"},
      {"ai.assistant_select_account",
       R"({"input":{"plan_id":")" + plan_id + R"(","request_id":"r","index":0,"account_id":"1"}})",
       "The local AI runtime is not available"},
      {"ai.assistant_select_account",
       R"({"input":{"plan_id":")" + plan_id + R"(","request_id":"r","index":0,"account_id":"x"}})",
       "ID must contain decimal digits"},
      {"ai.assistant_update_content",
       R"({"input":{"plan_id":")" + plan_id + R"(","request_id":"r","index":0,"subject":"s","body":"b"}})",
       "The local AI runtime is not available"},
  };
  for (const auto& c : cases) {
    const Answer answer = call(c.command, c.payload);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_NE(answer.json.find(c.expected), std::string::npos) << c.command << " " << answer.json;
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
