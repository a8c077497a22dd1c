/*
 * Puts the shared identity, provider, support and model types into a TypeRegistry with one call to
 * register_shared_types. That function holds only lists of types; describe_all turns each list
 * into one describe_use call per type, all on the caller's registry. The registry runs a path's
 * registration function on its first reference and keeps the paths in the order of first
 * reference, so the sequence of the lists can show in what in_reference_order returns.
 */
#include "quillpost_contracts/shared_types.hpp"

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/compose_options.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_contracts/support/scheduling.hpp"

namespace quillpost_contracts {

namespace {

// The comma fold expands to one call per type, evaluated left to right, so describe_all<A,
// B>(registry) finishes A before it starts B. An empty list is valid and does nothing.
template <class... T>
void describe_all(types::TypeRegistry& registry) {
  (types::describe_use<T>(registry), ...);
}

}  // namespace

// A new shared type needs a place in one of these lists to be described from here. A type already
// reached through an earlier one keeps its first place, since the registry appends a path only
// when it has no entry yet.
void register_shared_types(types::TypeRegistry& registry) {
  describe_all<identity::LocalId, identity::Fingerprint, identity::RemoteRef>(registry);

  describe_all<provider::CapabilitySet>(registry);

  describe_all<support::Credentials, support::FreeBusy, support::DirectoryEntry, support::OofSettings,
               support::AccountSettings, support::SenderMode, support::DateRange, support::FlagsPatch,
               support::ComposeOptions>(registry);

  describe_all<model::AttachmentMeta, model::FollowUp, model::AttendeeKind, model::Attendee, model::Reminder,
               model::EventStatus, model::Transparency, model::MeetProvider, model::MeetLink,
               model::Recurrence, model::Importance, model::Message, model::Thread, model::Calendar,
               model::PartStat, model::AttendeeRole, model::Event, model::AddressBookKind, model::AddressBook,
               model::Labelled>(registry);
  describe_all<model::Job, model::JobItemState, model::ItemKind, model::JobItem, model::LocalOpKind,
               model::LocalOpState, model::LocalOp, model::Category, model::Contact, model::JobKind,
               model::JobState, model::JobProgress, model::Scope, model::OsIndexState, model::JsonValue,
               model::Note, model::NoteVersion, model::NoteDraft, model::AccountStatistics,
               model::AccountProfile>(registry);
  describe_all<model::AccountProfileInput, model::AccountProfileState, model::TaskDate, model::TaskStatus,
               model::TaskList, model::TaskDraft, model::Task, model::TaskDetail,
               model::AccountProfileSelection, model::NewAccountProfile, model::AccountKind,
               model::FolderRole, model::FolderCounts, model::Folder, model::Address, model::Flags,
               model::SyncWindow, model::AccountStatus, model::Identity, model::OAuthState, model::Account>(
      registry);
}

}  // namespace quillpost_contracts
