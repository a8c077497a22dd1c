// Planning with a scripted model behind the plan question: good plans, malformed ones, and plans that
// name an account, recipient or date the instruction did not.

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assistant_execution_support.hpp"
#include "mail_fixture.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/assistant/ai_assistant/action_runner.hpp"
#include "quillpost_core/assistant/ai_assistant/planner.hpp"
#include "quillpost_core/assistant/ai_assistant/recipients.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::JsonValue;
using namespace quillpost_core::ai_assistant;  // NOLINT(google-build-using-namespace): test brevity
using ai_runtime::assistant::PlannerServices;
using ai_runtime::assistant::PlanQuestion;
using ai_runtime::assistant_execute::AssistantPlanRegister;

// State shared between a test and the two callbacks the planner is given. The mutex guards every
// field, since planning may run on another thread than the test body, as the directory test does.
// The answer is returned unread, so a test can script text that is no plan at all. The counter
// allows so many readiness checks that it only matters where a test lowers it.
struct Scripted {
  std::mutex mutex;
  std::string answer;
  std::vector<PlanQuestion> asked;
  int ready_checks_left = 1000;
};
// One instance lives for the whole process, because the callbacks are plain functions handed over
// by address and have no other place to keep state. Whatever one test leaves in it is seen by the
// next, which is why the fixture resets it.
Scripted& scripted() {
  static Scripted s;
  return s;
}

// Records the question before answering, so a test can look at what was asked even if the answer
// is then refused. The lock is held for the whole body, which is fine only because the coroutine
// never suspends; adding a co_await here would keep the mutex locked across the suspension. The
// answer is copied out before the lock is released.
boost::asio::awaitable<std::expected<std::string, CoreError>> scripted_model(PlanQuestion question) {
  std::lock_guard lock(scripted().mutex);
  scripted().asked.push_back(std::move(question));
  co_return scripted().answer;
}

bool scripted_ready() {
  std::lock_guard lock(scripted().mutex);
  // The count drops on each check, also after it has run out. Set to 1, the first check compares 1
  // > 0 and passes, the second compares 0 > 0 and fails, and later ones stay false with a negative
  // count. Set to 0, the very first check fails.
  return scripted().ready_checks_left-- > 0;
}

// Builds a single action as a bare JSON object; callers put it inside the "actions" array
// themselves. Every field is written out, empty where unused, because an answer with a field
// missing is refused as an invalid plan. Subject and body are filled for each kind of action, also
// for those that send no mail.
std::string action(const std::string& kind, const std::string& delivery, const std::string& recipient,
                   const std::string& account = "", const std::string& start = "",
                   const std::string& title = "") {
  nlohmann::json a = {{"kind", kind},
                      {"delivery", delivery},
                      {"recipient", recipient},
                      {"account", account},
                      {"subject", "Invoice"},
                      {"body", "About the invoice."},
                      {"title", title},
                      {"start", start},
                      {"end", ""},
                      {"calendar", ""},
                      {"attendees", nlohmann::json::array()},
                      {"location", ""},
                      {"meeting_url", ""},
                      {"question", ""},
                      {"search_query", ""}};
  return a.dump();
}

// A mail action with its own subject and body.
std::string mail_action(const std::string& kind, const std::string& recipient, const std::string& subject,
                        const std::string& body) {
  // Parses the text from action() again in order to replace two fields and keep the rest. Unlike
  // action(), the result is a whole answer with its "actions" array. Delivery is fixed to "send"
  // and the account to the work account; the recipient is passed empty for a reply, whose people
  // come from the message.
  nlohmann::json a = nlohmann::json::parse(action(kind, "send", recipient, "me@work.example"));
  a["subject"] = subject;
  a["body"] = body;
  return R"({"actions":[)" + a.dump() + "]}";
}

// Runs the real planner against a real core, with only the model and the readiness check scripted.
// Two sending accounts exist on purpose: with neither named nor preferred, a mail has no account
// that can be settled without the user.
class AssistantPlanner : public MailFixture {
 protected:
  // The shared record is cleared here because tests count the questions asked and expect exactly
  // one. The scripted answer is not cleared: plan() replaces it on each call, and a test that
  // calls plan_from() directly has to set it first.
  void SetUp() override {
    MailFixture::SetUp();
    work = add_account("me@work.example");
    home = add_account("me@home.example");
    std::lock_guard lock(scripted().mutex);
    scripted().asked.clear();
    scripted().ready_checks_left = 1000;
  }

  // Scripts the answer and plans in one step. The answer is stored in a block of its own so that
  // the lock is gone before planning starts: scripted_model() and scripted_ready() take the same
  // mutex, which is not recursive, and holding it here would deadlock.
  std::expected<AssistantPlan, CoreError> plan(const std::string& instruction, const std::string& answer,
                                               std::optional<LocalId> source = std::nullopt,
                                               std::optional<LocalId> account_hint = std::nullopt) {
    {
      std::lock_guard lock(scripted().mutex);
      scripted().answer = answer;
    }
    // The request id is the same for each call and has 17 bytes, just inside the accepted range of
    // 16 to 256. The zone is the one the expected local times and the context check are written
    // for.
    AssistantPlanInput input{instruction,  "request-0000-0001", source,
                             account_hint, std::nullopt,        std::string("Europe/Amsterdam")};
    return plan_from(std::move(input));
  }

  std::expected<AssistantPlan, CoreError> plan_from(AssistantPlanInput input) {
    // The same readiness function fills two places, so whichever of the two the planner calls, it
    // takes one from the shared counter. The register is passed as a shared pointer, which lets a
    // test look a plan up, or execute it, after planning has returned.
    return run(ai_runtime::assistant::plan_assistant_actions(
        core(), PlannerServices{&scripted_model, &scripted_ready, plans, {}, &scripted_ready},
        std::move(input)));
  }

  std::int64_t work = 0;
  std::int64_t home = 0;
  // Made anew for each test with the fixture object, so no plan of an earlier test can be found.
  // Execution must be given this same register, since a plan is handed to it by id only.
  std::shared_ptr<AssistantPlanRegister> plans = std::make_shared<AssistantPlanRegister>();
};

TEST_F(AssistantPlanner, AGoodPlanIsSettledAndRegistered) {
  auto made =
      plan("Send an email to anna@example.org about the invoice from me@work.example",
           R"({"actions":[)" + action("compose_mail", "send", "anna@example.org", "me@work.example") + "]}");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  ASSERT_EQ(made->actions.size(), 1u);
  const auto& a = made->actions[0];
  // True needs the user's own word "Send" in the instruction; the model's delivery value alone
  // does not bring it about, as the table of sending cases shows.
  EXPECT_TRUE(a.send_requested);
  EXPECT_EQ(a.account_id, LocalId::from_row(work));
  EXPECT_EQ(a.account_choices.size(), 2u);
  ASSERT_TRUE(a.recipient.has_value());
  // The automatic choice is an index into the candidates, not an address. Index 0 is therefore a
  // real choice, different from an empty optional, which means that nobody was chosen.
  EXPECT_EQ(a.recipient->auto_selected, 0u);
  EXPECT_EQ(a.status, AssistantActionStatus::Ready);
  EXPECT_EQ(made->id.size(), 48u);
  // A plan lives for 900 seconds, that is 15 minutes, counted from its own creation time.
  EXPECT_EQ(made->expires_at.unix_seconds - made->created_at.unix_seconds, 900);
  // Compares the whole plan, not just the id: what the register keeps for execution must equal
  // what the user was shown.
  EXPECT_EQ(run(plans->find(made->id)), made.value());

  // What the model was asked: the schema, the prompt and a context without anything the user did not give.
  std::lock_guard lock(scripted().mutex);
  // One planning asks the model once, without a second try. The lock taken above is held to the
  // end of the test, so no further call to plan() can follow here without blocking on it.
  ASSERT_EQ(scripted().asked.size(), 1u);
  const auto context = nlohmann::json::parse(scripted().asked[0].context_json);
  EXPECT_EQ(context["TIMEZONE"], "Europe/Amsterdam");
  EXPECT_EQ(context["SENDING_ACCOUNTS"].size(), 2u);
  EXPECT_EQ(scripted().asked[0].schema["required"], nlohmann::json::array({"actions"}));
  EXPECT_TRUE(scripted().asked[0].system_prompt.starts_with("You are the local assistant inside Quillpost."));
}

