// Writing from an instruction with the stand-in model server: the request's checks, the conversation and
// style examples read from the store, the prompt built from them, and the answer checks that keep invented
// names, numbers and links and malformed or oversized answers out of the editor. The assistant's plan
// question goes to the same server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ai_test_support.hpp"
#include "mail_fixture.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/composing.hpp"
#include "quillpost_core/ai/output_checks.hpp"
#include "quillpost_core/ai/rewriting.hpp"
#include "quillpost_core/assistant/ai_assistant/planner.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_core::testing {
namespace {

using ai_compose::ComposeInstructionInput;
using ai_compose::ThreadContextEntry;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::ComposeKind;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::model::JsonValue;

// A request that passes check_compose_input as it stands, so a table case changes only what it is
// about. It is a new message without a source; tests that need the store's account put in its real
// id.
ComposeInstructionInput base_input() {
  ComposeInstructionInput input;
  input.mode = "instruction";
  input.instruction = "Say thanks";
  input.kind = ComposeKind::New;
  input.account_id = LocalId::from_row(1);
  input.language = "EN";
  input.desired_length = 2;
  return input;
}

TEST(ComposeInput, RefusalsComeBeforeAnyModelWork) {
  struct Case {
    const char* name;
    std::function<void(ComposeInstructionInput&)> change;
    const char* error;  // "" when accepted
  };
  // Lives as long as the table, whose cases keep pointers into it from c_str().
  const std::string brief = "Enter a brief AI instruction and try again";
  // Limits are tried at their edges: an instruction of 4000 bytes passes and 4001 is refused, as
  // are a subject of 1001 bytes, a body of 8001, 101 recipients and the lengths 0 and 6. A
  // no-break space and a tab count as blank. expand_notes takes its points from the body, so it
  // needs no instruction, but a body of quoted lines holds no point and 31 points are too many.
  // suggest_subject needs either a body that is not blank or a source.
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, ""},
      {"mode with capital", [](auto& i) { i.mode = "Instruction"; }, brief.c_str()},
      {"blank instruction", [](auto& i) { i.instruction = " \u00a0\t"; }, brief.c_str()},
      {"instruction of 4001 bytes", [](auto& i) { i.instruction = std::string(4001, 'a'); }, brief.c_str()},
      {"instruction of 4000 bytes", [](auto& i) { i.instruction = std::string(4000, 'a'); }, ""},
      {"subject of 1001 bytes", [](auto& i) { i.subject = std::string(1001, 's'); }, brief.c_str()},
      {"body of 8001 bytes", [](auto& i) { i.existing_text = std::string(8001, 'b'); }, brief.c_str()},
      {"101 recipients", [](auto& i) { i.recipients.assign(101, "a@example.org"); }, brief.c_str()},
      {"length 0", [](auto& i) { i.desired_length = 0; }, brief.c_str()},
      {"length 6", [](auto& i) { i.desired_length = 6; }, brief.c_str()},
      {"lower-case language", [](auto& i) { i.language = "en"; }, "Choose a supported writing language"},
      {"reply without source", [](auto& i) { i.kind = ComposeKind::Reply; }, "Choose a message to answer"},
      {"notes may come without instruction",
       [](auto& i) {
         i.mode = "expand_notes";
         i.instruction.clear();
         i.existing_text = "- call Ann";
       },
       ""},
      {"notes without points",
       [](auto& i) {
         i.mode = "expand_notes";
         i.existing_text = "> quoted only\n\n";
       },
       "Enter up to 30 points in the message body first"},
      {"31 points",
       [](auto& i) {
         i.mode = "expand_notes";
         for (int k = 0; k < 31; ++k) i.existing_text += "- point\n";
       },
       "Enter up to 30 points in the message body first"},
      {"suggested reply to a new message", [](auto& i) { i.mode = "suggested_reply"; },
       "Suggested reply requires a conversation"},
      {"subject with nothing to read", [](auto& i) { i.mode = "suggest_subject"; },
       "Write the message or choose a conversation before suggesting a subject"},
      {"subject from a blank body and a source",
       [](auto& i) {
         i.mode = "suggest_subject";
         i.existing_text = "   ";
         i.source_id = LocalId::from_row(7);
       },
       ""},
  };
  for (const auto& c : cases) {
    auto input = base_input();
    c.change(input);
    auto checked = ai_runtime::check_compose_input(input);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message, c.error) << c.name;
      EXPECT_EQ(checked.error().code, ErrorCode("Protocol")) << c.name;
    }
  }
}

