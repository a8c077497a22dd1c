// Confirmed assistant actions with lasting effects: appointments stored in the chosen calendar, revised
// drafts, and messages sent only when the user approved the run or the instruction and the rules both
// allow it; each at most once per request, with every recipient confirmed again when the action runs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assistant_execution_support.hpp"
#include "mail_fixture.hpp"
#include "quillpost_core/assistant/ai_assistant/action_runner.hpp"
#include "quillpost_core/assistant/ai_assistant/recipients.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/text_values.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Address;
using namespace quillpost_core::ai_assistant;  // NOLINT(google-build-using-namespace): test brevity
namespace execute = ai_runtime::assistant_execute;

// A resolution as if the address itself had been typed: the one candidate uses the address for
// both its name and its email, and index 0 marks it as picked.
AssistantRecipientResolution written_address(std::string address) {
  return AssistantRecipientResolution{
      address,
      {AssistantRecipientCandidate{address, address, AssistantRecipientSource::ExplicitAddress, std::nullopt,
                                   std::nullopt, 120}},
      0,
      false};
}

// Gives the tests a mail account with three folders, a writable and a read-only calendar, and
// builders for a valid appointment and a valid message. A test alters such an action, runs it
// through carry_out as a plan of its own, and compares the outcome with the rows left in events
// and receipts.
class AssistantActions : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    add_folders(account, {{"INBOX", quillpost_contracts::model::FolderRole::Inbox},
                          {"Drafts", quillpost_contracts::model::FolderRole::Drafts},
                          {"Sent", quillpost_contracts::model::FolderRole::Sent}});
    // A local calendar whose owner organizes the invitations, and one shared read-only with the account.
    auto calendars = run(calendar::list_calendars(core()));
    ASSERT_TRUE(calendars.has_value()) << calendars.error().message;
    std::int64_t local = 0;
    // The account of the local calendar is found through a calendar that can be written. If none
    // turns up the id stays 0 and the assertion below ends the setup.
    for (const auto& view : *calendars) {
      if (view.calendar.can_write) local = view.calendar.account_id.value();
    }
    ASSERT_GT(local, 0);
    // Row 950 is the calendar that the writable member names. It is not the default one, so an
    // appointment has to reach it by its id.
    exec_sql(
        "INSERT INTO calendars(id,account_id,name,colour,remote_id,is_default,can_write,owner) VALUES(950," +
        std::to_string(local) + ",'Personal','#000','/personal/',0,1,'me@example.org')");
    // Row 951 belongs to the mail account and has can_write 0. appointment() still lists it among
    // its choices, so a test can select it as a calendar that lost its write access.
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id,is_default,can_write) VALUES(951," +
             std::to_string(account) + ",'Shared','#000','/shared/',0,0)");
    // The opening text is read from a real new draft and not assumed, because a complete preview
    // is compared with exactly what would be saved.
    auto fresh = run(compose::new_draft(core(), quillpost_contracts::model::ComposeKind::New, std::nullopt,
                                        LocalId::from_row(account)));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    starts_with = fresh->text;
  }

  // An appointment that passes the checks as it stands, given approval: it lasts 3600 seconds and
  // has no attendees, body or meeting link. Tests add or spoil one part at a time.
  AssistantAction appointment() const {
    AssistantAction a;
    a.kind = AssistantActionKind::CreateEvent;
    a.status = AssistantActionStatus::Ready;
    a.account_id = LocalId::from_row(account);
    a.calendar_id = writable;
    a.calendar_choices = {writable, LocalId::from_row(951)};
    a.title = "Lunch with Anna";
    a.location = "Cafe Noord";
    a.start = DateTime{1781172000, 0};
    a.end = DateTime{1781175600, 0};
    a.timezone = "Europe/Amsterdam";
    return a;
  }

  // A message that asks to be sent. Tests about drafts clear send_requested, and a test that
  // changes the body of a complete preview must rebuild preview_body too, as the two are compared.
  AssistantAction message() const {
    AssistantAction m;
    m.kind = AssistantActionKind::ComposeMail;
    m.status = AssistantActionStatus::Ready;
    m.account_id = LocalId::from_row(account);
    m.account_choices = {LocalId::from_row(account)};
    m.recipient = written_address("anna@example.org");
    m.to = {Address{std::nullopt, "anna@example.org"}};
    m.subject = "Thursday";
    m.body = "Thursday works";
    // The text above what a new draft of the account starts with.
    m.preview_body = "Thursday works\n\n" + starts_with;
    m.preview_complete = true;
    m.send_requested = true;
    return m;
  }

  // Takes over the stored generation before saving, so callers can write 0 for it and replace the
  // rules several times in one test. Presenting that 0 again after a first save would be refused
  // as a change made elsewhere.
  void set_rules(AssistantRules rules) {
    auto stored = run(load_rules(core()));
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    rules.generation = stored->generation;
    auto saved = run(update_rules(core(), std::move(rules)));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }

  /// Carries out a one-action plan under a request of its own (or `request` to repeat one).
  AssistantActionOutcome carry_out(AssistantAction action, std::string instruction,
                                   std::optional<AssistantActionChoice> choice = std::nullopt,
                                   bool approve_once = false, std::string request = {}) {
    // The counter rises only for requests made up here: the first becomes "request-0000-1001". A
    // request passed by the caller leaves it as it was.
    if (request.empty()) request = "request-0000-" + std::to_string(1000 + ++requests);
    AssistantPlan p;
    // The plan id keeps a fixed length of 48 characters, with the counter written over its end: 12
    // gives 46 times the letter a followed by "12".
    p.id = std::string(48, 'a');
    const auto n = std::to_string(requests);
    p.id.replace(48 - n.size(), n.size(), n);
    p.request_id = request;
    p.instruction = std::move(instruction);
    p.created_at = DateTime::from_sys(std::chrono::system_clock::now());
    p.expires_at = DateTime{p.created_at.unix_seconds + 900, 0};
    // Read at this moment, so the plan carries the generation of whatever rules the test stored
    // last. Rules for a run must therefore be set before carry_out.
    p.rule_generation = run(load_rules(core()))->generation;
    p.actions = {std::move(action)};
    last_plan = p.id;
    // Execution is handed only the plan's id, so the plan has to be in the register before it
    // starts.
    run(plans->put(p));
    std::vector<AssistantActionChoice> choices;
    if (choice) choices.push_back(*choice);
    // Goes through the full plan execution with the real execute_action, so claims, receipts and
    // replays are exercised as well as the action itself.
    auto receipt = run(execute::execute_assistant_plan(
        core(), execute::ExecutionServices{plans, &always_enabled, &execute::execute_action},
        AssistantExecuteInput{p.id, request, std::move(choices), approve_once, std::nullopt}));
    EXPECT_TRUE(receipt.has_value()) << receipt.error().message;
    // A failed run has been reported by the expectation above. The default outcome lets the
    // caller's comparisons fail too, where reading an absent receipt would be undefined behaviour.
    if (!receipt || receipt->outcomes.empty()) return {};
    return receipt->outcomes.front();
  }

  // Both counters cover the whole table, so a test sees what its earlier steps stored as well.
  std::int64_t events() { return query_int("SELECT count(*) FROM events"); }
  std::int64_t receipts() { return query_int("SELECT count(*) FROM assistant_action_receipts"); }

  std::int64_t account = 0;
  std::string starts_with;  // the text a new draft of the account opens with
  LocalId writable = LocalId::from_row(950);
  int requests = 0;
  std::string last_plan;
  // One register serves all runs of a test; execution shares ownership of it through the services
  // it is given.
  std::shared_ptr<execute::AssistantPlanRegister> plans = std::make_shared<execute::AssistantPlanRegister>();
};