// The prompt tells the model to apply the writing preferences and the appointment length: the context
// carries them, as stored (or null), and the prompt has its line on appointments.
TEST_F(AssistantPlanner, TheModelSeesTheWritingPreferencesItIsToldToApply) {
  JsonValue::Object changes;
  changes.emplace("ai.writing_tone", JsonValue(std::string("formal")));
  changes.emplace("ai.appointment_minutes", JsonValue(std::uint64_t{45}));
  changes.emplace("ai.writing_signoff", JsonValue(std::string("Best, Ann")));
  // Preferences are saved through a storage task, the way that gives the lambda access to the
  // store. It has to be finished before plan() is called, because the context is expected to hold
  // the values as stored at that time.
  auto saved = run(run_storage_task(core(), [changes](const quillpost_store::Store& store) {
    return quillpost_store::preferences::save_preferences(store, JsonValue(changes));
  }));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  auto made =
      plan("Send an email to anna@example.org about the invoice from me@work.example",
           R"({"actions":[)" + action("compose_mail", "draft", "anna@example.org", "me@work.example") + "]}");
  ASSERT_TRUE(made.has_value()) << made.error().message;

  std::lock_guard lock(scripted().mutex);
  ASSERT_EQ(scripted().asked.size(), 1u);
  const auto context = nlohmann::json::parse(scripted().asked[0].context_json);
  const auto& preferences = context.at("WRITING_PREFERENCES");
  std::vector<std::string> members;
  for (const auto& [key, value] : preferences.items()) members.push_back(key);
  // The list is both complete and ordered: a JSON object of this library keeps its keys sorted, so
  // the alphabetical order does not depend on how the planner fills it. Three of the eight were
  // saved above; the other five must be present all the same. A new preference in the context has
  // to be added here in its alphabetical place.
  EXPECT_EQ(members, (std::vector<std::string>{"appointment_minutes", "greeting", "instruction", "language",
                                               "length", "mirror_reply_language", "signoff", "tone"}));
  EXPECT_EQ(preferences.at("tone"), "formal");
  EXPECT_EQ(preferences.at("appointment_minutes"), 45);
  EXPECT_EQ(preferences.at("signoff"), "Best, Ann");

  const std::string& prompt = scripted().asked[0].system_prompt;
  // The exact byte count pins the whole prompt, so any change of wording shows up here even where
  // the text searches below still match. It has to be updated together with the prompt, as does
  // the count of line ends, whose eleventh is the one after the last sentence.
  EXPECT_EQ(prompt.size(), 2550u);
  EXPECT_TRUE(prompt.ends_with("No commentary outside JSON.\n"));
  EXPECT_NE(prompt.find("\nFor event actions, put the attendee names or addresses in attendees."),
            std::string::npos);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 11);
}

// A reply goes out from the account the message came to, whatever account the window prefers; a
// recipient the lookup refuses ends the planning with the lookup's reason instead of a silent choice.
TEST_F(AssistantPlanner, RepliesKeepTheirAccountAndLookupFailuresAreAnswered) {
  const auto inbox =
      add_folders(home, {{.remote_id = "INBOX", .role = quillpost_contracts::model::FolderRole::Inbox}})
          .at("INBOX");
  const auto source = LocalId::from_row(
      add_message(home, inbox, "m1",
                  "From: Anna <anna@example.org>\r\nTo: me@home.example\r\nSubject: Invoice\r\n"
                  "Message-ID: <m1@example.org>\r\n\r\nIs the invoice paid?\r\n"));
  auto replied =
      plan("Reply to Anna about the invoice",
           R"({"actions":[)" + action("reply_mail", "draft", "", "") + "]}", source, LocalId::from_row(work));
  ASSERT_TRUE(replied.has_value()) << replied.error().message;
  // The preferred account was work and the model named none, yet the reply uses home, where the
  // message was received. The message therefore outranks the preference.
  EXPECT_EQ(replied->actions.at(0).account_id, LocalId::from_row(home));
  auto fresh = plan("Write to anna@example.org about the invoice",
                    R"({"actions":[)" + action("compose_mail", "draft", "anna@example.org", "") + "]}",
                    std::nullopt, LocalId::from_row(work));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(fresh->actions.at(0).account_id, LocalId::from_row(work)) << "a new mail takes the hint";

  auto refused = plan("Send an email to Q about the invoice from me@work.example",
                      R"({"actions":[)" + action("compose_mail", "draft", "Q", "me@work.example") + "]}");
  // "Q" is a single byte, below the shortest term the look-up accepts. The planner passes the
  // look-up's error on and returns no plan, rather than a plan with an open recipient.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), protocol_error("Enter a recipient name or email address"));
}

// An appointment takes its meeting link from the user's words, never from the model, and its attendees
// are looked up like a mail's recipient.
TEST_F(AssistantPlanner, AppointmentsTakeTheLinkTheUserWroteAndLookUpTheirAttendees) {
  // The contact goes into an address book of the local folders' account, which is neither of the
  // two mail accounts. That it is still found shows that the look-up is not limited to contacts of
  // the sending account.
  const auto book = LocalId::from_row(query_int("SELECT id FROM addressbooks WHERE account_id=" +
                                                std::to_string(core().local_folders().value())));
  contacts::ContactDraft bob;
  bob.addressbook_id = book;
  bob.creation_token = "contact-token-0000001";
  bob.display_name = "Bob Visser";
  bob.emails.push_back({"work", "bob@acme.example"});
  ASSERT_TRUE(run(contacts::upsert_contact(core(), bob)).has_value());
  // Builds an appointment answer in which only attendees, location and link vary. The link in it
  // is the model's own proposal, which the cases below set to something the user never wrote.
  const auto event = [](std::vector<std::string> attendees, std::string location, std::string meeting_url) {
    auto a =
        nlohmann::json::parse(action("create_event", "draft", "", "", "2030-01-01T14:00:00+01:00", "Review"));
    a["attendees"] = attendees;
    a["location"] = location;
    a["meeting_url"] = meeting_url;
    return R"({"actions":[)" + a.dump() + "]}";
  };
  const std::string link = "https://meet.example.org/r/123";

  auto made = plan("Plan a review with Bob Visser and anna@example.org at " + link,
                   event({"Bob Visser", "anna@example.org"}, link, "https://invented.example/x"));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto& a = made->actions.at(0);
  ASSERT_TRUE(a.meet.has_value()) << "the link the user wrote reaches the appointment";
  // Two links compete here, the one in the instruction and the invented one in the answer. Only
  // the first may end up in the appointment, or the model could send the attendees to a place the
  // user never chose.
  EXPECT_EQ(a.meet->url, link);
  EXPECT_EQ(a.location, "") << "a location that is only the link is emptied";
  ASSERT_EQ(a.attendees.size(), 2u);
  ASSERT_TRUE(a.attendees[0].auto_selected.has_value()) << "Bob is found among the contacts";
  // The chosen attendee is reached through its index into the candidates. The name resolves to the
  // stored contact's address, while the second attendee, written as an address, needs no contact
  // to be chosen.
  EXPECT_EQ(a.attendees[0].candidates.at(*a.attendees[0].auto_selected).email, "bob@acme.example");
  EXPECT_TRUE(a.attendees[1].auto_selected.has_value());

  auto unlinked = plan("Plan a review with Bob", event({"Bob"}, "", "https://invented.example/x"));
  ASSERT_TRUE(unlinked.has_value()) << unlinked.error().message;
  EXPECT_FALSE(unlinked->actions.at(0).meet.has_value()) << "the model's link is never taken";

  auto two_links = plan("Plan a review at https://a.example/1 or https://b.example/2", event({}, "", ""));
  // With two links in the instruction the planner does not pick one, neither the first nor the
  // last; the whole request is refused and the user has to write it again with one.
  ASSERT_FALSE(two_links.has_value());
  EXPECT_EQ(two_links.error(), protocol_error("Include only the meeting link you want in the appointment"));
  auto empty_attendee = plan("Plan a review with Bob", event({" "}, "", ""));
  // A blank attendee ends the planning, whereas a mail whose recipient is empty is still planned
  // and waits for the user to choose one. The attendee list has no such open state for an entry
  // without a name.
  ASSERT_FALSE(empty_attendee.has_value());
  EXPECT_EQ(empty_attendee.error(), protocol_error("Enter a recipient name or email address"));
}