TEST(ComposeText, NotesPointsAndClosingNames) {
  // Markers such as "- ", "* " and "1. " are removed and blank lines skipped; the lone last word
  // after a blank line, Jan, is taken as a closing name and not as a point.
  EXPECT_EQ(ai_runtime::points_from_notes("- Call Ann\n* Send the 2 files\n1. Friday\n\nJan"),
            (std::vector<std::string>{"Call Ann", "Send the 2 files", "Friday"}));
  // A number counts as a marker only with a space after its dot or bracket: "2) Ask Bo" loses it,
  // while "12.5 hours" and "3.no space" stay whole. Quoted lines give no point.
  EXPECT_EQ(ai_runtime::points_from_notes("\u2022 Book room\r\n2) Ask Bo\n12.5 hours\n> old\n  \n3.no space"),
            (std::vector<std::string>{"Book room", "Ask Bo", "12.5 hours", "3.no space"}));
  struct Case {
    const char* text;
    const char* expected;
  };
  // The last paragraph goes only when it is a name alone with text before it. "Best, Peter", "Best
  // regards" and "Jan 2" stay, and so does a text that is nothing but a name, which would
  // otherwise end up empty. Trailing white space goes too, the no-break space included.
  const std::vector<Case> cases = {
      {"Thanks for the offer.\n\nPeter\n", "Thanks for the offer."},
      {"Thanks.\n\nBest, Peter", "Thanks.\n\nBest, Peter"},
      {"Thanks.\n\nBest regards", "Thanks.\n\nBest regards"},
      {"Thanks.\n\nJan 2", "Thanks.\n\nJan 2"},
      {"Thanks.  \n\n  J\u00f6rg-Ren\u00e9  \n\n", "Thanks."},
      {"Peter", "Peter"},
      {"\n\nPeter", "\n\nPeter"},
      {"Hello \u00a0\n", "Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_runtime::strip_closing_name(c.text), c.expected) << c.text;
}

TEST(ComposeContext, QuotedTailsAndTheTierBudget) {
  // Everything from the first quoted line on is dropped, even the unquoted "more" after it, and so
  // is the line break before it. Spaces may stand before the > sign.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"Thanks!\r\n\nOn Monday Ann wrote:\n  > old text\nmore", "Thanks!\n\nOn Monday Ann wrote:"},
      {"Thanks!\n", "Thanks!\n"},  // the empty last line is a line too
      {"Thanks!\r\n\n", "Thanks!\n\n"},
      {"Thanks!\r", "Thanks!\r"},  // a carriage return goes only before a line feed
      {"", ""},
      {"> quoted", ""},
  };
  for (const auto& [body, unquoted] : bodies) EXPECT_EQ(ai_compose::unquoted_body(body), unquoted) << body;
  EXPECT_EQ(ai_compose::first_characters("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");

  // Each text starts with its own index, which lets the checks below tell which entries were kept.
  const auto entries = [](int count) {
    std::vector<ThreadContextEntry> list;
    for (int k = 0; k < count; ++k) {
      // 2500 characters of two bytes each: the budget counts characters, not bytes.
      std::string text = std::to_string(k);
      while (ai_runtime::unicode_length(text) < 2500) text += "\u00e9";
      list.push_back({.id = LocalId::from_row(k + 1), .text = text});
    }
    return list;
  };
  struct Case {
    int entries;
    const char* tier;
    std::uint32_t used;
    std::size_t oldest_characters;
  };
  // Pieces are taken from the newest back until the tier's total is spent. Six entries in tier B:
  // four whole pieces make 10000 characters and the fifth keeps 2000, 12000 in all, and entry 0 is
  // left out. Tier C keeps 1000 of its third piece, 6000 in all. Eight whole pieces make 20000 in
  // tier A, and tier Z likewise uses eight of nine entries.
  const std::vector<Case> cases = {
      {3, "C", 3, 1000}, {4, "C", 3, 1000}, {3, "B", 3, 2500}, {6, "B", 5, 2000},
      {8, "A", 8, 2500}, {9, "Z", 8, 2500}, {0, "A", 0, 0},
  };
  for (const auto& c : cases) {
    const auto budget = ai_compose::budget_thread(entries(c.entries), c.tier);
    EXPECT_EQ(budget.sources_used, c.used) << c.entries << c.tier;
    ASSERT_EQ(budget.thread.size(), c.used);
    if (c.used == 0) continue;
    EXPECT_EQ(ai_runtime::unicode_length(budget.thread.front()), c.oldest_characters) << c.entries << c.tier;
    // The newest piece is whole and last; the oldest piece keeps its beginning.
    EXPECT_EQ(budget.thread.back().substr(0, 1), std::to_string(c.entries - 1));
    // With six entries and five used, the oldest kept is 6 - 5 = 1. One character is enough to
    // compare because the table has at most nine entries.
    EXPECT_EQ(budget.thread.front().substr(0, 1), std::to_string(c.entries - c.used));
  }
}

// An explicit language wins over the thread, the draft and the instruction. Without one, the rule
// points at the thread, a draft that is not blank, the instruction or, when nothing is left, the
// fallback DE.
TEST(ComposeContext, LanguageRuleFollowsPreferencesThenTheDraft) {
  const auto prefs = [](JsonValue::Object o) { return JsonValue(std::move(o)); };
  struct Case {
    const char* name;
    JsonValue preferences;
    bool thread;
    const char* existing;
    const char* instruction;
    std::string expected;
  };
  // Preferences of the wrong type count as not set: the language 3 is ignored, and mirroring stays
  // on for the string "no", since it takes the boolean false to turn it off. Preferences that are
  // null or no object are accepted as well.
  const std::vector<Case> cases = {
      {"explicit language", prefs({{"ai.writing_language", "FR"}}), true, "Hallo", "Schreib",
       "the user's explicit request, otherwise FR"},
      {"auto mirrors the thread", prefs({{"ai.writing_language", "auto"}}), true, "", "",
       "the language of the user's explicit request, otherwise the newest email in THREAD"},
      {"mirroring off", prefs({{"ai.mirror_reply_language", false}}), true, "", "", "DE"},
      {"mirroring of another type is on", prefs({{"ai.mirror_reply_language", "no"}}), true, "", "",
       "the language of the user's explicit request, otherwise the newest email in THREAD"},
      {"body", JsonValue(nullptr), false, "Hallo", "x",
       "the language of the user's explicit request, otherwise EXISTING_TEXT"},
      {"instruction", JsonValue("not an object"), false, " ", "Schreib", "the language of USER_INSTRUCTION"},
      {"language of another type", prefs({{"ai.writing_language", 3}}), false, "", "", "DE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_runtime::language_rule(c.preferences, c.thread, c.existing, c.instruction, "DE"), c.expected)
        << c.name;
  }
}

/// Sets an environment switch of the stand-in for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // Removes the variable and does not bring back an earlier value, so two scopes for one name must
  // not overlap.
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

/// What a task run on its own answered, once it has.
template <class T>
struct Delivered {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  // False after 30 seconds without an answer. Once it returns true, `value` may be read without
  // the lock, since deliver writes it one time only.
  bool wait() {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(30), [this] { return value.has_value(); });
  }
};

// Takes both arguments by value, so they live in the coroutine's frame; the shared pointer keeps
// the result alive even when the test has given up waiting.
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::shared_ptr<Delivered<T>> out) {
  // Awaited before the lock is taken: a mutex held across a suspension would block the waiting
  // test and might be unlocked on another thread.
  auto value = co_await std::move(task);
  {
    std::lock_guard lock(out->mutex);
    out->value.emplace(std::move(value));
  }
  out->done.notify_all();
}

/// Keeps every thread of a blocking pool waiting until it opens (at the latest when it goes out of scope).
class PoolGate {
 public:
  // Submits one waiting task for each thread the pool may have, which leaves none for work
  // submitted later.
  explicit PoolGate(quillpost_platform::BlockingPool& pool) {
    for (std::size_t i = 0; i < pool.max_threads(); ++i) {
      // Each task holds its own share of the state, because it may still be waking up after the
      // gate is destroyed.
      pool.submit([state = state_] {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->open; });
      });
    }
  }
  // Opens on early exits too: a failed assertion that left the scope would otherwise leave the
  // pool's threads waiting for ever.
  ~PoolGate() { open(); }
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;
  // May be called twice, as happens when a test opens the gate and the scope then ends. The flag
  // is set under the mutex so that a task cannot miss it between its check and its wait.
  void open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ComposeInstructionTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    other_account = add_account("other@example.org");
    auto folders = add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Sent", FolderRole::Sent}});
    inbox = folders["INBOX"];
    sent = folders["Sent"];
    other_inbox = add_folders(other_account, {{"INBOX", FolderRole::Inbox}})["INBOX"];

    const auto runtime_dir = ai_.profile_dir() / "ai-runtime";
    std::filesystem::create_directories(runtime_dir / "linux-x64-cpu");
    std::filesystem::create_symlink(QP_MODEL_SERVER_STANDIN, runtime_dir / "linux-x64-cpu" / "llama-server");
    // Not the bytes whose digest the manifest holds; the models are marked verified by hand below,
    // without a download.
    ai::testing::write_text(ai_.models_dir() / "big.gguf", "model bytes");
    // Uses MailFixture's runtime and not ai_.runtime(), so the catalogue and the model share the
    // one that the tests spawn their work on.
    auto opened = ai::load_model_catalogue(ai_.profile_dir(), ai_.settings(), &runtime);
    ASSERT_TRUE(opened.has_value());
    state = *opened;
    {
      std::lock_guard lock(state->status_mutex);
      state->status.choice = ai::AiChoice::Enabled;
      state->status.phase = ai::AiPhase::ModelsReady;
      state->status.language_model_id = "big";
      for (auto& d : state->status.downloads) d.verified = true;
    }
    auto made = ai::AiRuntime::create(runtime, {.runtime_dir = runtime_dir, .data_dir = ai_.profile_dir()});
    ASSERT_TRUE(made.has_value());
    model = *made;
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, so `model` may be null. The server
    // stops while its directory still exists, as ai_ is destroyed only afterwards.
    if (model) run(ai::stop_runtime(model));
  }

  // Picks the account from the folder, so a message in other_inbox belongs to the other account;
  // `cached` false stands for a body not downloaded.
  std::int64_t mail(std::int64_t folder, const std::string& id, MailSpec spec, std::int64_t received,
                    bool cached = true) {
    spec.message_id = "<" + id + "@example.org>";
    return add_message(folder == other_inbox ? other_account : account, folder, id, build_mail(spec),
                       received, cached);
  }
  void same_thread(const std::vector<std::int64_t>& ids) {
    // Gives all rows the thread of the first; the first row is set to its own value. An empty list
    // does nothing, since front() is reached only inside the loop.
    for (const auto id : ids) {
      exec_sql("UPDATE messages SET thread_id=(SELECT thread_id FROM messages WHERE id=" +
               std::to_string(ids.front()) + ") WHERE id=" + std::to_string(id));
    }
  }

  /// Answers `answer` to the next compose call (the stand-in reads its script when it starts).
  std::expected<ai_compose::ComposeInstructionResult, CoreError> compose(const ComposeInstructionInput& input,
                                                                         const std::string& answer) {
    // The script is written before the stop, and the next request starts a new server that reads
    // it. A server left over from the last call would go on with its old script.
    ai::testing::write_text(answers_, answer + "\n");
    run(ai::stop_runtime(model));
    return run(ai_runtime::compose_from_instruction(state, model, core(), input));
  }

  using PlanResult = Delivered<std::expected<ai_assistant::AssistantPlan, CoreError>>;

  /// Starts planning the invoice instruction on the runtime and waits until the plan holds the model's
  /// turn; `plan` receives its answer.
  void start_plan(const std::string& request_id, const std::shared_ptr<PlanResult>& plan) {
    // The first empty value is the selected message, so this plan has no conversation.
    ai_assistant::AssistantPlanInput input{"Write to anna@example.org that the invoice is paid",
                                           request_id,
                                           std::nullopt,
                                           std::nullopt,
                                           std::nullopt,
                                           std::string("Europe/Amsterdam")};
    auto services = ai_runtime::assistant::local_model_planner(state, model);
    runtime.spawn(deliver(
        ai_runtime::assistant::plan_assistant_actions(core(), std::move(services), std::move(input)), plan));
    // No turn left means the plan has it. Callers keep the blocking pool closed, or a quick plan
    // could end and give the turn back before this looks. A failed assertion returns only from
    // this helper, so they also wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(quillpost_test_support::wait_until([&] { return model->queue().available() == 0; },
                                                   std::chrono::seconds(10)))
        << "the plan takes the model's turn before it gathers its context";
  }

  /// The bodies of the chat requests the stand-in got, in order.
  std::vector<nlohmann::json> chat_requests() const {
    // The log holds one JSON object per line, whose body is again JSON as text and so is parsed a
    // second time. A log that does not exist yet reads as empty text and gives an empty list.
    std::istringstream lines(ai::testing::read_text(log_));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("path", "") == "/v1/chat/completions")
        out.push_back(nlohmann::json::parse(entry.at("body").get<std::string>()));
    }
    return out;
  }

  /// The body of the last chat request the stand-in got.
  nlohmann::json last_request() const {
    // Null when the log has no chat request; other paths are skipped.
    std::istringstream lines(ai::testing::read_text(log_));
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("path", "") == "/v1/chat/completions") last = entry;
    }
    return last.is_null() ? last : nlohmann::json::parse(last.at("body").get<std::string>());
  }

  /// The user content of the last chat request the stand-in got.
  nlohmann::json last_request_content() const {
    std::istringstream lines(ai::testing::read_text(log_));
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("path", "") == "/v1/chat/completions") last = entry;
    }
    if (last.is_null()) return last;
    auto body = nlohmann::json::parse(last.at("body").get<std::string>());
    // Three layers of JSON: the log line, the request body inside it, and the content of the
    // second message, which follows the system prompt.
    return nlohmann::json::parse(body.at("messages").at(1).at("content").get<std::string>());
  }

  // Members are built in this order: the directory first, then the paths inside it, then the
  // variables that carry the paths, so all are in place before SetUp. Destruction runs the other
  // way, and ai_ removes the directory last of them.
  ai::testing::AiFixture ai_;
  std::filesystem::path answers_ = ai_.profile_dir() / "answers";
  std::filesystem::path log_ = ai_.profile_dir() / "server.log";
  ScopedEnv scripted_{"QP_STANDIN_ANSWERS", answers_.string()};
  ScopedEnv logged_{"QP_STANDIN_LOG", log_.string()};
  std::int64_t account = 0, other_account = 0, inbox = 0, sent = 0, other_inbox = 0;
  ai::AiStatePtr state;
  ai::AiRuntimePtr model;
};

