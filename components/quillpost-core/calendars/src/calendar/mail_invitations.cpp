#include "quillpost_core/calendars/calendar/mail_invitations.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/mime_writer.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core {

namespace {

namespace model = quillpost_contracts::model;

constexpr std::uint64_t kMaxInvitationMessage = 33'554'432;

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

bool address_is_own(const model::Account& account, std::string_view address) {
  if (same_address(account.email, address)) return true;
  for (const auto& identity : account.identities) {
    if (same_address(identity.email, address)) return true;
  }
  return false;
}

namespace {

// A property of a calendar text longer than this is left out of what an invitation reads.
constexpr std::size_t kMaxInvitationProperty = 262'144;
// The parts of a message looked at for calendar texts too large for the attachment listing.
constexpr std::size_t kMaxInvitationParts = 16;

// A calendar text without its oversized properties (a long DESCRIPTION, an attached file), each named in
// `left_out`. A property is its first line and the folded lines after it.
std::string without_long_properties(std::string_view text, std::vector<std::string>& left_out) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // One property: up to the line break that no folding space or tab follows.
    std::size_t end = at;
    for (;;) {
      const auto lf = text.find('\n', end);
      if (lf == std::string_view::npos) {
        end = text.size();
        break;
      }
      end = lf + 1;
      if (end >= text.size() || (text[end] != ' ' && text[end] != '\t')) break;
    }
    const std::string_view property = text.substr(at, end - at);
    if (property.size() > kMaxInvitationProperty) {
      const auto name_end = property.find_first_of(";:");
      std::string name(property.substr(0, std::min<std::size_t>(name_end, 64)));
      left_out.push_back("The invitation's " + name + " is too long to show (" +
                         std::to_string(property.size() / 1024) + " KiB)");
    } else {
      out.append(property);
    }
    at = end;
  }
  return out;
}

// The calendar texts of a message when the listing refused one as too large: each part whose content is a
// calendar, with its oversized properties left out (and named in `left_out`).
std::vector<std::string> shortened_calendar_parts(std::string_view raw, std::vector<std::string>& left_out) {
  std::vector<std::string> texts;
  for (std::size_t part = 1; part <= kMaxInvitationParts; ++part) {
    // Parts past the last, and parts that are no attachment (the message's text), answer none.
    auto content = quillpost_mime::extract_part_content(raw, std::to_string(part));
    if (!content) continue;
    std::string_view text = **content;
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos || !text.substr(begin).starts_with("BEGIN:VCALENDAR")) continue;
    if (text.size() <= quillpost_ical::kMaxCalendarText) {
      texts.emplace_back(text);
      continue;
    }
    std::vector<std::string> notes;
    std::string shortened = without_long_properties(text, notes);
    if (shortened.size() > quillpost_ical::kMaxCalendarText) continue;
    left_out.insert(left_out.end(), notes.begin(), notes.end());
    texts.push_back(std::move(shortened));
  }
  return texts;
}

}  // namespace

std::optional<InvitationCandidate> read_invitation_calendar(std::string_view raw,
                                                            const model::Account& account) {
  auto listed = quillpost_mime::list_calendar_attachments(raw);
  std::vector<std::string> left_out;
  std::vector<std::string> parts;
  if (listed) {
    parts = std::move(*listed);
  } else if (listed.error().is(quillpost_contracts::provider::ProviderErrorKind::TooLarge)) {
    // An invitation with a huge description is still an invitation: it is read without what is too long.
    parts = shortened_calendar_parts(raw, left_out);
  } else {
    return std::nullopt;
  }
  std::optional<InvitationCandidate> chosen;
  for (auto& text : parts) {
    if (text.size() > quillpost_ical::kMaxCalendarText) continue;
    // Only a part whose calendar asks for an answer is an invitation; the calendar's first METHOD says so.
    if (!quillpost_ical::protocol::calendar_method_is_request(text)) continue;
    auto calendar = quillpost_ical::read_calendar(text);
    if (!calendar) continue;
    const quillpost_ical::CalendarEvent* main = nullptr;
    for (const auto& e : calendar->events) {
      if (!e.recurrence_id_line) {
        main = &e;
        break;
      }
    }
    if (!main || main->cancelled) continue;
    bool one_uid = true;
    for (const auto& e : calendar->events) one_uid = one_uid && e.uid == main->uid;
    if (!one_uid) continue;
    // An event whose DTEND does not follow its DTSTART is one no calendar keeps: the calendar refuses the
    // appointment, so nothing can be added or answered.
    const bool backwards = std::ranges::any_of(calendar->events, [](const quillpost_ical::CalendarEvent& e) {
      return !e.end_line.empty() && !(e.start < e.end);
    });
    if (backwards) continue;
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
    if (chosen && chosen->event.uid != main->uid) return std::nullopt;
    // The newer revision is told by the invited event's own SEQUENCE, not by the first such line of the
    // text: a time zone or an overridden occurrence may carry a number of its own before it.
    if (chosen && chosen->event.sequence > main->sequence) continue;
    chosen = InvitationCandidate{*main, std::move(text), {}};
  }
  if (chosen) {
    chosen->unread = std::move(left_out);
    chosen->unread.insert(chosen->unread.end(), chosen->event.unread.begin(), chosen->event.unread.end());
  }
  return chosen;
}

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

