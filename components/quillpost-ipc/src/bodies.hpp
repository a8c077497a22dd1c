/*
 * Declares the functions that carry out the bridge's commands, grouped by area from accounts and
 * mail to notes and file drive. Nearly all are Boost.Asio coroutines: calling one only builds a
 * suspended awaitable, and its work begins when that is co_awaited or spawned. Parameters are
 * taken by value, so they live in the coroutine's own frame and stay valid across suspension
 * points after the caller's copies are gone. The return type carries no result, so an outcome has
 * to leave through the Call. Bodies that need no Core leave it out of their signature.
 */
#pragma once
// The command bodies that are built. Each answers its call exactly once; the core and the arguments
// have been taken and read by the table's frame before the body runs.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "call.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/assistant.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/drive/drive_records.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_core/mail/views/message_query.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_ipc/command_records.hpp"

namespace quillpost_ipc::commands {

using quillpost_contracts::identity::LocalId;
using quillpost_core::Core;

// accounts
boost::asio::awaitable<void> accounts_list(Call call, Core core);
// The settings are required here, unlike in accounts_setup. An absent profiles value means that no
// selection came with the call, which is not the same as a selection that is present but holds
// nothing.
boost::asio::awaitable<void> accounts_add(
    Call call, Core core, quillpost_contracts::support::AccountSettings settings,
    quillpost_contracts::support::Credentials credentials,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles);
// With both settings and account_id optional, four combinations can arrive and the types rule out
// none of them, so the body has to settle each. Credentials and attempt_id come with every call.
boost::asio::awaitable<void> accounts_setup(
    Call call, Core core, std::optional<quillpost_contracts::support::AccountSettings> settings,
    quillpost_contracts::support::Credentials credentials, std::string attempt_id,
    std::optional<LocalId> account_id,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles);
// A plain function, so it cannot co_await and must not block for long. Its parameters name no
// attempt; whatever tells which one is meant has to be reached through the Call or through state
// held elsewhere.
void accounts_cancel_setup(Call call);

// agent access, for the settings window only (agent_commands.cpp)
boost::asio::awaitable<void> agents_status(Call call);
// Ids in the agent commands are text, not the LocalId used for accounts and mail. The compiler
// therefore cannot catch the id of a connection being passed where that of a grant or an approval
// is due.
boost::asio::awaitable<void> agents_connection(Call call, std::string id);
boost::asio::awaitable<void> agents_rotate_token(Call call, std::string id);
// The input is general JSON instead of a typed record, so this signature fixes no field names and
// a value of the wrong shape has to be dealt with past this point.
boost::asio::awaitable<void> agents_create_grant(Call call,
                                                 JsonArg<quillpost_contracts::model::JsonValue> input);
// The id travels beside the input, whose type is the same as in agents_create_grant; nothing in
// the types tells a complete grant from a partial one.
boost::asio::awaitable<void> agents_update_grant(Call call, std::string id,
                                                 JsonArg<quillpost_contracts::model::JsonValue> input);
boost::asio::awaitable<void> agents_revoke_grant(Call call, std::string id);
boost::asio::awaitable<void> agents_repair_journal(Call call);
// One command carries both decisions, with approve choosing between them. There is no third value
// for undecided, so the caller must not send it before a decision exists.
boost::asio::awaitable<void> agents_review_approval(Call call, std::string id, bool approve);

// local AI control (ai_commands.cpp)
boost::asio::awaitable<void> ai_status(Call call);
boost::asio::awaitable<void> ai_activate(Call call, bool accept_embedding_terms);
boost::asio::awaitable<void> ai_choice(Call call, quillpost_core::ai::AiChoice choice);
boost::asio::awaitable<void> ai_reminder_claim(Call call);
// Pause, resume and cancel take the Call alone. No parameter picks a download, so which one they
// act on follows from state kept outside these signatures.
boost::asio::awaitable<void> ai_download_pause(Call call);
boost::asio::awaitable<void> ai_download_resume(Call call);
boost::asio::awaitable<void> ai_download_cancel(Call call);
// The flag keeps switching off apart from removing the models, so both cases need handling: off
// with the models kept, and off with them removed.
boost::asio::awaitable<void> ai_deactivate(Call call, bool remove_models);
// Takes no Core, unlike ai_compose_instruction and the assistant commands after it, so everything
// about the text to rewrite has to be in the input record.
boost::asio::awaitable<void> ai_rewrite_selection(Call call, quillpost_core::ai_runtime::RewriteInput input);
boost::asio::awaitable<void> ai_compose_instruction(
    Call call, Core core, quillpost_core::ai_compose::ComposeInstructionInput input);
// Planning and executing are separate calls with separate input types. No C++ state passes between
// them through these signatures: what the execution needs must be in its own input or have been
// stored in between.
boost::asio::awaitable<void> ai_assistant_plan(Call call, Core core,
                                               quillpost_core::ai_assistant::AssistantPlanInput input);
boost::asio::awaitable<void> ai_assistant_execute(Call call, Core core,
                                                  quillpost_core::ai_assistant::AssistantExecuteInput input);
boost::asio::awaitable<void> ai_assistant_select_account(
    Call call, Core core, quillpost_core::ai_assistant::AssistantAccountSelectionInput input);
boost::asio::awaitable<void> ai_assistant_update_content(
    Call call, Core core, quillpost_core::ai_assistant::AssistantMailEditInput input);
// The account commands go on from here, with sign-in and configuration among them, up to
// accounts_update.
boost::asio::awaitable<void> accounts_probe(Call call, Core core, std::string email);
boost::asio::awaitable<void> accounts_probe_workspace(Call call, Core core, std::string email);
// The only probe of the three that is given a URL as well. Both texts are std::string, so swapping
// email and ews_url still compiles.
boost::asio::awaitable<void> accounts_probe_exchange(Call call, Core core, std::string email,
                                                     std::string ews_url);
void accounts_icloud_settings(Call call);
// One call carries one identity and one text, so changing two identities of an account takes two
// calls. The text is not optional: an empty string is a present value, not a missing one.
boost::asio::awaitable<void> accounts_set_signature(Call call, Core core, LocalId account,
                                                    std::string identity_email, std::string signature_text);
boost::asio::awaitable<void> accounts_remove(Call call, Core core, LocalId id);
// Has the same parameters as accounts_remove. Giving up transfers is chosen by calling this
// command, not by a flag, so a mix-up between the two shows no type error.
boost::asio::awaitable<void> accounts_cancel_transfers_and_remove(Call call, Core core, LocalId id);
boost::asio::awaitable<void> configuration_status(Call call, Core core);
// The two values vary independently. The directory can be absent while enabled is true, for
// example, and that case needs an answer as much as the complete one.
boost::asio::awaitable<void> configuration_configure(Call call, Core core, bool enabled,
                                                     std::optional<std::string> directory);
boost::asio::awaitable<void> configuration_sync_now(Call call, Core core);
boost::asio::awaitable<void> accounts_statistics(Call call, Core core, LocalId id);
boost::asio::awaitable<void> accounts_google_availability(Call call, Core core);
boost::asio::awaitable<void> accounts_microsoft_availability(Call call, Core core);
// Both optional values may be missing at once; the sign-in then starts with no existing account
// named and no address to suggest.
boost::asio::awaitable<void> accounts_microsoft_sign_in(Call call, Core core, std::optional<LocalId> id,
                                                        std::optional<std::string> login_hint);
boost::asio::awaitable<void> accounts_reconnect(Call call, Core core, LocalId id);
// Display name, colour and sync window are required even when id names an existing account, in
// contrast to the Microsoft sign-in. The name and the colour are neighbouring strings, so their
// order has to be watched.
boost::asio::awaitable<void> accounts_google_sign_in(
    Call call, Core core, std::optional<LocalId> id, std::string display_name, std::string colour,
    quillpost_contracts::model::SyncWindow sync_window, std::optional<std::string> login_hint,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles);
boost::asio::awaitable<void> accounts_google_authorize_deletion(Call call, Core core, LocalId id);
// In JSON a missing member and a member set to null are different things. A typed record of plain
// optionals would merge the two, and "leave it alone" could no longer be told from "clear it".
boost::asio::awaitable<void> accounts_update(Call call, Core core, LocalId id,
                                             quillpost_contracts::model::JsonValue patch);

// settings
boost::asio::awaitable<void> settings_get(Call call, Core core);
// There is no separate key parameter: the JSON value itself has to say which settings it touches,
// so one call can carry several.
boost::asio::awaitable<void> settings_set(Call call, Core core, quillpost_contracts::model::JsonValue patch);

// compose
boost::asio::awaitable<void> compose_new(Call call, Core core, quillpost_contracts::model::ComposeKind kind,
                                         std::optional<LocalId> source_id, std::optional<LocalId> account_id);
boost::asio::awaitable<void> compose_accounts(Call call, Core core);
// The source is required here, while compose_new can do without one: a blank message has no
// source, but a history has to start from something.
boost::asio::awaitable<void> compose_thread_history(Call call, Core core, LocalId source_id);
// The draft comes as one record with no id or revision beside it, whereas compose_discard takes
// those two as separate values.
boost::asio::awaitable<void> compose_save(Call call, Core core, quillpost_contracts::model::Draft draft);
// The expected revision is the one the caller last saw, which lets a later save be noticed. If the
// caller holds revision 4 and another save has made it 5, the numbers differ and the discard would
// hit text the caller has not seen.
boost::asio::awaitable<void> compose_discard(Call call, Core core, LocalId draft_id,
                                             std::uint32_t expected_revision);
// Receives the draft's id and not its text. Anything typed after the last compose_save cannot
// reach this body through its parameters, so saving has to come first.
boost::asio::awaitable<void> compose_send(Call call, Core core, LocalId draft_id,
                                          JsonArg<SendOptionsShape> options);
// The body is given file names, not contents, so a file may have gone or changed by the time it is
// read. The type also allows an empty list and the same path twice.
boost::asio::awaitable<void> compose_attach(Call call, Core core, LocalId draft_id,
                                            std::vector<std::string> paths);
boost::asio::awaitable<void> compose_attach_inline(Call call, Core core, LocalId draft_id, std::string path);
boost::asio::awaitable<void> compose_images(Call call, Core core, LocalId draft_id);

// storage, download policy, counts and jobs
boost::asio::awaitable<void> storage_status(Call call, Core core);
// The unit is bytes: a limit of 500 MiB is passed as 524288000. The type is unsigned, so a
// negative limit cannot be expressed, but zero can.
boost::asio::awaitable<void> storage_set_cache_limit(Call call, Core core, std::uint64_t bytes);
boost::asio::awaitable<void> mail_download_policy(Call call, Core core, LocalId account);
boost::asio::awaitable<void> mail_set_download_policy(Call call, Core core, LocalId account,
                                                      quillpost_core::MailDownloadPolicy policy);
// Without a profile_id no profile narrows the count. The same holds for messages_folder_counts,
// and the two need the same profile if their numbers are to be shown together.
boost::asio::awaitable<void> messages_unread_count(Call call, Core core, std::optional<LocalId> profile_id);
boost::asio::awaitable<void> messages_folder_counts(Call call, Core core, std::optional<LocalId> profile_id);
boost::asio::awaitable<void> jobs_list(Call call, Core core);

// jobs: detail, control, and the export and import of message files
boost::asio::awaitable<void> jobs_get(Call call, Core core, LocalId id);
// A job id can outlast the state the caller saw. The job may finish between the listing and this
// call, so pausing, resuming and cancelling cannot take for granted that it is still running.
boost::asio::awaitable<void> jobs_pause(Call call, Core core, LocalId id);
boost::asio::awaitable<void> jobs_resume(Call call, Core core, LocalId id);
boost::asio::awaitable<void> jobs_cancel(Call call, Core core, LocalId id);
boost::asio::awaitable<void> jobs_retry_failed(Call call, Core core, LocalId id);
// Takes a directory and not a file name, because one call may carry several messages; a separate
// name for each has to be made further on.
boost::asio::awaitable<void> messages_export_eml(Call call, Core core, std::vector<LocalId> ids,
                                                 std::string dir);
boost::asio::awaitable<void> messages_import_files(Call call, Core core, std::vector<std::string> paths,
                                                   LocalId folder_id);

// events
void events_recurrence_from_options(Call call);

// address books and contacts
boost::asio::awaitable<void> addressbooks_list(Call call, Core core);
// Three states of ab_ids need keeping apart: absent, present but empty, and present with ids.
// Paging is by offset, so with a limit of 50 the third page starts at 100. Adding offset and limit
// in 32 bits wraps past 4294967295; widen before adding.
boost::asio::awaitable<void> contacts_list(Call call, Core core, std::optional<std::vector<LocalId>> ab_ids,
                                           std::optional<std::string> query, std::uint32_t offset,
                                           std::uint32_t limit);
boost::asio::awaitable<void> contacts_get(Call call, Core core, LocalId id);
// Tied to one account, which is why account_id is required, while contacts_list can span several
// address books or name none.
boost::asio::awaitable<void> contacts_directory_search(Call call, Core core, LocalId account_id,
                                                       std::string q);
// Creating and changing share this command. No id stands beside the draft to say which is meant,
// so the draft itself has to tell.
boost::asio::awaitable<void> contacts_upsert(Call call, Core core,
                                             quillpost_core::contacts::ContactDraft contact);
// The revision is a fingerprint and not a counter as for drafts: it can tell unchanged from
// changed, but should not be read as newer or older.
boost::asio::awaitable<void> contacts_delete(Call call, Core core, LocalId id,
                                             quillpost_contracts::identity::Fingerprint expected_revision);

// Task lists and tasks, keyed by LocalId; tasks_list pages by offset and limit in the same way as
// contacts_list.
boost::asio::awaitable<void> tasklists_list(Call call, Core core);
// The three optional filters are independent, which gives eight combinations of present and
// absent. An absent status asks for no status filter and is not itself a status.
boost::asio::awaitable<void> tasks_list(Call call, Core core, std::optional<std::vector<LocalId>> list_ids,
                                        std::optional<quillpost_contracts::model::TaskStatus> status,
                                        std::optional<std::string> query, std::uint32_t offset,
                                        std::uint32_t limit);
boost::asio::awaitable<void> tasks_get(Call call, Core core, LocalId id);
boost::asio::awaitable<void> tasks_upsert(Call call, Core core, quillpost_contracts::model::TaskDraft draft);
boost::asio::awaitable<void> tasks_delete(Call call, Core core, LocalId id,
                                          quillpost_contracts::identity::Fingerprint expected_revision);

// invitation replies
boost::asio::awaitable<void> events_respond(Call call, Core core, LocalId id,
                                            quillpost_contracts::model::PartStat partstat,
                                            std::optional<std::string> comment);
// Both ends of the range have the same type, so exchanging them compiles. Nothing in the signature
// ensures that from comes before to, or that there is at least one attendee.
boost::asio::awaitable<void> events_freebusy(Call call, Core core,
                                             std::vector<quillpost_contracts::model::Address> attendees,
                                             quillpost_contracts::DateTime from,
                                             quillpost_contracts::DateTime to);

// assistant rules
boost::asio::awaitable<void> ai_assistant_rules(Call call, Core core);
boost::asio::awaitable<void> ai_assistant_update_rules(Call call, Core core,
                                                       quillpost_contracts::model::AssistantRules rules);

// meeting links
boost::asio::awaitable<void> events_new_meet_link(Call call);
// Works on a stored event, hence the Core and the id. events_new_meet_link takes neither, so it is
// given no event to put a link into.
boost::asio::awaitable<void> events_add_meet(Call call, Core core, LocalId id);

// reminders
boost::asio::awaitable<void> events_reminders_due(Call call, Core core);
// The 16-bit unsigned type allows 0 to 65535 minutes, or about 45 and a half days; a week is 10080
// and fits. The reminder is addressed by a text key, not by the LocalId of its event.
boost::asio::awaitable<void> events_reminder_snooze(Call call, Core core, std::string key,
                                                    std::uint16_t minutes);
boost::asio::awaitable<void> events_reminder_dismiss(Call call, Core core, std::string key);
// The task reminder commands repeat the signatures of the event ones. A key taken from one list
// can be handed to the other family without a type error, so the two must be kept apart by the
// caller.
boost::asio::awaitable<void> tasks_reminders_due(Call call, Core core);
boost::asio::awaitable<void> tasks_reminder_snooze(Call call, Core core, std::string key,
                                                   std::uint16_t minutes);
boost::asio::awaitable<void> tasks_reminder_dismiss(Call call, Core core, std::string key);

// notes
boost::asio::awaitable<void> notes_list(Call call, Core core, std::optional<LocalId> account_id);
boost::asio::awaitable<void> notes_get(Call call, Core core, std::string id);
boost::asio::awaitable<void> notes_versions(Call call, Core core, std::string id);
boost::asio::awaitable<void> notes_upsert(Call call, Core core, quillpost_contracts::model::NoteDraft draft);
// The revision is a signed 64-bit number, while drafts use an unsigned 32-bit one. Storing it in
// the narrower type would cut off large values.
boost::asio::awaitable<void> notes_delete(Call call, Core core, std::string id,
                                          std::int64_t expected_revision);

// calendars and appointments
boost::asio::awaitable<void> calendars_list(Call call, Core core);
// Asked for without a Core or an account, so no stored calendar is passed in for the palette to
// depend on.
boost::asio::awaitable<void> calendars_palette(Call call);
boost::asio::awaitable<void> calendars_set_colour(Call call, Core core, LocalId id, std::string colour);
boost::asio::awaitable<void> calendars_set_visible(Call call, Core core, LocalId id, bool visible);
// An empty calendar_ids list and an absent one are different requests: the first names no
// calendar, the second sets no restriction. Testing only for emptiness after value_or would merge
// them.
boost::asio::awaitable<void> events_range(Call call, Core core, quillpost_contracts::DateTime from,
                                          quillpost_contracts::DateTime to,
                                          std::optional<std::vector<LocalId>> calendar_ids);
boost::asio::awaitable<void> events_get(Call call, Core core, LocalId id);
boost::asio::awaitable<void> events_upsert(Call call, Core core, quillpost_core::calendar::EventDraft event,
                                           bool send_invites);
// The recurrence_id names one occurrence of a repeating event, as RECURRENCE-ID does in iCalendar.
// Left absent, no single occurrence is picked and the call concerns the event behind the id.
boost::asio::awaitable<void> events_delete(Call call, Core core, LocalId id,
                                           quillpost_contracts::identity::Fingerprint expected_revision,
                                           std::optional<std::string> recurrence_id, bool notify);
// Many ids share one target. events_copy has exactly the same signature, so a mix-up of the two
// compiles and would show only in what happens to the source events.
boost::asio::awaitable<void> events_move(Call call, Core core, std::vector<LocalId> ids, LocalId target);
boost::asio::awaitable<void> events_copy(Call call, Core core, std::vector<LocalId> ids, LocalId target);

// attachments, remote pictures and external links
boost::asio::awaitable<void> app_open_external(Call call, std::string url);
// A part_id has meaning only within its message, so id and part_id must come from the same one.
boost::asio::awaitable<void> messages_part(Call call, Core core, LocalId id, std::string part_id);
boost::asio::awaitable<void> messages_open_part(Call call, Core core, LocalId id, std::string part_id);
boost::asio::awaitable<void> messages_save_parts(Call call, Core core, LocalId id,
                                                 std::vector<std::string> part_ids, std::string dir);
boost::asio::awaitable<void> messages_load_images(Call call, Core core, LocalId id,
                                                  quillpost_core::images::ImageLoadMode mode);

// messages
boost::asio::awaitable<void> messages_set_flags(Call call, Core core, std::vector<LocalId> ids,
                                                quillpost_contracts::support::FlagsPatch patch);

boost::asio::awaitable<void> messages_list(Call call, Core core, quillpost_core::views::MessageQuery query);
// Pages by a text cursor and not by offset. The query is passed again with each page, since a
// cursor is tied to the query it was made for; the first page is asked for without one.
boost::asio::awaitable<void> messages_page(Call call, Core core, quillpost_core::views::MessageQuery query,
                                           std::optional<std::string> cursor);
boost::asio::awaitable<void> messages_count(Call call, Core core, quillpost_core::views::MessageQuery query);
boost::asio::awaitable<void> messages_get(Call call, Core core, LocalId id);
boost::asio::awaitable<void> messages_get_whole(Call call, Core core, LocalId id);
// Here part is a number, unrelated to the text part_id of messages_part. The id must be the one
// given to messages_get_whole.
boost::asio::awaitable<void> messages_get_whole_part(Call call, Core core, LocalId id, std::uint32_t part);
boost::asio::awaitable<void> messages_leave_whole(Call call, Core core, LocalId id);
boost::asio::awaitable<void> messages_invitation(Call call, Core core, LocalId id);
boost::asio::awaitable<void> messages_accept_invitation(Call call, Core core, LocalId id);
// The scope is a bare LocalId, so its type does not say which kind of object it names.
boost::asio::awaitable<void> messages_search(Call call, Core core, std::string query,
                                             std::optional<LocalId> scope);
boost::asio::awaitable<void> messages_mark_not_junk(Call call, Core core, std::vector<LocalId> ids);
boost::asio::awaitable<void> messages_delete(Call call, Core core, std::vector<LocalId> ids, bool permanent);
boost::asio::awaitable<void> messages_copy(Call call, Core core, std::vector<LocalId> ids, LocalId target);
boost::asio::awaitable<void> messages_download(Call call, Core core, LocalId id);
boost::asio::awaitable<void> messages_move(Call call, Core core, std::vector<LocalId> ids, LocalId target);

// folders
boost::asio::awaitable<void> folders_tree(Call call, Core core, std::optional<LocalId> account_id);
// The account is passed separately because parent_id may be absent, and then no parent folder
// could supply it.
boost::asio::awaitable<void> folders_create(Call call, Core core, LocalId account_id,
                                            std::optional<LocalId> parent_id, std::string name);
boost::asio::awaitable<void> folders_rename(Call call, Core core, LocalId id, std::string name);
// Being optional, permanent has three cases here, unlike in messages_delete and folders_empty.
// Testing the optional itself asks whether a value came: one that holds false still converts to
// true, so the value inside has to be read.
boost::asio::awaitable<void> folders_delete(Call call, Core core, LocalId id, std::optional<bool> permanent);
boost::asio::awaitable<void> folders_set_shared_sync(Call call, Core core, LocalId id, bool enabled);
boost::asio::awaitable<void> folders_mark_all_read(Call call, Core core, LocalId id);
boost::asio::awaitable<void> folders_empty(Call call, Core core, LocalId id, bool permanent);

// account profiles
boost::asio::awaitable<void> profiles_get(Call call, Core core);
// The order of the ids is the request itself: with profiles A, B and C, passing C, A, B asks for C
// first. The type rules out neither a repeated id nor a missing one.
boost::asio::awaitable<void> profiles_reorder(Call call, Core core, std::vector<LocalId> ids);
boost::asio::awaitable<void> profiles_save(Call call, Core core,
                                           quillpost_contracts::model::AccountProfileInput input);
// A call without an id is valid and names no profile, so a selection can also be cleared this way.
boost::asio::awaitable<void> profiles_select(Call call, Core core, std::optional<LocalId> id);
boost::asio::awaitable<void> profiles_delete(Call call, Core core, LocalId id);

// sync
boost::asio::awaitable<void> sync_now(Call call, Core core, std::optional<LocalId> account_id);
boost::asio::awaitable<void> sync_status(Call call, Core core);

// file drive
boost::asio::awaitable<void> drive_status(Call call, Core core, LocalId account);
boost::asio::awaitable<void> drive_start_link(Call call, Core core, LocalId account);
boost::asio::awaitable<void> drive_unlink(Call call, Core core, LocalId account);
boost::asio::awaitable<void> drive_set_url(Call call, Core core, LocalId account, std::string url);
boost::asio::awaitable<void> drive_recent_folders(Call call, Core core, LocalId account);
boost::asio::awaitable<void> drive_spaces(Call call, Core core, LocalId account);
// The folder is text, as drive items are not keyed by LocalId. An absent page_token asks for the
// first page; later tokens come from earlier answers, so pages are fetched in sequence.
boost::asio::awaitable<void> drive_children(Call call, Core core, LocalId account, std::string folder,
                                            std::optional<std::string> page_token);
boost::asio::awaitable<void> drive_search(Call call, Core core, LocalId account, std::string query);
boost::asio::awaitable<void> drive_save_messages(Call call, Core core, LocalId account,
                                                 std::vector<LocalId> ids, std::string folder);
// Takes the whole node instead of its id, so the caller's knowledge of the item comes along; it
// was read earlier and may be out of date by now.
boost::asio::awaitable<void> drive_attach_copy(Call call, Core core, LocalId account,
                                               quillpost_core::drive::DriveNode node, LocalId draft);
// An 8-bit type holds 0 to 255 days. Converting 300 to it unchecked gives 44, so the range has to
// be tested before narrowing.
boost::asio::awaitable<void> drive_create_link(Call call, Core core, LocalId account, std::string node,
                                               std::uint8_t days);
boost::asio::awaitable<void> drive_open_item(Call call, Core core, LocalId account, std::string node);

// automatic replies
boost::asio::awaitable<void> oof_get(Call call, Core core, LocalId account_id);
boost::asio::awaitable<void> oof_set(Call call, Core core, LocalId account_id,
                                     quillpost_contracts::support::OofSettings settings);

}  // namespace quillpost_ipc::commands
