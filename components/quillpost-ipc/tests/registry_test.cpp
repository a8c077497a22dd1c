// The interface type registry and the bindings written from it.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "quillpost_ipc/bindings_ts.hpp"
#include "quillpost_ipc/bridge_registry.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace types = quillpost_contracts::types;

// Recognises the result of a command that returns no value: a record without fields that carries
// the tuple marker. The marker is needed because a record with named fields could be empty too.
// Descriptions of another kind give a null pointer and so false.
bool is_nothing(const types::TypeDesc& desc) {
  const auto* record = std::get_if<types::RecordDesc>(&desc.kind);
  return record && record->fields.fields.empty() &&
         std::any_of(record->markers.begin(), record->markers.end(),
                     [](const types::Marker& m) { return m.key == kMarkerTuple; });
}

// Looks a command up by its exact name. The reference points into registry.commands, so the
// registry must outlive it; the tests keep the registry in a local for that reason.
const CommandSignature& find(const BridgeRegistry& registry, std::string_view name) {
  auto it = std::find_if(registry.commands.begin(), registry.commands.end(),
                         [&](const CommandSignature& s) { return s.name == name; });
  EXPECT_NE(it, registry.commands.end()) << name;
  return *it;
}

// The totals and the two lists pin the whole command table. Adding or removing a command, or
// changing whether it takes parameters or returns a value, has to be matched by new numbers here.
TEST(RegistryTest, SignaturesKeepTheirCountsAndExceptions) {
  const BridgeRegistry registry = build_bridge_registry();
  ASSERT_EQ(registry.commands.size(), 178u);
  std::size_t without_parameters = 0;
  std::size_t without_value = 0;
  std::vector<std::string> synchronous;
  std::vector<std::string> infallible;
  for (const auto& signature : registry.commands) {
    // The bool counts as 0 or 1, so each sum is the number of commands for which the condition
    // holds.
    without_parameters += signature.params.empty();
    without_value += is_nothing(signature.ok);
    // Exceptions are collected by name and not counted, so a failure shows which command changed.
    // They arrive in table order, and the vector comparison below depends on that order.
    if (!signature.asynchronous) synchronous.push_back(signature.name);
    if (!signature.fallible) infallible.push_back(signature.name);
  }
  EXPECT_EQ(without_parameters, 30u);
  EXPECT_EQ(without_value, 47u);
  EXPECT_EQ(synchronous, (std::vector<std::string>{"accounts.cancel_setup", "accounts.icloud_settings",
                                                   "events.recurrence_from_options"}));
  EXPECT_EQ(infallible, (std::vector<std::string>{"calendars.palette"}));

  // Results are the result entry around the value and CoreError.
  const auto& list = find(registry, "accounts.list");
  // The result is a reference to the shared result entry with two type arguments: the value at
  // index 0 and the error at index 1. The assertions on the pointer and on the size come before
  // the index is used.
  const auto* result = std::get_if<types::ReferenceDesc>(&list.result.kind);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->path, kResultPath);
  ASSERT_EQ(result->generics.size(), 2u);
  EXPECT_EQ(std::get<types::ReferenceDesc>(result->generics[1].desc->kind).path, "quillpost_core::CoreError");

  // Same record for both availability commands; pairs and optional jobs where declared.
  EXPECT_EQ(find(registry, "accounts.microsoft_availability").ok,
            find(registry, "accounts.google_availability").ok);
  // A pair is described as a record with two fields; the bindings write this one as [DriveNode[],
  // string | null].
  const auto* pair = std::get_if<types::RecordDesc>(&find(registry, "drive.children").ok.kind);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->fields.fields.size(), 2u);
  // A move may answer without a job, so its value is optional; a copy always declares one.
  EXPECT_TRUE(std::holds_alternative<types::OptionalDesc>(find(registry, "messages.move").ok.kind));
  EXPECT_FALSE(std::holds_alternative<types::OptionalDesc>(find(registry, "messages.copy").ok.kind));
}

