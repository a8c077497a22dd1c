// The appointment, contact and task upserts over a real core: two calendars, books and lists of the
// granted account, one of each in an account outside the grant, and an item of each kind already stored
// outside it. Every refusal leaves the store as it was; an accepted call saves through the core.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/item_writing.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::Grant;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::json::to_tree;

// Fixture for the three upsert tools. Account a is the granted one and b the one outside it, and
// the last digit of a seeded row id tells them apart: 800/801, 810/811 and 820/821 belong to a,
// while 802, 812 and 822 belong to b. Tests set request_id before a call when it must count as a
// new request.
class ItemWritingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  // The order matters: the base fixture comes first, then the accounts, because the collections
  // carry their ids, then the items outside the grant, because they need a collection to go into.
  void SetUp() override {
    ToolFixture::SetUp();
    // Workspace accounts, whose changes wait for their next synchronisation.
    a = add_account("a@example.org", quillpost_contracts::model::AccountKind::Corvane);
    b = add_account("b@example.org", quillpost_contracts::model::AccountKind::Corvane);
    const std::string sa = std::to_string(a), sb = std::to_string(b);
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id,can_write) VALUES(800," + sa +
             ",'Work','#112233','work',1),(801," + sa + ",'Home','#112233','home',1),(802," + sb +
             ",'Other','#112233','other',1)");
    exec_sql("INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(810," + sa +
             ",'Work','w'),(811," + sa + ",'Home','h'),(812," + sb + ",'Other','o')");
    exec_sql("INSERT INTO task_lists(id,account_id,remote_id,name,can_write) VALUES(820," + sa +
             ",'https://dav.example/a/','Work',1),(821," + sa + ",'https://dav.example/h/','Home',1),(822," +
             sb + ",'https://dav.example/b/','Other',1)");
    // The appointment in b's calendar is written as a row, while the contact and the task below
    // are saved through the core's own services.
    outside_event = add_event_row(802, RemoteRef{LocalId::from_row(b), "b.ics", "1"}, "b-uid",
                                  quillpost_core::testing::appointment("b-uid"));
    // Saved by calling the core directly, because the tool refuses book 812 under a grant for a.
    // The direct call sets its own creation token, as there is no grant and request to take one
    // from.
    auto contact = contact_draft(812);
    contact.creation_token = "outside-contact-0123456789";
    auto saved_contact = run(quillpost_core::contacts::upsert_contact(core(), contact));
    // A fatal failure here ends SetUp and keeps the test body from running, so the id below is
    // never read from a failed result.
    ASSERT_TRUE(saved_contact) << saved_contact.error().message;
    outside_contact = saved_contact->id.value();
    auto task = task_draft(822);
    task.creation_token = "outside-task-0123456789";
    auto saved_task = run(quillpost_core::tasks::upsert_task(core(), task));
    ASSERT_TRUE(saved_task) << saved_task.error().message;
    // The task service answers with the task nested in its result, unlike the contact service,
    // whose result carries the id itself.
    outside_task = saved_task->task.id.value();
    quillpost_agents::tools::add_event_writing_tools(tools);
    quillpost_agents::tools::add_contact_writing_tools(tools);
    quillpost_agents::tools::add_task_writing_tools(tools);
  }

  // A draft without an id asks for a new appointment. Tests turn it into a change by adding id and
  // expected_revision to its JSON tree. The end lies 3,600 above the start, so the times are in
  // order and a refusal has to come from what the test altered.
  static quillpost_core::calendar::EventDraft event_draft(std::int64_t calendar) {
    quillpost_core::calendar::EventDraft d;
    d.calendar_id = LocalId::from_row(calendar);
    d.title = "Review";
    d.start = quillpost_contracts::DateTime{1'750'000'000, 0};
    d.end = quillpost_contracts::DateTime{1'750'003'600, 0};
    return d;
  }
  // Holds just a book and a display name; the refusal test erases that name to get a draft with a
  // required field missing.
  static quillpost_core::contacts::ContactDraft contact_draft(std::int64_t book) {
    quillpost_core::contacts::ContactDraft d;
    d.addressbook_id = LocalId::from_row(book);
    d.display_name = "Ada";
    return d;
  }
  static quillpost_contracts::model::TaskDraft task_draft(std::int64_t list) {
    quillpost_contracts::model::TaskDraft d;
    d.list_id = LocalId::from_row(list);
    d.title = "Water plants";
    return d;
  }

  // What a refused call must leave as it was.
  std::string state() {
    // The slashes keep the counts apart, so 1/11 and 11/1 differ. These are row counts: an edit of
    // a stored row shows up here only through the local_ops row it queues.
    return std::to_string(query_int("SELECT COUNT(*) FROM events")) + "/" +
           std::to_string(query_int("SELECT COUNT(*) FROM contacts")) + "/" +
           std::to_string(query_int("SELECT COUNT(*) FROM tasks")) + "/" +
           std::to_string(query_int("SELECT COUNT(*) FROM local_ops"));
  }

  // Covers account a alone, which is what puts b's collections and items outside the grant. Tests
  // that need the send permission add it to their own copy.
  Grant grant() const { return grant_of({a}); }

  // Row ids filled in by SetUp. The outside ones are needed later to name stored items that the
  // grant does not reach.
  std::int64_t a = 0, b = 0, outside_event = 0, outside_contact = 0, outside_task = 0;
};

// Works in three steps: save one item of each kind in the granted account, build one faulty draft
// per rule from valid ones, then run the table and compare error code, message and row counts.
// Each draft departs from a valid one in a single respect, so the expected message can be tied to
// that rule.
TEST_F(ItemWritingTools, EveryRefusalHasItsFixedRecordAndChangesNothing) {
  namespace texts = quillpost_agents::tools::texts;
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  const std::string invalid(quillpost_agents::texts::kInvalidRequestFields);

  // Faults are put into the JSON tree and not into the typed draft, since a tree can also hold
  // unknown keys or lack a required one.
  json event_with_attachment = to_tree(event_draft(800));
  quillpost_contracts::model::AttachmentMeta attachment;
  attachment.part_id = "1";
  attachment.filename = "a.txt";
  event_with_attachment["attachments"] = json::array({to_tree(attachment)});
  json event_with_request_id = to_tree(event_draft(800));
  event_with_request_id["request_id"] = "request-0009";
  // Declared outside the block because the case table reads them after the block has filled them
  // in.
  json moved_event = to_tree(event_draft(800));
  json moved_contact = to_tree(contact_draft(810));
  json moved_task = to_tree(task_draft(820));
  // Items in the granted account's first collection, named with the account's other collection.
  {
    auto e = call("events_upsert", {{"draft", to_tree(event_draft(800))}}, grant());
    ASSERT_TRUE(e) << e.error().message;
    // Same title and times as the saved appointment, with its real id and current revision, so the
    // calendar is the one thing that changes. The refusal is then about the move and not about a
    // stale revision.
    moved_event = to_tree(event_draft(801));
    moved_event["id"] = (*e)["id"];
    moved_event["expected_revision"] = (*e)["revision"];
    // A new item takes its token from the grant and the request, so each save gets a request id of
    // its own.
    request_id = "request-0002";
    auto c = call("contacts_upsert", {{"draft", to_tree(contact_draft(810))}}, grant());
    ASSERT_TRUE(c) << c.error().message;
    moved_contact = to_tree(contact_draft(811));
    moved_contact["id"] = (*c)["id"];
    // The revision sits in a different place for each kind: revision for an appointment,
    // vcard_blob_ref for a contact, and for a task a revision beside the nested task object.
    moved_contact["expected_revision"] = (*c)["vcard_blob_ref"];
    request_id = "request-0003";
    auto t = call("tasks_upsert", {{"draft", to_tree(task_draft(820))}}, grant());
    ASSERT_TRUE(t) << t.error().message;
    moved_task = to_tree(task_draft(821));
    moved_task["id"] = (*t)["task"]["id"];
    moved_task["expected_revision"] = (*t)["revision"];
  }
  // The draft names calendar 800, which the grant covers, so a check of the named collection alone
  // would let it through. The refusal depends on looking up which account the stored item belongs
  // to. The contact and task drafts below do the same.
  json outside_event_change = to_tree(event_draft(800));
  outside_event_change["id"] = id(outside_event);
  json outside_contact_change = to_tree(contact_draft(810));
  outside_contact_change["id"] = id(outside_contact);
  json outside_task_change = to_tree(task_draft(820));
  outside_task_change["id"] = id(outside_task);
  json unknown_event = to_tree(event_draft(800));
  // An id that no stored row has. The expected answers differ by kind: NotFound for an appointment
  // or a task, but Protocol with a storage message for a contact.
  unknown_event["id"] = "424242";
  json unknown_contact = to_tree(contact_draft(810));
  unknown_contact["id"] = "424242";
  json unknown_task = to_tree(task_draft(820));
  unknown_task["id"] = "424242";
  json event_unknown_key = to_tree(event_draft(800));
  event_unknown_key["colour"] = "red";
  json contact_unknown_key = to_tree(contact_draft(810));
  contact_unknown_key["colour"] = "red";
  json task_unknown_key = to_tree(task_draft(820));
  task_unknown_key["colour"] = "red";
  json contact_without_name = to_tree(contact_draft(810));
  contact_without_name.erase("display_name");
  // With the send permission given, the refusal of send_invitations cannot come from a lack of
  // permission; the table expects it as an unknown argument.
  Grant with_send = grant();
  with_send.permissions.send = true;

  // Each case carries its own grant, and both the error's code and its exact message are compared,
  // as several rules share the code Protocol.
  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    Grant grant;
    std::string code;
    std::string message;
  };
  // In these braces nlohmann::json reads a list of pairs that start with a string as an object, so
  // {{"draft", "x"}} is {"draft":"x"}. The same fault may have a different text per tool: an
  // unknown draft key gives the invalid fields text for an appointment, but the unknown argument
  // text for a contact or a task.
  const std::vector<Case> cases = {
      {"event: no draft", "events_upsert", json::object(), grant(), "Protocol", invalid},
      {"event: draft not an object", "events_upsert", {{"draft", "x"}}, grant(), "Protocol", invalid},
      {"event: unknown draft key",
       "events_upsert",
       {{"draft", event_unknown_key}},
       grant(),
       "Protocol",
       invalid},
      {"event: unknown argument",
       "events_upsert",
       {{"draft", to_tree(event_draft(800))}, {"notify", true}},
       grant(),
       "Protocol",
       std::string(texts::kUnknownArgument)},
      {"event: calendar of another account",
       "events_upsert",
       {{"draft", to_tree(event_draft(802))}},
       grant(),
       "Forbidden",
       forbidden},
      {"event: unknown calendar",
       "events_upsert",
       {{"draft", to_tree(event_draft(4242))}},
       grant(),
       "Forbidden",
       forbidden},
      {"event: change of an appointment outside the grant",
       "events_upsert",
       {{"draft", outside_event_change}},
       grant(),
       "Forbidden",
       forbidden},
      {"event: change of an unknown appointment",
       "events_upsert",
       {{"draft", unknown_event}},
       grant(),
       "NotFound",
       "Item not found"},
      {"event: moved to another calendar",
       "events_upsert",
       {{"draft", moved_event}},
       grant(),
       "Protocol",
       std::string(texts::kEventTransfer)},
      {"event: attachments",
       "events_upsert",
       {{"draft", event_with_attachment}},
       grant(),
       "Protocol",
       std::string(texts::kEventAttachments)},
      {"event: request_id inside the draft",
       "events_upsert",
       {{"draft", event_with_request_id}},
       grant(),
       "Protocol",
       invalid},
      {"event: asked to send invitations",
       "events_upsert",
       {{"draft", to_tree(event_draft(800))}, {"send_invitations", true}},
       with_send,
       "Protocol",
       std::string(texts::kUnknownArgument)},
      {"contact: no draft", "contacts_upsert", json::object(), grant(), "Protocol",
       std::string(texts::kArgumentsNotObject)},
      {"contact: draft an array",
       "contacts_upsert",
       {{"draft", json::array()}},
       grant(),
       "Protocol",
       std::string(texts::kArgumentsNotObject)},
      {"contact: unknown draft key",
       "contacts_upsert",
       {{"draft", contact_unknown_key}},
       grant(),
       "Protocol",
       std::string(texts::kUnknownArgument)},
      {"contact: missing field",
       "contacts_upsert",
       {{"draft", contact_without_name}},
       grant(),
       "Protocol",
       invalid},
      {"contact: book of another account",
       "contacts_upsert",
       {{"draft", to_tree(contact_draft(812))}},
       grant(),
       "Forbidden",
       forbidden},
      {"contact: change of a contact outside the grant",
       "contacts_upsert",
       {{"draft", outside_contact_change}},
       grant(),
       "Forbidden",
       forbidden},
      {"contact: change of an unknown contact",
       "contacts_upsert",
       {{"draft", unknown_contact}},
       grant(),
       "Protocol",
       "Local storage operation failed"},
      {"contact: moved to another book",
       "contacts_upsert",
       {{"draft", moved_contact}},
       grant(),
       "Protocol",
       std::string(texts::kContactTransfer)},
      {"task: no draft", "tasks_upsert", json::object(), grant(), "Protocol",
       std::string(texts::kArgumentsNotObject)},
      {"task: unknown draft key",
       "tasks_upsert",
       {{"draft", task_unknown_key}},
       grant(),
       "Protocol",
       std::string(texts::kUnknownArgument)},
      {"task: list of another account",
       "tasks_upsert",
       {{"draft", to_tree(task_draft(822))}},
       grant(),
       "Forbidden",
       forbidden},
      {"task: change of a task outside the grant",
       "tasks_upsert",
       {{"draft", outside_task_change}},
       grant(),
       "Forbidden",
       forbidden},
      {"task: change of an unknown task",
       "tasks_upsert",
       {{"draft", unknown_task}},
       grant(),
       "NotFound",
       "Item not found"},
      {"task: moved to another list",
       "tasks_upsert",
       {{"draft", moved_task}},
       grant(),
       "Protocol",
       std::string(texts::kTaskTransfer)},
  };
  // Taken after the three saves above, so that they belong to the baseline: the events count, for
  // example, is 2, one outside the grant and one just saved.
  const std::string before = state();
  for (const Case& c : cases) {
    // Eight characters do not make the id unique: the contact cases all get "refused-contact:",
    // and both cases starting "event: u" share one. The expected refusals must therefore hold for
    // a repeated id too.
    request_id = "refused-" + c.name.substr(0, 8);
    auto outcome = call(c.tool, c.arguments, c.grant);
    // Fatal on purpose, because an accepted call has no error for the next lines to read.
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    EXPECT_EQ(state(), before) << c.name;
  }
}