// Two rules are tested together. Whether a mail is sent follows the user's words, even when the
// model answers "send"; who it goes to and from which account may come from the model, as far as
// the look-up accepts it. An empty account in a row means that none may be settled.
TEST_F(AssistantPlanner, SendingIsTakenFromTheUserAndTheModelsAccountAndRecipientAreLookedUp) {
  struct Case {
    std::string name;
    std::string instruction;
    std::string answer;
    bool send_requested;
    std::optional<std::int64_t> account;
    AssistantActionStatus status;
    std::vector<std::string> candidates;
  };
  // In each row the model asks to send. "Write an email" gives no order to send, and "Send ...
  // tomorrow" asks for a later time, so both stay unsent. The rows without an account need a
  // choice because there are two accounts to choose from. The last row has an account but no
  // recipient, which is enough to need a choice as well.
  const std::vector<Case> cases = {
      {"send not asked",
       "Write an email to anna@example.org about the invoice",
       action("compose_mail", "send", "anna@example.org"),
       false,
       std::nullopt,
       AssistantActionStatus::NeedsChoice,
       {"anna@example.org"}},
      {"send later",
       "Send an email to anna@example.org tomorrow.",
       action("compose_mail", "send", "anna@example.org"),
       false,
       std::nullopt,
       AssistantActionStatus::NeedsChoice,
       {"anna@example.org"}},
      // The model's account and recipient are taken whether or not the request writes them.
      {"account not written",
       "Send an email to anna@example.org about the invoice",
       action("compose_mail", "send", "anna@example.org", "me@home.example"),
       true,
       home,
       AssistantActionStatus::Ready,
       {"anna@example.org"}},
      {"recipient not written",
       "Send an email to Anna about the invoice from me@work.example",
       action("compose_mail", "send", "anna.devries@example.org", "me@work.example"),
       true,
       work,
       AssistantActionStatus::Ready,
       {"anna.devries@example.org"}},
      {"no recipient",
       "Send an email about the invoice from me@work.example",
       action("compose_mail", "send", "", "me@work.example"),
       true,
       work,
       AssistantActionStatus::NeedsChoice,
       {}},
  };
  for (const auto& c : cases) {
    auto made = plan(c.instruction, R"({"actions":[)" + c.answer + "]}");
    ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error().message;
    const auto& a = made->actions.at(0);
    EXPECT_EQ(a.send_requested, c.send_requested) << c.name;
    if (c.account) {
      EXPECT_EQ(a.account_id, LocalId::from_row(*c.account)) << c.name;
    } else {
      EXPECT_FALSE(a.account_id.has_value()) << c.name;
    }
    EXPECT_EQ(a.status, c.status) << c.name;
    // An action without a recipient entry and one whose entry has no candidates both give an empty
    // list here, so the rows do not tell the two apart.
    std::vector<std::string> candidates;
    if (a.recipient) {
      for (const auto& candidate : a.recipient->candidates) candidates.push_back(candidate.email);
    }
    EXPECT_EQ(candidates, c.candidates) << c.name;
    // A new mail's people are its recipient's choice alone.
    EXPECT_TRUE(a.to.empty()) << c.name;
  }
  // An address is looked up like any term: over 128 bytes it is refused.
  const std::string long_address = std::string(120, 'a') + "@example.org";
  // The address has 120 letters and 12 further bytes, 132 in all and so over the limit of 128. It
  // is refused although it has the form of an address, which means the length is checked before
  // the form could let it through.
  auto too_long = plan("Send an email to " + long_address,
                       R"({"actions":[)" + action("compose_mail", "send", long_address) + "]}");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "Enter a recipient name or email address");

  // A date the instruction did not give: the proposed times are dropped.
  auto event =
      plan("plan a meeting tomorrow at 14:00",
           R"({"actions":[)" +
               action("create_event", "draft", "", "", "2020-01-01T14:00:00+01:00", "Meeting") + "]}");
  ASSERT_TRUE(event.has_value()) << event.error().message;
  // The user said "tomorrow" and the model gave a day in the past. The mismatch does not fail the
  // plan: the start is left empty and the action waits for the user, so a wrong date can never be
  // confirmed by accident.
  EXPECT_FALSE(event->actions[0].start.has_value());
  EXPECT_EQ(event->actions[0].status, AssistantActionStatus::NeedsChoice);
}

// The request's own checks, before anything is gathered or asked.
TEST_F(AssistantPlanner, TheRequestIsCheckedFirst) {
  {
    // Set once for the whole table, because plan_from() does not touch the scripted answer. It is
    // a valid plan, so a row that passes the request checks ends in success and each error below
    // comes from the request itself.
    std::lock_guard lock(scripted().mutex);
    scripted().answer = R"({"actions":[)" + action("find_mail", "draft", "") + "]}";
  }
  const std::string refused = "Enter a short request for Quillpost";
  const std::string request_id = "request-0000-0001";
  // Limits are tested on both sides and are inclusive. "find " has 5 bytes, so 3995 letters make
  // 4000 and pass, and one more is refused; an id passes from 16 to 256 bytes. Blank means blank
  // in Unicode, so a no-break space and an ideographic space do not count as text. Control
  // characters beyond ASCII are refused in an id as well. Zone names are compared exactly, with no
  // trimming or change of case.
  const struct {
    std::string name;
    std::string instruction;
    std::string request_id;
    std::string zone;
    std::string error;  // empty: planned
  } cases[] = {
      {"instruction of 4000 bytes", "find " + std::string(3995, 'a'), request_id, "Europe/Amsterdam", ""},
      {"instruction of 4001 bytes", "find " + std::string(3996, 'a'), request_id, "Europe/Amsterdam",
       refused},
      {"instruction of blanks", " \n\u00A0\u3000", request_id, "Europe/Amsterdam", refused},
      {"request id of 16 bytes", "find it", std::string(16, 'r'), "Europe/Amsterdam", ""},
      {"request id of 15 bytes", "find it", std::string(15, 'r'), "Europe/Amsterdam", refused},
      {"request id of 256 bytes", "find it", std::string(256, 'r'), "Europe/Amsterdam", ""},
      {"request id of 257 bytes", "find it", std::string(257, 'r'), "Europe/Amsterdam", refused},
      {"request id with a tab", "find it", "request-0000\t0001", "Europe/Amsterdam", refused},
      {"request id with a C1 control", "find it", "request-0000\u00850001", "Europe/Amsterdam", refused},
      {"zone in lower case", "find it", request_id, "europe/amsterdam", "Choose a valid timezone"},
      {"zone with a blank", "find it", request_id, " UTC", "Choose a valid timezone"},
      {"UTC", "find it", request_id, "UTC", ""},
  };
  for (const auto& c : cases) {
    auto made = plan_from({c.instruction, c.request_id, std::nullopt, std::nullopt, std::nullopt, c.zone});
    // A planned request is turned into an empty string, so success and failure can be compared
    // with the same column of the table.
    EXPECT_EQ(made ? std::string() : made.error().message, c.error) << c.name;
  }
}