// The agent-access commands take and answer plain JSON values: the settings window knows their shapes,
// the registry declares no records of its own for them.
TEST(RegistryTest, AgentCommandsTakeAndAnswerJsonValues) {
  const BridgeRegistry registry = build_bridge_registry();
  // Checks the path of the reference, so a record of its own with the same shape would not pass.
  const auto is_json_value = [](const types::TypeDesc& desc) {
    const auto* reference = std::get_if<types::ReferenceDesc>(&desc.kind);
    return reference && reference->path == "quillpost_contracts::model::JsonValue";
  };
  // A text parameter as another command declares it.
  const types::TypeDesc text = find(registry, "accounts.probe").params.at(0).second;
  // Each row gives the parameter names in declared order, and an empty list means that the command
  // takes none.
  const struct {
    std::string_view command;
    std::vector<std::string> params;
  } rows[] = {
      {"agents_status", {}},
      {"agents_connection", {"id"}},
      {"agents_rotate_token", {"id"}},
      {"agents_create_grant", {"input"}},
      {"agents_update_grant", {"id", "input"}},
      {"agents_revoke_grant", {"id"}},
      {"agents_review_approval", {"id", "approve"}},
  };
  for (const auto& row : rows) {
    const CommandSignature& signature = find(registry, row.command);
    EXPECT_TRUE(is_json_value(signature.ok)) << row.command;
    std::vector<std::string> names;
    // The type is checked according to the parameter's name: input must be a JSON value, and id
    // must equal the text parameter taken from accounts.probe. For approve only the name and the
    // position are compared.
    for (const auto& [name, desc] : signature.params) {
      names.push_back(name);
      if (name == "input") {
        EXPECT_TRUE(is_json_value(desc)) << row.command;
      } else if (name == "id") {
        EXPECT_EQ(desc, text) << row.command;
      }
    }
    EXPECT_EQ(names, row.params) << row.command;
  }
  // A record for these commands would have to appear among the registrations, so the names are
  // searched for the Agent prefix.
  for (const auto& [path, entry] : registry.types.registrations()) {
    EXPECT_FALSE(entry.name.starts_with("Agent")) << path;
  }
  // The program's types, the seven building blocks, and `WholeBodyPart` of the whole-body commands.
  EXPECT_EQ(registry.types.registrations().size(), 159u);
}

// Types are looked up by full path, events by their place in the list. The paths cover contract
// models, event payloads, command records and a core view, so a group that is no longer registered
// is noticed.
TEST(RegistryTest, DeclaresExplicitTypesAndEventPayloads) {
  const BridgeRegistry registry = build_bridge_registry();
  for (std::string_view path :
       {"quillpost_contracts::model::Thread", "quillpost_contracts::model::LocalOp",
        "quillpost_contracts::model::LocalOpKind", "quillpost_contracts::model::LocalOpState",
        "quillpost_ipc::events::StoreChanged", "quillpost_ipc::events::OAuthCompleted",
        "quillpost_ipc::commands::JobDetail", "quillpost_ipc::commands::OsSearchStatus",
        "quillpost_core::views::MessageQuery", "quillpost_contracts::model::JsonValue"}) {
    EXPECT_NE(registry.types.find(path), nullptr) << path;
  }
  // The blank at the start belongs to the registered text and must be kept in the comparison.
  EXPECT_EQ(registry.types.find("quillpost_contracts::identity::LocalId")->doc,
            " SQLite row ID, represented as a decimal string across IPC.");
  // Names are unique across the registry.
  std::set<std::string> names;
  // The insert reports false for a name already present. Entries are keyed by path, so two modules
  // could each register a type of the same name, but the bindings declare types by the short name
  // alone and would then declare one twice.
  for (const auto& [path, entry] : registry.types.registrations()) {
    EXPECT_TRUE(names.insert(entry.name).second) << path;
  }
  // The count is asserted first because back() on an empty list is undefined.
  ASSERT_EQ(registry.events.size(), 8u);
  EXPECT_EQ(registry.events.back().name, "send:result");
}