// The drafts' readers refuse a member given twice, in the draft or in an object inside it, as the agent's
// message wrote it; the same draft written once is saved.
TEST_F(ItemWritingTools, ADraftThatNamesAMemberTwiceIsRefused) {
  // The address entry gives the draft an object inside it, so that the label case can repeat a
  // member below the top level.
  json contact = to_tree(contact_draft(810));
  contact["emails"] = json::array({json{{"label", "work"}, {"value", "ada@example.org"}}});
  struct Case {
    std::string tool;
    std::string draft;  // as written, with the member given twice
    std::string twice;
  };
  // Drafts are kept as text because a json object holds one value per key and could not carry the
  // repeated member. Each addition ends in a comma so that it can be put straight before an
  // existing member.
  const std::vector<Case> cases = {
      {"events_upsert", to_tree(event_draft(800)).dump(), R"("title":"Other",)"},
      {"contacts_upsert", contact.dump(), R"("display_name":"Other",)"},
      {"contacts_upsert", contact.dump(), R"("label":"home",)"},
      {"tasks_upsert", to_tree(task_draft(820)).dump(), R"("title":"Other",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.twice);
    // The repeated member goes before the member of that name in the same object.
    const std::string name = c.twice.substr(0, c.twice.find(':') + 1);
    std::string twice = c.draft;
    twice.insert(twice.find(name), c.twice);
    // Builds the whole tools/call message by hand; the three closing braces end arguments, params
    // and the message itself.
    const auto message = [&](const std::string& draft) {
      return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + c.tool +
             R"(","arguments":{"draft":)" + draft + "}}}";
    };
    // The message must parse, so the repeated member gets past this step and the refusal comes
    // from the tool call that follows.
    auto parsed = quillpost_agents::transport::parse_message(message(twice));
    ASSERT_TRUE(parsed);
    const std::string before = state();
    // The number is the length of the state text, not a count: "1/1/1/2" gives 7.
    request_id = "twice-" + c.tool + "-" + std::to_string(before.size());
    auto refused = call(c.tool, (*parsed)["params"]["arguments"], grant());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, quillpost_agents::texts::kInvalidRequestFields);
    EXPECT_EQ(state(), before);
    // The control: the same message with the draft written once is saved, which shows that the
    // repeated member caused the refusal and not the handmade text.
    auto once = quillpost_agents::transport::parse_message(message(c.draft));
    ASSERT_TRUE(once);
    // The three letters after the quote, "dis" or "lab", keep the two contact saves apart, so the
    // second is a new request and not a retry of the first.
    request_id = "once-" + c.tool + "-" + std::to_string(before.size()) + c.twice.substr(1, 3);
    auto saved = call(c.tool, (*once)["params"]["arguments"], grant());
    EXPECT_TRUE(saved) << saved.error().message;
  }
}