struct LoadedMessage {
  std::optional<model::Account> account;
  std::string raw;
};

// Answers by mail: an account of a kind that sends mail, with mail.
bool answers_by_mail(const model::Account& account) {
  const auto& behaviour = quillpost_contracts::provider::behaviour_of(account.kind);
  return !behaviour.built_in && behaviour.offered_for_compose && account.capabilities.mail;
}

bool eligible(const model::Account& account) {
  return account.capabilities.calendar_ical_native || account.capabilities.scheduling ||
         answers_by_mail(account);
}

boost::asio::awaitable<std::expected<std::optional<InvitationSource>, CoreError>> load_invitation_source(
    Core core, LocalId message) {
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
    if (!eligible(*owner)) return LoadedMessage{};
    auto record = QP_TRY(quillpost_store::load_message_record(store, id));
    auto bytes =
        QP_TRY(quillpost_store::blobs::read_blob_limited(store, record.blob_ref, kMaxInvitationMessage));
    return LoadedMessage{*owner, std::string(bytes.begin(), bytes.end())};
  };
  auto loaded = co_await run_storage_task(core, load);
  auto found = QP_CO_TRY(std::move(loaded));
  if (!found.account) co_return std::nullopt;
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

// The right side of a reply's Message-ID: the answering address's domain, as RFC 5322 asks of a unique
// identifier; "localhost" only when that address has none.
std::string message_id_domain(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 >= address.size()) return "localhost";
  const auto domain = address.substr(at + 1);
  const bool plain = std::ranges::all_of(domain, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  return plain ? std::string(domain) : std::string("localhost");
}

struct AnswerWords {
  std::string_view ical;
  std::string_view subject;
  std::string_view sentence;
};

AnswerWords words_of(model::PartStat answer) {
  switch (answer) {
    case model::PartStat::Declined:
      return {"DECLINED", "Declined: ", " has declined the invitation \""};
    case model::PartStat::Tentative:
      return {"TENTATIVE", "Tentative: ", " has tentatively accepted the invitation \""};
    default:
      return {"ACCEPTED", "Accepted: ", " has accepted the invitation \""};
  }
}

// The reply message: a short text for people and the REPLY for calendars, as alternatives.
std::expected<std::string, CoreError> reply_message(const quillpost_ical::CalendarEvent& event,
                                                    const quillpost_ical::CalendarUser& me,
                                                    model::PartStat answer,
                                                    quillpost_contracts::DateTime now) {
  namespace mime = quillpost_mime;
  const auto words = words_of(answer);
  quillpost_ical::ReplyRequest reply;
  reply.event = &event;
  reply.attendee = me;
  reply.partstat = std::string(words.ical);
  reply.stamp = now;

  mime::MimeNode root;
  root.multipart = true;
  mime::Mailbox from{me.name, me.email};
  mime::Mailbox to{event.organizer->name, event.organizer->email};
  root.headers.push_back({"From", mime::AddressValue{{from}}});
  root.headers.push_back({"To", mime::AddressValue{{to}}});
  root.headers.push_back({"Subject", mime::TextValue{std::string(words.subject) + event.summary}});
  root.headers.push_back({"Date", mime::DateValue{now.unix_seconds}});
  root.headers.push_back(
      {"Message-ID", mime::MessageIdsValue{{mime::new_message_id(message_id_domain(me.email))}}});
  root.headers.push_back({"MIME-Version", mime::RawValue{"1.0"}});
  root.headers.push_back({"Content-Type", mime::ContentTypeValue{"multipart/alternative", {}}});

  mime::MimeNode text;
  text.headers.push_back({"Content-Type", mime::ContentTypeValue{"text/plain", {{"charset", "utf-8"}}}});
  text.body = (me.name && !me.name->empty() ? *me.name : me.email) + std::string(words.sentence) +
              event.summary + "\".\r\n";
  text.body_is_text = true;

  mime::MimeNode calendar;
  calendar.headers.push_back(
      {"Content-Type", mime::ContentTypeValue{"text/calendar", {{"charset", "utf-8"}, {"method", "REPLY"}}}});
  calendar.body = quillpost_ical::write_reply(reply);
  calendar.body_is_text = true;

  root.children.push_back(std::move(text));
  root.children.push_back(std::move(calendar));
  auto written = mime::write_mime(root, 4'194'304);
  if (!written) return std::unexpected(provider_error_to_core(written.error()));
  return std::string(**written);
}