// Every record of the core is registered under its name (the name the page reads; records the contracts
// declare for the core keep their own module path), with the shared records it embeds.
TEST(RegistryTest, CoreRecordsKeepTheirNames) {
  // The check has three parts: short names for the core's records, full paths where the module
  // matters, and finally the documentation and defaults of selected fields.
  const BridgeRegistry registry = build_bridge_registry();
  // The transparent comparison lets contains() take the string_view names below without building a
  // string for each.
  std::set<std::string, std::less<>> names;
  for (const auto& [path, entry] : registry.types.registrations()) names.insert(entry.name);
  // This works in one direction: a missing name fails, while a registered name that is not listed
  // here goes unnoticed. The total number of types is pinned in the agent commands test.
  for (std::string_view name : {"CoreError",
                                "AiChoice",
                                "AiPhase",
                                "AiDownload",
                                "AiHardware",
                                "AiBenchmark",
                                "AiStatus",
                                "AssistantRecipientSource",
                                "AssistantActionStatus",
                                "AssistantAction",
                                "AssistantPlan",
                                "AssistantActionChoice",
                                "AssistantExecuteInput",
                                "AssistantActionOutcome",
                                "AssistantReceipt",
                                "AssistantRules",
                                "AssistantRecipientCandidate",
                                "AssistantRecipientResolution",
                                "AssistantPlanInput",
                                "AssistantAccountSelectionInput",
                                "AssistantMailEditInput",
                                "AssistantActionKind",
                                "ComposeInstructionInput",
                                "ComposeInstructionResult",
                                "RewriteInput",
                                "RewriteResult",
                                "PartPath",
                                "SavedPart",
                                "FailedPart",
                                "SavePartsResult",
                                "CalendarView",
                                "EventDetail",
                                "EventInstance",
                                "EventDraft",
                                "ComposeKind",
                                "DraftAttachment",
                                "Draft",
                                "ComposeImagePreview",
                                "SendOptions",
                                "ConfigurationStatus",
                                "ContactDraft",
                                "DriveLinkStatus",
                                "DriveSpace",
                                "DriveNode",
                                "DriveRecentFolder",
                                "GoogleAvailability",
                                "ImageLoadMode",
                                "RecurrenceOptions",
                                "ReminderNotice",
                                "TaskReminderNotice",
                                "MessageQuery",
                                "MessageFilters",
                                "MessagePage",
                                "ImageSummary",
                                "MessageDetail",
                                "MailInvitation",
                                "InvitationConflict",
                                "InvitationAcceptance",
                                "FolderNode",
                                "ProbeResult"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // These shared records are checked by path because they belong to the contracts or the store,
  // and a copy registered under a core module would still have the right short name.
  for (std::string_view path :
       {"quillpost_contracts::model::AttachmentMeta", "quillpost_contracts::model::Address",
        "quillpost_contracts::model::Attendee", "quillpost_contracts::model::Labelled",
        "quillpost_contracts::model::Reminder", "quillpost_contracts::identity::LocalId",
        "quillpost_store::message_rows::MessageRow"}) {
    EXPECT_NE(registry.types.find(path), nullptr) << path;
  }
  // The short name is the last part of the path, without its modules.
  EXPECT_EQ(registry.types.find("quillpost_core::views::FolderNode")->name, "FolderNode");
  // The composer's and the message view's records are registered under their modules; the send options'
  // time has a default.
  for (std::string_view path :
       {"quillpost_core::compose::ComposeKind", "quillpost_core::compose::DraftAttachment",
        "quillpost_core::compose::Draft", "quillpost_core::views::ImageSummary",
        "quillpost_core::views::InvitationConflict", "quillpost_core::ai_assistant::AssistantAction",
        "quillpost_core::ai_assistant::AssistantActionKind",
        "quillpost_core::ai_assistant::AssistantActionStatus",
        "quillpost_core::ai_assistant::AssistantRecipientCandidate",
        "quillpost_core::ai_assistant::AssistantRecipientResolution",
        "quillpost_core::ai_assistant::AssistantRecipientSource",
        "quillpost_core::ai_assistant::AssistantRules"})
    EXPECT_NE(registry.types.find(path), nullptr) << path;
  // The assistant's fields with documentation of their own, and the meeting link's default.
  const auto fields_of = [&](std::string_view path) -> const std::vector<types::FieldDesc>& {
    // The lambda returns a reference, so the empty result must outlive the call; a plain local
    // would leave the reference dangling.
    static const std::vector<types::FieldDesc> none;
    const auto* entry = registry.types.find(path);
    // An unknown path and an entry without a description both count as having no fields, and so
    // does a type that is not a record. The caller then sees a missing field and reports it by
    // path and name.
    if (entry == nullptr || !entry->description) return none;
    const auto* record = std::get_if<types::RecordDesc>(&entry->description->kind);
    return record == nullptr ? none : record->fields.fields;
  };
  // Returns a pointer into the registry's own field list, valid while the registry lives, or null
  // when no field has that name.
  const auto field_of = [&](std::string_view path, std::string_view name) -> const types::FieldDesc* {
    for (const auto& f : fields_of(path)) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  // An empty doc means that the field must have no documentation. The subject row is the plain
  // case, with neither text nor default, and meet has a default but no text.
  const struct {
    std::string_view path;
    std::string_view field;
    std::string_view doc;
    bool defaulted;
  } documented[] = {
      {"quillpost_core::ai_assistant::AssistantAction", "preview_body",
       " Full plain-text content that the saved draft will contain.", false},
      {"quillpost_core::ai_assistant::AssistantAction", "preview_complete",
       " False when a long quote or signature requires review in the composer.", false},
      {"quillpost_core::ai_assistant::AssistantAction", "meet", "", true},
      {"quillpost_core::ai_assistant::AssistantAction", "subject", "", false},
      {"quillpost_core::ai_assistant::AssistantRules", "send_allowlist",
       " Exact mailbox addresses or domains prefixed by @. No wildcards.", false},
  };
  for (const auto& d : documented) {
    const auto* f = field_of(d.path, d.field);
    ASSERT_NE(f, nullptr) << d.path << "." << d.field;
    EXPECT_EQ(f->doc, d.doc) << d.field;
    // A default is a marker among possibly several, so the list is searched and the outcome
    // compared with the row. A false row therefore fails if a default appears.
    EXPECT_EQ(std::any_of(f->markers.begin(), f->markers.end(),
                          [](const types::Marker& m) { return m.key == types::kMarkerDefault; }),
              d.defaulted)
        << d.field;
  }
  const auto* send_options = registry.types.find("quillpost_core::compose::send::SendOptions");
  ASSERT_NE(send_options, nullptr);
  ASSERT_TRUE(send_options->description.has_value());
  const auto* send = std::get_if<types::RecordDesc>(&send_options->description->kind);
  ASSERT_NE(send, nullptr);
  // The single field is asserted before index 0 is read, and it also fixes that the send options
  // hold nothing else.
  ASSERT_EQ(send->fields.fields.size(), 1u);
  EXPECT_TRUE(std::any_of(send->fields.fields[0].markers.begin(), send->fields.fields[0].markers.end(),
                          [](const types::Marker& m) { return m.key == types::kMarkerDefault; }));
  EXPECT_EQ(registry.types.find("quillpost_core::CoreError")->name, "CoreError");
  EXPECT_EQ(registry.types.find("quillpost_core::calendar::EventDraft")->doc,
            " Client-editable content only. Core resolves ownership and canonical storage.");
}

// The entries are kept in the order in which each type was first referenced: the two explicit
// registrations first, then what the commands reach in table order, then the event payloads.
TEST(RegistryTest, EntriesKeepTheOrderOfTheirFirstReference) {
  // Positions are compared in pairs and not as a full list, so a new type may be added between two
  // of them without changing this test.
  const BridgeRegistry registry = build_bridge_registry();
  std::vector<std::string> order;
  for (const auto* entry : registry.types.in_reference_order()) order.push_back(entry->path());
  // Equal sizes show that the ordered view has as many entries as the registry itself.
  ASSERT_EQ(order.size(), registry.types.registrations().size());
  // A path that is not found gives order.size(), one past the last position. With three entries,
  // for example, a missing path gives 3 and the found ones 0 to 2.
  const auto at = [&](std::string_view path) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), path) - order.begin());
  };
  EXPECT_EQ(order.front(), "quillpost_contracts::model::Thread");
  EXPECT_LT(at("quillpost_contracts::model::LocalOp"), at("quillpost_contracts::model::Account"));
  // "accounts.list" is the table's first command and "accounts.statistics" its second.
  EXPECT_LT(at("quillpost_contracts::model::Account"), at("quillpost_contracts::model::AccountStatistics"));
  EXPECT_LT(at("quillpost_contracts::model::AccountStatistics"), at("quillpost_core::views::MessagePage"));
  EXPECT_LT(at("quillpost_core::views::MessagePage"), at("quillpost_ipc::events::StoreChanged"));
  EXPECT_LT(at("quillpost_ipc::events::StoreChanged"), at("quillpost_ipc::events::SendResult"));
  // This closes the chain: SendResult lies below order.size(), so it was found, and every path
  // compared before it has a smaller position and was found as well. Without this line a missing
  // SendResult would still pass the comparison above.
  EXPECT_LT(at("quillpost_ipc::events::SendResult"), order.size());
}