// Sends the same request twice with a different agent token each time. If the agent's token
// decided, there would be two rows; one row shows that the retry found the item of the first run.
TEST_F(ItemWritingTools, ANewItemTakesItsTokenFromTheGrantAndTheRequest) {
  struct Case {
    std::string tool;
    json draft;
    // Counts the rows of one granted collection. SetUp puts its items in b's collections, so the
    // count starts at 0 and must end at 1.
    std::string token_sql;
  };
  const std::vector<Case> cases = {
      {"events_upsert", to_tree(event_draft(800)), "SELECT COUNT(*) FROM events WHERE calendar_id=800"},
      {"contacts_upsert", to_tree(contact_draft(810)),
       "SELECT COUNT(*) FROM contacts WHERE addressbook_id=810"},
      {"tasks_upsert", to_tree(task_draft(820)), "SELECT COUNT(*) FROM tasks WHERE list_id=820"},
  };
  for (const Case& c : cases) {
    json draft = c.draft;
    // The agent's own token is not used: a retry of the request names the item its first run made.
    draft["creation_token"] = "agent-chosen-token-" + c.tool;
    // Set once for both calls below, which is what makes the second a retry.
    request_id = "create-" + c.tool;
    auto first = call(c.tool, {{"draft", draft}}, grant());
    ASSERT_TRUE(first) << c.tool << ": " << first.error().message;
    draft["creation_token"] = "another-agent-token-" + c.tool;
    auto again = call(c.tool, {{"draft", draft}}, grant());
    ASSERT_TRUE(again) << c.tool << ": " << again.error().message;
    EXPECT_EQ(query_int(c.token_sql), 1) << c.tool;
  }
}