// The model's plan of a draft to Anna about the paid invoice.
constexpr std::string_view kInvoicePlan =
    R"({"actions":[{"kind":"compose_mail","delivery":"draft","recipient":"anna@example.org","account":"",)"
    R"("subject":"Invoice","body":"The invoice is paid.","title":"","start":"","end":"","calendar":"",)"
    R"("attendees":[],"location":"","meeting_url":"","question":"","search_query":""}]})";

// One conversation and a row of model answers: the request stays the same, and only the answer
// decides whether the draft passes.
TEST_F(ComposeInstructionTest, AReplyIsGroundedInTheConversationAndRefusesInventions) {
  MailSpec first;
  first.from = "Anna Berg <anna@example.org>";
  first.to = "me@example.org";
  first.subject = "Offer";
  first.date = "Tue, 14 Nov 2023 09:00:00 +0000";
  // The 99 stands only in a quoted line, which the prompt leaves out, so it later counts as an
  // invented number.
  first.text = "Can we meet on Thursday at 14:30 in Room 4?\n> quoted 99 from before\n";
  const auto m1 = mail(inbox, "m1", first, 1'700'000'000);
  MailSpec second = first;
  second.from = "Me <me@example.org>";
  second.to = "anna@example.org";
  second.subject = "Re: Offer";
  second.date = "Wed, 15 Nov 2023 10:00:00 +0000";
  second.text = "Let me check, see https://example.org/plan";
  const auto m2 = mail(sent, "m2", second, 1'700'100'000);
  same_thread({m1, m2});

  auto input = base_input();
  input.kind = ComposeKind::Reply;
  input.source_id = LocalId::from_row(m1);
  input.account_id = LocalId::from_row(account);
  input.subject = "Re: Offer";
  input.recipients = {"anna@example.org"};
  input.instruction = "Tell Anna Thursday works";

  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // "" when accepted
    const char* text;
  };
  // Numbers, addresses and links must occur in the sources: 14:30 and the plan link do, 17:45 does
  // not. Names are not refused, so Carlos, whom no source mentions, passes. The closing Me is cut
  // from the grounded answer. A repeated key makes the output invalid instead of the last value
  // winning, a blank text counts as empty, and 24001 characters are too many.
  const std::vector<Case> cases = {
      {"grounded", R"({"text":"Hello Anna,\n\nThursday at 14:30 in Room 4 works.\n\nMe"})", "",
       "Hello Anna,\n\nThursday at 14:30 in Room 4 works."},
      {"link from the thread", R"({"text":"Thursday works, as in https://example.org/plan"})", "",
       "Thursday works, as in https://example.org/plan"},
      {"a name nobody gave", R"({"text":"Thursday works, Anna and Carlos will come."})", "",
       "Thursday works, Anna and Carlos will come."},
      {"a name of the conversation's people", R"({"text":"Thursday works for me, Ms Berg."})", "",
       "Thursday works for me, Ms Berg."},
      {"my own name", R"({"text":"Thursday works, Owner will come."})", "",
       "Thursday works, Owner will come."},
      {"invented number", R"({"text":"Thursday at 17:45 works."})",
       "Local AI introduced an unsupported date or number", ""},
      {"number only in a quoted line", R"({"text":"Thursday works, all 99 of us."})",
       "Local AI introduced an unsupported date or number", ""},
      {"invented link", R"({"text":"Thursday works, see https://evil.example/x"})",
       "Local AI introduced an unsupported address or link", ""},
      {"invented address", R"({"text":"Thursday works, write to boss@example.com"})",
       "Local AI introduced an unsupported address or link", ""},
      {"not JSON", "Sure! Thursday works.", "The local AI runtime returned invalid structured output", ""},
      {"duplicate key", R"({"text":"Thursday works.","text":"Friday"})",
       "The local AI runtime returned invalid structured output", ""},
      {"wrong schema", R"({"body":"Thursday works."})",
       "The local AI runtime returned invalid structured output", ""},
      {"empty", R"({"text":"  "})", "Local AI returned an empty or oversized draft", ""},
      {"oversized", R"({"text":")" + std::string(24001, 'a') + R"("})",
       "Local AI returned an empty or oversized draft", ""},
  };
  for (const auto& c : cases) {
    auto result = compose(input, c.answer);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->text, c.text) << c.name;
      EXPECT_EQ(result->sources_used, 2u) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
    }
  }

  // The prompt: the conversation oldest first without its quoted lines, the reply's own fields.
  const auto content = last_request_content();
  // Taken from the last case, which was sent the same request as the others, since only the
  // answers differ.
  ASSERT_TRUE(content.is_object());
  ASSERT_EQ(content.at("THREAD").size(), 2u);
  // The From line has the address without the display name, and the date is given in UTC.
  EXPECT_EQ(
      content.at("THREAD")[0].get<std::string>(),
      "Date: 2023-11-14 09:00:00 UTC\nFrom: anna@example.org\nTo: me@example.org\nSubject: Offer\nBody:\n"
      "Can we meet on Thursday at 14:30 in Room 4?");
  EXPECT_NE(content.at("THREAD")[1].get<std::string>().find("Subject: Re: Offer"), std::string::npos);
  EXPECT_EQ(content.at("KIND"), "Reply");
  EXPECT_EQ(content.at("USER_INSTRUCTION"), "Tell Anna Thursday works");
  EXPECT_EQ(content.at("LANGUAGE"),
            "the language of the user's explicit request, otherwise the newest email in THREAD");
  EXPECT_EQ(content.at("LENGTH_GUIDANCE"),
            "Concise: about 90 to 150 words when the available facts support it.");
  // The device default of the tone preference reaches the prompt as stored.
  EXPECT_EQ(content.at("WRITING_PREFERENCES").at("tone"), "natural");
  // My earlier reply to Anna is a style example of her address.
  ASSERT_EQ(content.at("STYLE_EXAMPLES").size(), 1u);
  EXPECT_EQ(content.at("STYLE_EXAMPLES")[0], "Let me check, see https://example.org/plan\n");
}