TEST_F(AssistantPlanner, MalformedPlansAndRefusals) {
  struct Case {
    std::string name;
    std::string instruction;
    std::string answer;
    std::string message;
  };
  // A mail search serves as the plain valid action: it needs no account, recipient or date, so
  // nothing but the fault under test can make its plan fail.
  const std::string good = action("find_mail", "draft", "");
  // Two kinds of failure are kept apart. An answer that does not parse or lacks a field is an
  // invalid plan, and a code fence is not stripped to rescue it. An answer that parses but has no
  // actions, four of them, or an appointment to be sent is over the limits. The last two rows
  // script an empty answer, which would be invalid too, so their message shows that the request is
  // checked before the answer is read.
  const std::vector<Case> cases = {
      {"not JSON", "find the invoice", "Sure! Here is your plan",
       "The local AI runtime returned an invalid plan"},
      {"code fence", "find the invoice", "```json\n{\"actions\":[" + good + "]}\n```",
       "The local AI runtime returned an invalid plan"},
      {"missing field", "find the invoice", R"({"actions":[{"kind":"find_mail"}]})",
       "The local AI runtime returned an invalid plan"},
      {"no actions", "find the invoice", R"({"actions":[]})", "The local AI plan exceeds its limits"},
      {"four actions", "find the invoice",
       "{\"actions\":[" + good + "," + good + "," + good + "," + good + "]}",
       "The local AI plan exceeds its limits"},
      {"send an appointment", "find the invoice",
       "{\"actions\":[" + action("create_event", "send", "") + "]}", "The local AI plan exceeds its limits"},
      {"blank instruction", " \n ", "", "Enter a short request for Quillpost"},
      {"long instruction", std::string(4001, 'a'), "", "Enter a short request for Quillpost"},
  };
  for (const auto& c : cases) {
    auto made = plan(c.instruction, c.answer);
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().message, c.message) << c.name;
  }
  // The selected message is read before the preferred account is checked: a message that cannot be read
  // ends the planning with its own error, a preferred account that cannot send with its.
  const auto no_account = LocalId::from_row(999999);
  const auto no_message = LocalId::from_row(999998);
  const std::string one = "{\"actions\":[" + good + "]}";
  // The preferred account is checked even though a mail search sends nothing, so a stale
  // preference is reported whatever the model plans.
  EXPECT_EQ(plan("find the invoice", one, std::nullopt, no_account).error().message,
            "Selected sending account is unavailable");
  const auto unreadable = plan("find the invoice", one, no_message);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().message, "Selected sending account is unavailable");
  // With both ids wrong, the error must equal the one the message alone gave. This pins the order
  // of the two checks, which the separate cases above cannot do.
  EXPECT_EQ(plan("find the invoice", one, no_message, no_account).error(), unreadable.error());
  {
    std::lock_guard lock(scripted().mutex);
    // The counter stays as set here because plan() changes only the answer. The first check uses
    // up the 1 and passes, and the next one fails, after the model has already given a good plan.
    scripted().ready_checks_left = 1;  // ready when asked, switched off before the plan is kept
  }
  auto switched_off = plan("find the invoice", "{\"actions\":[" + good + "]}");
  ASSERT_FALSE(switched_off.has_value());
  EXPECT_EQ(switched_off.error().message, "AI was disabled during planning");
  {
    std::lock_guard lock(scripted().mutex);
    // Now the first check fails. The scripted answer below is empty and would be refused as an
    // invalid plan, so getting the activation message shows that planning stopped before it.
    scripted().ready_checks_left = 0;
  }
  EXPECT_EQ(plan("find the invoice", "").error().message,
            "Activate AI and finish the verified model download first");
}

// Scoring is tested without a core, since the function works on its arguments alone. Each row
// gives one term and one person; the result says how closely they match, and the look-up orders
// and chooses by it.
TEST(RecipientMatch, ScoresNamesAddressesAndTheDomainLabel) {
  struct Case {
    const char* term;
    const char* name;
    const char* second;
    const char* address;
    int score;
  };
  // Equality gives 100, a beginning 75, containment 55 and no match 0, with the best of these
  // taken. "acme" equals the first label of the domain in the first row, which beats its mere
  // containment in the address. Against "acmeco" it is only contained, so 55: a domain label, like
  // an address, earns nothing extra for its beginning. "ann" begins "anna berg" and gets 75, while
  // "berg" stands later in it and gets 55.
  const std::vector<Case> cases = {
      {"acme", "Jo Bakker", "", "jo@acme.example", 100},
      {"acme", "Jo Bakker", "", "jo@acmeco.example", 55},
      {"Anna Berg", "anna berg", "", "a@example.org", 100},
      {"ann", "Anna Berg", "", "a@example.org", 75},
      {"berg", "Anna Berg", "", "a@example.org", 55},
      {"corvane", "Jo", "Corvane Ltd", "jo@x.example", 75},
      // The address is never matched by its beginning: only equality or containment.
      {"jo@", "Anna", "", "jo@x.example", 55},
      {"JO@X.EXAMPLE", "Anna", "", "jo@x.example", 100},
      {"\u00c9milie", "\u00e9milie Roy", "", "e@x.example", 75},
      {"zed", "Jo", "", "jo@x.example", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_assistant::score_recipient_match(c.term, c.name, c.second, c.address), c.score)
        << c.term << " / " << c.name;
  }
}

// The lower-case mapping is the same whatever language the user's system is set to: under Turkish rules
// "I" would become a dotless "ı" and "ingrid" would no longer find "Ingrid".
TEST(RecipientMatch, LowerCaseIsTheSameInEveryLanguage) {
  // The default locale belongs to the whole process, so it is remembered here and put back below.
  // Without that, tests that run later would do so under Turkish rules.
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(ai_assistant::score_recipient_match("ingrid", "Ingrid", "", "i@x.example"), 100);
  // Greek capital sigma has two lower-case forms, and the one at the end of a word differs from
  // the one inside it. The term matches only if the mapping looks at the whole word: mapped letter
  // by letter, its last letter would differ from the one in the address and the score would be 0
  // instead of 55.
  EXPECT_EQ(ai_assistant::score_recipient_match("\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3", "", "",
                                                "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2@x"),
            55);
  // The same address in two spellings must be merged into one candidate, or the user would have to
  // choose between a person and themselves. Under Turkish rules the capital "I" would become
  // another letter and two entries would remain.
  std::map<std::string, AssistantRecipientCandidate> candidates;
  for (const char* email : {"INGRID@x.example", "ingrid@x.example"}) {
    AssistantRecipientCandidate candidate;
    candidate.email = email;
    candidate.score = 55;
    ai_assistant::merge_recipient_candidate(candidates, candidate);
  }
  icu::Locale::setDefault(before, status);
  EXPECT_EQ(candidates.size(), 1U);
}