// Saves a contact, changes it at the revision it was answered with, then sends the identical
// change again. The first change has moved the contact on, so the same expected_revision is now
// out of date and the answer is Conflict.
TEST_F(ItemWritingTools, AChangeSavesAtTheRevisionReadAndAStaleRevisionIsRefused) {
  // The Local Folders book, whose changes wait for no server.
  const std::int64_t local = core().local_folders().value();
  // The book is looked up by its account because this test does not create it, and the calls use a
  // grant for that local account instead of a.
  const std::int64_t book =
      query_int("SELECT id FROM addressbooks WHERE account_id=" + std::to_string(local));
  auto made = call("contacts_upsert", {{"draft", to_tree(contact_draft(book))}}, grant_of(local));
  ASSERT_TRUE(made) << made.error().message;
  json change = to_tree(contact_draft(book));
  change["id"] = (*made)["id"];
  change["expected_revision"] = (*made)["vcard_blob_ref"];
  change["display_name"] = "Ada Lovelace";
  request_id = "request-0002";
  auto changed = call("contacts_upsert", {{"draft", change}}, grant_of(local));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ((*changed)["display_name"], "Ada Lovelace");
  // A new request id makes the repeat a separate request, so it is judged by its revision.
  request_id = "request-0003";
  auto stale = call("contacts_upsert", {{"draft", change}}, grant_of(local));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code.name(), "Conflict");
}