// Follows one appointment through a first run, a replay, an interrupted run, refused invitations
// and an automatic run, counting events after each step to show that repeats add nothing.
TEST_F(AssistantActions, AnAppointmentIsStoredInItsCalendarOncePerRequest) {
  auto a = appointment();
  a.body = "";
  // A link of the kind Other with no third value: only the address itself can appear in the stored
  // event.
  a.meet = quillpost_contracts::model::MeetLink{quillpost_contracts::model::MeetProvider::Other,
                                                "https://meet.example.org/lunch", std::nullopt};
  // Nobody is picked for Bob, so without the removal chosen below this attendee would stop the
  // appointment.
  a.attendees = {AssistantRecipientResolution{"Bob", {}, std::nullopt, false}};
  // The only attendee is dropped, so no invitations are asked for; the empty location chosen leaves the
  // meeting link as the place.
  AssistantActionChoice choice;
  // A choice refers to its action by position in the plan, and carry_out always plans exactly one.
  choice.index = 0;
  choice.location = "";
  choice.attendee_emails = {"__remove__"};
  const std::string instruction = "Put lunch with Bob in my calendar";
  const auto first = carry_out(a, instruction, choice, true, "request-event-0001");
  ASSERT_EQ(first.status, "event_created") << first.message;
  EXPECT_EQ(first.message, "Appointment saved locally; calendar synchronization is pending");
  ASSERT_TRUE(first.event_id.has_value());
  auto stored = run(calendar::get_event(core(), *first.event_id));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->event.calendar_id, writable);
  EXPECT_EQ(stored->event.title, "Lunch with Anna");
  // The body was empty, so the description consists of the link's line alone. The location went
  // from "Cafe Noord" to the chosen empty text, and the link then filled the gap.
  EXPECT_EQ(stored->event.description, "Join meeting: https://meet.example.org/lunch");
  EXPECT_EQ(stored->event.location, "https://meet.example.org/lunch");
  EXPECT_EQ(stored->event.start, *a.start);
  EXPECT_EQ(stored->event.end, *a.end);
  EXPECT_TRUE(stored->event.attendees.empty());
  EXPECT_EQ(events(), 1);

  // The same request again answers the stored outcome and stores nothing more.
  EXPECT_EQ(carry_out(a, instruction, choice, true, "request-event-0001"), first);
  EXPECT_EQ(events(), 1);

  // A run that ended between its claim and its receipt's outcome is never carried out again.
  // (A plan given a request of the caller's keeps the id of the plan before.)
  const auto claimed = run(run_storage_task(core(), [plan = last_plan](const quillpost_store::Store& store) {
    // A receipt key is the request id, a colon and the action's index in the plan. Claiming
    // "request-event-0002:0" by hand leaves a claim with no outcome, which the run below then
    // meets.
    return quillpost_store::claim_assistant_action(store, "request-event-0002:0", plan, 0, "create_event",
                                                   false, 0, 0);
  }));
  ASSERT_TRUE(claimed.has_value());
  const auto cut = carry_out(a, instruction, choice, true, "request-event-0002");
  EXPECT_EQ(cut.message,
            "The previous action may have completed. Check Mail or Calendar before trying again");
  EXPECT_EQ(events(), 1);

  // A confirmed attendee asks for invitations, whatever the calendar: a Local Folders calendar, with an owner
  // address or none (the account has no address), refuses them, the outcome is uncertain with the refusal's
  // text and nothing is stored. Asking again replays it.
  const LocalId plain = LocalId::from_row(query_int("SELECT id FROM calendars WHERE id<>950 AND account_id=" +
                                                    std::to_string(core().local_folders().value())));
  const std::int64_t stored_events = 1;
  // Numbers 1 and 2 are used up above, so the two calendars run under request-event-0003 and
  // request-event-0004. A reused key would replay an older outcome instead of trying the
  // invitation.
  int request = 3;
  for (const LocalId calendar : {writable, plain}) {
    // Names the calendar in failure output, since both rounds run the same expectations.
    SCOPED_TRACE(calendar.value());
    auto invited = appointment();
    invited.calendar_id = calendar;
    invited.calendar_choices = {calendar};
    invited.attendees = {written_address("anna@example.org")};
    const std::string key = "request-event-000" + std::to_string(request++);
    const auto refused = carry_out(invited, instruction, std::nullopt, true, key);
    EXPECT_EQ(refused.status, "review_required");
    EXPECT_EQ(refused.message,
              "Appointment outcome uncertain: Not supported: Calendar invitations for this account. Check "
              "Calendar");
    EXPECT_FALSE(refused.event_id.has_value());
    // The refusal came after the claim, so a receipt stays behind in the uncertain state. That row
    // is what the repeated request is answered from.
    EXPECT_EQ(query_int("SELECT count(*) FROM assistant_action_receipts WHERE request_key='" + key +
                        ":0' AND state='uncertain' AND action_kind='create_event'"),
              1);
    EXPECT_EQ(carry_out(invited, instruction, std::nullopt, true, key), refused);
    EXPECT_EQ(events(), stored_events);
  }

  // Without the approval of this run, the rules decide: creating events is enough without attendees, and
  // a body holding the link already gets no second one.
  set_rules(AssistantRules{0, false, true, false, false, {}, {}, 0});
  auto quiet = appointment();
  quiet.body = "See https://meet.example.org/lunch";
  quiet.meet = a.meet;
  // Neither a choice nor an approval is passed. The wording has to ask for an appointment itself,
  // which "Schedule" does here.
  const auto automatic = carry_out(quiet, "Schedule lunch on Thursday");
  ASSERT_EQ(automatic.status, "event_created") << automatic.message;
  auto quiet_stored = run(calendar::get_event(core(), *automatic.event_id));
  ASSERT_TRUE(quiet_stored.has_value());
  EXPECT_EQ(quiet_stored->event.description, "See https://meet.example.org/lunch");
  // No choice emptied the location this time, so the link does not replace it.
  EXPECT_EQ(quiet_stored->event.location, "Cafe Noord");
  EXPECT_EQ(events(), stored_events + 1);
}