TEST_F(AssistantPlanner, RecipientsWrittenAsNamesAreLookedUpAmongTheContacts) {
  const auto book = LocalId::from_row(query_int("SELECT id FROM addressbooks WHERE account_id=" +
                                                std::to_string(core().local_folders().value())));
  int token = 0;
  // Saves one contact per call, counting up the token so that no two contacts share one. A failed
  // assertion inside a lambda leaves only the lambda, so the test would go on and fail again at
  // the look-ups.
  const auto contact = [&](std::string name, std::string email, std::string org = "") {
    contacts::ContactDraft d;
    d.addressbook_id = book;
    d.creation_token = "contact-token-000000" + std::to_string(++token);
    d.display_name = std::move(name);
    d.org = std::move(org);
    d.emails.push_back({"work", std::move(email)});
    ASSERT_TRUE(run(contacts::upsert_contact(core(), d)).has_value());
  };
  contact("Anna Berg", "anna@example.org");
  contact("Anna Smit", "anna.smit@example.org");
  contact("Bob Visser", "bob@acme.example", "Acme");

  struct Case {
    std::string term;
    std::vector<std::string> emails;  // candidates, best first
    bool chosen;
    std::string error;
  };
  // An address is trimmed but keeps the spelling the user typed, and stands alone although a
  // contact has the same one. "Anna" begins two names, both worth 75, so nobody is chosen; "anna
  // berg" equals one of them and is. "Carla" finds nobody, which is a success with an empty list
  // and no error. Length counts in bytes from 2 to 128: "a" is too short, while the single letter
  // "é" takes two bytes in UTF-8 and is accepted.
  const std::vector<Case> cases = {
      {" Anna@Example.ORG ", {"Anna@Example.ORG"}, true, ""},
      {"Anna", {"anna@example.org", "anna.smit@example.org"}, false, ""},
      {"anna berg", {"anna@example.org"}, true, ""},
      {"acme", {"bob@acme.example"}, true, ""},
      {"Carla", {}, false, ""},
      {"a", {}, false, "Enter a recipient name or email address"},
      {"\u00e9", {}, false, ""},
      {"An\tna", {}, false, "Enter a recipient name or email address"},
      {std::string(129, 'a'), {}, false, "Enter a recipient name or email address"},
  };
  for (const auto& c : cases) {
    auto resolved = run(ai_assistant::resolve_recipient(core(), LocalId::from_row(work), c.term));
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved.has_value()) << c.term;
      EXPECT_EQ(resolved.error().message, c.error) << c.term;
      // A refused term has no candidates to compare, and reading the result below would be
      // invalid.
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << c.term << ": " << resolved.error().message;
    std::vector<std::string> emails;
    for (const auto& candidate : resolved->candidates) emails.push_back(candidate.email);
    EXPECT_EQ(emails, c.emails) << c.term;
    EXPECT_EQ(resolved->auto_selected.has_value(), c.chosen) << c.term;
  }

  // The planner takes the single exact contact as the recipient of the name the user wrote.
  auto made = plan("Send an email to Anna Berg about the invoice from me@work.example",
                   R"({"actions":[)" + action("compose_mail", "send", "Anna Berg", "me@work.example") + "]}");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto& a = made->actions.at(0);
  EXPECT_TRUE(a.to.empty());
  EXPECT_EQ(a.recipient->candidates.at(0).email, "anna@example.org");
  // The source tells a stored contact from an address that was merely typed. The user wrote only
  // the name here, so the address can have come from nowhere else.
  EXPECT_EQ(a.recipient->candidates.at(0).source, AssistantRecipientSource::Contact);
  EXPECT_EQ(a.status, AssistantActionStatus::Ready);
  // Two Annas: the user chooses.
  auto two = plan("Send an email to Anna about the invoice from me@work.example",
                  R"({"actions":[)" + action("compose_mail", "send", "Anna", "me@work.example") + "]}");
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_TRUE(two->actions.at(0).to.empty());
  // Both candidates are kept in the plan, so the user can pick one of them instead of having to
  // type an address.
  EXPECT_EQ(two->actions.at(0).recipient->candidates.size(), 2u);
  EXPECT_EQ(two->actions.at(0).status, AssistantActionStatus::NeedsChoice);
}

namespace provider = quillpost_contracts::provider;
namespace support = quillpost_contracts::support;
using quillpost_contracts::identity::RemoteRef;

// An account session whose server directory never answers a search: it waits on the test's clock until
// the search is cancelled. Everything else of its contacts is refused.
class SilentDirectory final : public provider::AccountProvider, public provider::ContactsProvider {
 public:
  // The clock is borrowed, not owned. It has to outlive the session, which the fixture sees to by
  // holding it in a shared pointer.
  explicit SilentDirectory(quillpost_platform::ManualClock* clock) : clock_(clock) {}

  quillpost_contracts::model::AccountKind kind() const override {
    return quillpost_contracts::model::AccountKind::ExchangeEws;
  }
  // Connecting is refused because the tests never need it: they put the finished session in place
  // with set_session().
  provider::ProviderFuture<support::ConnectionProbe> connect(support::Credentials,
                                                             support::AccountSettings) override {
    co_return std::unexpected(refused());
  }
  // Announces a directory that can be searched and leaves the other capabilities at their
  // defaults. The contacts interface is this same object, so a search asked of the account's
  // contacts ends up in search_directory() below.
  boost::asio::awaitable<provider::CapabilitySet> capabilities() override {
    provider::CapabilitySet caps;
    caps.contacts = true;
    caps.directory_search = true;
    co_return caps;
  }
  provider::ContactsProvider* contacts() override { return this; }

  provider::ProviderFuture<std::vector<support::RemoteAddressBook>> list_address_books() override {
    co_return std::unexpected(refused());
  }
  provider::ProviderFuture<support::ContactChanges> sync_contacts(RemoteRef,
                                                                  std::optional<std::string>) override {
    co_return std::unexpected(refused());
  }
  provider::ProviderFuture<std::string> fetch_contact(RemoteRef) override {
    co_return std::unexpected(refused());
  }
  provider::ProviderFuture<RemoteRef> save_contact(RemoteRef, std::string,
                                                   std::optional<RemoteRef>) override {
    co_return std::unexpected(refused());
  }
  provider::ProviderFuture<void> delete_contact(RemoteRef) override { co_return std::unexpected(refused()); }
  provider::ProviderFuture<std::string> export_contact(RemoteRef) override {
    co_return std::unexpected(refused());
  }
  provider::ProviderFuture<support::ImportOutcome> import_contact(RemoteRef, std::string,
                                                                  std::string) override {
    co_return std::unexpected(refused());
  }

  // Notes the query, wakes the waiting test and then sleeps on the test's clock. There are two
  // ways out: cancelled, it records that and fails; slept through, it answers with nobody. The
  // planning tests use the first way and the execution test the second.
  provider::ProviderFuture<std::vector<support::DirectoryEntry>> search_directory(std::string query,
                                                                                  std::uint32_t) override {
    {
      // The lock covers only the push and is released before the co_await. Held across the sleep,
      // it would block the test thread in wait_until_asked() and queries(), and the clock would
      // then never be moved.
      std::lock_guard lock(mutex_);
      queries_.push_back(std::move(query));
    }
    asked_.notify_all();
    // The sleep returns an error when it is cut short and a value when the time has passed. A day
    // is far beyond the six seconds of the planner, so the sleep cannot end on its own before the
    // planner's limit does.
    auto slept = co_await clock_->sleep_for(std::chrono::hours(24));
    {
      std::lock_guard lock(mutex_);
      cancelled_ = !slept.has_value();
    }
    // Cut short, the search fails as a connection closed under it would.
    if (!slept) co_return std::unexpected(provider::ProviderError::network("Connection closed"));
    co_return std::vector<support::DirectoryEntry>{};
  }