// The date 24 November occurs only in an earlier mail used for style, so an answer that repeats it
// is refused.
TEST_F(ComposeInstructionTest, StyleExamplesAreNoSourceOfFacts) {
  MailSpec earlier;
  earlier.from = "me@example.org";
  earlier.to = "Bob@Example.org";
  earlier.subject = "Lunch";
  earlier.date = "Mon, 13 Nov 2023 09:00:00 +0000";
  earlier.text = "See you on 24 November.";
  mail(sent, "s1", earlier, 1'699'900'000);
  MailSpec shared = earlier;  // sent from an address that is none of the account's identities
  shared.from = "team@example.org";
  shared.text = "Team lunch.";
  mail(sent, "s2", shared, 1'699'950'000);

  auto input = base_input();
  input.account_id = LocalId::from_row(account);
  // Differs in case from the address of the earlier mail, which still has to match.
  input.recipients = {"BOB@example.ORG"};
  input.instruction = "Invite Bob to lunch";

  auto result = compose(input, R"({"text":"Would you join me for lunch on 24 November?"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Local AI introduced an unsupported date or number");
  const auto content = last_request_content();
  // Only the mail from the account's own address is used. Without a source, THREAD is empty.
  EXPECT_EQ(content.at("STYLE_EXAMPLES"), nlohmann::json::array({"See you on 24 November.\n"}));
  EXPECT_EQ(content.at("THREAD"), nlohmann::json::array());

  // The same invitation without the date passes, and style examples do not count as sources.
  auto plain = compose(input, R"({"text":"Would you join me for lunch?"})");
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->sources_used, 0u);
}

TEST_F(ComposeInstructionTest, ConversationRefusalsAndReadiness) {
  MailSpec spec;
  spec.subject = "Elsewhere";
  const auto foreign = mail(other_inbox, "f1", spec, 1'700'000'000);
  const auto uncached = mail(inbox, "u1", spec, 1'700'000'000, false);

  struct Case {
    const char* name;
    std::function<void(ComposeInstructionInput&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"another account's conversation", [&](auto& i) { i.source_id = LocalId::from_row(foreign); },
       "The conversation belongs to another account"},
      {"no body downloaded", [&](auto& i) { i.source_id = LocalId::from_row(uncached); },
       "Download the conversation before composing with AI"},
      {"unknown message", [](auto& i) { i.source_id = LocalId::from_row(987654); }, "Item not found"},
  };
  for (const auto& c : cases) {
    auto input = base_input();
    input.kind = ComposeKind::Reply;
    input.account_id = LocalId::from_row(account);
    c.change(input);
    // This answer holds no number, address or link, so the refusal comes from the conversation and
    // not from the answer checks.
    auto result = compose(input, R"({"text":"Fine."})");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }

  {
    // The lock must end with this block: the request below needs the status, and holding the mutex
    // while waiting for it could block for ever.
    std::lock_guard lock(state->status_mutex);
    state->status.phase = ai::AiPhase::Downloading;
  }
  // A new message without a source, so no conversation can be the reason for the refusal.
  auto early = compose(base_input(), R"({"text":"Fine."})");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "Activate AI and finish the verified model download first");
}

TEST_F(ComposeInstructionTest, ThePlanQuestionGoesToTheLocalModelWithTheSelectedConversation) {
  MailSpec first;
  first.from = "Anna Berg <anna@example.org>";
  first.subject = "Invoice";
  first.text = "Is the invoice paid?\n> older text";
  const auto m1 = mail(inbox, "p1", first, 1'700'000'000);

  const std::string plan_answer(kInvoicePlan);
  // Runs one whole plan with a fresh server. A given raw_body goes through a second variable, set
  // only for this call: the optional keeps it until the server has started and answered, then it
  // is removed.
  const auto ask = [&](const std::string& answer, const std::string& raw_body = "") {
    std::optional<ScopedEnv> raw;
    if (!raw_body.empty()) {
      ai::testing::write_text(ai_.profile_dir() / "raw", raw_body);
      raw.emplace("QP_STANDIN_RAW_BODY", (ai_.profile_dir() / "raw").string());
    }
    ai::testing::write_text(answers_, answer + "\n");
    run(ai::stop_runtime(model));
    ai_assistant::AssistantPlanInput input{"Write to anna@example.org that the invoice is paid",
                                           "request-0000-0001",
                                           LocalId::from_row(m1),
                                           std::nullopt,
                                           std::nullopt,
                                           std::string("Europe/Amsterdam")};
    auto services = ai_runtime::assistant::local_model_planner(state, model);
    return run(ai_runtime::assistant::plan_assistant_actions(core(), std::move(services), std::move(input)));
  };

  auto made = ask(plan_answer);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  ASSERT_EQ(made->actions.size(), 1u);
  // The finished plan is kept under its id and found again unchanged.
  EXPECT_EQ(run(model->assistant_plans->find(made->id)), made.value());
  const auto body = last_request();
  EXPECT_EQ(body.at("response_format").at("type"), "json_object");
  EXPECT_EQ(body.at("max_tokens"), 2200);
  EXPECT_EQ(body.at("temperature"), 0.2);
  const auto context = nlohmann::json::parse(body.at("messages").at(1).at("content").get<std::string>());
  ASSERT_EQ(context.at("SELECTED_THREAD").size(), 1u);
  EXPECT_EQ(context.at("SELECTED_THREAD")[0].get<std::string>().substr(0, 6), "Date: ");
  EXPECT_EQ(context.at("SELECTED_THREAD")[0].get<std::string>().find("older text"), std::string::npos);

  struct Case {
    const char* name;
    std::string answer;
    std::string raw_body;
    const char* error;
  };
  // In the second case the first choice has null content, and the x of the second choice is not
  // used in its place. In the third, 131072 letters are exactly 128 KiB, and the 11 characters
  // around them pass the limit.
  const std::vector<Case> cases = {
      {"not a plan", "Sure, I will write to Anna.", "", "The local AI runtime returned an invalid plan"},
      {"no content", "", R"({"choices":[{"message":{"content":null}},{"message":{"content":"x"}}]})",
       "The local AI runtime returned no plan"},
      {"answer over 128 KiB", R"({"text":")" + std::string(131072, 'a') + R"("})", "",
       "The local AI response is too large"},
  };
  for (const auto& c : cases) {
    auto refused = ask(c.answer, c.raw_body);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message, c.error) << c.name;
  }
}

// A plan holds the local model's turn from before it gathers its context: a rewrite asked meanwhile waits
// for the plan to end, so the model never answers it in the middle of the plan.
TEST_F(ComposeInstructionTest, ASecondModelRequestWaitsWhileAPlanGathersItsContext) {
  // One answer a line, in the order expected: the plan first, then the rewrite.
  ai::testing::write_text(
      answers_, std::string(kInvoicePlan) + "\n" + R"({"text":"many thanks for the quick reply"})" + "\n");
  run(ai::stop_runtime(model));
  // Shared with the spawned tasks, which may still be running if an assertion ends the test early.
  auto plan = std::make_shared<PlanResult>();
  auto rewrite = std::make_shared<Delivered<std::expected<ai_runtime::RewriteResult, CoreError>>>();
  {
    // The plan's first store read cannot start while every thread of the pool waits here.
    PoolGate gate(runtime.blocking_pool());
    ASSERT_NO_FATAL_FAILURE(start_plan("request-0000-0002", plan));
    ai_runtime::RewriteInput selection;
    selection.selection = "thanks for the quick reply";
    selection.language = "EN";
    selection.preset = "friendlier";
    runtime.spawn(deliver(ai_runtime::rewrite_selection(model, state, std::move(selection)), rewrite));
    // One waiter shows that the rewrite is queued behind the plan; without this wait the next
    // check could pass before the rewrite had even begun.
    ASSERT_TRUE(quillpost_test_support::wait_until([&] { return model->queue().waiter_count() == 1; },
                                                   std::chrono::seconds(10)));
    EXPECT_TRUE(chat_requests().empty());
    // Has to come before the waits, since the plan needs the pool to finish.
    gate.open();
    ASSERT_TRUE(plan->wait());
    ASSERT_TRUE(rewrite->wait());
  }
  ASSERT_TRUE(plan->value->has_value()) << plan->value->error().message;
  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The system prompts tell the order: the plan asked first, and the other request is the rewrite.
  EXPECT_EQ(requests[0].at("messages").at(0).at("content"), ai_runtime::assistant::plan_system_prompt());
  EXPECT_NE(requests[1].at("messages").at(0).at("content"), ai_runtime::assistant::plan_system_prompt());
}

// The run's turn takes the language model of the status the request was checked against: a model marked
// unverified while the run waited for the queue does not stop it.
TEST_F(ComposeInstructionTest, TheTurnUsesTheStatusTheRequestWasCheckedAgainst) {
  ai::testing::write_text(answers_, std::string(kInvoicePlan) + "\n");
  run(ai::stop_runtime(model));
  // The test takes the turn itself, which keeps the plan in the queue until the value is moved
  // into a short-lived local further down.
  auto held = run(model->queue().acquire());
  ASSERT_TRUE(held.has_value());
  auto plan = std::make_shared<PlanResult>();
  ai_assistant::AssistantPlanInput input{"Write to anna@example.org that the invoice is paid",
                                         "request-0000-0004",
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::string("Europe/Amsterdam")};
  runtime.spawn(
      deliver(ai_runtime::assistant::plan_assistant_actions(
                  core(), ai_runtime::assistant::local_model_planner(state, model), std::move(input)),
              plan));
  // Once the plan waits in the queue its status check is behind it, so the change below comes too
  // late to refuse it.
  ASSERT_TRUE(quillpost_test_support::wait_until([&] { return model->queue().waiter_count() == 1; },
                                                 std::chrono::seconds(10)));
  {
    std::lock_guard lock(state->status_mutex);
    for (auto& d : state->status.downloads) d.verified = false;
  }
  { auto released = std::move(*held); }
  ASSERT_TRUE(plan->wait());
  EXPECT_TRUE(plan->value->has_value()) << plan->value->error().message;
}

// Once a plan is made, only the user's AI choice is looked at again: a model check that began while the
// plan gathered its context does not throw the plan away, switching the AI off does.
TEST_F(ComposeInstructionTest, AFinishedPlanIsKeptUnlessTheAiWasSwitchedOffMeanwhile) {
  const std::string answer(kInvoicePlan);
  struct Case {
    const char* name;
    ai::AiChoice choice;
    ai::AiPhase phase;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"check began", ai::AiChoice::Enabled, ai::AiPhase::Verifying, std::nullopt},
      {"switched off", ai::AiChoice::Later, ai::AiPhase::Disabled, "AI was disabled during planning"},
  };
  for (const auto& c : cases) {
    {
      // Puts back the ready status, which the case before has changed; otherwise the next plan
      // would start from that case's status.
      std::lock_guard lock(state->status_mutex);
      state->status.choice = ai::AiChoice::Enabled;
      state->status.phase = ai::AiPhase::ModelsReady;
    }
    ai::testing::write_text(answers_, answer + "\n");
    run(ai::stop_runtime(model));
    auto plan = std::make_shared<PlanResult>();
    {
      PoolGate gate(runtime.blocking_pool());
      ASSERT_NO_FATAL_FAILURE(start_plan("request-0000-0003", plan)) << c.name;
      {
        // The plan has its turn but cannot read the store yet, so the status changes between its
        // first check and its end.
        std::lock_guard lock(state->status_mutex);
        state->status.choice = c.choice;
        state->status.phase = c.phase;
      }
      gate.open();
      ASSERT_TRUE(plan->wait()) << c.name;
    }
    if (!c.error) {
      EXPECT_TRUE(plan->value->has_value()) << c.name << ": " << plan->value->error().message;
    } else {
      ASSERT_FALSE(plan->value->has_value()) << c.name;
      EXPECT_EQ(plan->value->error().message, *c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillpost_core::testing