// Each case spoils a single thing in an appointment that would otherwise be stored, and names the
// message that must come back. The counts after the loop show that the checks ran before a receipt
// was claimed, so the same request could still be carried out once corrected.
TEST_F(AssistantActions, AppointmentChecksStopBeforeAnythingIsClaimed) {
  struct Case {
    std::string name;
    std::function<void(AssistantAction&, AssistantActionChoice&)> change;
    bool approve_once;
    AssistantRules rules;
    std::string instruction;
    std::string expected;
  };
  const AssistantRules off{};
  const AssistantRules events_only{0, false, true, false, false, {}, {}, 0};
  const std::string written = "Schedule lunch with anna@example.org";
  std::string long_location = "a";
  // One byte plus 250 two-byte characters make 501 bytes but only 251 characters. The refusal
  // shows that the limit counts bytes.
  for (int i = 0; i < 250; ++i) long_location += "\xc3\xa9";
  // Most cases run with approval, which shows that approval does not lift these checks; the last
  // three run without it, because there the wording and the rules decide. The NUL case passes the
  // length 10 explicitly, as the string would otherwise end after "Cafe". The blank title includes
  // a no-break space, which counts as white space.
  const std::vector<Case> cases = {
      {"a location of 501 bytes in fewer characters", [&](auto&, auto& c) { c.location = long_location; },
       true, off, written, "Enter a location of at most 500 characters"},
      {"a location holding a NUL", [](auto&, auto& c) { c.location = std::string("Cafe\0Noord", 10); }, true,
       off, written, "Enter a location of at most 500 characters"},
      {"no calendar", [](auto& a, auto&) { a.calendar_id.reset(); }, true, off, written,
       "Choose a writable calendar"},
      {"an end equal to the start", [](auto& a, auto&) { a.end = a.start; }, true, off, written,
       "Choose an unambiguous appointment time"},
      {"a missing end", [](auto& a, auto&) { a.end.reset(); }, true, off, written,
       "Choose an unambiguous appointment time"},
      {"a blank title", [](auto& a, auto&) { a.title = " \t\u00a0"; }, true, off, written,
       "Add an appointment title"},
      {"an attendee nobody chose",
       [](auto& a, auto&) {
         // There are no candidates, nothing is picked and the choice names nobody, so there is no
         // address that approval could confirm.
         a.attendees = {AssistantRecipientResolution{"Bob", {}, std::nullopt, false}};
       },
       true, off, written, "Choose every attendee's exact email address"},
      {"a chosen attendee that is no address",
       [](auto& a, auto& c) {
         // The planned attendee would do by itself. The chosen text takes its place, and an
         // unusable choice is refused, not quietly swapped back for the planned address.
         a.attendees = {written_address("anna@example.org")};
         c.attendee_emails = {"anna at example"};
       },
       true, off, written, "Choose every attendee's exact email address"},
      {"a calendar made read-only after planning",
       [](auto& a, auto&) { a.calendar_id = LocalId::from_row(951); }, true, off, written,
       "The selected calendar is no longer writable"},
      {"wording without an appointment", [](auto&, auto&) {}, false, events_only, "Lunch with Anna",
       "Confirm that this appointment matches your request"},
      {"rules that create nothing", [](auto&, auto&) {}, false, off, written,
       "Review and approve this appointment and its invitations"},
      {"events allowed but not their invitations",
       [](auto& a, auto&) { a.attendees = {written_address("anna@example.org")}; }, false, events_only,
       written, "Review and approve this appointment and its invitations"},
  };
  for (const auto& c : cases) {
    // Stored anew for every case, since the rules of the case before would otherwise still be in
    // force.
    set_rules(c.rules);
    auto action = appointment();
    AssistantActionChoice choice;
    c.change(action, choice);
    const auto outcome = carry_out(action, c.instruction, choice, c.approve_once);
    EXPECT_EQ(outcome.status, "review_required") << c.name;
    EXPECT_EQ(outcome.message, c.expected) << c.name;
  }
  EXPECT_EQ(receipts(), 0);
  EXPECT_EQ(events(), 0);

  // A 500-byte location passes.
  AssistantActionChoice fits;
  // One byte less than the first case, which fixes the limit at exactly 500. The approval makes
  // the rules left over from the loop irrelevant.
  fits.location = std::string(500, 'x');
  EXPECT_EQ(carry_out(appointment(), written, fits, true).status, "event_created");
}

