/*
 * Tests the rules and the type descriptions of contacts, tasks and notes. Many rule tests walk a
 * table whose rows start from a plain valid value and change one thing, so a failure names the
 * rule at fault; task rows get there through new_draft, existing_draft or plain_task, followed by
 * changed. Description tests fill a TypeRegistry through describe_use, then look records and enums
 * up by name and compare their field names in order. The describe_use calls must come before the
 * lookups, and the registry has to outlive the references that record_of returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "description_helpers.hpp"
#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_contracts/model/task.hpp"

namespace quillpost_contracts::model {
namespace {

using test_helpers::field_names;
using test_helpers::registered;

using types::EnumDesc;
using types::FieldsKind;
using types::OptionalDesc;
using types::Primitive;
using types::RecordDesc;
using types::ReferenceDesc;
using types::TypeRegistry;

// std::get throws when the named type is described as something other than a record, so a type
// that turns into an enum fails the test instead of being misread.
const RecordDesc& record_of(const TypeRegistry& registry, std::string_view name) {
  return std::get<RecordDesc>(registered(registry, name).description->kind);
}

// Searches by field name, not position, so reordering fields does not disturb the callers. A
// missing name throws, which GoogleTest reports as a failure of the running test.
const types::TypeDesc& field_type(const RecordDesc& record, std::string_view name) {
  for (const auto& f : record.fields.fields) {
    if (f.name == name) return *f.type;
  }
  throw std::runtime_error("no field " + std::string(name));
}

// --- address books and contacts ---------------------------------------------------------------

TEST(AddressBookKind, OnlyTheDirectoryTextReadsAsDirectory) {
  struct Case {
    std::string_view stored;
    AddressBookKind kind;
  };
  // The match is exact and case-sensitive, and whatever else is stored, empty text included, falls
  // back to Personal: "Directory" with a capital is therefore a personal book.
  const Case cases[] = {
      {"directory", AddressBookKind::Directory}, {"personal", AddressBookKind::Personal},
      {"Directory", AddressBookKind::Personal},  {"", AddressBookKind::Personal},
      {"shared", AddressBookKind::Personal},
  };
  for (const auto& c : cases) EXPECT_EQ(address_book_kind_from_store_text(c.stored), c.kind) << c.stored;
  // Writing and reading must agree for both kinds; because of the fallback, a changed store text
  // for Directory would otherwise come back as Personal without an error.
  for (auto kind : {AddressBookKind::Personal, AddressBookKind::Directory}) {
    EXPECT_EQ(address_book_kind_from_store_text(to_store_text(kind)), kind);
  }
}

TEST(ContactEdit, LabelsMustFitATypeParameterAndListsTheirLimits) {
  // An empty label is allowed and means no refusal; letters of either case, digits and hyphens
  // pass.
  for (std::string_view label : {"", "work", "HOME", "CELL", "x-custom-2"}) {
    EXPECT_TRUE(is_editable_label(label)) << label;
  }
  // Blank, comma, underscore, quote, a non-ASCII letter and tab are each enough to refuse a label.
  for (std::string_view label : {"work voice", "work,voice", "a_b", "\"work\"", "w\u00f6rk", "tab\t"}) {
    EXPECT_FALSE(is_editable_label(label)) << label;
  }

  // Both lists are sized from the constant, so the pair stays on either side of the limit if that
  // changes: exactly the limit passes, one more entry does not.
  std::vector<Labelled> fifty(kMaxLabelledEntries, Labelled{"work", "a@example.com"});
  EXPECT_TRUE(labelled_list_is_editable(fifty));
  auto fifty_one = fifty;
  fifty_one.push_back(fifty.front());
  EXPECT_FALSE(labelled_list_is_editable(fifty_one));

  struct EntryCase {
    std::string name;
    Labelled entry;
    bool editable;
  };
  // The NUL row gives the length 3 explicitly, since a std::string built from the bare literal
  // would end at the NUL and hold just "a". The postal address shows that semicolons and blanks
  // are fine in a value, though a blank is refused in a label.
  const EntryCase entries[] = {
      {"longest value", {"", std::string(kMaxLabelledValueBytes, '1')}, true},
      {"value one byte too long", {"", std::string(kMaxLabelledValueBytes + 1, '1')}, false},
      {"NUL in value", {"work", std::string("a\0b", 3)}, false},
      {"label with blank", {"work home", "x"}, false},
      {"postal address", {"HOME", ";;1 Main St;Springfield;;12345;US"}, true},
  };
  for (const auto& c : entries) {
    // The entry under test stands second, behind a valid one, so a check that looked only at the
    // first entry would fail here.
    std::vector<Labelled> list{Labelled{"work", "ok@example.com"}, c.entry};
    EXPECT_EQ(labelled_list_is_editable(list), c.editable) << c.name;
  }
  EXPECT_TRUE(labelled_list_is_editable({}));
}

TEST(ContactDescriptions, NameFieldsAreNeverOptionalAndOnlyThePhotoAndTagAre) {
  TypeRegistry registry;
  types::describe_use<Contact>(registry);
  types::describe_use<AddressBook>(registry);
  const auto& contact = record_of(registry, "Contact");
  EXPECT_EQ(field_names(contact),
            (std::vector<std::string>{"id", "addressbook_id", "remote", "uid", "vcard_blob_ref",
                                      "display_name", "given", "family", "org", "title", "emails", "phones",
                                      "addresses", "photo_blob_ref", "notes", "etag"}));
  for (const auto& f : contact.fields.fields) {
    // Optionality is read from the described type itself. The loop covers the whole record, so
    // making another field optional fails even though its name is unchanged.
    bool optional = std::holds_alternative<OptionalDesc>(f.type->kind);
    EXPECT_EQ(optional, f.name == "photo_blob_ref" || f.name == "etag") << f.name;
    EXPECT_TRUE(f.markers.empty()) << f.name;
  }
  const auto& emails = std::get<ReferenceDesc>(field_type(contact, "emails").kind);
  // A list is described as a reference to std::vector whose first generic argument names the
  // element type, so both levels are checked.
  EXPECT_EQ(emails.path, "std::vector");
  EXPECT_EQ(std::get<ReferenceDesc>(emails.generics.at(0).desc->kind).path,
            "quillpost_contracts::model::Labelled");

  EXPECT_EQ(field_names(record_of(registry, "AddressBook")),
            (std::vector<std::string>{"id", "account_id", "name", "remote", "sync_token", "is_default",
                                      "can_write", "kind"}));
  const auto& kind = std::get<EnumDesc>(registered(registry, "AddressBookKind").description->kind);
  // ASSERT ends the test on a wrong count, before variants[1] is indexed.
  ASSERT_EQ(kind.variants.size(), 2u);
  EXPECT_EQ(kind.variants[1].name, "Directory");
  EXPECT_EQ(field_names(record_of(registry, "Labelled")), (std::vector<std::string>{"label", "value"}));
}

// --- task drafts ------------------------------------------------------------------------------

TaskDraft new_draft() {
  // The smallest draft that passes for a new task: no id and no revision, a title that is not
  // blank, and a token of 16 bytes, which is the shortest length accepted.
  TaskDraft d;
  d.list_id = identity::LocalId::from_row(4);
  d.creation_token = "0123456789abcdef";
  d.title = "Pay the rent";
  return d;
}

// Turns the new draft into an edit. Id and expected revision must be set together, and the token
// has to go, because a draft that carries all three is refused.
TaskDraft existing_draft() {
  TaskDraft d = new_draft();
  d.id = identity::LocalId::from_row(9);
  d.expected_revision = identity::fingerprint_of(std::string_view("BEGIN:VCALENDAR"));
  d.creation_token.reset();
  return d;
}

// Takes the value by copy and returns the changed copy, so a named base such as synced can serve
// several rows. The callback must take its parameter by reference; otherwise it would change a
// copy of its own and the row would test the unchanged value.
template <class T, class F>
T changed(T d, F change) {
  change(d);
  return d;
}

// The refusal is a view, so it must point at text that outlives the table, as string literals and
// the named constants do.
struct DraftCase {
  std::string name;
  TaskDraft draft;
  std::string_view refusal;  // empty when the draft passes
};

std::vector<DraftCase> draft_cases() {
  // Wraps the text without judging it, so that an impossible day such as 2024-02-30 gets as far as
  // check_task_draft and is refused there.
  auto date = [](std::string text) { return std::optional<TaskDate>(TaskDate::date(std::move(text))); };
  return {
      {"new task", new_draft(), {}},
      {"existing task", existing_draft(), {}},
      // Rule 1: fields and completion.
      {"completed at 99",
       changed(new_draft(),
               [](auto& d) {
                 // Completed and 100 percent require each other. This row breaks the pair with 99,
                 // and the next one breaks it from the other side, with 100 on a task that still
                 // needs action.
                 d.status = TaskStatus::Completed;
                 d.percent_complete = 99;
               }),
       kTaskFieldsInvalid},
      {"needs action at 100", changed(new_draft(), [](auto& d) { d.percent_complete = 100; }),
       kTaskFieldsInvalid},
      {"completed at 100",
       changed(new_draft(),
               [](auto& d) {
                 d.status = TaskStatus::Completed;
                 d.percent_complete = 100;
               }),
       {}},
      {"percent 101",
       changed(new_draft(),
               [](auto& d) {
                 d.status = TaskStatus::Completed;
                 d.percent_complete = 101;
               }),
       kTaskFieldsInvalid},
      {"priority 9", changed(new_draft(), [](auto& d) { d.priority = 9; }), {}},
      {"priority 10", changed(new_draft(), [](auto& d) { d.priority = 10; }), kTaskFieldsInvalid},
      {"blank title", changed(new_draft(), [](auto& d) { d.title = " \t "; }), kTaskFieldsInvalid},
      {"no-break space title", changed(new_draft(), [](auto& d) { d.title = "\u00a0"; }), kTaskFieldsInvalid},
      {"empty title", changed(new_draft(), [](auto& d) { d.title.clear(); }), kTaskFieldsInvalid},
      {"longest title",
       changed(new_draft(), [](auto& d) { d.title = std::string(kTaskMaxTitleBytes, 't'); }),
       {}},
      {"title too long",
       changed(new_draft(), [](auto& d) { d.title = std::string(kTaskMaxTitleBytes + 1, 't'); }),
       kTaskFieldsInvalid},
      {"longest description",
       changed(new_draft(), [](auto& d) { d.description = std::string(kTaskMaxDescriptionBytes, 'd'); }),
       {}},
      {"description too long",
       changed(new_draft(), [](auto& d) { d.description = std::string(kTaskMaxDescriptionBytes + 1, 'd'); }),
       kTaskFieldsInvalid},
      {"NUL in description", changed(new_draft(), [](auto& d) { d.description = std::string("a\0b", 3); }),
       kTaskFieldsInvalid},
      // Rule 2: identity of the edit.
      {"id without revision", changed(existing_draft(), [](auto& d) { d.expected_revision.reset(); }),
       kTaskRevisionRequired},
      {"revision without id", changed(existing_draft(), [](auto& d) { d.id.reset(); }),
       kTaskRevisionRequired},
      {"existing with token",
       changed(existing_draft(), [](auto& d) { d.creation_token = "0123456789abcdef"; }),
       kTaskRevisionRequired},
      // Rule 3 comes before rule 4: a zone is refused even on a draft without a token.
      {"utc", changed(new_draft(), [](auto& d) { d.tz = "UTC"; }), {}},
      {"other zone",
       changed(new_draft(),
               [](auto& d) {
                 // Two faults in one draft: the expected text is that of the zone, which shows
                 // which check runs first. Only the exact text "UTC" passes, so "utc" is refused
                 // as well.
                 d.tz = "Europe/Amsterdam";
                 d.creation_token.reset();
               }),
       "Not supported: Task timezone editing; use a date-only due date or UTC instant"},
      {"lower-case utc", changed(new_draft(), [](auto& d) { d.tz = "utc"; }),
       "Not supported: Task timezone editing; use a date-only due date or UTC instant"},
      // Rule 4: creation tokens.
      {"no token", changed(new_draft(), [](auto& d) { d.creation_token.reset(); }),
       kTaskCreationTokenRequired},
      {"token of 15", changed(new_draft(), [](auto& d) { d.creation_token = std::string(15, 'k'); }),
       kTaskCreationTokenRequired},
      {"token of 16", changed(new_draft(), [](auto& d) { d.creation_token = std::string(16, 'k'); }), {}},
      {"token of 256", changed(new_draft(), [](auto& d) { d.creation_token = std::string(256, 'k'); }), {}},
      {"token of 257", changed(new_draft(), [](auto& d) { d.creation_token = std::string(257, 'k'); }),
       kTaskCreationTokenRequired},
      {"token with tab", changed(new_draft(), [](auto& d) { d.creation_token = "0123456789\tabcdef"; }),
       kTaskCreationTokenRequired},
      {"token with C1 control",
       changed(new_draft(), [](auto& d) { d.creation_token = "0123456789abcdef\u0090"; }),
       kTaskCreationTokenRequired},
      {"token that is not UTF-8",
       changed(new_draft(), [](auto& d) { d.creation_token = "0123456789abcdef\xff"; }),
       kTaskCreationTokenRequired},
      // Rule 5: dates, start before due.
      {"real due date", changed(new_draft(), [&](auto& d) { d.due = date("2024-02-29"); }), {}},
      {"thirtieth of February", changed(new_draft(), [&](auto& d) { d.due = date("2024-02-30"); }),
       kTaskDateInvalid},
      {"nine characters", changed(new_draft(), [&](auto& d) { d.start = date("2024-3-05"); }),
       kTaskDateInvalid},
      {"one-digit month", changed(new_draft(), [&](auto& d) { d.due = date("2024-3-5"); }), kTaskDateInvalid},
      {"instant due",
       changed(new_draft(),
               [](auto& d) {
                 // An instant carries no date text, so the calendar check on ten-character dates
                 // does not refuse it, and no zone has to be set.
                 d.due = TaskDate::instant(DateTime{1'700'000'000, 0});
               }),
       {}},
  };
}

TEST(TaskDraftCheck, RulesApplyInOrderWithTheirTexts) {
  for (const auto& c : draft_cases()) {
    auto checked = check_task_draft(c.draft);
    // An empty refusal marks a row that must pass. The message streamed after EXPECT_TRUE is
    // evaluated only if the expectation fails, so error() is not called on a result that holds a
    // value.
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message();
    } else {
      // ASSERT leaves the test here if the draft passed, because the next line reads error(),
      // which is there only after a refusal. Rows after this one are then not run.
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message(), c.refusal) << c.name;
    }
  }
}

// Callers can tell the two kinds of refusal apart by code: a zone gives "Unsupported" with a
// provider error attached that is not retryable, while a bad field gives "Protocol" and no
// provider error.
TEST(TaskDraftCheck, ZoneRefusalIsTheUnsupportedProviderErrorOthersAreProtocol) {
  auto zone = check_task_draft(changed(new_draft(), [](auto& d) { d.tz = "America/New_York"; }));
  ASSERT_FALSE(zone.has_value());
  EXPECT_EQ(zone.error().code(), "Unsupported");
  // Must hold before the optional is dereferenced below.
  ASSERT_TRUE(zone.error().provider_error.has_value());
  EXPECT_EQ(*zone.error().provider_error, provider::ProviderError::unsupported(kTaskTimezoneFeature));
  EXPECT_FALSE(zone.error().provider_error->retryable());

  // 200 fits the one-byte priority field, so the type does not stop it and the draft check has to.
  auto fields = check_task_draft(changed(new_draft(), [](auto& d) { d.priority = 200; }));
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().code(), "Protocol");
  EXPECT_EQ(fields.error().provider_error, std::nullopt);
}

TEST(CreationToken, LengthInBytesAndNoControlCharacter) {
  // The rows with a control character have 16 valid bytes in front of it, so length cannot be the
  // cause of the refusal. U+0085 is a C1 control and fails; U+00A0 lies just past that range and
  // passes, though it does not count as text in a title.
  const struct {
    std::string token;
    bool valid;
  } cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // 8 characters, 16 bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},       // 14 bytes
      {"with spaces in it, 16+", true},
      {"0123456789abcdef\t", false},
      {"0123456789abcdef\n", false},
      {"0123456789abcdef\x7f", false},
      {"0123456789abcdef\u0085", false},
      {"0123456789abcdef\u00a0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quillpost_contracts::model::is_valid_creation_token(c.token), c.valid) << c.token;
}

TEST(TaskDate, OnlyTenCharacterTextsOfRealDaysAreDates) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Several refused texts are ten characters long, such as "+024-01-05", "2024/01/05" and
  // "2024-01-0x", so a length check alone would let them through. Others have the right form but
  // name no real day: 2023-02-29 fails because 2023 is not a leap year, and 2024-04-31 because
  // April has 30 days.
  const Case cases[] = {
      {"2024-02-29", true},  {"2023-02-28", true},   {"0001-01-01", true},  {"9999-12-31", true},
      {"2023-02-29", false}, {"2024-04-31", false},  {"2024-13-01", false}, {"2024-00-10", false},
      {"2024-01-00", false}, {"2024-1-05", false},   {"2024/01/05", false}, {"+024-01-05", false},
      {"2024-01-0x", false}, {"2024-01-05T", false}, {"", false},           {"20240105", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_task_date_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    // Formatting is tried only on a parsed value and must give back the same text, so the zero
    // padding of "0001-01-01" has to survive.
    if (parsed) {
      EXPECT_EQ(format_task_date(*parsed), c.text);
    }
  }
}

TEST(TaskStatus, VtodoValuesAreExactAndAbsentMeansNeedsAction) {
  // Each status must survive the way to iCalendar text and back.
  for (auto s :
       {TaskStatus::NeedsAction, TaskStatus::InProgress, TaskStatus::Completed, TaskStatus::Cancelled}) {
    EXPECT_EQ(task_status_from_ical(to_ical_text(s)), s);
  }
  // The iCalendar word is IN-PROCESS, unlike the enumerator's name, so the similar "IN-PROGRESS"
  // below is not recognised.
  EXPECT_EQ(to_ical_text(TaskStatus::InProgress), "IN-PROCESS");
  // Only empty text gets the default. Unknown text, or the right word in lower case, gives no
  // status at all, so a caller can tell a missing value from an unreadable one.
  EXPECT_EQ(task_status_from_ical(""), TaskStatus::NeedsAction);
  EXPECT_EQ(task_status_from_ical("completed"), std::nullopt);
  EXPECT_EQ(task_status_from_ical("IN-PROGRESS"), std::nullopt);
}

// --- task synchronisation state ---------------------------------------------------------------

Task plain_task() {
  // Has no remote revision, so it counts as never confirmed by a server, and sets nothing that a
  // Gmail task could not hold. Each row adds the one property it is about.
  Task t;
  t.title = "Call";
  t.vtodo_blob_ref = identity::fingerprint_of(std::string_view("VTODO"));
  return t;
}

// The state is settled in steps: a local account always gives local; otherwise a queued change
// gives pending, or rejected if the account is Gmail and the task holds something unsupported;
// with nothing queued, a remote revision gives synced and its absence gives local.
TEST(TaskSyncState, QueuedGmailTasksThatGoogleCannotHoldAreRejected) {
  struct Case {
    std::string name;
    Task task;
    TaskSyncFacts facts;
    std::string_view state;
  };
  // The flags are positional. As the rows use them, they stand for a local account, a Gmail
  // account and a queued change, so swapping two would still compile and test another case.
  const TaskSyncFacts gmail_queued{false, true, true};
  const TaskSyncFacts other_queued{false, false, true};
  const TaskSyncFacts idle{false, false, false};
  // A non-empty remote revision is all that separates this task from the plain one, and is what
  // makes an idle task count as synced.
  auto synced = changed(plain_task(), [](auto& t) { t.remote.remote_rev = "etag-1"; });
  const Case cases[] = {
      {"gmail, priority 1", changed(plain_task(), [](auto& t) { t.priority = 1; }), gmail_queued,
       kTaskSyncRejected},
      {"gmail, plain with due date",
       changed(plain_task(), [](auto& t) { t.due = TaskDate::date("2024-05-31"); }), gmail_queued,
       kTaskSyncPending},
      {"gmail, due instant",
       changed(plain_task(),
               [](auto& t) {
                 // A due date without a time is accepted for Gmail, as the row above shows, but an
                 // exact instant is not.
                 t.due = TaskDate::instant(DateTime{1'700'000'000, 0});
               }),
       gmail_queued, kTaskSyncRejected},
      {"gmail, start", changed(plain_task(), [](auto& t) { t.start = TaskDate::date("2024-05-01"); }),
       gmail_queued, kTaskSyncRejected},
      {"gmail, in progress", changed(plain_task(), [](auto& t) { t.status = TaskStatus::InProgress; }),
       gmail_queued, kTaskSyncRejected},
      {"gmail, cancelled", changed(plain_task(), [](auto& t) { t.status = TaskStatus::Cancelled; }),
       gmail_queued, kTaskSyncRejected},
      {"gmail, half done", changed(plain_task(), [](auto& t) { t.percent_complete = 50; }), gmail_queued,
       kTaskSyncRejected},
      {"gmail, completed",
       changed(plain_task(),
               [](auto& t) {
                 // Completed at 100 percent is allowed for Gmail, whereas 50 percent on an open
                 // task is rejected.
                 t.status = TaskStatus::Completed;
                 t.percent_complete = 100;
               }),
       gmail_queued, kTaskSyncPending},
      {"other account, priority 1", changed(plain_task(), [](auto& t) { t.priority = 1; }), other_queued,
       kTaskSyncPending},
      {"gmail, nothing queued, priority 1",
       changed(synced, [](auto& t) { t.priority = 1; }),
       {false, true, false},
       kTaskSyncSynced},
      {"confirmed by server", synced, idle, kTaskSyncSynced},
      {"never confirmed", plain_task(), idle, kTaskSyncLocal},
      {"local account", synced, {true, false, true}, kTaskSyncLocal},
  };
  // Priority 1 appears three times with different results: rejected when queued for Gmail, pending
  // when queued for another account, and synced for Gmail with nothing queued. The task alone does
  // not decide the state.
  for (const auto& c : cases) EXPECT_EQ(task_sync_state(c.task, c.facts), c.state) << c.name;
}

TEST(TaskDetail, RevisionIsTheTasksOwnBlobReference) {
  auto task = plain_task();
  auto detail = TaskDetail::of(task, kTaskSyncPending);
  // The revision must equal the task's own blob reference, the same kind of fingerprint that
  // existing_draft puts in expected_revision.
  EXPECT_EQ(detail.revision, task.vtodo_blob_ref);
  EXPECT_EQ(detail.task, task);
  EXPECT_EQ(detail.sync_state, "pending");
}

TEST(TaskDescriptions, TaskDateHoldsTextOrInstantAndCountsAreBytes) {
  TypeRegistry registry;
  types::describe_use<TaskDetail>(registry);
  types::describe_use<TaskDraft>(registry);
  types::describe_use<TaskList>(registry);

  // TaskDate is described as an enum of two variants, each with a single unnamed field, so the
  // payload is read at index 0 and has no name to look up.
  const auto& date = std::get<EnumDesc>(registered(registry, "TaskDate").description->kind);
  ASSERT_EQ(date.variants.size(), 2u);
  EXPECT_EQ(date.variants[0].name, "Date");
  EXPECT_EQ(date.variants[0].fields.kind, FieldsKind::unnamed);
  EXPECT_EQ(std::get<ReferenceDesc>(date.variants[0].fields.fields[0].type->kind).path, "std::string");
  EXPECT_EQ(date.variants[1].name, "Instant");
  EXPECT_EQ(std::get<ReferenceDesc>(date.variants[1].fields.fields[0].type->kind).path,
            "quillpost_contracts::DateTime");

  const auto& task = record_of(registry, "Task");
  EXPECT_EQ(field_names(task),
            (std::vector<std::string>{"id", "list_id", "uid", "remote", "vtodo_blob_ref", "title",
                                      "description", "start", "due", "tz", "status", "percent_complete",
                                      "priority", "completed_at"}));
  // Both numbers are described as unsigned bytes, which can hold more than the rules allow; the
  // limits of 100 and 9 are kept by check_task_draft and do not show in the description.
  EXPECT_EQ(std::get<Primitive>(field_type(task, "percent_complete").kind), Primitive::u8);
  EXPECT_EQ(std::get<Primitive>(field_type(task, "priority").kind), Primitive::u8);
  EXPECT_EQ(field_names(record_of(registry, "TaskDraft")),
            (std::vector<std::string>{"id", "list_id", "expected_revision", "creation_token", "title",
                                      "description", "start", "due", "tz", "status", "percent_complete",
                                      "priority"}));
  EXPECT_EQ(field_names(record_of(registry, "TaskDetail")),
            (std::vector<std::string>{"task", "revision", "sync_state"}));
  EXPECT_EQ(
      field_names(record_of(registry, "TaskList")),
      (std::vector<std::string>{"id", "account_id", "remote", "name", "colour", "can_write", "sync_token"}));
  const auto& status = std::get<EnumDesc>(registered(registry, "TaskStatus").description->kind);
  EXPECT_EQ(status.variants.size(), 4u);
}

// --- notes ------------------------------------------------------------------------------------

TEST(NoteDescriptions, OptionalFieldsAreOptionalTypesAndNothingCarriesAMarker) {
  TypeRegistry registry;
  types::describe_use<Note>(registry);
  types::describe_use<NoteVersion>(registry);
  types::describe_use<NoteDraft>(registry);

  const auto& draft = record_of(registry, "NoteDraft");
  EXPECT_EQ(field_names(draft),
            (std::vector<std::string>{"id", "creation_token", "account_id", "expected_revision", "title",
                                      "body", "labels", "source_message_id"}));
  // An optional value can show in two places, the field's type and the field's own flag. For notes
  // it must be in the type alone, with the flag left false.
  const auto& id = draft.fields.fields[0];
  EXPECT_TRUE(std::holds_alternative<OptionalDesc>(id.type->kind));
  EXPECT_FALSE(id.optional);
  // A note's expected revision is a 64-bit integer inside the optional, unlike a task draft's,
  // which is a fingerprint.
  const auto& expected = std::get<OptionalDesc>(field_type(draft, "expected_revision").kind);
  EXPECT_EQ(std::get<Primitive>(expected.inner->kind), Primitive::i64);

  const auto& note = record_of(registry, "Note");
  EXPECT_EQ(field_names(note),
            (std::vector<std::string>{"id", "account_id", "title", "body", "labels", "source_message_id",
                                      "revision", "sync_state", "deleted_at", "created_at", "updated_at"}));
  // A note is identified by a string, while the message it came from is named by a LocalId, so the
  // two ids are not interchangeable.
  EXPECT_EQ(std::get<ReferenceDesc>(field_type(note, "id").kind).path, "std::string");
  const auto& source = std::get<OptionalDesc>(field_type(note, "source_message_id").kind);
  EXPECT_EQ(std::get<ReferenceDesc>(source.inner->kind).path, "quillpost_contracts::identity::LocalId");
  // Streams the record and field name because one loop covers three records. The descriptions must
  // also carry no doc text, so adding some to one of these types fails here.
  for (std::string_view name : {"Note", "NoteVersion", "NoteDraft"}) {
    for (const auto& f : record_of(registry, name).fields.fields)
      EXPECT_TRUE(f.markers.empty()) << name << f.name;
    EXPECT_EQ(registered(registry, name).doc, "");
  }
  EXPECT_EQ(field_names(record_of(registry, "NoteVersion")),
            (std::vector<std::string>{"revision", "title", "body", "labels", "changed_at"}));
}

}  // namespace
}  // namespace quillpost_contracts::model
