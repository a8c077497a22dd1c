/*
 * Finds a meeting invitation inside a stored mail message, describes it for display and accepts it
 * on request. Both entry points load the message, parse its calendar parts into one candidate, and
 * match that against stored events with the same UID. The match decides what follows: an existing
 * copy is answered in place, and a missing one is first imported into a personal calendar.
 * Accounts without scheduling can import but send no reply. Accepting holds the lock from the
 * account sync across import and reply, then drops it before requesting another sync.
 */
#include "quillpost_core/calendars/calendar/mail_invitations.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core {

namespace {

namespace model = quillpost_contracts::model;

// 32 MiB (32 * 1024 * 1024), the cap on how much of a raw message is read into memory for parsing.
constexpr std::uint64_t kMaxInvitationMessage = 33'554'432;

// Compares without regard to ASCII case. The length check comes first because the loop indexes b
// with a's length.
bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// An address belongs to the account if it equals the main address or one of its identities, so an
// invitation sent to an alias is still recognised.
bool address_is_own(const model::Account& account, std::string_view address) {
  if (same_address(account.email, address)) return true;
  for (const auto& identity : account.identities) {
    if (same_address(identity.email, address)) return true;
  }
  return false;
}

// Returns the one invitation the account may answer, or nothing. A part that fails a test is
// skipped and the next one is tried, so a broken attachment does not hide a good one; two usable
// parts with different UIDs, however, void the whole message.
std::optional<InvitationCandidate> read_invitation_calendar(std::string_view raw,
                                                            const model::Account& account) {
  auto parts = quillpost_mime::list_calendar_attachments(raw);
  if (!parts) return std::nullopt;
  std::optional<InvitationCandidate> chosen;
  for (auto& text : *parts) {
    if (text.size() > quillpost_ical::kMaxCalendarText) continue;
    // Only a part whose calendar asks for an answer is an invitation; the calendar's first METHOD says so.
    if (!quillpost_ical::protocol::calendar_method_is_request(text)) continue;
    auto calendar = quillpost_ical::read_calendar(text);
    if (!calendar) continue;
    const quillpost_ical::CalendarEvent* main = nullptr;
    for (const auto& e : calendar->events) {
      // An event without a recurrence id is the series itself or a single meeting; those with one
      // override an occurrence. The first such event stands for the calendar, and a calendar
      // holding overrides alone is skipped.
      if (!e.recurrence_id_line) {
        main = &e;
        break;
      }
    }
    if (!main || main->cancelled) continue;
    bool one_uid = true;
    // Overrides must share the main event's UID. A calendar mixing meetings is skipped, since one
    // answer could not cover them all.
    for (const auto& e : calendar->events) one_uid = one_uid && e.uid == main->uid;
    if (!one_uid) continue;
    // A meeting the account organises itself is not an invitation to it. Past this point the
    // organizer is known to be present, and later code dereferences it without checking.
    if (!main->organizer || main->organizer->email.empty() ||
        address_is_own(account, main->organizer->email)) {
      continue;
    }
    bool invited = false;
    for (const auto& attendee : main->attendees) {
      if (address_is_own(account, attendee.email)) {
        invited = true;
        break;
      }
    }
    if (!invited) continue;
    // With two different meetings in one message there is no telling which one an answer would
    // mean, so neither is offered.
    if (chosen && chosen->event.uid != main->uid) return std::nullopt;
    // The newer revision is told by the invited event's own SEQUENCE, not by the first such line of the
    // text: a time zone or an overridden occurrence may carry a number of its own before it.
    if (chosen && chosen->event.sequence > main->sequence) continue;
    // An equal sequence replaces the earlier choice: parts numbered 2, 1, 2 end with the third.
    // The event is copied and its text moved together, so a later import sends the same part that
    // was shown.
    chosen = InvitationCandidate{*main, std::move(text)};
  }
  return chosen;
}

// Grades how well a stored appointment fits the invitation. Attendee needs the same organizer and
// one of the account's addresses among the attendees; Plain is a copy with neither organizer nor
// attendees, which cannot prove the link; anything else, including a cancelled appointment, is
// None.
InvitationMatch invitation_matches_identity(const model::Event& appointment, const model::Account& account,
                                            std::string_view organizer) {
  if (appointment.status == model::EventStatus::Cancelled) return InvitationMatch::None;
  if (!appointment.organizer) {
    return appointment.attendees.empty() ? InvitationMatch::Plain : InvitationMatch::None;
  }
  if (!same_address(appointment.organizer->email, organizer)) return InvitationMatch::None;
  for (const auto& attendee : appointment.attendees) {
    if (address_is_own(account, attendee.address.email)) return InvitationMatch::Attendee;
  }
  return InvitationMatch::None;
}

namespace views {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;

/// A stored message with its account and the invitation it carries.
struct InvitationSource {
  model::Account account;
  InvitationCandidate invitation;
};

// An empty account means the message body is not cached, which the caller treats as "no
// invitation" and not as an error.
struct LoadedMessage {
  std::optional<model::Account> account;
  std::string raw;
};

// Either capability is enough to show an invitation: native iCalendar support allows the import,
// scheduling allows the reply.
bool eligible(const model::Account& account) {
  return account.capabilities.calendar_ical_native || account.capabilities.scheduling;
}

// Has three outcomes: an error when storage fails, an empty optional when the message holds
// nothing to answer or the account is not eligible, and otherwise the account together with its
// invitation.
boost::asio::awaitable<std::expected<std::optional<InvitationSource>, CoreError>> load_invitation_source(
    Core core, LocalId message) {
  // Runs as a storage task and returns copies of the account and the bytes, so nothing in the
  // result refers to the store or to the local account list.
  auto load = [id = message.value()](
                  const Store& store) -> std::expected<LoadedMessage, quillpost_store::StoreError> {
    auto row = QP_TRY(quillpost_store::get_message(store, id));
    if (!row.body_cached) return LoadedMessage{};
    auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
    const model::Account* owner = nullptr;
    for (const auto& account : accounts) {
      if (account.id == row.account_id) owner = &account;
    }
    if (!owner) return std::unexpected(quillpost_store::StoreError::not_found());
    auto record = QP_TRY(quillpost_store::load_message_record(store, id));
    auto bytes =
        QP_TRY(quillpost_store::blobs::read_blob_limited(store, record.blob_ref, kMaxInvitationMessage));
    return LoadedMessage{*owner, std::string(bytes.begin(), bytes.end())};
  };
  auto loaded = co_await run_storage_task(core, load);
  auto found = QP_CO_TRY(std::move(loaded));
  if (!found.account || !eligible(*found.account)) co_return std::nullopt;
  // Parsed here, after the store connection went back.
  auto invitation = read_invitation_calendar(found.raw, *found.account);
  if (!invitation) co_return std::nullopt;
  co_return InvitationSource{std::move(*found.account), std::move(*invitation)};
}

model::Address address_of(const quillpost_ical::CalendarUser& user) {
  model::Address out;
  out.name = user.name;
  out.email = user.email;
  return out;
}

// Narrower than eligible(): an account can pass that test and still be unable to send a reply.
bool schedules(const model::Account& account) { return account.capabilities.scheduling; }

/// A stored copy that holds the invitation, with how it matched.
struct MatchedCopy {
  // Points into the vector of copies given to matching_copies, which must outlive the match and
  // stay unchanged.
  const calendar::EventDetail* copy = nullptr;
  // True for an Attendee match alone; a Plain copy is listed but stays unverified.
  bool verified = false;
};

std::vector<MatchedCopy> matching_copies(const std::vector<calendar::EventDetail>& copies,
                                         const InvitationSource& source) {
  std::vector<MatchedCopy> matches;
  const auto& organizer = source.invitation.event.organizer->email;
  for (const auto& copy : copies) {
    const auto match = invitation_matches_identity(copy.event, source.account, organizer);
    if (match != InvitationMatch::None) matches.push_back({&copy, match == InvitationMatch::Attendee});
  }
  return matches;
}

bool accepted(const MatchedCopy& match) { return match.copy->event.my_partstat == model::PartStat::Accepted; }

// The busy appointments of the visible calendars that overlap the invitation, earliest first; none when
// availability cannot be checked here.
boost::asio::awaitable<std::optional<std::vector<InvitationConflict>>> find_conflicts(
    Core core, std::vector<calendar::CalendarView> calendars, InvitationSource source, std::size_t* count) {
  *count = 0;
  // The calendars and the source are held by value, so they survive the suspension below. The
  // count is written through a pointer, so the caller's variable must live until this coroutine
  // finishes.
  const auto& event = source.invitation.event;
  std::vector<LocalId> visible;
  for (const auto& view : calendars) {
    if (view.is_visible) visible.push_back(view.calendar.id);
  }
  // An event whose end is not after its start overlaps nothing, and too many visible calendars
  // exceed the range query's limit. Both give "unknown", which differs from an empty list of
  // conflicts.
  if (visible.empty() || visible.size() > calendar::kMaxRangeCalendars || !(event.start < event.end)) {
    co_return std::nullopt;
  }
  auto range = co_await calendar::events_in_range(core, event.start, event.end, std::move(visible));
  if (!range) co_return std::nullopt;
  std::vector<InvitationConflict> conflicts;
  for (const auto& instance : *range) {
    const auto& other = instance.event;
    // Copies of the invitation itself share its UID and are no conflict. Times are half-open: for
    // an invitation from 10:00 to 11:00, an appointment starting at 11:00 does not clash, while
    // one from 10:59 does.
    if (other.uid == event.uid || other.transparency != model::Transparency::Busy ||
        other.status == model::EventStatus::Cancelled || !(instance.start < event.end) ||
        !(event.start < instance.end)) {
      continue;
    }
    InvitationConflict conflict{other.title, instance.start, instance.end, ""};
    for (const auto& view : calendars) {
      if (view.calendar.id == other.calendar_id) {
        conflict.calendar = view.calendar.name;
        break;
      }
    }
    conflicts.push_back(std::move(conflict));
  }
  // Sorting comes before the cut below so that the earliest conflicts remain; equal starts keep
  // the order of the range query.
  std::ranges::stable_sort(conflicts, [](const auto& a, const auto& b) { return a.start < b.start; });
  *count = conflicts.size();
  // The count was taken before this cut: with eight overlaps the caller gets five entries and a
  // count of 8.
  if (conflicts.size() > 5) conflicts.resize(5);
  co_return conflicts;
}

CoreError unsupported(quillpost_contracts::provider::FixedText what) {
  return provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(what));
}

// The account's writable personal calendar an invitation is imported into: its default one, else any;
// the last of equal candidates in list order.
const calendar::CalendarView* import_target(const std::vector<calendar::CalendarView>& calendars,
                                            LocalId account) {
  const calendar::CalendarView* target = nullptr;
  for (const auto& view : calendars) {
    const auto& c = view.calendar;
    if (c.account_id != account || !c.can_write || c.is_shared) continue;
    // With A plain, B default and C plain, A is taken, B replaces it, and C fails all three tests,
    // leaving B. With no default calendar, each later candidate replaces the one before.
    if (!target || c.is_default || !target->calendar.is_default) target = &view;
  }
  return target;
}

}  // namespace