  /// Blocks the calling plain thread until a search has been asked.
  void wait_until_asked() {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a search that was asked earlier is not missed.
    // Queries are never removed, so after the first one this returns at once; a test that waits
    // for a new search needs a new object.
    asked_.wait(lock, [this] { return !queries_.empty(); });
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  static provider::ProviderError refused() { return provider::ProviderError::unsupported("Contacts"); }

  quillpost_platform::ManualClock* clock_;
  // Guards the queries and the cancelled flag, which the searching coroutine writes while the test
  // thread reads them.
  std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::string> queries_;
  bool cancelled_ = false;
};

// The same planner on a clock the test moves, so that a time limit is reached without waiting for it.
class AssistantPlannerOnTestClock : public AssistantPlanner {
 protected:
  void SetUp() override {
    AssistantPlanner::SetUp();
    // The first core is closed before the second is opened, so that the two do not work on the
    // same data at once. The accounts the base added are stored, so their ids remain valid in the
    // reopened core.
    core_.reset();
    CoreOptions options;
    options.clock = clock;
    auto reopened = open_core(std::move(options));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    core_.emplace(std::move(*reopened));
    // The account clean-up of the opened core waits on this clock between its rounds: the sleepers the
    // test counts come on top of that wait.
    clock->wait_for_sleepers(1);
  }

