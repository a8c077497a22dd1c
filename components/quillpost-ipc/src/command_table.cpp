#include "command_table.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_records.hpp"
#include "bodies.hpp"
#include "page_account.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/assistant.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/ai_assistant/records.hpp"
#include "quillpost_core/attachments/attachments.hpp"
#include "quillpost_core/calendar/calendar_records.hpp"
#include "quillpost_core/compose/inline_pictures.hpp"
#include "quillpost_core/configuration_exchange.hpp"
#include "quillpost_core/drive/drive_records.hpp"
#include "quillpost_core/images/images.hpp"
#include "quillpost_core/store_access.hpp"
#include "quillpost_core/views/folder_tree.hpp"
#include "quillpost_core/views/invitation.hpp"
#include "quillpost_core/views/message_detail.hpp"
#include "quillpost_core/views/message_query.hpp"
#include "quillpost_core/views/probe_result.hpp"
#include "quillpost_ipc/command_records.hpp"
#include "quillpost_ipc/sync_status.hpp"
#include "whole_body.hpp"

namespace quillpost_ipc::commands {

namespace {

namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;

using Id = quillpost_contracts::identity::LocalId;
using OptId = std::optional<Id>;
using Ids = std::vector<Id>;
using OptIds = std::optional<Ids>;
using Str = std::string;
using OptStr = std::optional<std::string>;
using Strs = std::vector<std::string>;
using OptBool = std::optional<bool>;
using Json = model::JsonValue;
using Fp = quillpost_contracts::identity::Fingerprint;
using When = quillpost_contracts::DateTime;
using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using I64 = std::int64_t;

// Records of parts of the back end that are not built yet: declared by name, read as plain JSON.
using quillpost_core::ai::AiChoice;
using quillpost_core::ai::AiStatus;
using quillpost_core::ai_assistant::AssistantAccountSelectionInput;
using quillpost_core::ai_assistant::AssistantExecuteInput;
using quillpost_core::ai_assistant::AssistantMailEditInput;
using quillpost_core::ai_assistant::AssistantPlan;
using quillpost_core::ai_assistant::AssistantPlanInput;
using quillpost_core::ai_assistant::AssistantReceipt;
using quillpost_core::ai_compose::ComposeInstructionInput;
using quillpost_core::ai_compose::ComposeInstructionResult;
using quillpost_core::ai_runtime::RewriteInput;
using quillpost_core::ai_runtime::RewriteResult;
using SendOptions = JsonArg<SendOptionsShape>;
using GrantInput = JsonArg<AgentGrantInput>;
using quillpost_core::compose::inline_pictures::ComposeImagePreview;
using quillpost_core::contacts::ContactDraft;
using quillpost_core::drive::DriveLinkStatus;
using quillpost_core::drive::DriveNode;
using quillpost_core::drive::DriveRecentFolder;
using quillpost_core::drive::DriveSpace;
using EventDraft = quillpost_core::calendar::EventDraft;
using quillpost_core::ContentCacheStatus;
using quillpost_core::CursorMessagePage;
using quillpost_core::MailDownloadPolicy;
using quillpost_core::MessageRow;
using quillpost_core::UnifiedFolderCounts;
using quillpost_core::attachments::PartPath;
using quillpost_core::attachments::SavePartsResult;
using quillpost_core::calendar::CalendarView;
using quillpost_core::calendar::EventDetail;
using quillpost_core::calendar::EventInstance;
using quillpost_core::calendar::RangeListing;
using quillpost_core::configuration::ConfigurationStatus;
using quillpost_core::images::ImageLoadMode;
using quillpost_core::reminders::ReminderNotice;
using quillpost_core::reminders::TaskReminderNotice;
using quillpost_core::views::FolderNode;
using quillpost_core::views::InvitationAcceptance;
using quillpost_core::views::MailInvitation;
using quillpost_core::views::MessageDetail;
using quillpost_core::views::MessagePage;
using quillpost_core::views::MessageQuery;
using quillpost_core::views::ProbeResult;

// Accounts reach the page with the behaviour of their kind.
using Account = PageAccount;
using model::Job;

// The table, in the order of the families. Parameter names are the declared lower snake case names; the
// wire keys are their lower camel case forms.
const CommandEntry kTable[] = {
    // accounts
    with_core<&accounts_list, std::vector<Account>>("accounts.list"),
    with_core<&accounts_statistics, model::AccountStatistics, Id>("accounts.statistics", "id"),
    with_core<&accounts_server_settings, AccountServerSettings, Id>("accounts.server_settings", "id"),
    with_core<&accounts_add, Account, support::AccountSettings, support::Credentials,
              std::optional<model::AccountProfileSelection>>("accounts.add", "settings", "credentials",
                                                             "profile_selection"),
    with_core<&accounts_setup, Account, std::optional<support::AccountSettings>, support::Credentials, Str,
              OptId, std::optional<model::AccountProfileSelection>>(
        "accounts.setup", "settings", "credentials", "attempt_id", "account_id", "profile_selection"),
    answered_inline<&accounts_cancel_setup, bool, Str>("accounts.cancel_setup", "attempt_id"),
    with_core<&accounts_remove, Nothing, Id>("accounts.remove", "id"),
    with_core<&accounts_cancel_transfers_and_remove, Nothing, Id>("accounts.cancel_transfers_and_remove",
                                                                  "id"),
    with_core<&accounts_probe, ProbeResult, Str>("accounts.probe", "email"),
    with_core<&accounts_probe_workspace, ProbeResult, Str>("accounts.probe_workspace", "email"),
    with_core<&accounts_icloud_settings, ProbeResult, Str>("accounts.icloud_settings", "email"),
    with_core<&accounts_probe_exchange, ProbeResult, Str, Str>("accounts.probe_exchange", "email", "ews_url"),
    with_core<&accounts_update, Account, Id, Json>("accounts.update", "id", "patch"),
    with_core<&accounts_set_signature, Account, Id, Str, Str>("accounts.set_signature", "account",
                                                              "identity_email", "signature_text"),
    unsupported<Json, model::AccountKind, Str>("accounts.oauth_start", "kind", "email"),
    with_core<&accounts_microsoft_availability, GoogleAvailability>("accounts.microsoft_availability"),
    with_core<&accounts_microsoft_sign_in, Account, OptId, OptStr>("accounts.microsoft_sign_in", "id",
                                                                   "login_hint"),
    with_core<&accounts_google_availability, GoogleAvailability>("accounts.google_availability"),
    with_core<&accounts_google_sign_in, Account, OptId, Str, Str, model::SyncWindow, OptStr,
              std::optional<model::AccountProfileSelection>>("accounts.google_sign_in", "id", "display_name",
                                                             "colour", "sync_window", "login_hint",
                                                             "profile_selection"),
    with_core<&accounts_google_authorize_deletion, Nothing, Id>("accounts.google_authorize_deletion", "id"),
    with_core<&accounts_reconnect, Nothing, Id>("accounts.reconnect", "id"),

    // agent access
    without_core<&agents_status, AgentStatus>("agents_status"),
    without_core<&agents_connection, AgentConnection, Str>("agents_connection", "id"),
    without_core<&agents_rotate_token, AgentTokenRotated, Str>("agents_rotate_token", "id"),
    without_core<&agents_create_grant, AgentGrantCreated, GrantInput>("agents_create_grant", "input"),
    without_core<&agents_update_grant, AgentGrant, Str, GrantInput>("agents_update_grant", "id", "input"),
    without_core<&agents_revoke_grant, AgentGrantRevoked, Str>("agents_revoke_grant", "id"),
    without_core<&agents_repair_journal, AgentJournalRepaired>("agents_repair_journal"),
    without_core<&agents_review_approval, AgentApprovalReviewed, Str, bool>("agents_review_approval", "id",
                                                                            "approve"),

    // local AI and assistant
    without_core<&ai_status, AiStatus>("ai.status"),
    without_core<&ai_activate, AiStatus, bool>("ai.activate", "accept_embedding_terms"),
    without_core<&ai_choice, AiStatus, AiChoice>("ai.choice", "choice"),
    without_core<&ai_reminder_claim, bool>("ai.reminder_claim"),
    without_core<&ai_download_pause, AiStatus>("ai.download_pause"),
    without_core<&ai_download_resume, AiStatus>("ai.download_resume"),
    without_core<&ai_download_cancel, AiStatus>("ai.download_cancel"),
    without_core<&ai_deactivate, AiStatus, bool>("ai.deactivate", "remove_models"),
    without_core<&ai_rewrite_selection, RewriteResult, RewriteInput>("ai.rewrite_selection", "input"),
    with_core<&ai_compose_instruction, ComposeInstructionResult, ComposeInstructionInput>(
        "ai.compose_instruction", "input"),
    with_core<&ai_assistant_plan, AssistantPlan, AssistantPlanInput>("ai.assistant_plan", "input"),
    with_core<&ai_assistant_select_account, AssistantPlan, AssistantAccountSelectionInput>(
        "ai.assistant_select_account", "input"),
    with_core<&ai_assistant_update_content, AssistantPlan, AssistantMailEditInput>(
        "ai.assistant_update_content", "input"),
    with_core<&ai_assistant_execute, AssistantReceipt, AssistantExecuteInput>("ai.assistant_execute",
                                                                              "input"),
    with_core<&ai_assistant_rules, model::AssistantRules>("ai.assistant_rules"),
    with_core<&ai_assistant_update_rules, model::AssistantRules, model::AssistantRules, OptBool>(
        "ai.assistant_update_rules", "rules", "replace_unreadable"),

    // application and desktop search
    without_core<&app_open_external, Nothing, Str>("app.open_external", "url"),
    unsupported<Nothing>("app.reveal_log"),
    unsupported<Nothing, OptId>("ossearch.rebuild", "account_id"),
    unsupported<OsSearchStatus>("ossearch.status"),

    // categories
    unsupported<std::vector<model::Category>>("categories.list"),
    unsupported<Nothing, model::Category>("categories.save", "category"),
    unsupported<Nothing, Id>("categories.delete", "id"),

    // compose
    with_core<&compose_new, model::Draft, model::ComposeKind, OptId, OptId>("compose.new", "kind",
                                                                            "source_id", "account_id"),
    with_core<&compose_accounts, std::vector<Account>>("compose.accounts"),
    with_core<&compose_thread_history, std::vector<MessageRow>, Id>("compose.thread_history", "source_id"),
    with_core<&compose_save, model::Draft, model::Draft>("compose.save", "draft"),
    with_core<&compose_discard, Nothing, Id, U32>("compose.discard", "draft_id", "expected_revision"),
    with_core<&compose_send, Nothing, Id, SendOptions>("compose.send", "draft_id", "options"),
    with_core<&compose_attach, model::Draft, Id, Strs>("compose.attach", "draft_id", "paths"),
    with_core<&compose_attach_inline, model::Draft, Id, Str>("compose.attach_inline", "draft_id", "path"),
    with_core<&compose_images, std::vector<ComposeImagePreview>, Id>("compose.images", "draft_id"),
    with_core<&compose_keep_unsaved, Nothing, Str, Str>("compose.keep_unsaved", "key", "content"),
    with_core<&compose_unsaved, Strs>("compose.unsaved"),
    with_core<&compose_forget_unsaved, Nothing, Str>("compose.forget_unsaved", "key"),
    unsupported<std::vector<model::Address>, Str>("compose.autocomplete", "prefix"),

    // configuration and settings
    with_core<&settings_get, Json>("settings.get"),
    with_core<&settings_set, Nothing, Json>("settings.set", "patch"),
    with_core<&configuration_status, ConfigurationStatus>("configuration.status"),
    with_core<&configuration_configure, ConfigurationStatus, bool, OptStr>("configuration.configure",
                                                                           "enabled", "directory"),
    with_core<&configuration_sync_now, Nothing>("configuration.sync_now"),

    // address books and contacts
    with_core<&addressbooks_list, std::vector<model::AddressBook>>("addressbooks.list"),
    with_core<&contacts_list, std::vector<model::Contact>, OptIds, OptStr, U32, U32>(
        "contacts.list", "ab_ids", "query", "offset", "limit"),
    with_core<&contacts_get, model::Contact, Id>("contacts.get", "id"),
    with_core<&contacts_upsert, model::Contact, ContactDraft>("contacts.upsert", "contact"),
    with_core<&contacts_delete, Nothing, Id, Fp>("contacts.delete", "id", "expected_revision"),
    with_core<&contacts_directory_search, std::vector<support::DirectoryEntry>, Id, Str>(
        "contacts.directory_search", "account_id", "q"),
    unsupported<Job, Ids, Id>("contacts.move", "ids", "target_ab_id"),
    unsupported<Job, Ids, Id>("contacts.copy", "ids", "target_ab_id"),

    // file drive
    with_core<&drive_status, DriveLinkStatus, Id>("drive.status", "account"),
    with_core<&drive_start_link, DriveLinkStatus, Id>("drive.start_link", "account"),
    with_core<&drive_unlink, DriveLinkStatus, Id>("drive.unlink", "account"),
    with_core<&drive_set_url, DriveLinkStatus, Id, Str>("drive.set_url", "account", "url"),
    with_core<&drive_recent_folders, std::vector<DriveRecentFolder>, Id>("drive.recent_folders", "account"),
    with_core<&drive_spaces, std::vector<DriveSpace>, Id>("drive.spaces", "account"),
    with_core<&drive_children, Pair<std::vector<DriveNode>, OptStr>, Id, Str, OptStr>(
        "drive.children", "account", "folder", "page_token"),
    with_core<&drive_search, std::vector<DriveNode>, Id, Str>("drive.search", "account", "query"),
    with_core<&drive_save_messages, Job, Id, Ids, Str>("drive.save_messages", "account", "ids", "folder"),
    with_core<&drive_attach_copy, model::Draft, Id, DriveNode, Id>("drive.attach_copy", "account", "node",
                                                                   "draft"),
    with_core<&drive_create_link, Str, Id, Str, U8>("drive.create_link", "account", "node", "days"),
    with_core<&drive_open_item, Nothing, Id, Str>("drive.open_item", "account", "node"),

    // calendars and events
    with_core<&calendars_list, std::vector<CalendarView>>("calendars.list"),
    without_core<&calendars_palette, Plain<Strs>>("calendars.palette"),
    with_core<&calendars_set_colour, Nothing, Id, Str>("calendars.set_colour", "id", "colour"),
    with_core<&calendars_set_visible, Nothing, Id, bool>("calendars.set_visible", "id", "visible"),
    with_core<&events_range, std::vector<EventInstance>, When, When, OptIds>("events.range", "from", "to",
                                                                             "calendar_ids"),
    with_core<&events_range_listing, RangeListing, When, When, OptIds>("events.range_listing", "from", "to",
                                                                       "calendar_ids"),
    with_core<&events_get, EventDetail, Id>("events.get", "id"),
    with_core<&events_upsert, EventDetail, EventDraft, bool>("events.upsert", "event", "send_invites"),
    with_core<&events_delete, Nothing, Id, Fp, OptStr, bool>("events.delete", "id", "expected_revision",
                                                             "recurrence_id", "notify"),
    with_core<&events_respond, Nothing, Id, model::PartStat, OptStr>("events.respond", "id", "partstat",
                                                                     "comment"),
    with_core<&events_freebusy, std::vector<support::FreeBusy>, std::vector<model::Address>, When, When>(
        "events.freebusy", "attendees", "from", "to"),
    with_core<&events_add_meet, model::MeetLink, Id>("events.add_meet", "id"),
    without_core<&events_new_meet_link, model::MeetLink>("events.new_meet_link"),
    answered_inline<&events_recurrence_from_options, model::Recurrence, RecurrenceOptions>(
        "events.recurrence_from_options", "options"),
    with_core<&events_reminders_due, std::vector<ReminderNotice>>("events.reminders_due"),
    with_core<&events_reminder_snooze, Nothing, Str, U16>("events.reminder_snooze", "key", "minutes"),
    with_core<&events_reminder_dismiss, Nothing, Str>("events.reminder_dismiss", "key"),
    with_core<&events_move, Job, Ids, Id>("events.move", "ids", "target_calendar_id"),
    with_core<&events_copy, Job, Ids, Id>("events.copy", "ids", "target_calendar_id"),

    // folders
    with_core<&folders_tree, std::vector<FolderNode>, OptId>("folders.tree", "account_id"),
    with_core<&folders_set_shared_sync, Nothing, Id, bool>("folders.set_shared_sync", "id", "enabled"),
    with_core<&folders_create, model::Folder, Id, OptId, Str>("folders.create", "account_id", "parent_id",
                                                              "name"),
    with_core<&folders_rename, Nothing, Id, Str>("folders.rename", "id", "name"),
    with_core<&folders_mark_all_read, U32, Id>("folders.mark_all_read", "id"),
    with_core<&folders_empty, U32, Id, bool>("folders.empty", "id", "permanent"),
    with_core<&folders_delete, Nothing, Id, OptBool>("folders.delete", "id", "permanent"),
    unsupported<Job, Id, Id, OptId>("folders.move_to_account", "folder_id", "target_account_id",
                                    "target_parent_id"),
    unsupported<Job, Id, Id, OptId>("folders.copy_to_account", "folder_id", "target_account_id",
                                    "target_parent_id"),

    // jobs
    with_core<&jobs_list, std::vector<Job>>("jobs.list"),
    with_core<&jobs_get, JobDetail, Id>("jobs.get", "id"),
    with_core<&jobs_pause, Nothing, Id>("jobs.pause", "id"),
    with_core<&jobs_resume, Nothing, Id>("jobs.resume", "id"),
    with_core<&jobs_cancel, Nothing, Id>("jobs.cancel", "id"),
    with_core<&jobs_retry_failed, Nothing, Id>("jobs.retry_failed", "id"),

    // messages, mail download and storage
    with_core<&messages_unread_count, I64, OptId>("messages.unread_count", "profile_id"),
    with_core<&messages_folder_counts, UnifiedFolderCounts, OptId>("messages.folder_counts", "profile_id"),
    with_core<&storage_status, ContentCacheStatus>("storage.status"),
    with_core<&storage_set_cache_limit, ContentCacheStatus, U64>("storage.set_cache_limit", "bytes"),
    with_core<&messages_list, MessagePage, MessageQuery>("messages.list", "query"),
    with_core<&messages_download, Nothing, Id>("messages.download", "id"),
    with_core<&mail_download_policy, MailDownloadPolicy, Id>("mail.download_policy", "account"),
    with_core<&mail_set_download_policy, MailDownloadPolicy, Id, MailDownloadPolicy>(
        "mail.set_download_policy", "account", "policy"),
    with_core<&messages_page, CursorMessagePage, MessageQuery, OptStr>("messages.page", "query", "cursor"),
    with_core<&messages_count, U32, MessageQuery>("messages.count", "query"),
    with_core<&messages_get, MessageDetail, Id>("messages.get", "id"),
    with_core<&messages_get_whole, MessageDetail, Id>("messages.get_whole", "id"),
    with_core<&messages_get_whole_part, WholeBodyPart, Id, U32>("messages.get_whole_part", "id", "part"),
    with_core<&messages_invitation, std::optional<MailInvitation>, Id>("messages.invitation", "id"),
    with_core<&messages_accept_invitation, InvitationAcceptance, Id>("messages.accept_invitation", "id"),
    with_core<&messages_load_images, MessageDetail, Id, ImageLoadMode>("messages.load_images", "id", "mode"),
    with_core<&messages_search, MessagePage, Str, OptId>("messages.search", "query", "scope"),
    with_core<&messages_set_flags, Nothing, Ids, support::FlagsPatch>("messages.set_flags", "ids", "patch"),
    with_core<&messages_mark_not_junk, Nothing, Ids>("messages.mark_not_junk", "ids"),
    with_core<&messages_delete, Nothing, Ids, bool>("messages.delete", "ids", "permanent"),
    with_core<&messages_import_files, Job, Strs, Id>("messages.import_files", "paths", "folder_id"),
    with_core<&messages_export_eml, Job, Ids, Str>("messages.export_eml", "ids", "dir"),
    with_core<&messages_part, PartPath, Id, Str>("messages.part", "id", "part_id"),
    with_core<&messages_open_part, Nothing, Id, Str>("messages.open_part", "id", "part_id"),
    with_core<&messages_save_parts, SavePartsResult, Id, Strs, Str>("messages.save_parts", "id", "part_ids",
                                                                    "dir"),
    unsupported<Nothing, Ids, Ids, Ids>("messages.set_categories", "ids", "add", "remove"),
    unsupported<Nothing, Ids, OptStr, OptBool>("messages.set_followup", "ids", "due", "done"),
    with_core<&messages_move, std::optional<Job>, Ids, Id>("messages.move", "ids", "target_folder_id"),
    with_core<&messages_copy, Job, Ids, Id>("messages.copy", "ids", "target_folder_id"),

    // notes
    with_core<&notes_list, std::vector<model::Note>, OptId>("notes.list", "account_id"),
    with_core<&notes_get, model::Note, Str>("notes.get", "id"),
    with_core<&notes_versions, std::vector<model::NoteVersion>, Str>("notes.versions", "id"),
    with_core<&notes_upsert, model::Note, model::NoteDraft>("notes.upsert", "draft"),
    with_core<&notes_delete, Nothing, Str, I64>("notes.delete", "id", "expected_revision"),

    // automatic replies
    with_core<&oof_get, support::OofSettings, Id>("oof.get", "account_id"),
    with_core<&oof_set, Nothing, Id, support::OofSettings>("oof.set", "account_id", "settings"),

    // account profiles
    with_core<&profiles_get, model::AccountProfileState>("profiles.get"),
    with_core<&profiles_reorder, model::AccountProfileState, Ids>("profiles.reorder", "ids"),
    with_core<&profiles_save, model::AccountProfileState, model::AccountProfileInput>("profiles.save",
                                                                                      "input"),
    with_core<&profiles_select, model::AccountProfileState, OptId>("profiles.select", "id"),
    with_core<&profiles_delete, model::AccountProfileState, Id>("profiles.delete", "id"),

    // rules and quick steps
    unsupported<std::vector<Json>, Id>("rules.list", "account_id"),
    unsupported<Nothing, Json>("rules.save", "rule"),
    unsupported<Nothing, Id>("rules.delete", "id"),
    unsupported<Nothing, Id, Id>("rules.run_now", "rule_id", "folder_id"),
    unsupported<std::vector<Json>>("quicksteps.list"),
    unsupported<Nothing, Json>("quicksteps.save", "qs"),
    unsupported<Nothing, Id, Ids>("quicksteps.run", "qs_id", "message_ids"),

    // synchronisation
    with_core<&sync_now, Nothing, OptId>("sync.now", "account_id"),
    with_core<&sync_status, std::vector<SyncStatus>>("sync.status"),

    // task lists and tasks
    with_core<&tasklists_list, std::vector<model::TaskList>>("tasklists.list"),
    with_core<&tasks_list, std::vector<model::TaskDetail>, OptIds, std::optional<model::TaskStatus>, OptStr,
              U32, U32>("tasks.list", "list_ids", "status", "query", "offset", "limit"),
    with_core<&tasks_get, model::TaskDetail, Id>("tasks.get", "id"),
    with_core<&tasks_reminders_due, std::vector<TaskReminderNotice>>("tasks.reminders_due"),
    with_core<&tasks_reminder_snooze, Nothing, Str, U16>("tasks.reminder_snooze", "key", "minutes"),
    with_core<&tasks_reminder_dismiss, Nothing, Str>("tasks.reminder_dismiss", "key"),
    with_core<&tasks_upsert, model::TaskDetail, model::TaskDraft>("tasks.upsert", "draft"),
    with_core<&tasks_delete, Nothing, Id, Fp>("tasks.delete", "id", "expected_revision"),
};

struct ByName {
  bool operator()(const CommandEntry* a, const CommandEntry* b) const { return a->name < b->name; }
  bool operator()(const CommandEntry* a, std::string_view b) const { return a->name < b; }
};

const std::vector<const CommandEntry*>& sorted_table() {
  static const std::vector<const CommandEntry*> sorted = [] {
    std::vector<const CommandEntry*> out;
    out.reserve(std::size(kTable));
    for (const auto& entry : kTable) out.push_back(&entry);
    std::sort(out.begin(), out.end(), ByName{});
    return out;
  }();
  return sorted;
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
  // Every name is 7 to 36 bytes long.
  if (name.size() < 7 || name.size() > 36) return nullptr;
  const auto& sorted = sorted_table();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name, ByName{});
  if (it == sorted.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace quillpost_ipc::commands