// The counterpart for messages. No rules are stored, so the defaults apply throughout, and the
// final counts show that a refused message leaves neither a receipt nor a draft.
TEST_F(AssistantActions, MailChecksStopBeforeAnythingIsClaimed) {
  struct Case {
    std::string name;
    std::function<void(AssistantAction&)> change;
    bool approve_once;
    std::string instruction;
    std::string expected;
  };
  const std::string written = "Write anna@example.org that Thursday works";
  std::string long_body = "a";
  for (int i = 0; i < 4000; ++i) long_body += "\xc3\xa9";  // 8001 bytes in 4001 characters
  // Turns the message into a plain draft, so that the checks on sending cannot be what stops it.
  const auto draft_only = [](AssistantAction& a) { a.send_requested = false; };
  // The two wording cases run without approval, because approval stands in for matching words. The
  // cases on text, subject and changed preview run with it, to show that an approved run is still
  // held to them.
  const std::vector<Case> cases = {
      {"wording that asks for no mail", draft_only, false, "Thursday works for anna@example.org",
       "Confirm that this action matches your request"},
      {"a recipient the instruction does not name",
       [](auto& a) {
         // Only the recipient changes; the to list still holds Anna's address, which the
         // instruction names. The refusal therefore comes from comparing the recipient.
         a.send_requested = false;
         a.recipient = written_address("bob@example.org");
       },
       false, written, "Confirm that this action matches your request"},
      {"an empty text",
       [](auto& a) {
         // The preview still holds the old text, so it no longer fits either. The message expected
         // here shows that the empty text is noticed first.
         a.send_requested = false;
         a.body.clear();
       },
       true, written, "Review the message text before creating a draft"},
      {"a text of 8001 bytes",
       [&](auto& a) {
         a.send_requested = false;
         a.body = long_body;
         a.preview_body = long_body + "\n\n";  // never compared: the length stops it first
       },
       true, written, "Review the message text before creating a draft"},
      {"a subject of white space only",
       [](auto& a) {
         // The no-break space and the em space count as white space along with the plain space and
         // the tab.
         a.send_requested = false;
         a.subject = " \t\u00a0\u2003";
       },
       true, written, "Add a subject before creating this message"},
      {"a preview that is no longer what would be saved",
       [](auto& a) {
         // Leaves out the blank line and the text a new draft starts with, so the preview differs
         // from what would be saved although the body is unchanged.
         a.send_requested = false;
         a.preview_body = a.body;
       },
       true, written, "The reply or signature changed. Ask Quillpost again"},
      {"a shortened preview, sent with approval", [](auto& a) { a.preview_complete = false; }, true, written,
       "Open the full draft in the composer before sending"},
      {"a shortened preview, saved without approval",
       [](auto& a) {
         // The instruction asks for a draft in so many words, which is enough without approval
         // when the preview is complete. What stops this one is the shortened preview alone.
         a.send_requested = false;
         a.preview_complete = false;
       },
       false, "Create a draft for anna@example.org: Thursday works",
       "Open the full draft in the composer before sending"},
  };
  for (const auto& c : cases) {
    auto action = message();
    c.change(action);
    const auto outcome = carry_out(action, c.instruction, std::nullopt, c.approve_once);
    EXPECT_EQ(outcome.status, "review_required") << c.name;
    EXPECT_EQ(outcome.message, c.expected) << c.name;
  }
  EXPECT_EQ(receipts(), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE draft=1"), 0);

  // At the limits: a text of exactly 8000 bytes, and a shortened preview saved as a draft with approval.
  auto longest = message();
  longest.send_requested = false;
  // The preview is rebuilt around the new body because it is still marked complete and would
  // otherwise be refused as changed.
  longest.body = std::string(8000, 'x');
  longest.preview_body = longest.body + "\n\n" + starts_with;
  EXPECT_EQ(carry_out(longest, written, std::nullopt, true).status, "draft_created");
  auto cut = message();
  cut.send_requested = false;
  cut.preview_complete = false;
  // A preview marked as incomplete is not held to the full text, so this differs from the body
  // without being refused.
  cut.preview_body = "Thursday";
  EXPECT_EQ(carry_out(cut, written, std::nullopt, true).status, "draft_created");
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE draft=1"), 2);
}

// Compares the stored draft with the preview in both its forms, plain text and HTML, and then
// shows that the preview guards against a signature edited between planning and running.
TEST_F(AssistantActions, TheSavedTextStandsAboveTheSignatureAndItsMarkupIsEscaped) {
  // Without an HTML signature, the paragraph expected in the HTML below has to be built from the
  // plain text.
  exec_sql("UPDATE identities SET signature_text='Me at Example', signature_html=NULL WHERE account_id=" +
           std::to_string(account));
  auto opened = run(compose::new_draft(core(), quillpost_contracts::model::ComposeKind::New, std::nullopt,
                                       LocalId::from_row(account)));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // A new draft opens with the signature and nothing else, so the preview below is the body, a
  // blank line and this text.
  ASSERT_EQ(opened->text, "Me at Example");

  auto m = message();
  m.send_requested = false;
  // Covers the characters with a meaning in HTML and a line break, plus a script element that must
  // end up as visible text.
  m.body = "Thursday <b>works</b> & \"fine\"\n<script>x()</script>";
  m.preview_body = m.body + "\n\nMe at Example";
  const std::string instruction = "Write anna@example.org that Thursday works";
  // Forgets the requests made during setup, so the count after the save belongs to that save
  // alone.
  scheduler->clear();
  const auto saved = carry_out(m, instruction, std::nullopt, true);
  ASSERT_EQ(saved.status, "draft_created") << saved.message;
  ASSERT_TRUE(saved.draft_id.has_value());
  EXPECT_EQ(scheduler->requests().size(), 1u) << "the saved draft asks for one sync of its account";
  // Passing the stored draft's id opens that draft, so the comparison is with what was really
  // written to the store.
  auto stored = run(compose::new_draft(core(), quillpost_contracts::model::ComposeKind::New, *saved.draft_id,
                                       LocalId::from_row(account)));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  std::string text = stored->text;  // stored as MIME text, with CRLF line ends
  // Erases the CR of each pair. The search resumes at the LF that moved into its place, so the
  // loop advances and ends at the last pair.
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  EXPECT_EQ(text, m.preview_body);
  ASSERT_TRUE(stored->html.has_value());
  // The text as one escaped block above the signature's paragraph (read back from the stored message, which
  // writes the quotation marks plainly).
  EXPECT_EQ(*stored->html,
            "<div>Thursday &lt;b&gt;works&lt;/b&gt; &amp; \"fine\"<br>&lt;script&gt;x()&lt;/script&gt;</div>"
            "<p>Me at Example</p>");

  // A signature changed since planning makes the text differ from what the plan showed: nothing is saved.
  exec_sql("UPDATE identities SET signature_text='Me, elsewhere' WHERE account_id=" +
           std::to_string(account));
  // The action still carries the preview with the old signature. No request is passed, so this is
  // a new run and not a replay of the draft saved above.
  EXPECT_EQ(carry_out(m, instruction, std::nullopt, true).message,
            "The reply or signature changed. Ask Quillpost again");
  // Still the one receipt of the successful save: the refused run made no claim.
  EXPECT_EQ(receipts(), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE draft=1"), 1);
}

// Covers a failure on the far side of the claim. It cannot be taken back as if nothing had
// happened, so it is recorded as uncertain and answered the same way when the request is repeated.
TEST_F(AssistantActions, ADraftThatCannotBeSavedAfterItsClaimIsReportedOnceAsUncertain) {
  // A signature so long that the message outgrows what the editor may save; its preview was cut, so only
  // the user's approval of this run lets it be tried.
  exec_sql(
      "UPDATE identities SET signature_text=hex(zeroblob(4500000)),signature_html=NULL WHERE account_id=" +
      std::to_string(account));
  // The signature is 9,000,000 characters long, two hex digits for each zero byte. That alone is
  // below 16 MiB (16,777,216 bytes), but the draft carries it in its text and again in its HTML,
  // which together exceed the limit.
  auto m = message();
  m.send_requested = false;
  m.preview_complete = false;
  const std::string request = "request-unsaved-0001";
  const auto outcome =
      carry_out(m, "Write anna@example.org that Thursday works", std::nullopt, true, request);
  EXPECT_EQ(outcome.status, "review_required");
  EXPECT_EQ(outcome.message, "Draft outcome uncertain: Editor content exceeds 16 MiB. Check Drafts");
  // The message is looked for in result_json as well as in the outcome, since the repeated request
  // below can only be answered from what was stored.
  EXPECT_EQ(query_int("SELECT count(*) FROM assistant_action_receipts WHERE request_key='" + request +
                      ":0' AND state='uncertain' AND action_kind='draft_mail' AND result_json LIKE "
                      "'%Draft outcome uncertain: Editor content exceeds 16 MiB. Check Drafts%'"),
            1);
  // Asked again, the stored outcome is answered and nothing is tried again.
  EXPECT_EQ(carry_out(m, "Write anna@example.org that Thursday works", std::nullopt, true, request), outcome);
  // The claim was kept but no draft row was, neither by the first run nor by the repeat.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE draft=1"), 0);
}

// Pins the conversion that places message text inside HTML.
TEST_F(AssistantActions, PlainTextBecomesEscapedHtml) {
  // The input is plain text, so an ampersand is escaped even where it seems to begin an entity:
  // "&lt;" becomes "&amp;lt;" and still reads as typed. A newline is replaced by a break and not
  // kept beside it. Single quotes and UTF-8 bytes pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a < b > c", "a &lt; b &gt; c"},
      {"&lt; stays text", "&amp;lt; stays text"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; 'single'"},
      {"one\ntwo\n", "one<br>two<br>"},
      {"caf\xc3\xa9 \xe2\x80\x9cok\xe2\x80\x9d", "caf\xc3\xa9 \xe2\x80\x9cok\xe2\x80\x9d"},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(quillpost_core::escape_html_text(text), html) << text;
}

// Calls confirm_recipient directly to show how the planned address, the user's choice and the
// approval of the run combine, then checks through a full run that an unconfirmed recipient blocks
// the draft.
TEST_F(AssistantActions, RecipientsAreConfirmedAgainWhenTheActionRuns) {
  struct Case {
    std::string name;
    AssistantRecipientResolution planned;
    std::optional<std::string> chosen;
    bool approve_once;
    // An empty value means that no address was confirmed. That is an answer and not an error,
    // which is why it sits inside the expected result.
    std::optional<std::string> expected;
  };
  // Nobody of that name is known now, though the plan had picked an address.
  const AssistantRecipientResolution stale{
      "Zed Unknown",
      {AssistantRecipientCandidate{"Zed", "zed@example.org", AssistantRecipientSource::Contact, std::nullopt,
                                   std::nullopt, 100}},
      0,
      false};
  const std::vector<Case> cases = {
      {"a chosen text that is no address", written_address("anna@example.org"), "anna at example", true,
       std::nullopt},
      {"approved: the picked address without a new look-up", stale, std::nullopt, true, "zed@example.org"},
      {"not approved: no longer chosen by itself", stale, std::nullopt, false, std::nullopt},
      {"not approved: the same address in other ASCII case, spelt as found now",
       written_address("Anna@Example.org"), "anna@example.ORG", false, "Anna@Example.org"},
      {"not approved: another address than found now", written_address("anna@example.org"), "bob@example.org",
       false, std::nullopt},
      {"nothing picked", AssistantRecipientResolution{"Bob", {}, std::nullopt, false}, std::nullopt, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto confirmed =
        run(execute::confirm_recipient(core(), std::nullopt, c.planned, c.chosen, c.approve_once));
    // Passes for the cases that expect no address too, because only a failed look-up makes the
    // outer result an error.
    ASSERT_TRUE(confirmed.has_value()) << c.name << ": " << confirmed.error().message;
    EXPECT_EQ(*confirmed, c.expected) << c.name;
  }
  // A failing look-up is that failure, not a missing address.
  auto unresolvable = AssistantRecipientResolution{
      "",
      {AssistantRecipientCandidate{"x@example.org", "x@example.org", AssistantRecipientSource::Contact,
                                   std::nullopt, std::nullopt, 100}},
      0,
      false};
  // The empty name is what the look-up refuses. It is reached because the run is not approved; an
  // approved one would use the candidate already picked.
  auto refused = run(execute::confirm_recipient(core(), std::nullopt, unresolvable, std::nullopt, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Enter a recipient name or email address");

  // A message to someone no longer found by that name is not saved.
  auto to_zed = message();
  to_zed.send_requested = false;
  to_zed.recipient = stale;
  // The instruction names the recipient as planned, so the wording is accepted and it is the
  // renewed look-up that stops the draft.
  const auto outcome = carry_out(to_zed, "Write Zed Unknown about Thursday");
  EXPECT_EQ(outcome.message, "Choose a recipient or enter its exact email address");
  EXPECT_EQ(receipts(), 0);
}

// Sending unapproved takes two things at once: an instruction that is a bare command to send, and
// rules that cover the account, the recipient and the day's count. The refused cases remove one of
// them each.
TEST_F(AssistantActions, SendingWithoutApprovalNeedsADirectCommandAndTheRules) {
  const auto sends = [&] {
    return query_int("SELECT count(*) FROM assistant_action_receipts WHERE action_kind='send_mail'");
  };
  // Shared by the cases that test the rules, so that their wording cannot be the reason for a
  // refusal.
  const std::string direct = "send now to anna@example.org";
  // Automatic sending is on for the test's own account, for any address at example.org, once a
  // day. The 0 in front is the generation, which set_rules replaces.
  const AssistantRules allowed{0, false, false, false, true, {LocalId::from_row(account)}, {"@example.org"},
                               1};
  struct Case {
    std::string name;
    AssistantRules rules;
    std::string instruction;
    std::string expected;
  };
  auto other_domain = allowed;
  other_domain.send_allowlist = {"@example.com"};
  // Added before the rules that name it are saved, because store_rules refuses an account that the
  // store does not list with mail and server drafts.
  const auto second = add_account("other@example.org");
  auto other_account = allowed;
  other_account.send_account_ids = {LocalId::from_row(second)};
  const std::vector<Case> refused = {
      {"a longer instruction", allowed, "Write anna@example.org that Thursday works, and send it",
       "Confirm sending this message now"},
      {"automatic sending off", AssistantRules{}, direct,
       "Sending is outside the configured account, recipient or daily rules"},
      {"a recipient outside the allowlist", other_domain, direct,
       "Sending is outside the configured account, recipient or daily rules"},
      {"an account not allowed", other_account, direct,
       "Sending is outside the configured account, recipient or daily rules"},
  };
  // The message stays the same throughout; only the rules and the instruction vary.
  for (const auto& c : refused) {
    set_rules(c.rules);
    const auto outcome = carry_out(message(), c.instruction);
    EXPECT_EQ(outcome.message, c.expected) << c.name;
  }
  // No refusal left a receipt, so the day's single send is still available for the run that
  // follows.
  EXPECT_EQ(receipts(), 0);

  set_rules(allowed);
  const auto sent = carry_out(message(), direct);
  EXPECT_EQ(sent.status, "queued") << sent.message;
  EXPECT_EQ(sends(), 1);
  // The day's limit of one is used up; a send the user approves is not limited.
  EXPECT_EQ(carry_out(message(), direct).message, "Daily assistant send limit reached");
  // Same message, same command and same rules as the refused run before it; the approval is the
  // only difference.
  EXPECT_EQ(carry_out(message(), direct, std::nullopt, true).status, "queued");
  // The first automatic send and the approved one. The run refused by the daily limit added no
  // receipt for sending.
  EXPECT_EQ(sends(), 2);
}

// The plan's wish to send is a proposal that the user's choice overrides in both directions, and
// the receipt records what was really done.
TEST_F(AssistantActions, WithApprovalTheChoiceDecidesBetweenSendingAndSaving) {
  struct Case {
    std::string name;
    bool planned_send;
    bool send_now;
    std::string status;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"planned to send, saved instead", true, false, "draft_created", "draft_mail"},
      {"planned as a draft, sent instead", false, true, "queued", "send_mail"},
  };
  for (const auto& c : cases) {
    auto m = message();
    m.send_requested = c.planned_send;
    // Only the confirmed recipient is addressed: the planned copies are not.
    m.cc = {Address{std::nullopt, "piet@example.org"}};
    m.bcc = {Address{std::nullopt, "jan@example.org"}};
    AssistantActionChoice choice;
    choice.send_now = c.send_now;
    // The flag is written as 0 or 1, giving request-choice-0-000 and request-choice-1-000. The
    // keys must differ, or the second case would replay the first.
    const std::string request = "request-choice-" + std::to_string(c.send_now) + "-000";
    const auto outcome = carry_out(m, "Write anna@example.org that Thursday works", choice, true, request);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.message;
    // Looks the receipt up by kind, so a run that followed the plan instead of the choice would be
    // found out even if its message looked right.
    EXPECT_EQ(query_int("SELECT count(*) FROM assistant_action_receipts WHERE request_key='" + request +
                        ":0' AND action_kind='" + c.kind + "'"),
              1)
        << c.name;
    ASSERT_TRUE(outcome.draft_id.has_value()) << c.name;
    const auto row = std::to_string(outcome.draft_id->value());
    // coalesce is needed because NULL NOT LIKE gives NULL in SQL, and a row without copies, the
    // very result wanted here, would then not be counted.
    EXPECT_EQ(
        query_int("SELECT count(*) FROM messages WHERE id=" + row +
                  " AND to_json LIKE '%anna@example.org%' AND coalesce(cc_json,'') NOT LIKE '%piet%' AND "
                  "coalesce(bcc_json,'') NOT LIKE '%jan%'"),
        1)
        << c.name;
  }
}

// Any one of three things permits saving a draft: approval, the rule, or wording that asks for a
// draft. None of the runs here is approved, so the other two are seen on their own.
TEST_F(AssistantActions, DraftsWithoutApprovalNeedTheRuleOrWordingThatAsksForOne) {
  struct Case {
    std::string name;
    bool auto_create_drafts;
    std::string instruction;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"neither", false, "Write anna@example.org that Thursday works", "Review and approve this draft"},
      {"the instruction asks for a draft", false, "Create a draft for anna@example.org: Thursday works",
       "Draft saved locally"},
      {"the rules allow drafts", true, "Write anna@example.org that Thursday works", "Draft saved locally"},
  };
  for (const auto& c : cases) {
    // Starts from default rules in each round, so the flag under test is the only setting that
    // varies.
    AssistantRules rules;
    rules.auto_create_drafts = c.auto_create_drafts;
    set_rules(rules);
    auto m = message();
    m.send_requested = false;
    EXPECT_EQ(carry_out(m, c.instruction).message, c.expected) << c.name;
  }
  // One draft from the wording and one from the rule; the first case stored nothing.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE draft=1"), 2);
}

// Stores a draft first, then plans revisions of it. A revision must match the draft in its details
// and revision number, needs approval, and cannot be sent directly.
TEST_F(AssistantActions, ADraftIsRevisedOnlyAsPlannedAndWithApproval) {
  auto opened = run(compose::new_draft(core(), quillpost_contracts::model::ComposeKind::New, std::nullopt,
                                       LocalId::from_row(account)));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // Spelt with a capital here and without one in the planned revision. The revision succeeds
  // below, so a difference in case does not count as a changed recipient.
  opened->to = {Address{std::nullopt, "Anna@example.org"}};
  opened->subject = "Thursday";
  opened->text = "Old text";
  auto saved = run(compose::save_draft(core(), *opened));
  // Both values are optional and are read without a check further down, so they have to be present
  // before going on.
  ASSERT_TRUE(saved.has_value() && saved->id && saved->revision);
  const auto id = *saved->id;

  // Plans a revision of the draft as it was first saved. The revision number comes from that save
  // and is not refreshed, which is what makes the last call of this test out of date.
  const auto revision = [&](std::string subject) {
    AssistantAction r;
    r.kind = AssistantActionKind::ReviseDraft;
    r.status = AssistantActionStatus::Ready;
    r.account_id = LocalId::from_row(account);
    r.to = {Address{std::nullopt, "anna@example.org"}};
    r.subject = std::move(subject);
    r.body = "Thursday works for me";
    // The new text replaces the whole draft text, so preview and body are the same here, with no
    // opening text added below.
    r.preview_body = r.body;
    r.preview_complete = true;
    r.source_message_id = id;
    r.source_revision = "draft:" + std::to_string(*saved->revision);
    return r;
  };
  const std::string instruction = "Rewrite this draft more warmly";
  AssistantActionChoice send_it;
  send_it.send_now = true;
  // Asking for a rewrite is not permission to overwrite the user's draft, so without approval it
  // stops here.
  EXPECT_EQ(carry_out(revision("Thursday"), instruction).message, "Review and approve this draft");
  // Even an approved run may not send a revised draft straight away.
  EXPECT_EQ(carry_out(revision("Thursday"), instruction, send_it, true).message,
            "Open the revised draft in the composer to review all recipients and attachments before sending");
  // The question mark makes the planned subject differ from the stored one, which counts as a
  // change to the draft's details.
  EXPECT_EQ(carry_out(revision("Thursday?"), instruction, std::nullopt, true).message,
            "Reply or draft details changed. Ask Quillpost again");
  EXPECT_EQ(receipts(), 0);

  const auto revised = carry_out(revision("Thursday"), instruction, std::nullopt, true);
  ASSERT_EQ(revised.status, "draft_created") << revised.message;
  // The same id and, below, a draft count of one show that the draft was changed in place and no
  // copy was made.
  EXPECT_EQ(revised.draft_id, id);
  auto reopened = run(compose::new_draft(core(), quillpost_contracts::model::ComposeKind::New, id,
                                         LocalId::from_row(account)));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(reopened->text, "Thursday works for me");
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE draft=1"), 1);
  // A plan made on the revision before is refused: the draft changed since.
  EXPECT_EQ(carry_out(revision("Thursday"), instruction, std::nullopt, true).message,
            "The selected message changed. Ask Quillpost again");
}

// Sets one contact beside three senders of received mail and checks who is offered for a term, in
// what order, and whether one of them is picked without asking.
TEST_F(AssistantActions, RecentSendersAreRankedBesideTheContacts) {
  const auto book = LocalId::from_row(query_int("SELECT id FROM addressbooks WHERE account_id=" +
                                                std::to_string(core().local_folders().value())));
  contacts::ContactDraft d;
  d.addressbook_id = book;
  d.creation_token = "contact-token-0000001";
  d.display_name = "Carla Jong";
  d.emails.push_back({"work", "carla@example.org"});
  ASSERT_TRUE(run(contacts::upsert_contact(core(), d)).has_value());
  const auto inbox =
      query_int("SELECT id FROM folders WHERE remote_id='INBOX' AND account_id=" + std::to_string(account));
  // Writes the smallest useful message into the inbox; only the sender and the time of receipt
  // differ between calls.
  const auto mail_from = [&](std::string id, std::string from, std::int64_t received) {
    add_message(account, inbox, id,
                "From: " + from + "\r\nTo: me@example.org\r\nSubject: Hi\r\n\r\nHello\r\n", received, false);
  };
  // The contact's own address in capitals. It must not appear as a second candidate, so addresses
  // are matched without regard to case.
  mail_from("r1", "Carla Jong <CARLA@example.org>", 1'700'000'100);
  mail_from("r2", "Carla Visser <carla.visser@work.example>", 1'700'000'200);
  mail_from("r3", "dirk@example.org", 1'700'000'300);

  struct Case {
    std::string term;
    std::vector<std::string> emails;  // best first
    std::vector<AssistantRecipientSource> sources;
    std::vector<std::string> names;
    // Whether a candidate is expected to be selected automatically. That happens for the two full
    // names, but not for "Carla", which fits two people, nor for "dirk", which is only the start
    // of an address.
    bool chosen;
  };
  using S = AssistantRecipientSource;
  const std::vector<Case> cases = {
      // The contact keeps its place against its own address from mail at the same score.
      {"Carla Jong", {"carla@example.org"}, {S::Contact}, {"Carla Jong"}, true},
      // A sender scoring higher than any contact stands first; equal scores go by name.
      {"Carla Visser", {"carla.visser@work.example"}, {S::RecentMail}, {"Carla Visser"}, true},
      {"Carla",
       {"carla@example.org", "carla.visser@work.example"},
       {S::Contact, S::RecentMail},
       {"Carla Jong", "Carla Visser"},
       false},
      // A sender without a name is shown by its address, which the term only starts: not chosen by itself.
      {"dirk", {"dirk@example.org"}, {S::RecentMail}, {"dirk@example.org"}, false},
  };
  for (const auto& c : cases) {
    auto resolved = run(ai_assistant::resolve_recipient(core(), std::nullopt, c.term));
    ASSERT_TRUE(resolved.has_value()) << c.term << ": " << resolved.error().message;
    std::vector<std::string> emails;
    std::vector<AssistantRecipientSource> sources;
    std::vector<std::string> names;
    for (const auto& candidate : resolved->candidates) {
      emails.push_back(candidate.email);
      sources.push_back(candidate.source);
      names.push_back(candidate.name);
      // A sender known only from mail belongs to no address book, so there is neither a contact
      // nor an account to refer to.
      if (candidate.source == S::RecentMail) {
        EXPECT_FALSE(candidate.account_id || candidate.contact_id) << c.term;
      }
    }
    // Compared as whole lists, so both the order and the absence of further candidates are
    // checked.
    EXPECT_EQ(emails, c.emails) << c.term;
    EXPECT_EQ(sources, c.sources) << c.term;
    EXPECT_EQ(names, c.names) << c.term;
    EXPECT_EQ(resolved->auto_selected.has_value(), c.chosen) << c.term;
    // The candidates have to come from the stored contacts and mail alone, without a directory
    // being consulted.
    EXPECT_FALSE(resolved->used_directory) << c.term;
  }
}

}  // namespace
}  // namespace quillpost_core::testing