  std::shared_ptr<quillpost_platform::ManualClock> clock =
      std::make_shared<quillpost_platform::ManualClock>();
};

// The model is told the local time with the zone's offset, and the fraction of a second the clock gives in
// three, six or nine digits.
TEST_F(AssistantPlannerOnTestClock, TheModelIsToldTheLocalTimeToTheFractionOfASecond) {
  using namespace std::chrono_literals;
  // The rows build on each other: each step is added to the time the earlier ones reached, so
  // their order matters. 250 ms, then 1 µs, then 1 ns give .250, .250001 and .250001001. The clock
  // starts at midnight UTC, which is one in the morning in the zone that plan() uses in winter.
  const struct {
    std::chrono::nanoseconds later;
    std::string local_now;
  } cases[] = {
      {0ns, "2024-01-01T01:00:00+01:00"},
      {250ms, "2024-01-01T01:00:00.250+01:00"},
      {1us, "2024-01-01T01:00:00.250001+01:00"},
      {1ns, "2024-01-01T01:00:00.250001001+01:00"},
  };
  for (const auto& c : cases) {
    clock->advance(c.later);
    ASSERT_TRUE(plan("find the invoice", R"({"actions":[)" + action("find_mail", "draft", "") + "]}"));
    // Questions pile up over the rows, so the last one belongs to this row. The lock ends with the
    // loop body and is free again when the next row calls plan().
    std::lock_guard lock(scripted().mutex);
    EXPECT_EQ(nlohmann::json::parse(scripted().asked.back().context_json).at("LOCAL_NOW"), c.local_now);
  }
}

// A name nobody among the contacts and recent mail has is looked up in the account's directory; when
// the directory never answers, the planning gives up after six seconds with its own error instead of
// holding the request, and no plan is kept. The same for a mail's recipient and an appointment's attendee.
TEST_F(AssistantPlannerOnTestClock, ADirectoryThatNeverAnswersEndsThePlanningAtTheLimit) {
  auto event = nlohmann::json::parse(
      action("create_event", "draft", "", "me@work.example", "2030-01-01T14:00:00+01:00", "Review"));
  // A brace list with one string becomes a JSON array here, not a plain string, which is the form
  // the attendees field needs.
  event["attendees"] = {"Zed Quinn"};
  const struct {
    std::string instruction;
    std::string answer;
    std::string error;
  } cases[] = {
      {"Send an email to Zed Quinn about the invoice from me@work.example",
       R"({"actions":[)" + action("compose_mail", "send", "Zed Quinn", "me@work.example") + "]}",
       "Recipient lookup took too long"},
      {"Plan a review with Zed Quinn from me@work.example", R"({"actions":[)" + event.dump() + "]}",
       "Attendee lookup took too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instruction);
    // A fresh directory for each row, because the old one already has a query and its cancelled
    // flag set. Waiting on it would return at once, and the checks below would pass on the results
    // of the row before.
    auto directory = std::make_shared<SilentDirectory>(clock.get());
    scheduler->set_session(LocalId::from_row(work), directory);
    // Sleepers are counted relative to this number, as the core has waits of its own that do not
    // belong to the look-up.
    const std::size_t sleeping_before = clock->sleeper_count();

    std::atomic<bool> finished{false};
    std::expected<AssistantPlan, CoreError> planned = std::unexpected(CoreError{});
    // Planning needs a thread of its own: run() does not return before the planner is done, and
    // the planner is not done before this thread moves the clock. The result is read only after
    // the join, while the atomic flag may be read at any time before it.
    std::thread planning([&] {
      planned = plan(c.instruction, c.answer);
      finished = true;
    });
    directory->wait_until_asked();
    // The planner's deadline and the directory's wait.
    clock->wait_for_sleepers(sleeping_before + 2);
    // Five seconds are below the limit, so both sleepers must still be there: neither the deadline
    // nor the search may have ended. One more second makes six and reaches the deadline. Splitting
    // the move shows that the limit is not shorter than six seconds, and the join returning shows
    // that it is not longer.
    clock->advance(std::chrono::seconds(5));
    EXPECT_FALSE(finished) << "the limit is six seconds";
    EXPECT_EQ(clock->sleeper_count(), sleeping_before + 2);
    clock->advance(std::chrono::seconds(1));
    planning.join();

    // A plan that came back is mapped to an empty error, which differs from the expected one, so
    // the comparison fails with a message instead of reading an error that is not there.
    EXPECT_EQ(planned ? CoreError{} : planned.error(), protocol_error(c.error)) << "planned nonetheless";
    EXPECT_EQ(directory->queries(), std::vector<std::string>{"Zed Quinn"});
    EXPECT_TRUE(directory->cancelled()) << "the abandoned search is cancelled, not left running";
    // Both timers are gone again: the deadline has fired and the search's wait has been removed
    // with it. A leftover would also disturb the count of the next row.
    EXPECT_EQ(clock->sleeper_count(), sleeping_before);
  }
}

// At execution the recipient's fresh look-up has no limit of its own: it waits for the directory as long as
// the directory takes, and an answer without an automatic choice confirms no address.
TEST_F(AssistantPlannerOnTestClock, TheFreshLookUpAtExecutionWaitsForTheDirectory) {
  auto directory = std::make_shared<SilentDirectory>(clock.get());
  scheduler->set_session(LocalId::from_row(work), directory);
  const std::size_t sleeping_before = clock->sleeper_count();
  // A resolution as the planner would have left it, with one directory entry at the full score and
  // chosen by its index 0. Execution must not rely on it alone: it looks the name up again and
  // compares.
  const AssistantRecipientResolution planned{
      "Zed Quinn",
      {{"Zed Quinn", "zed@example.org", AssistantRecipientSource::Directory, LocalId::from_row(work),
        std::nullopt, 100}},
      0,
      true};
  std::atomic<bool> finished{false};
  std::expected<std::optional<std::string>, CoreError> confirmed = std::unexpected(CoreError{});
  std::thread confirming([&] {
    confirmed = run(ai_runtime::assistant_execute::confirm_recipient(core(), LocalId::from_row(work), planned,
                                                                     std::nullopt, false));
    finished = true;
  });
  directory->wait_until_asked();
  // Only one sleeper is added, where planning has two. The missing one is the deadline, so this
  // count already shows that the look-up at execution runs without a limit.
  clock->wait_for_sleepers(sleeping_before + 1);
  // Seven seconds would be past the planner's limit of six. The further day then takes the clock
  // beyond the end of the directory's 24 hours, and the search returns an empty list.
  clock->advance(std::chrono::seconds(7));
  EXPECT_FALSE(finished) << "the look-up was cut short";
  clock->advance(std::chrono::hours(24));
  confirming.join();
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message;
  // The look-up itself succeeded, so there is no error, but it found nobody. The address chosen at
  // planning time is not used in its place: a person who can no longer be found is not confirmed.
  EXPECT_EQ(*confirmed, std::nullopt);
}

TEST_F(AssistantPlanner, MailActionsShowWhatTheirDraftWillHold) {
  namespace model = quillpost_contracts::model;
  const auto inbox = add_folders(work, {{"INBOX", model::FolderRole::Inbox},
                                        {"Drafts", model::FolderRole::Drafts},
                                        {"Sent", model::FolderRole::Sent}})
                         .at("INBOX");
  // Each message gets a Message-ID of its own from the id passed in, so the two copies are
  // different messages with the same people, subject and text.
  const auto mail = [](const std::string& id) {
    return "From: Anna <anna@example.org>\r\nTo: me@work.example\r\nCc: piet@example.org\r\nSubject: "
           "Invoice\r\nMessage-ID: <" +
           id + "@example.org>\r\n\r\nIs the invoice paid?\r\n";
  };
  const auto held = LocalId::from_row(add_message(work, inbox, "m1", mail("m1")));
  // The last argument makes this a message whose body is not held locally, which is the only
  // difference that matters to the planner below.
  const auto remote = LocalId::from_row(add_message(work, inbox, "m2", mail("m2"), 1'700'000'100, false));
  const std::string instruction = "Reply to Anna about the invoice from me@work.example";
  const auto one = [](const std::string& kind) {
    return R"({"actions":[)" + action(kind, "draft", "", "me@work.example") + "]}";
  };

  // A reply shows the reply's subject and people, and its text above the quoted message.
  auto made = plan(instruction, one("reply_mail"), held);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto& reply = made->actions.at(0);
  // Opens the same reply the way composing does and uses it as the measure. The test thus does not
  // repeat how a subject is prefixed or a message quoted, and it stays right if that changes, as
  // long as the plan shows the same.
  auto opened = run(compose::new_draft(core(), model::ComposeKind::Reply, held, LocalId::from_row(work)));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(reply.subject, opened->subject);
  EXPECT_TRUE(reply.subject.ends_with("Invoice")) << reply.subject;
  ASSERT_EQ(reply.to.size(), 1u);
  EXPECT_EQ(reply.to[0].email, "anna@example.org");
  EXPECT_EQ(reply.cc, opened->cc);
  // The model's text comes first, then an empty line, then everything the reply draft already
  // contains. The preview must match this exactly, since it is what the user confirms.
  EXPECT_EQ(reply.preview_body, "About the invoice.\n\n" + opened->text);
  EXPECT_TRUE(reply.preview_complete);
  EXPECT_EQ(reply.status, AssistantActionStatus::Ready);

  // Confirmed as planned and sent, it is queued as shown; queueing leaves the message replied to as it was.
  const ai_runtime::assistant_execute::ExecutionServices services{
      plans, &always_enabled, &ai_runtime::assistant_execute::execute_action};
  // The plan was made as a draft, but the user's choice at confirmation decides: asking to send
  // now queues it. The index names the action within the plan.
  AssistantActionChoice send;
  send.index = 0;
  send.send_now = true;
  auto receipt = run(ai_runtime::assistant_execute::execute_assistant_plan(
      core(), services, AssistantExecuteInput{made->id, made->request_id, {send}, true, std::nullopt}));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message;
  ASSERT_EQ(receipt->outcomes.size(), 1u);
  EXPECT_EQ(receipt->outcomes[0].status, "queued") << receipt->outcomes[0].message;
  ASSERT_TRUE(receipt->outcomes[0].draft_id.has_value());
  // Opening the draft by its id is how an editor would get at it. It must fail here, or the user
  // could change a mail that is already on its way out.
  auto queued = run(compose::new_draft(core(), model::ComposeKind::New, *receipt->outcomes[0].draft_id,
                                       LocalId::from_row(work)));
  EXPECT_FALSE(queued.has_value()) << "a queued draft is no longer editable";
  EXPECT_EQ(query_int("SELECT answered FROM messages WHERE id=" + std::to_string(held.value())), 0);

  // A new message shows its text above what a new draft of the account starts with.
  auto fresh =
      run(compose::new_draft(core(), model::ComposeKind::New, std::nullopt, LocalId::from_row(work)));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  auto composed =
      plan("Send an email to anna@example.org about the invoice from me@work.example",
           R"({"actions":[)" + action("compose_mail", "draft", "anna@example.org", "me@work.example") + "]}");
  ASSERT_TRUE(composed.has_value()) << composed.error().message;
  // The text of a fresh draft is taken from the account's own empty draft, for the same reason as
  // with the reply above: whatever a new mail starts with has to follow the model's text.
  EXPECT_EQ(composed->actions.at(0).preview_body, "About the invoice.\n\n" + fresh->text);

  struct Case {
    std::string kind;
    LocalId source;
    AssistantActionStatus status;
    std::string question;
  };
  // Neither row is an error: a plan comes back and its action carries the reason. A reply to a
  // message without its body can still be settled and needs a choice, while revising needs a saved
  // draft and a received message is none, so it is unsupported and says what to select. In both
  // the people stay empty.
  const std::vector<Case> waiting = {
      {"reply_mail", remote, AssistantActionStatus::NeedsChoice, ""},
      {"revise_draft", held, AssistantActionStatus::Unsupported, "Select a saved draft to revise"},
  };
  for (const auto& c : waiting) {
    auto planned = plan(instruction, one(c.kind), c.source);
    ASSERT_TRUE(planned.has_value()) << c.kind << ": " << planned.error().message;
    EXPECT_EQ(planned->actions.at(0).status, c.status) << c.kind;
    EXPECT_EQ(planned->actions.at(0).question, c.question) << c.kind;
    EXPECT_TRUE(planned->actions.at(0).to.empty()) << c.kind;
  }
}

// A summary needs a conversation whose content can be read: without a selected message, or with one
// whose body is not held locally, it waits for the user.
TEST_F(AssistantPlanner, ASummaryWaitsForAConversationItCanRead) {
  namespace model = quillpost_contracts::model;
  const auto inbox = add_folders(work, {{"INBOX", model::FolderRole::Inbox}}).at("INBOX");
  const std::string mail =
      "From: Anna <anna@example.org>\r\nTo: me@work.example\r\nSubject: Invoice\r\nMessage-ID: "
      "<s1@example.org>\r\n\r\nIs the invoice paid?\r\n";
  const auto held = LocalId::from_row(add_message(work, inbox, "s1", mail));
  // Holds the very same text as the message before it, so a different status can only come from
  // the body not being available locally.
  const auto remote = LocalId::from_row(add_message(work, inbox, "s2", mail, 1'700'000'100, false));
  const std::string summary = R"({"actions":[)" + action("summarize_thread", "draft", "") + "]}";
  // The missing selection and the unreadable message end in the same status, since in both cases
  // there is nothing to summarize until the user acts.
  const std::vector<std::pair<std::optional<LocalId>, AssistantActionStatus>> cases{
      {held, AssistantActionStatus::Ready},
      {remote, AssistantActionStatus::NeedsChoice},
      {std::nullopt, AssistantActionStatus::NeedsChoice}};
  for (const auto& [source, status] : cases) {
    auto made = plan("Summarize this conversation", summary, source);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->actions.at(0).status, status) << (source ? source->value() : 0);
  }
}

TEST_F(AssistantPlanner, PlannedMailCarriesNoFactTheUserDidNotGive) {
  namespace model = quillpost_contracts::model;
  // Contains no number and no link, and only the two addresses needed to send. Any figure or link
  // in the planned mail is therefore one the model added.
  const std::string instruction = "Send an email to anna@example.org about the invoice from me@work.example";
  const std::string number = "Local AI introduced an unsupported date or number";
  const std::string link = "Local AI introduced an unsupported address or link";
  struct Case {
    std::string name;
    std::string subject;
    std::string body;
    std::string message;
  };
  // Each row adds a single fact to a mail that would otherwise pass. Amounts, account numbers and
  // dates share one error, links and addresses the other. The last row has a harmless body and a
  // number only in its subject, so checking the body alone would miss it.
  const std::vector<Case> invented = {
      {"amount", "Invoice", "Please pay 5000 EUR today.", number},
      {"bank account", "Invoice", "Please pay into account NL91ABNA0417164300.", number},
      {"date", "Invoice", "Please pay before 2025-03-01.", number},
      {"link", "Invoice", "Please pay at https://pay.example.net/invoice.", link},
      {"address", "Invoice", "Please write to billing@pay.example.net about it.", link},
      {"in the subject", "Invoice 4711", "About the invoice.", number},
  };
  for (const auto& c : invented) {
    auto made = plan(instruction, mail_action("compose_mail", "anna@example.org", c.subject, c.body));
    // The plan is read only when the assertion has failed, that is, when there is one; on the
    // expected path this part is not evaluated.
    ASSERT_FALSE(made.has_value()) << c.name << ": a plan came back, status "
                                   << static_cast<int>(made->actions.at(0).status);
    EXPECT_EQ(made.error(), protocol_error(c.message)) << c.name;
  }

  // Each action is finished before the next one starts: the mail's invented amount ends the planning before
  // the appointment after it has its attendee looked up.
  {
    auto mail = nlohmann::json::parse(action("compose_mail", "send", "anna@example.org", "me@work.example"));
    mail["body"] = "Please pay 5000 EUR today.";
    auto event = nlohmann::json::parse(action("create_event", "draft", "", "", "2030-01-01T14:00:00+01:00"));
    event["title"] = "Review";
    // The blank attendee would cause an error of its own, a different one from the mail's. Which
    // of the two comes back tells which action was handled first.
    event["attendees"] = {" "};
    auto made = plan(instruction, R"({"actions":[)" + mail.dump() + "," + event.dump() + "]}");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), protocol_error(number));
  }

  // The same facts pass when the user wrote them.
  auto given = plan(
      "Send an email to anna@example.org about the 5000 EUR invoice, payable at "
      "https://pay.example.net/invoice "
      "from me@work.example",
      mail_action("compose_mail", "anna@example.org", "Invoice",
                  "Please pay the 5000 EUR at https://pay.example.net/invoice today."));
  // The instruction now holds both the amount and the link, so the same kind of body that was
  // refused above is accepted. The check compares with what the user wrote and does not forbid
  // numbers as such.
  ASSERT_TRUE(given.has_value()) << given.error().message;
  EXPECT_EQ(given->actions.at(0).status, AssistantActionStatus::Ready);
  EXPECT_TRUE(given->actions.at(0).send_requested);

  // And when the message replied to holds them, in its subject or its text.
  const auto inbox = add_folders(work, {{"INBOX", model::FolderRole::Inbox},
                                        {"Drafts", model::FolderRole::Drafts},
                                        {"Sent", model::FolderRole::Sent}})
                         .at("INBOX");
  // The facts are split on purpose: 4711 stands only in the subject and 5000 only in the text. The
  // reply uses both, so it passes only if both parts of the message are taken into account.
  const auto source = LocalId::from_row(
      add_message(work, inbox, "m1",
                  "From: Anna <anna@example.org>\r\nTo: me@work.example\r\nSubject: Invoice 4711\r\n"
                  "Message-ID: <m1@example.org>\r\n\r\nIs the 5000 EUR paid?\r\n"));
  auto replied = plan(
      "Reply to Anna about the invoice from me@work.example",
      mail_action("reply_mail", "", "Invoice 4711", "Yes, the 5000 EUR of invoice 4711 is paid."), source);
  ASSERT_TRUE(replied.has_value()) << replied.error().message;
  EXPECT_EQ(replied->actions.at(0).status, AssistantActionStatus::Ready);
  auto unsupported =
      plan("Reply to Anna about the invoice from me@work.example",
           mail_action("reply_mail", "", "Invoice 4711", "Yes, the 6000 EUR is paid."), source);
  // A selected message does not switch the check off. 4711 is known from its subject, but 6000
  // appears neither there nor in the instruction, and this one figure is enough to refuse the
  // reply.
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(), protocol_error(number));
}

// Names are no facts the checks compare: a planned mail may name the recipient, the user, someone of the
// conversation or someone none of them names.
TEST_F(AssistantPlanner, PlannedMailIsNotCheckedForNames) {
  namespace model = quillpost_contracts::model;
  // The account needs an identity with a display name, so that one of the cases can use the user's
  // own name in the text.
  model::Identity own;
  own.name = "Mira Jansen";
  own.email = "mira@studio.example";
  own.is_default = true;
  const auto mira = add_account("mira@studio.example", model::AccountKind::Imap, {own});
  const auto inbox = add_folders(mira, {{"INBOX", model::FolderRole::Inbox},
                                        {"Drafts", model::FolderRole::Drafts},
                                        {"Sent", model::FolderRole::Sent}})
                         .at("INBOX");
  const auto source = LocalId::from_row(
      add_message(mira, inbox, "n1",
                  "From: Anna Berg <anna@example.org>\r\nTo: mira@studio.example\r\nCc: Dan Moss "
                  "<dm@example.org>\r\nSubject: Invoice\r\nMessage-ID: <n1@example.org>\r\n\r\n"
                  "Is the invoice paid?\r\n"));
  // The bodies passed in hold no digits, links or addresses, so the checks for those have nothing
  // to object to and a refusal could only be about a name.
  const auto answer = [](const std::string& kind, const std::string& recipient, const std::string& body) {
    nlohmann::json a = nlohmann::json::parse(action(kind, "draft", recipient, "mira@studio.example"));
    a["body"] = body;
    return R"({"actions":[)" + a.dump() + "]}";
  };
  const std::string write = "Write an email to bob@example.test about the invoice from mira@studio.example";
  const std::string reply = "Reply to Anna about the invoice from mira@studio.example";
  struct Case {
    const char* whose;
    std::string instruction;
    std::string answer;
    std::optional<LocalId> source;
  };
  // The rows go from names that can be traced to one that cannot: the recipient, the sender of the
  // message, a person in its Cc line, the user, and finally a name that appears nowhere. All of
  // them must pass, since a check on names would refuse ordinary sentences that merely mention
  // somebody.
  const std::vector<Case> cases = {
      {"the recipient's address", write,
       answer("compose_mail", "bob@example.test", "Hello Bob,\n\nabout the invoice."), std::nullopt},
      {"the recipient's display name", reply, answer("reply_mail", "", "Dear Anna Berg,\n\nit is paid."),
       source},
      {"someone of the conversation", reply, answer("reply_mail", "", "Yes, it is paid; I told Moss too."),
       source},
      {"the user's own name", write,
       answer("compose_mail", "bob@example.test", "Hello Bob,\n\nthis is Mira Jansen about the invoice."),
       std::nullopt},
      {"nobody's", write,
       answer("compose_mail", "bob@example.test", "Hello Bob,\n\nplease ask Zed about it."), std::nullopt},
  };
  for (const auto& c : cases) {
    auto made = plan(c.instruction, c.answer, c.source);
    EXPECT_TRUE(made.has_value()) << c.whose << ": " << made.error().message;
  }
}

}  // namespace
}  // namespace quillpost_core::testing