// Enumerations renamed on the wire are registered under their declared variant names with their rule for
// writing and for reading; the bindings give the renamed words.
TEST(RegistryTest, RenamedEnumerationsCarryTheirRule) {
  // Each case is checked twice, in the registry for declared names and markers and in the rendered
  // bindings for the words the page uses. ExplicitAddress, for example, stays so in the registry
  // and becomes 'explicit_address' in the bindings.
  const BridgeRegistry registry = build_bridge_registry();
  // The rule defaults to snake_case, so only an enumeration with another rule names it. For Once
  // and Automatic both rules give the same words, so only the marker comparison can tell lowercase
  // from snake_case.
  struct Case {
    std::string_view path;
    std::vector<std::string> variants;
    std::string_view binding;
    std::string rule = "snake_case";
  };
  for (const Case& c : {
           Case{"quillpost_core::ai::AiChoice",
                {"Undecided", "Later", "Never", "Enabled"},
                "'undecided' | 'later' | 'never' | 'enabled'"},
           Case{"quillpost_core::ai_assistant::AssistantRecipientSource",
                {"ExplicitAddress", "Contact", "RecentMail", "Directory"},
                "'explicit_address' | 'contact' | 'recent_mail' | 'directory'"},
           Case{"quillpost_core::ai_assistant::AssistantActionKind",
                {"ComposeMail", "ReplyMail", "ReviseDraft", "CreateEvent", "SummarizeThread", "FindMail",
                 "NeedsClarification"},
                "'compose_mail' | 'reply_mail' | 'revise_draft' | 'create_event' | 'summarize_thread' | "
                "'find_mail' | 'needs_clarification'"},
           Case{"quillpost_core::images::ImageLoadMode",
                {"Once", "Automatic"},
                "'once' | 'automatic'",
                "lowercase"},
       }) {
    const auto* entry = registry.types.find(c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    // std::get throws if the entry is not an enumeration, which fails the test at this point.
    const auto& e = std::get<types::EnumDesc>(entry->description->kind);
    std::vector<std::string> variants;
    for (const auto& v : e.variants) variants.push_back(v.name);
    EXPECT_EQ(variants, c.variants) << c.path;
    // Exactly these two markers are expected, writing before reading. Both must carry the same
    // rule, or a word written for the page could not be read back.
    EXPECT_EQ(e.markers, (std::vector<types::Marker>{{std::string(types::kMarkerRenameWrite), c.rule},
                                                     {std::string(types::kMarkerRenameRead), c.rule}}))
        << c.path;
    // The search text is the whole union, so the order of the variants is checked along with their
    // spelling.
    EXPECT_NE(render_bindings_ts(registry).find(c.binding), std::string::npos) << c.path;
  }
}

// Documentation texts as registered: every line begins with one blank, lines are joined by a line feed.
TEST(RegistryTest, DocumentedTypesAndFieldsKeepTheirTexts) {
  const BridgeRegistry registry = build_bridge_registry();
  // Both lines keep their leading blank, and no line feed follows the last one.
  EXPECT_EQ(registry.types.find("quillpost_store::message_rows::MessageRow")->doc,
            " The IPC MessageRow projection exists before raw MIME has been downloaded.\n"
            " A row deliberately contains no fabricated fingerprint or blob reference.");
  // Fields with an empty doc are listed on purpose: they show that a neighbour's text does not end
  // up on a field that has none.
  struct Case {
    std::string_view type;
    std::string_view field;
    std::string_view doc;
  };
  for (const Case& c : {
           Case{"quillpost_core::recurrence_options::RecurrenceOptions", "weekdays",
                " ISO weekdays: Monday = 1, Sunday = 7."},
           Case{"quillpost_core::recurrence_options::RecurrenceOptions", "until_date",
                " Inclusive calendar date in the event's time zone."},
           Case{"quillpost_core::recurrence_options::RecurrenceOptions", "interval", ""},
           Case{"quillpost_core::calendar::EventInstance", "recurrence_id",
                " Original iCalendar recurrence identity, not the possibly moved start."},
           Case{"quillpost_core::views::MailInvitation", "conflicts",
                " None means local availability could not be checked."},
           Case{"quillpost_core::views::MailInvitation", "can_respond", ""},
           Case{"quillpost_core::views::InvitationAcceptance", "added",
                " True when this action imported an event that was not in the calendar."},
           Case{"quillpost_core::views::InvitationAcceptance", "accepted",
                " True only after the provider accepted the RSVP or the event was already accepted."},
       }) {
    const auto* entry = registry.types.find(c.type);
    ASSERT_NE(entry, nullptr) << c.type;
    // The reference goes into the registry's entry, which stays alive for the whole test; a type
    // that is not a record makes std::get throw.
    const auto& fields = std::get<types::RecordDesc>(entry->description->kind).fields.fields;
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const types::FieldDesc& f) { return f.name == c.field; });
    // The iterator is asserted before it is dereferenced below, and the message names the type and
    // the field.
    ASSERT_NE(field, fields.end()) << c.type << " " << c.field;
    EXPECT_EQ(field->doc, c.doc) << c.type << " " << c.field;
  }
}