// Describes the invitation without sending a reply or importing anything. Failing to read the
// copies or the calendars fails the call, while conflicts that cannot be checked merely stay
// empty.
boost::asio::awaitable<std::expected<std::optional<MailInvitation>, CoreError>> mail_invitation(
    Core core, LocalId message) {
  auto loaded = co_await load_invitation_source(core, message);
  auto source = QP_CO_TRY(std::move(loaded));
  if (!source) co_return std::nullopt;
  const auto& event = source->invitation.event;
  auto found = co_await calendar::find_invitation_events(core, source->account.id, event.uid);
  auto copies = QP_CO_TRY(std::move(found));
  const auto matches = matching_copies(copies, *source);
  auto listed = co_await calendar::list_calendars(core);
  auto calendars = QP_CO_TRY(std::move(listed));

  MailInvitation out;
  out.title = event.summary;
  out.start = event.start;
  out.end = event.end;
  out.organizer = address_of(*event.organizer);
  out.conflicts = co_await find_conflicts(core, calendars, *source, &out.conflict_count);
  out.already_in_calendar = !matches.empty();
  out.already_accepted = std::ranges::any_of(matches, accepted);
  const bool verified = std::ranges::any_of(matches, &MatchedCopy::verified);
  // With no copy stored, accepting can import one and answer it. If copies exist, at least one
  // must be verified, because accept_mail_invitation refuses to answer an unverified one.
  out.can_respond = schedules(source->account) && (matches.empty() || verified);
  co_return out;
}