// The appointment draft may also come as the array of its 21 values, in the reader's order.
TEST_F(ItemWritingTools, AnAppointmentDraftGivenAsAnArrayIsSaved) {
  const json object = to_tree(event_draft(800));
  json values = json::array();
  for (const char* key : {"id",         "calendar_id",   "expected_revision", "creation_token",
                          "uid",        "title",         "description",       "location",
                          "start",      "end",           "all_day",           "tz",
                          "recurrence", "recurrence_id", "organizer",         "attendees",
                          "reminders",  "status",        "transparency",      "meet",
                          "attachments"}) {
    // A key the tree leaves out becomes null and is not skipped, because a value is known by its
    // position alone. The title is the sixth value; dropping an absent one before it would shift
    // it into the place of uid.
    values.push_back(object.value(key, json(nullptr)));
  }
  auto saved = call("events_upsert", {{"draft", values}}, grant());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["title"], object["title"]);
}

// Attendees and the send permission together still send nothing when the call does not ask for
// invitations: the appointment keeps its attendee and its queued change has scheduling messages
// turned off.
TEST_F(ItemWritingTools, AnAppointmentWithAttendeesSendsNoInvitation) {
  json draft = to_tree(event_draft(800));
  quillpost_contracts::model::Attendee attendee;
  attendee.address.name = "Someone";
  attendee.address.email = "someone@elsewhere.example";
  draft["attendees"] = json::array({to_tree(attendee)});
  Grant with_send = grant();
  with_send.permissions.send = true;
  auto saved = call("events_upsert", {{"draft", draft}}, with_send);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["attendees"].size(), 1U);
  // The kind is stored as JSON text, so its double quotes are part of the value compared. The
  // outside appointment was written as a row, and the count of 1 is this call's change.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM local_ops WHERE kind='\"UpsertEvent\"'"), 1);
  // SQLite's json_extract gives 0 for false but NULL for an absent member, so this also requires
  // the flag to be written out. With the total of 1 above, no other appointment change can be
  // waiting with the flag set.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM local_ops WHERE kind='\"UpsertEvent\"' AND "
                      "json_extract(payload_json,'$.send_scheduling_messages')=0"),
            1);
}

}  // namespace