// The account's own attendee of an event: its address as the organizer invited it, with the name of the
// matching identity or the account.
quillpost_ical::CalendarUser own_attendee(const model::Account& account,
                                          const quillpost_ical::CalendarEvent& event) {
  quillpost_ical::CalendarUser me;
  for (const auto& attendee : event.attendees) {
    if (address_is_own(account, attendee.email)) {
      me.email = attendee.email;
      break;
    }
  }
  for (const auto& identity : account.identities) {
    if (same_address(identity.email, me.email) && !identity.name.empty()) me.name = identity.name;
  }
  if (!me.name && !account.display_name.empty()) me.name = account.display_name;
  return me;
}

// Sends the organizer the answer as an iTIP REPLY over the account's session, with a copy kept in Sent.
boost::asio::awaitable<std::expected<void, CoreError>> send_reply_by_mail(Core core, model::Account account,
                                                                          quillpost_ical::CalendarEvent event,
                                                                          model::PartStat answer) {
  const auto me = own_attendee(account, event);
  auto session = QP_CO_TRY(account_setup::require_account_session(core, account.id));
  auto* mail = session->mail();
  if (!mail) {
    co_return std::unexpected(provider_error_to_core(
        quillpost_contracts::provider::ProviderError::unsupported("Calendar responses")));
  }
  const auto now = std::chrono::system_clock::now();
  const quillpost_contracts::DateTime stamp{
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), 0};
  auto raw = QP_CO_TRY(reply_message(event, me, answer, stamp));
  quillpost_contracts::support::SmtpEnvelope envelope;
  envelope.from = me.email;
  envelope.to = {event.organizer->email};
  auto sent = co_await mail->send_message(std::move(raw), std::move(envelope), true);
  if (!sent) co_return std::unexpected(provider_error_to_core(sent.error()));
  // The Sent copy arrives with the next synchronisation; its failure does not change the answer.
  (void)co_await request_sync(core, account.id);
  co_return std::expected<void, CoreError>{};
}

}  // namespace

