/*
 * Pins two outward forms of jobs, job items and local operations: the texts used for storage, and
 * the type descriptions held in a registry. The stored-form tests write a value, read it back and
 * then feed near misses that must be refused. The kind lists at the top serve both halves, so one
 * order has to match the enumerator values and the described variants alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "description_helpers.hpp"
#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/local_op.hpp"

namespace quillpost_contracts::model {
namespace {

using test_helpers::field_names;
using test_helpers::registered;
using test_helpers::variant_names;

using types::EnumDesc;
using types::FieldsKind;
using types::Marker;
using types::RecordDesc;
using types::ReferenceDesc;
using types::TypeRegistry;

// The order is significant: a name's index is cast to JobKind, and the whole list is compared with
// the described variants. A new kind must go in at the position of its enumerator.
const std::vector<std::string> kJobKinds = {"CopyMessages", "MoveMessages", "CopyFolder",   "MoveFolder",
                                            "CopyEvents",   "MoveEvents",   "CopyContacts", "MoveContacts",
                                            "Migrate",      "ImportFile",   "ExportFile",   "SaveDrive"};

// Same rule as for the job kinds: the index is the LocalOpKind value. For example Send stands at
// index 7, so static_cast<LocalOpKind>(7) must write as Send.
const std::vector<std::string> kLocalOpKinds = {
    "SetFlags",      "SetKeywords", "Move",        "Copy",         "Delete",
    "CreateDraft",   "UpdateDraft", "Send",        "CreateFolder", "RenameFolder",
    "DeleteFolder",  "EmptyTrash",  "UpsertEvent", "DeleteEvent",  "UpsertContact",
    "DeleteContact", "UpsertTask",  "DeleteTask",  "SetOof"};

// --- stored forms -----------------------------------------------------------------------------

TEST(StoredKinds, JobAndOperationKindsAreStoredAsQuotedNames) {
  // The loop is bounded by the list, not by the enum, so an enumerator absent from the list isn't
  // tried here. The comparison of full variant lists in the description test covers that case.
  for (std::size_t i = 0; i < kJobKinds.size(); ++i) {
    auto kind = static_cast<JobKind>(i);
    // The quotes belong to the stored text: CopyMessages is stored as 14 characters, 12 letters
    // and two quotes.
    EXPECT_EQ(to_store_text(kind), "\"" + kJobKinds[i] + "\"");
    EXPECT_EQ(job_kind_from_store_text(to_store_text(kind)), kind);
  }
  for (std::size_t i = 0; i < kLocalOpKinds.size(); ++i) {
    auto kind = static_cast<LocalOpKind>(i);
    EXPECT_EQ(to_store_text(kind), "\"" + kLocalOpKinds[i] + "\"");
    EXPECT_EQ(local_op_kind_from_store_text(to_store_text(kind)), kind);
  }
  EXPECT_EQ(to_store_text(LocalOpKind::Send), "\"Send\"");
  // Near misses for the exact match: no quotes, wrong case, a missing closing quote, nothing
  // between the quotes, a leading space. The lone quote is both first and last character, so a
  // reader that merely checks both ends would take it for a quoted text.
  for (std::string_view text : {"Send", "\"send\"", "\"Send", "\"\"", "\"", "", " \"Send\""}) {
    EXPECT_EQ(local_op_kind_from_store_text(text), std::nullopt) << text;
  }
  for (std::string_view text : {"SaveDrive", "\"saveDrive\"", "\"SaveDrive\" "}) {
    EXPECT_EQ(job_kind_from_store_text(text), std::nullopt) << text;
  }
}

// Unlike the kinds, states are stored without quotes and in lower case. Rows with nullopt exercise
// the reader alone, since there is no state to write back.
TEST(StoredStates, LowerCaseTextsOnly) {
  struct JobStateCase {
    std::string_view text;
    std::optional<JobState> state;
  };
  const JobStateCase job_states[] = {
      {"queued", JobState::Queued}, {"running", JobState::Running}, {"paused", JobState::Paused},
      {"failed", JobState::Failed}, {"done", JobState::Done},       {"cancelled", JobState::Cancelled},
      {"Cancelled", std::nullopt},  {"canceled", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : job_states) {
    EXPECT_EQ(job_state_from_store_text(c.text), c.state) << c.text;
    if (c.state) {
      EXPECT_EQ(to_store_text(*c.state), c.text);
    }
  }

  struct OpStateCase {
    std::string_view text;
    std::optional<LocalOpState> state;
  };
  // InFlight is stored as "inflight", without an underscore, and the spelling "in_flight" is
  // refused. Job item states differ here: their "source_deleted" does have one.
  const OpStateCase op_states[] = {
      {"pending", LocalOpState::Pending}, {"inflight", LocalOpState::InFlight}, {"done", LocalOpState::Done},
      {"failed", LocalOpState::Failed},   {"in_flight", std::nullopt},          {"InFlight", std::nullopt},
  };
  for (const auto& c : op_states) {
    EXPECT_EQ(local_op_state_from_store_text(c.text), c.state) << c.text;
    if (c.state) {
      EXPECT_EQ(to_store_text(*c.state), c.text);
    }
  }
}

TEST(StoredItems, ItemStatesKeepTheirReasonApartAndContactItemsHaveNoStoredKind) {
  // The reason is not part of the stored text: failed("Network unavailable: reset") writes just
  // "failed". The last row uses "staged" as a reason, which is also the text of a state, to show
  // that the reason never influences the state that is read.
  const std::pair<JobItemState, std::string_view> states[] = {
      {JobItemState::pending(), "pending"},
      {JobItemState::staged(), "staged"},
      {JobItemState::imported(), "imported"},
      {JobItemState::verified(), "verified"},
      {JobItemState::source_deleted(), "source_deleted"},
      {JobItemState::done(), "done"},
      {JobItemState::failed("Network unavailable: reset"), "failed"},
      {JobItemState::skipped("staged"), "skipped"},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(to_store_text(state), text);
    // The reader gets text and reason as separate arguments and must rebuild an equal value.
    // Losing the reason would fail the failed and skipped rows, because equality compares it too.
    EXPECT_EQ(job_item_state_from_store_text(text, std::string(state.reason())), state) << text;
  }
  EXPECT_EQ(job_item_state_from_store_text("sourcedeleted"), std::nullopt);
  EXPECT_EQ(JobItemState::failed("x"), JobItemState::failed("x"));
  // Equality needs both parts to match: the same reason under another state differs, and so does
  // the same state with another reason.
  EXPECT_NE(JobItemState::failed("x"), JobItemState::skipped("x"));
  EXPECT_NE(JobItemState::failed("x"), JobItemState::failed("y"));
  EXPECT_TRUE(JobItemState::skipped("x").is_settled());
  EXPECT_FALSE(JobItemState::verified().is_settled());
  EXPECT_EQ(JobItemState::done().reason(), "");

  EXPECT_EQ(to_store_text(ItemKind::Message), "message");
  EXPECT_EQ(to_store_text(ItemKind::Event), "event");
  // The writer returns an optional because a contact item has no stored text. Callers must handle
  // nullopt, and the reader refuses "contact" in turn.
  EXPECT_EQ(to_store_text(ItemKind::Contact), std::nullopt);
  EXPECT_EQ(item_kind_from_store_text("event"), ItemKind::Event);
  EXPECT_EQ(item_kind_from_store_text("contact"), std::nullopt);
  EXPECT_EQ(item_kind_from_store_text("Message"), std::nullopt);
}

// --- descriptions -----------------------------------------------------------------------------

TEST(JobDescriptions, VariantOrderMarkersAndPlainJsonFields) {
  // One registry collects three root types. Scope, JobProgress and the enums are looked up further
  // down without a call of their own, so describing the roots has to register what their fields
  // refer to.
  TypeRegistry registry;
  types::describe_use<Job>(registry);
  types::describe_use<JobItem>(registry);
  types::describe_use<LocalOp>(registry);

  EXPECT_EQ(variant_names(std::get<EnumDesc>(registered(registry, "JobKind").description->kind)), kJobKinds);
  EXPECT_EQ(variant_names(std::get<EnumDesc>(registered(registry, "LocalOpKind").description->kind)),
            kLocalOpKinds);
  EXPECT_EQ(variant_names(std::get<EnumDesc>(registered(registry, "LocalOpState").description->kind)),
            (std::vector<std::string>{"Pending", "InFlight", "Done", "Failed"}));
  EXPECT_EQ(variant_names(std::get<EnumDesc>(registered(registry, "ItemKind").description->kind)),
            (std::vector<std::string>{"Message", "Event", "Contact"}));

  const auto& state = std::get<EnumDesc>(registered(registry, "JobState").description->kind);
  EXPECT_EQ(variant_names(state),
            (std::vector<std::string>{"Queued", "Running", "Paused", "Failed", "Done", "Cancelled"}));
  // Markers are compared as an ordered list, serialize before deserialize. JobState carries the
  // lowercase renaming while its variant names stay capitalised; JobKind, checked next, carries no
  // marker.
  EXPECT_EQ(state.markers, (std::vector<Marker>{{"rename_all.serialize", "lowercase"},
                                                {"rename_all.deserialize", "lowercase"}}));
  EXPECT_TRUE(std::get<EnumDesc>(registered(registry, "JobKind").description->kind).markers.empty());

  const auto& item_state = std::get<EnumDesc>(registered(registry, "JobItemState").description->kind);
  // Guards the fixed indexes below, which reach 7.
  ASSERT_EQ(item_state.variants.size(), 8u);
  // The first six states carry no data. The last two, failed and skipped, hold one unnamed string,
  // the reason.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(item_state.variants[i].fields.kind, FieldsKind::unit) << i;
  for (std::size_t i : {6u, 7u}) {
    ASSERT_EQ(item_state.variants[i].fields.kind, FieldsKind::unnamed);
    EXPECT_EQ(std::get<ReferenceDesc>(item_state.variants[i].fields.fields[0].type->kind).path,
              "std::string");
  }
  // The description keeps the name SourceDeleted, although the stored text for the same state is
  // "source_deleted".
  EXPECT_EQ(item_state.variants[4].name, "SourceDeleted");

  // Marker expected on the two free-form JSON fields, options in Job and payload in LocalOp; the
  // other fields of Job must have none.
  const std::vector<Marker> replaced{{"type", "true"}};
  const auto& job = std::get<RecordDesc>(registered(registry, "Job").description->kind);
  EXPECT_EQ(field_names(job), (std::vector<std::string>{"id", "kind", "source", "target", "options", "state",
                                                        "created_at", "updated_at", "progress", "error"}));
  for (const auto& f : job.fields.fields) {
    EXPECT_EQ(f.markers, f.name == "options" ? replaced : std::vector<Marker>{}) << f.name;
  }
  // Index 4 is options in the field list checked above, and its described type is the JSON value
  // type. Reordering the fields of Job would make this look at a different one.
  EXPECT_EQ(std::get<ReferenceDesc>(job.fields.fields[4].type->kind).path,
            "quillpost_contracts::model::JsonValue");

  const auto& op = std::get<RecordDesc>(registered(registry, "LocalOp").description->kind);
  EXPECT_EQ(field_names(op), (std::vector<std::string>{"id", "account_id", "kind", "payload", "state",
                                                       "attempts", "created_at"}));
  EXPECT_EQ(op.fields.fields[3].markers, replaced);

  EXPECT_EQ(field_names(std::get<RecordDesc>(registered(registry, "JobItem").description->kind)),
            (std::vector<std::string>{"job_id", "seq", "kind", "local_id", "fingerprint", "state",
                                      "target_remote_id", "attempts", "last_error"}));
  EXPECT_EQ(
      field_names(std::get<RecordDesc>(registered(registry, "Scope").description->kind)),
      (std::vector<std::string>{"account_id", "folder_ids", "calendar_ids", "addressbook_ids", "recursive"}));
  EXPECT_EQ(field_names(std::get<RecordDesc>(registered(registry, "JobProgress").description->kind)),
            (std::vector<std::string>{"total", "done", "failed", "skipped"}));
  // None of these types may carry a doc text in its description; the name is streamed so that a
  // failure shows which one does.
  for (std::string_view name : {"Job", "JobKind", "JobState", "JobProgress", "Scope", "JobItem",
                                "JobItemState", "ItemKind", "LocalOp", "LocalOpKind", "LocalOpState"}) {
    EXPECT_EQ(registered(registry, name).doc, "") << name;
  }
}

}  // namespace
}  // namespace quillpost_contracts::model