// Loads and matches everything afresh instead of relying on an earlier mail_invitation call, so
// the decision rests on the store as it is now. Cases that can be settled from stored data return
// before a session is opened.
boost::asio::awaitable<std::expected<InvitationAcceptance, CoreError>> accept_mail_invitation(
    Core core, LocalId message) {
  auto loaded = co_await load_invitation_source(core, message);
  auto source = QP_CO_TRY(std::move(loaded));
  if (!source) co_return std::unexpected(protocol_error("This message has no eligible calendar invitation."));
  const auto& account = source->account;
  const auto& event = source->invitation.event;
  auto found = co_await calendar::find_invitation_events(core, account.id, event.uid);
  auto copies = QP_CO_TRY(std::move(found));
  const auto matches = matching_copies(copies, *source);

  // The best copy: verified first, then accepted; the last of equal ones.
  const MatchedCopy* best = nullptr;
  for (const auto& match : matches) {
    // Pairs compare verified first, so a verified copy not yet accepted (true, false) beats an
    // unverified accepted one (false, true). The >= lets a later equal copy win.
    if (!best || std::pair{match.verified, accepted(match)} >= std::pair{best->verified, accepted(*best)}) {
      best = &match;
    }
  }
  // A live event with this UID that did not match blocks the import, which would otherwise act on
  // an appointment tied to someone else. If all the copies are cancelled, or there are none, the
  // import may go ahead.
  if (!best && std::ranges::any_of(copies, [](const calendar::EventDetail& copy) {
        return copy.event.status != model::EventStatus::Cancelled;
      })) {
    co_return std::unexpected(protocol_error("The calendar organizer does not match this invitation."));
  }
  if (best) {
    // The order matters: an accepted copy needs no reply, so it succeeds even when it is
    // unverified or the account cannot schedule.
    if (accepted(*best)) co_return InvitationAcceptance{false, true};
    if (!schedules(account)) co_return InvitationAcceptance{false, false};
    if (!best->verified) {
      co_return std::unexpected(
          protocol_error("The calendar has no verified organizer and attendee for this invitation."));
    }
  }

  auto session = QP_CO_TRY(account_setup::require_account_session(core, account.id));
  auto* service = session->calendar();
  if (!service) co_return std::unexpected(unsupported("Calendar responses"));
  // Declared outside the block so that the lock stays held through the import and the reply; being
  // optional, it can also be dropped early, before the final sync request.
  std::optional<quillpost_store::LockFile> lock;
  {
    auto locked = co_await folders::sync_account_and_wait(core, account.id);
    lock.emplace(QP_CO_TRY(std::move(locked)));
  }

  quillpost_contracts::identity::RemoteRef target;
  bool added = false;
  if (best) {
    target = best->copy->event.remote;
    if (!target.remote_rev)
      co_return std::unexpected(unsupported("This appointment has not synchronized yet."));
  } else {
    // The calendars are listed after the sync, so the import target is chosen from the refreshed
    // list.
    auto listed = co_await calendar::list_calendars(core);
    auto calendars = QP_CO_TRY(std::move(listed));
    const auto* into = import_target(calendars, account.id);
    if (!into) co_return std::unexpected(unsupported("No writable personal calendar for this account."));
    auto imported =
        co_await service->import_event(into->calendar.remote, source->invitation.calendar_text, event.uid);
    if (!imported) co_return std::unexpected(provider_error_to_core(imported.error()));
    // An appointment the calendar held already under the UID was not added by this answer.
    added = imported->is_imported();
    target = imported->remote();
  }

  // Only the import path gets here without scheduling, because an existing copy on such an account
  // has already returned above.
  if (!schedules(account)) {
    lock.reset();
    (void)co_await request_sync(core, account.id);
    co_return InvitationAcceptance{true, false};
  }
  auto replied = co_await service->respond_to_invitation(target, model::PartStat::Accepted, std::nullopt);
  if (!replied) {
    // The appointment is now in the calendar although the reply failed, so the call reports that
    // partial result. Without a fresh import nothing was gained, and the provider's error is
    // returned.
    if (added) co_return InvitationAcceptance{true, false};
    co_return std::unexpected(provider_error_to_core(replied.error()));
  }
  // The lock goes first so that it is not held during the request. The request's result is
  // ignored, since the answer has been sent and a failed sync request must not turn it into an
  // error.
  lock.reset();
  (void)co_await request_sync(core, account.id);
  co_return InvitationAcceptance{added, true};
}

}  // namespace views

}  // namespace quillpost_core