namespace {

bool schedules(const model::Account& account) { return account.capabilities.scheduling; }

bool has_calendar_service(const model::Account& account) {
  return account.capabilities.calendar_ical_native || account.capabilities.scheduling;
}

/// A stored copy that holds the invitation, with how it matched.
struct MatchedCopy {
  const calendar::EventDetail* copy = nullptr;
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

// Accepted: the calendar's own answer, or that of the invited attendee when the copy lives in a calendar of
// another account (a mail account's invitation kept in Local Folders or a CalDAV calendar).
bool answered_with(const calendar::EventDetail& copy, const model::Account& account, model::PartStat answer) {
  if (copy.event.my_partstat == answer) return true;
  return std::ranges::any_of(copy.event.attendees, [&](const model::Attendee& attendee) {
    return attendee.partstat == answer && address_is_own(account, attendee.address.email);
  });
}

bool accepted(const MatchedCopy& match) { return match.copy->event.my_partstat == model::PartStat::Accepted; }

// The busy appointments of the visible calendars that overlap the invitation, earliest first; none when
// availability cannot be checked here.
boost::asio::awaitable<std::optional<std::vector<InvitationConflict>>> find_conflicts(
    Core core, std::vector<calendar::CalendarView> calendars, InvitationSource source, std::size_t* count) {
  *count = 0;
  const auto& event = source.invitation.event;
  std::vector<LocalId> visible;
  for (const auto& view : calendars) {
    if (view.is_visible) visible.push_back(view.calendar.id);
  }
  if (visible.empty() || visible.size() > calendar::kMaxRangeCalendars || !(event.start < event.end)) {
    co_return std::nullopt;
  }
  auto range = co_await calendar::events_in_range(core, event.start, event.end, std::move(visible));
  if (!range) co_return std::nullopt;
  std::vector<InvitationConflict> conflicts;
  for (const auto& instance : range->instances) {
    const auto& other = instance.event;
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
  std::ranges::stable_sort(conflicts, [](const auto& a, const auto& b) { return a.start < b.start; });
  *count = conflicts.size();
  if (conflicts.size() > 5) conflicts.resize(5);
  co_return conflicts;
}

CoreError unsupported(quillpost_contracts::provider::FixedText what) {
  return provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(what));
}

// The stored copies of an invitation answered by mail: a mail account has no calendar of its own, so its
// invitations are kept in the calendars of other accounts; every account with a calendar is asked.
boost::asio::awaitable<std::expected<std::vector<calendar::EventDetail>, CoreError>> copies_in_any_calendar(
    Core core, std::vector<calendar::CalendarView> calendars, std::string uid) {
  std::vector<LocalId> owners;
  for (const auto& view : calendars) {
    if (std::ranges::find(owners, view.calendar.account_id) == owners.end())
      owners.push_back(view.calendar.account_id);
  }
  std::vector<calendar::EventDetail> copies;
  for (const auto owner : owners) {
    auto found = co_await calendar::find_invitation_events(core, owner, uid);
    auto some = QP_CO_TRY(std::move(found));
    for (auto& copy : some) copies.push_back(std::move(copy));
  }
  co_return copies;
}

// Where a mail account's invitation is kept: a writable personal calendar of an account that has the
// invited address and whose appointments are changed here (a workspace account of the same person), its
// default one first; else one of a calendar kept in this device's store (Local Folders').
const calendar::CalendarView* mail_import_target(const std::vector<calendar::CalendarView>& calendars,
                                                 const std::vector<model::Account>& accounts,
                                                 std::string_view invited) {
  const calendar::CalendarView* same_person = nullptr;
  const calendar::CalendarView* local = nullptr;
  for (const auto& view : calendars) {
    const auto& c = view.calendar;
    if (!c.can_write || c.is_shared) continue;
    auto owner = std::ranges::find(accounts, c.account_id, &model::Account::id);
    if (owner == accounts.end()) continue;
    const calendar::CalendarView** slot = nullptr;
    const auto& behaviour = quillpost_contracts::provider::behaviour_of(owner->kind);
    if (behaviour.appointments_kept_locally) {
      slot = &local;
    } else if (behaviour.takes_local_item_changes && address_is_own(*owner, invited)) {
      slot = &same_person;
    } else {
      continue;
    }
    if (!*slot || (c.is_default && !(*slot)->calendar.is_default)) *slot = &view;
  }
  return same_person ? same_person : local;
}

// The stored copy of an invitation that holds the account's answer, with its text, ready to be answered.
struct AnswerableCopy {
  calendar::EventDetail detail;
  std::string text;
  quillpost_ical::CalendarEvent event;
};

// Answers a stored copy by mail: the REPLY goes first, then the copy keeps the answer (a copy that says
// "accepted" while the organizer never heard of it would be a failure shown as success).
boost::asio::awaitable<std::expected<void, CoreError>> answer_copy(Core core, model::Account account,
                                                                   AnswerableCopy copy,
                                                                   model::PartStat answer) {
  auto sent = co_await send_reply_by_mail(core, account, copy.event, answer);
  QP_CO_TRY(std::move(sent));
  const auto me = own_attendee(account, copy.event);
  auto text = quillpost_ical::attendee_copy(copy.text, me.email, words_of(answer).ical);
  if (!text) co_return std::unexpected(protocol_error(text.error()));
  auto stored =
      co_await calendar::store_event_text(core, copy.detail.event.calendar_id, copy.detail.event.id,
                                          copy.detail.revision, copy.detail.event.uid, std::move(*text));
  QP_CO_TRY(std::move(stored));
  co_return std::expected<void, CoreError>{};
}

// Answers by mail: the organizer gets an iTIP REPLY from the address the organizer invited, sent over the
// account's session with a copy kept in Sent, and the appointment is kept with that answer in the calendar
// `mail_import_target` chooses (or the stored copy is answered on).
boost::asio::awaitable<std::expected<InvitationAcceptance, CoreError>> accept_by_mail(
    Core core, InvitationSource source) {
  const auto& event = source.invitation.event;
  auto listed = co_await calendar::list_calendars(core);
  auto calendars = QP_CO_TRY(std::move(listed));
  auto found = co_await copies_in_any_calendar(core, calendars, event.uid);
  auto copies = QP_CO_TRY(std::move(found));
  const auto matches = matching_copies(copies, source);
  const MatchedCopy* best = nullptr;
  for (const auto& match : matches) {
    if (match.verified && (!best || answered_with(*match.copy, source.account, model::PartStat::Accepted)))
      best = &match;
  }
  if (best && answered_with(*best->copy, source.account, model::PartStat::Accepted))
    co_return InvitationAcceptance{false, true};
  if (best) {
    auto text = co_await calendar::load_event_text(core, best->copy->event.id);
    AnswerableCopy copy{*best->copy, QP_CO_TRY(std::move(text)), event};
    auto answered = co_await answer_copy(core, source.account, std::move(copy), model::PartStat::Accepted);
    QP_CO_TRY(std::move(answered));
    co_return InvitationAcceptance{false, true};
  }
  if (!matches.empty()) {
    // The user's own copy (no organizer, no attendees) stays as it is; the organizer still hears.
    auto sent = co_await send_reply_by_mail(core, source.account, event, model::PartStat::Accepted);
    QP_CO_TRY(std::move(sent));
    co_return InvitationAcceptance{false, true};
  }

  auto accounts_listed = co_await list_accounts(core);
  auto accounts = QP_CO_TRY(std::move(accounts_listed));
  const auto me = own_attendee(source.account, event);
  const auto* into = mail_import_target(calendars, accounts, me.email);
  if (!into) co_return std::unexpected(unsupported("No writable personal calendar for this account."));
  auto text = quillpost_ical::attendee_copy(source.invitation.calendar_text, me.email, "ACCEPTED");
  if (!text) co_return std::unexpected(protocol_error(text.error()));
  const LocalId target = into->calendar.id;
  auto sent = co_await send_reply_by_mail(core, source.account, event, model::PartStat::Accepted);
  QP_CO_TRY(std::move(sent));
  auto stored = co_await calendar::store_event_text(core, target, std::nullopt, std::nullopt, event.uid,
                                                    std::move(*text));
  QP_CO_TRY(std::move(stored));
  co_return InvitationAcceptance{true, true};
}

// The account's writable personal calendar an invitation is imported into: its default one, else any;
// the last of equal candidates in list order.
const calendar::CalendarView* import_target(const std::vector<calendar::CalendarView>& calendars,
                                            LocalId account) {
  const calendar::CalendarView* target = nullptr;
  for (const auto& view : calendars) {
    const auto& c = view.calendar;
    if (c.account_id != account || !c.can_write || c.is_shared) continue;
    if (!target || c.is_default || !target->calendar.is_default) target = &view;
  }
  return target;
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<MailInvitation>, CoreError>> mail_invitation(
    Core core, LocalId message) {
  auto loaded = co_await load_invitation_source(core, message);
  auto source = QP_CO_TRY(std::move(loaded));
  if (!source) co_return std::nullopt;
  const auto& event = source->invitation.event;
  auto listed = co_await calendar::list_calendars(core);
  auto calendars = QP_CO_TRY(std::move(listed));
  const bool by_mail = !has_calendar_service(source->account);
  std::expected<std::vector<calendar::EventDetail>, CoreError> found;
  if (by_mail) {
    found = co_await copies_in_any_calendar(core, calendars, event.uid);
  } else {
    found = co_await calendar::find_invitation_events(core, source->account.id, event.uid);
  }
  auto copies = QP_CO_TRY(std::move(found));
  const auto matches = matching_copies(copies, *source);

  MailInvitation out;
  out.title = event.summary;
  out.location = event.location;
  out.start = event.start;
  out.end = event.end;
  out.organizer = address_of(*event.organizer);
  out.unread = source->invitation.unread;
  out.conflicts = co_await find_conflicts(core, calendars, *source, &out.conflict_count);
  out.already_in_calendar = !matches.empty();
  out.already_accepted = std::ranges::any_of(matches, [&](const MatchedCopy& m) {
    return answered_with(*m.copy, source->account, model::PartStat::Accepted);
  });
  const bool verified = std::ranges::any_of(matches, &MatchedCopy::verified);
  out.can_respond = has_calendar_service(source->account)
                        ? schedules(source->account) && (matches.empty() || verified)
                        : answers_by_mail(source->account);
  // The stored appointment the answers go to: the organizer's copy that lists the account.
  for (const auto& match : matches) {
    if (match.verified) {
      out.event_id = match.copy->event.id;
      break;
    }
  }
  co_return out;
}

boost::asio::awaitable<std::expected<InvitationAcceptance, CoreError>> accept_mail_invitation(
    Core core, LocalId message) {
  auto loaded = co_await load_invitation_source(core, message);
  auto source = QP_CO_TRY(std::move(loaded));
  if (!source) co_return std::unexpected(protocol_error("This message has no eligible calendar invitation."));
  const auto& account = source->account;
  if (!has_calendar_service(account)) {
    if (!answers_by_mail(account)) co_return std::unexpected(unsupported("Calendar responses"));
    co_return co_await accept_by_mail(core, std::move(*source));
  }
  const auto& event = source->invitation.event;
  auto found = co_await calendar::find_invitation_events(core, account.id, event.uid);
  auto copies = QP_CO_TRY(std::move(found));
  const auto matches = matching_copies(copies, *source);

  // The best copy: verified first, then accepted; the last of equal ones.
  const MatchedCopy* best = nullptr;
  for (const auto& match : matches) {
    if (!best || std::pair{match.verified, accepted(match)} >= std::pair{best->verified, accepted(*best)}) {
      best = &match;
    }
  }
  if (!best && std::ranges::any_of(copies, [](const calendar::EventDetail& copy) {
        return copy.event.status != model::EventStatus::Cancelled;
      })) {
    co_return std::unexpected(protocol_error("The calendar organizer does not match this invitation."));
  }
  if (best) {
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
    auto listed = co_await calendar::list_calendars(core);
    auto calendars = QP_CO_TRY(std::move(listed));
    const auto* into = import_target(calendars, account.id);
    if (!into) co_return std::unexpected(unsupported("No writable personal calendar for this account."));
    auto imported =
        co_await service->import_event(into->calendar.remote, source->invitation.calendar_text, event.uid);
    if (!imported) co_return std::unexpected(provider_error_to_core(imported.error()));
    target = std::move(*imported);
    // The calendar interface does not say whether the server held the appointment already; no usable
    // copy was stored here, so the user sees it as added.
    added = true;
  }

  if (!schedules(account)) {
    lock.reset();
    (void)co_await request_sync(core, account.id);
    co_return InvitationAcceptance{true, false};
  }
  auto replied = co_await service->respond_to_invitation(target, model::PartStat::Accepted, std::nullopt);
  if (!replied) {
    if (added) co_return InvitationAcceptance{true, false};
    co_return std::unexpected(provider_error_to_core(replied.error()));
  }
  lock.reset();
  (void)co_await request_sync(core, account.id);
  co_return InvitationAcceptance{added, true};
}

boost::asio::awaitable<std::expected<void, CoreError>> answer_invitation_by_mail(Core core, LocalId event,
                                                                                 model::PartStat answer) {
  auto got = co_await calendar::get_event(core, event);
  auto detail = QP_CO_TRY(std::move(got));
  auto listed = co_await list_accounts(core);
  auto accounts = QP_CO_TRY(std::move(listed));
  const auto& stored = detail.event;
  const model::Account* answering = nullptr;
  for (const auto& account : accounts) {
    if (!answers_by_mail(account) || !stored.organizer || address_is_own(account, stored.organizer->email))
      continue;
    const bool invited = std::ranges::any_of(
        stored.attendees, [&](const model::Attendee& a) { return address_is_own(account, a.address.email); });
    if (invited) {
      answering = &account;
      break;
    }
  }
  if (!answering) co_return std::unexpected(unsupported("Responses for this calendar are unavailable."));
  auto loaded = co_await calendar::load_event_text(core, event);
  auto text = QP_CO_TRY(std::move(loaded));
  auto read = quillpost_ical::read_calendar(text);
  if (!read) co_return std::unexpected(protocol_error(read.error()));
  auto main = std::ranges::find_if(read->events, [&](const quillpost_ical::CalendarEvent& e) {
    return !e.recurrence_id_line && e.uid == stored.uid && e.organizer;
  });
  if (main == read->events.end()) co_return std::unexpected(protocol_error("Calendar resource has no event"));
  AnswerableCopy copy{detail, std::move(text), *main};
  auto answered = co_await answer_copy(core, *answering, std::move(copy), answer);
  co_return answered;
}

}  // namespace views

}  // namespace quillpost_core