// The expected pieces sample each form of the output: aliases, command entries, call wrappers,
// events, records, unions and documentation.
TEST(BindingsTest, WrapsEveryCommandAndTypesEveryEvent) {
  const std::string text = render_bindings_ts(build_bridge_registry());
  // Two registries built separately must give the same text, character for character, so the
  // output may not depend on addresses or on anything else that differs between builds.
  EXPECT_EQ(text, render_bindings_ts(build_bridge_registry()));
  // The pieces include indentation and line feeds, so the layout is fixed too. Among the rules
  // they show: an optional parameter becomes cursor?: string | null, a command without a value
  // gives null, accounts.cancel_setup is wrapped as accountsCancelSetup, and a command without
  // parameters gets a wrapper that takes none and passes {}.
  for (std::string_view line :
       {"export type LocalId = string;\n",
        "  'accounts.statistics': { args: { id: LocalId; }; result: AccountStatistics };\n",
        "  'messages.page': { args: { query: MessageQuery; cursor?: string | null; }; result: "
        "CursorMessagePage };\n",
        "  'calendars.palette': { args: {}; result: string[] };\n",
        "  'drive.children': { args: { account: LocalId; folder: string; pageToken?: string | null; }; "
        "result: "
        "[DriveNode[], string | null] };\n",
        "  'accounts.remove': { args: { id: LocalId; }; result: null };\n",
        "    accountsCancelSetup: (args: Commands['accounts.cancel_setup']['args']) => "
        "invoke('accounts.cancel_setup', args),\n",
        "    agentsStatus: () => invoke('agents_status', {}),\n", "  'store:changed': StoreChanged;\n",
        "export interface SendResult {\n  draft_id: LocalId;\n  ok: boolean;\n  error: string | null;\n}\n",
        "export type JobState = 'queued' | 'running' | 'paused' | 'failed' | 'done' | 'cancelled';\n",
        "export type SyncWindow = { Days: number } | 'All';\n",
        "export interface CoreError {\n  code: string;\n  message: string;\n  retryable: boolean;\n}\n",
        "export interface SyncStatus {\n  account_id: LocalId;\n  state: string;\n",
        // A documented field repeats its documentation.
        "  /**\n   * ISO weekdays: Monday = 1, Sunday = 7.\n   */\n  weekdays: number[];\n",
        "/**\n * SQLite row ID, represented as a decimal string across IPC.\n */\nexport type LocalId = "
        "string;\n"}) {
    // Each piece is searched for in the whole text, so their order in this list is free and a
    // failure prints the one that is missing.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
