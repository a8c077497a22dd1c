/*
 * Works out which appointment and task reminders are due, records snoozes and dismissals, and
 * prepares notifications to be claimed. A reminder is known by a digest of its item and time, and
 * its stored state hangs on that key, so a changed time starts afresh. Appointments pass from
 * calendar events through compute_candidates, which merges copies of one appointment, to
 * due_event_reminders, which groups them by occurrence. pending_reminder_notifications joins
 * appointments and tasks and applies snoozes. Store work runs on the blocking pool while the
 * coroutine frame keeps the captured data alive.
 */
#include "quillpost_core/calendars/reminders/reminders.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/calendar_store.hpp"

namespace quillpost_core::reminders {

namespace {

namespace model = quillpost_contracts::model;
namespace qs = quillpost_store;
namespace states = quillpost_store::reminder_states;
using calendar::CalendarView;
using calendar::EventInstance;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;

constexpr std::int64_t kDay = 86'400;
// A trigger up to seven days old still counts as due. notification_step narrows this to one day.
constexpr std::int64_t kLookBack = 7 * kDay;
constexpr std::int64_t kLookAhead = 2 * kDay;
// Seven days in minutes (7 * 1440), applied on both sides of the start, since a negative lead
// means a reminder after the start.
constexpr std::int32_t kMaxLeadMinutes = 10'080;
constexpr std::size_t kMaxNotices = 100;
constexpr std::size_t kMaxReminderTasks = 2000;
constexpr std::size_t kMaxNotifications = 100;
constexpr std::size_t kMaxLookAheadNotifications = 60;
constexpr std::uint16_t kMaxSnoozeMinutes = 1440;

DateTime plus(DateTime at, std::int64_t seconds) { return DateTime{at.unix_seconds + seconds, at.nanos}; }

DateTime now_of(const Core& core) {
  return DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(core.clock().now()));
}

// Gives the fingerprint of the text as hexadecimal. The reminder keys and the action keys are made
// with it, so changing it would detach the states already stored under the old keys.
std::string hex_digest(const std::string& text) {
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(text));
}

// Strips brackets and punctuation from both ends and accepts what is left if it is an https URL
// with a host and no credentials. The result is the parser's own spelling of the URL, which may
// differ from the word.
std::optional<std::string> https_word(std::string_view word) {
  constexpr std::string_view kTrim = "(),.<>[]";
  const auto first = word.find_first_not_of(kTrim);
  // A word such as "<>" consists of trimmed characters alone. Without this return the substr below
  // would throw, its start being npos.
  if (first == std::string_view::npos) return std::nullopt;
  // For "(abc)," the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3 and
  // "abc" remains.
  word = word.substr(first, word.find_last_not_of(kTrim) - first + 1);
  auto url = quillpost_net::url::parse(word);
  if (!url || url->scheme != "https" || !url->host || url->host->empty() || url->has_credentials())
    return std::nullopt;
  return url->href();
}

// The length of the white-space character (Unicode White_Space, in UTF-8) at `text[at]`, 0 when there is
// none there. Bytes that are not UTF-8 count as part of a word.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const std::size_t length = quillpost_platform::unicode::utf8_sequence_length(text, at);
  if (length == 0) return 0;
  auto decoded = quillpost_platform::unicode::decode_utf8(text.substr(at, length));
  return decoded && quillpost_platform::unicode::is_white_space(decoded->front()) ? length : 0;
}

// The first word of `text` that is an https link; words are the pieces between runs of white space.
std::optional<std::string> first_https_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size()) {
      const std::size_t space = white_space_at(text, at);
      if (space == 0) break;
      at += space;
    }
    if (at >= text.size()) break;
    std::size_t end = at;
    while (end < text.size() && white_space_at(text, end) == 0) {
      const std::size_t length = quillpost_platform::unicode::utf8_sequence_length(text, end);
      // A byte that starts no valid sequence has length 0 and is stepped over singly. Without this
      // the loop would stay on it for ever.
      end += length == 0 ? 1 : length;
    }
    if (auto url = https_word(text.substr(at, end - at))) return url;
    at = end;
  }
  return std::nullopt;
}

// The joint state of the copies of one reminder: the latest snooze end among them, and dismissed
// as soon as one copy is. `any_row` tells "no copy has a stored state" from a stored state with
// neither.
struct Combined {
  std::optional<DateTime> snoozed;
  bool dismissed = false;
  bool any_row = false;
};

// The state of a key: its snooze end and whether it was dismissed.
std::expected<std::optional<std::pair<std::optional<DateTime>, bool>>, CoreError> read_state(
    const qs::Store& store, std::string_view key) {
  auto state = states::load_reminder_state(store, key);
  if (!state) return std::unexpected(storage_error_to_core(state.error()));
  // An empty optional means that the key has no stored row. A row with no snooze and no dismissal
  // comes back as a filled pair instead.
  if (!*state) return std::optional<std::pair<std::optional<DateTime>, bool>>{};
  return std::optional<std::pair<std::optional<DateTime>, bool>>{
      std::pair{(*state)->snoozed_until, (*state)->dismissed}};
}

// A notice with the UID of its appointment and the account that holds it.
struct Candidate {
  ReminderNotice notice;
  std::string uid;
};

// The span in which a trigger counts, both ends included. `look_ahead` also decides whether
// reminders that are still snoozed are kept.
struct Window {
  DateTime now;
  DateTime earliest;
  DateTime latest;
  bool look_ahead = false;
};

// Turns event instances into due notices, one for each set of copies, sorted by trigger. It also
// writes to the store: it records the owning account of each key in the window and may bring the
// state of the shown copy up to date.
std::expected<std::vector<Candidate>, CoreError> event_reminder_step(
    const qs::Store& store, const std::vector<EventInstance>& instances, const Window& window) {
  using SetKey = std::tuple<std::string, DateTime, std::int32_t>;
  // Copies of an appointment share its UID, start and lead time even when they sit in different
  // calendars. Grouping on these three makes one notice of them, while two lead times of one
  // appointment stay separate.
  std::map<SetKey, std::vector<Candidate>> sets;
  for (const EventInstance& instance : instances) {
    const model::Event& event = instance.event;
    if (event.status == model::EventStatus::Cancelled) continue;
    for (const model::Reminder& reminder : event.reminders) {
      if (reminder.minutes_before < -kMaxLeadMinutes || reminder.minutes_before > kMaxLeadMinutes) continue;
      // With a start at second 36000 and a lead of 15 minutes the trigger is 36000 - 900 = 35100.
      // A lead of -15 gives 36900, after the start.
      const DateTime trigger = plus(instance.start, -static_cast<std::int64_t>(reminder.minutes_before) * 60);
      if (trigger < window.earliest || trigger > window.latest) continue;
      Candidate candidate;
      ReminderNotice& notice = candidate.notice;
      notice.key = event_reminder_key(event.id, instance.start, reminder.minutes_before);
      if (auto owned = states::record_reminder_owner(store, notice.key, event.remote.account_id.value());
          !owned)
        return std::unexpected(storage_error_to_core(owned.error()));
      notice.event_id = event.id;
      notice.calendar_id = event.calendar_id;
      notice.title = event.title;
      notice.start = instance.start;
      notice.trigger = trigger;
      notice.minutes_before = reminder.minutes_before;
      notice.meeting_url = reminder_meeting_url(event);
      candidate.uid = event.uid;
      sets[{event.uid, instance.start, reminder.minutes_before}].push_back(std::move(candidate));
    }
  }
  std::vector<Candidate> due;
  for (auto& [set_key, copies] : sets) {
    // The copy with the lowest event id stands for the set, so the choice does not depend on the
    // order in which instances arrive.
    std::stable_sort(copies.begin(), copies.end(), [](const Candidate& a, const Candidate& b) {
      return a.notice.event_id.value() < b.notice.event_id.value();
    });
    Combined combined;
    for (const Candidate& copy : copies) {
      auto state = QP_TRY(read_state(store, copy.notice.key));
      if (!state) continue;
      combined.any_row = true;
      // The longest snooze wins: copies snoozed until 100 and 200 count as snoozed until 200.
      if (state->first && (!combined.snoozed || *state->first > *combined.snoozed))
        combined.snoozed = state->first;
      combined.dismissed = combined.dismissed || state->second;
    }
    const std::string& shown = copies.front().notice.key;
    // Later steps read the state by the shown copy's key alone, so a snooze or dismissal made on
    // another copy has to be written to that key. The comparison avoids a write when the row
    // already says the same.
    if (copies.size() > 1 && combined.any_row) {
      auto own = QP_TRY(read_state(store, shown));
      if (!own || own->first != combined.snoozed || own->second != combined.dismissed) {
        auto written =
            states::put_reminder_states(store, {shown}, combined.snoozed, combined.dismissed, window.now);
        if (!written) return std::unexpected(storage_error_to_core(written.error()));
      }
    }
    if (combined.dismissed) continue;
    // A snooze that ends exactly now no longer holds the reminder back. When looking ahead,
    // snoozed reminders stay in, because notification_step moves their trigger to the end of the
    // snooze.
    if (!window.look_ahead && combined.snoozed && *combined.snoozed > window.now) continue;
    due.push_back(std::move(copies.front()));
  }
  // The map is ordered by UID, so the notices are sorted by time here. This must come before the
  // cut, which keeps the earliest triggers; the key settles ties.
  std::stable_sort(due.begin(), due.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.notice.trigger, a.notice.key) < std::tie(b.notice.trigger, b.notice.key);
  });
  if (due.size() > kMaxNotices) due.resize(kMaxNotices);
  return due;
}

// Takes the time once, so that the range of events and the trigger window rest on the same moment.
// A failure to list calendars or events ends the computation with that error.
boost::asio::awaitable<std::expected<std::vector<Candidate>, CoreError>> compute_candidates(Core core,
                                                                                            bool look_ahead) {
  Window window;
  window.now = now_of(core);
  window.look_ahead = look_ahead;
  window.earliest = plus(window.now, -kLookBack);
  window.latest = look_ahead ? plus(window.now, kLookAhead) : window.now;
  const DateTime from = plus(window.now, -kLookBack);
  // When looking ahead, a trigger may lie two days off and the start up to seven days after its
  // trigger, so events are read nine days ahead.
  const DateTime to = plus(window.now, look_ahead ? 9 * kDay : kLookAhead);

  QP_CO_LET(auto calendars, calendar::list_calendars(core));
  std::vector<LocalId> ids;
  for (const CalendarView& view : calendars) ids.push_back(view.calendar.id);
  QP_CO_LET(auto listing, calendar::events_in_range(core, from, to, std::move(ids)));
  const qs::Store* store = &core.store();
  const auto* instances = &listing;
  // The lambda refers to the listing and the window in this coroutine's frame. The task has to be
  // awaited here, as it is below, before the frame goes away.
  auto work = [store, instances, &window]() { return event_reminder_step(*store, *instances, window); };
  auto due = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return due;
}

std::vector<std::string> one_key(std::string key) {
  std::vector<std::string> keys;
  keys.push_back(std::move(key));
  return keys;
}

// Zero is refused, and the longest snooze is 1440 minutes, one day.
bool snooze_length_ok(std::uint16_t minutes) { return minutes >= 1 && minutes <= kMaxSnoozeMinutes; }

// Widens one key to the keys of the notices for the same occurrence, so that acting on one of its
// reminders, say the one an hour before, also covers the one ten minutes before.
boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> group_keys(Core core,
                                                                                      std::string key) {
  // Looking ahead brings in reminders that have not triggered yet or are still snoozed, which a
  // plain due list leaves out.
  QP_CO_LET(auto groups, due_event_reminders(core, true));
  for (const auto& group : groups) {
    const bool holds =
        std::any_of(group.begin(), group.end(), [&](const ReminderNotice& n) { return n.key == key; });
    if (!holds) continue;
    std::vector<std::string> keys;
    for (const ReminderNotice& notice : group) keys.push_back(notice.key);
    co_return keys;
  }
  // A key found in no group, for instance one already dismissed or outside the window, is still
  // acted on, by itself.
  co_return std::vector<std::string>{std::move(key)};
}

// Serves both actions: with minutes it snoozes, without them it dismisses. The keys go to the
// store in one call with the same snooze end and the same time of change.
boost::asio::awaitable<std::expected<void, CoreError>> write_states(
    Core core, std::vector<std::string> keys, std::optional<std::uint16_t> snooze_minutes) {
  const qs::Store* store = &core.store();
  const Core* owner = &core;
  auto work = [store, owner, &keys, snooze_minutes]() -> std::expected<void, CoreError> {
    // The snooze runs from the moment of the write.
    const DateTime now = now_of(*owner);
    std::optional<DateTime> until;
    if (snooze_minutes) until = plus(now, static_cast<std::int64_t>(*snooze_minutes) * 60);
    // The two states replace each other: a snooze is written as not dismissed, and a dismissal is
    // written with no snooze end.
    auto written = states::put_reminder_states(*store, keys, until, !snooze_minutes, now);
    if (!written) return std::unexpected(storage_error_to_core(written.error()));
    return {};
  };
  auto done = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return done;
}

std::string action_key_of(std::string_view account, std::string_view remote_id, std::string_view uid,
                          std::string_view key, std::string_view generation) {
  using quillpost_contracts::json::to_json_text;
  // Hashes the JSON text [[account, remote id, uid], key, generation]. Quoting keeps the borders
  // between the parts: "a" and "bc" give other text than "ab" and "c", where plain joining would
  // give the same. Because the generation is included, a new snooze end yields a new action key.
  const std::string text = "[[" + to_json_text(std::string(account)) + "," +
                           to_json_text(std::string(remote_id)) + "," + to_json_text(std::string(uid)) +
                           "]," + to_json_text(std::string(key)) + "," +
                           to_json_text(std::string(generation)) + "]";
  return hex_digest(text);
}

// Empty text is blank. The listed characters are ASCII white space, so a no-break space counts as
// content.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Applies the stored states to the candidates, drops those outside the window and fills in what
// the notices lack. An item that can no longer be loaded fails the whole step.
std::expected<std::vector<ReminderNotification>, CoreError> notification_step(
    const qs::Store& store, std::vector<ReminderNotification> candidates, DateTime now, bool look_ahead) {
  const DateTime earliest = plus(now, -kDay);
  const DateTime latest = look_ahead ? plus(now, kLookAhead) : now;
  std::set<std::tuple<std::string, DateTime, DateTime>> seen;
  std::vector<ReminderNotification> out;
  for (ReminderNotification& n : candidates) {
    auto state = QP_TRY(read_state(store, n.key));
    if (state && state->second) continue;
    // A snoozed reminder comes up when its snooze ends, and that time also becomes its generation,
    // so it can be told apart from the first showing. Without a snooze the generation keeps its
    // initial value.
    if (state && state->first) {
      n.trigger = *state->first;
      n.generation = states::reminder_time_text(*state->first);
    }
    // The test must follow the snooze: a reminder that triggered three days ago but was snoozed
    // until an hour ago is inside the one-day window, though its first trigger is not.
    if (n.trigger < earliest || n.trigger > latest) continue;
    std::string account;
    std::string remote_id;
    std::string uid;
    if (n.kind == ReminderKind::Appointment) {
      auto row = qs::calendar_rows::load_event_row(store, n.item_id.value());
      if (!row) return std::unexpected(storage_error_to_core(row.error()));
      const model::Event& event = row->event;
      // The row may describe another occurrence of a repeating event, so just its length is taken.
      // A stored event of 1800 seconds makes this one end 1800 seconds after its own start.
      n.end = plus(n.start, event.end.unix_seconds - event.start.unix_seconds);
      if (!blank(event.location)) n.location = event.location;
      // Snoozing an occurrence gives its reminders one common end, and they would then appear
      // together. The first candidate is kept. The check follows the dismissal and window tests,
      // so a dropped reminder does not suppress one that is shown.
      if (!seen.emplace(event.uid, n.start, n.trigger).second) continue;
      account = std::to_string(row->account_id.value());
      remote_id = event.remote.remote_id;
      uid = event.uid;
    } else {
      auto task = qs::task_rows::load_task_data(store, n.item_id.value());
      if (!task) return std::unexpected(storage_error_to_core(task.error()));
      account = std::to_string(task->task.remote.account_id.value());
      remote_id = task->task.remote.remote_id;
      uid = task->task.uid;
    }
    // Needs the final generation, so it follows the snooze handling, and it must read `n` before
    // the move below.
    n.action_key = action_key_of(account, remote_id, uid, n.key, n.generation);
    out.push_back(std::move(n));
  }
  // Candidates arrive with appointments before tasks, and snoozes have changed some triggers, so
  // they are sorted again before the cut.
  std::stable_sort(out.begin(), out.end(), [](const ReminderNotification& a, const ReminderNotification& b) {
    return std::tie(a.trigger, a.key) < std::tie(b.trigger, b.key);
  });
  const std::size_t keep = look_ahead ? kMaxLookAheadNotifications : kMaxNotifications;
  if (out.size() > keep) out.resize(keep);
  return out;
}

}  // namespace

// The key covers the event id, the start and the lead time. Moving the appointment or changing its
// lead gives another key, to which an earlier snooze or dismissal does not apply.
std::string event_reminder_key(LocalId event, DateTime start, std::int32_t minutes_before) {
  return hex_digest(std::to_string(event.value()) + ":" + states::reminder_time_text(start) + ":" +
                    std::to_string(minutes_before));
}

// The "task:" prefix sets the hashed text apart from that of an appointment with the same number.
// A changed due time gives a new key, and with it a fresh state.
std::string task_reminder_key(LocalId task, DateTime due) {
  return hex_digest("task:" + std::to_string(task.value()) + ":" + states::reminder_time_text(due));
}

// Checks the form alone: exactly 64 hexadecimal digits in either case. It does not tell whether a
// reminder with this key exists.
bool valid_reminder_key(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Looks at the meeting entry first, then the location, then the description. A meeting entry whose
// URL is not an acceptable https link does not end the search.
std::optional<std::string> reminder_meeting_url(const model::Event& event) {
  if (event.meet)
    if (auto url = https_word(event.meet->url)) return url;
  if (auto url = first_https_word(event.location)) return url;
  return first_https_word(event.description);
}

// Gives 09:00 local time on a task's due day, or nothing when the date or the zone cannot be used.
std::optional<DateTime> task_due_instant(std::string_view date_text, std::string_view zone) {
  auto date = model::parse_task_date_text(date_text);
  // The date must come out of the formatter exactly as it went in. This rejects other spellings
  // that the parser might accept, and the fixed offsets below depend on it.
  if (!date || model::format_task_date(*date) != date_text) return std::nullopt;
  // Takes year, month and day from offsets 0, 5 and 8, so YYYY-MM-DD becomes YYYYMMDDT090000.
  const std::string local = std::string(date_text.substr(0, 4)) + std::string(date_text.substr(5, 2)) +
                            std::string(date_text.substr(8, 2)) + "T090000";
  auto instant = quillpost_ical::protocol::parse_date_text(local, {}, zone);
  if (!instant) return std::nullopt;
  // A 09:00 that the clocks skip reads as a later hour: such a day has no reminder.
  if (quillpost_ical::protocol::format_local(*instant, zone, "%Y%m%dT%H%M%S") != local) return std::nullopt;
  return *instant;
}

// Tries the TZ variable, then the target of /etc/localtime, then falls back to UTC. A TZ value
// that names no known zone does not stop the search.
std::string local_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (quillpost_ical::protocol::zone_exists(name)) return std::string(name);
  }
  std::error_code error;
  // With the error argument, a missing file or one that is not a link sets `error` and does not
  // throw.
  const auto target = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) {
    const std::string path = target.string();
    const auto at = path.find("zoneinfo/");
    if (at != std::string::npos) {
      // The 9 is the length of "zoneinfo/", so /usr/share/zoneinfo/Europe/Paris gives
      // Europe/Paris.
      const std::string name = path.substr(at + 9);
      if (quillpost_ical::protocol::zone_exists(name)) return name;
    }
  }
  return "UTC";
}

boost::asio::awaitable<std::expected<std::vector<ReminderNotice>, CoreError>> compute_event_reminders(
    Core core, bool look_ahead) {
  QP_CO_LET(auto due, compute_candidates(core, look_ahead));
  std::vector<ReminderNotice> notices;
  for (Candidate& c : due) notices.push_back(std::move(c.notice));
  co_return notices;
}

// Groups the notices by appointment UID and start, so that the reminders of one occurrence stand
// together. Both the groups and their contents are ordered by trigger, then key.
boost::asio::awaitable<std::expected<std::vector<std::vector<ReminderNotice>>, CoreError>>
due_event_reminders(Core core, bool look_ahead) {
  QP_CO_LET(auto notices, compute_event_reminders(core, look_ahead));
  const qs::Store* store = &core.store();
  using Groups = std::map<std::pair<std::string, DateTime>, std::vector<ReminderNotice>>;
  // The UID of each notice is its stored appointment's now: one deleted since fails the grouping.
  auto work = [store, &notices]() -> std::expected<Groups, CoreError> {
    Groups by_occurrence;
    for (ReminderNotice& notice : notices) {
      auto row = qs::calendar_rows::load_event_row(*store, notice.event_id.value());
      if (!row) return std::unexpected(storage_error_to_core(row.error()));
      by_occurrence[{row->event.uid, notice.start}].push_back(std::move(notice));
    }
    return by_occurrence;
  };
  QP_CO_LET(auto by_occurrence, run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work));
  std::vector<std::vector<ReminderNotice>> groups;
  for (auto& [occurrence, group] : by_occurrence) {
    std::stable_sort(group.begin(), group.end(), [](const ReminderNotice& a, const ReminderNotice& b) {
      return std::tie(a.trigger, a.key) < std::tie(b.trigger, b.key);
    });
    groups.push_back(std::move(group));
  }
  // The map was ordered by UID. Reading front() is valid because a group comes into being when its
  // first notice is added, and the sort above has put the earliest trigger there.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return std::tie(a.front().trigger, a.front().key) < std::tie(b.front().trigger, b.front().key);
  });
  co_return groups;
}

boost::asio::awaitable<std::expected<std::vector<TaskReminderNotice>, CoreError>> due_task_reminders(
    Core core, bool look_ahead) {
  auto due = co_await due_task_reminders_at(core, look_ahead, now_of(core), local_zone_name());
  co_return due;
}

// Finds due tasks for a given moment and zone, which due_task_reminders fills from the clock and
// the system. The store query is a coarse filter on date text, and the exact test is made on the
// instant worked out for each task.
boost::asio::awaitable<std::expected<std::vector<TaskReminderNotice>, CoreError>> due_task_reminders_at(
    Core core, bool look_ahead, DateTime now, std::string zone) {
  const DateTime earliest = plus(now, -kLookBack);
  const DateTime latest = look_ahead ? plus(now, kLookAhead) : now;
  const std::string lower = quillpost_ical::protocol::format_local(earliest, zone, "%Y-%m-%d");
  // The bounds are calendar days in the given zone. The extra day leaves room for due times whose
  // text shows another day than the local one.
  const std::string upper = quillpost_ical::protocol::format_local(plus(latest, kDay), zone, "%Y-%m-%d");
  const qs::Store* store = &core.store();
  auto work = [&, store]() -> std::expected<std::vector<TaskReminderNotice>, CoreError> {
    // The upper bound takes instants of its whole day, whose texts sort after the bare date.
    auto tasks = qs::task_rows::list_tasks_for_reminders(*store, lower, upper + "~", kMaxReminderTasks);
    if (!tasks) return std::unexpected(storage_error_to_core(tasks.error()));
    std::vector<TaskReminderNotice> notices;
    for (const auto& data : *tasks) {
      const model::Task& task = data.task;
      if (task.status == model::TaskStatus::Completed || task.status == model::TaskStatus::Cancelled ||
          !task.due)
        continue;
      // A due instant is used as it stands, while a bare date becomes 09:00 in the zone. When that
      // yields no instant, the task has no reminder.
      std::optional<DateTime> due;
      if (const auto* instant = task.due->if_instant())
        due = instant->at;
      else
        due = task_due_instant(task.due->if_date()->text, zone);
      if (!due || *due < earliest || *due > latest) continue;
      TaskReminderNotice notice;
      notice.key = task_reminder_key(task.id, *due);
      if (auto owned = states::record_reminder_owner(*store, notice.key, task.remote.account_id.value());
          !owned)
        return std::unexpected(storage_error_to_core(owned.error()));
      auto state = QP_TRY(read_state(*store, notice.key));
      if (state && state->second) continue;
      // The list of reminders due now hides a snoozed task until its snooze ends. Looking ahead
      // keeps it.
      if (!look_ahead && state && state->first && *state->first > now) continue;
      notice.task_id = task.id;
      notice.list_id = task.list_id;
      notice.title = task.title;
      notice.due = *due;
      notices.push_back(std::move(notice));
    }
    std::stable_sort(notices.begin(), notices.end(),
                     [](const TaskReminderNotice& a, const TaskReminderNotice& b) {
                       return std::tie(a.due, a.key) < std::tie(b.due, b.key);
                     });
    if (notices.size() > kMaxNotices) notices.resize(kMaxNotices);
    return notices;
  };
  auto due = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return due;
}

boost::asio::awaitable<std::expected<void, CoreError>> snooze_event_reminder(Core core, std::string key,
                                                                             std::uint16_t minutes) {
  // Both arguments are checked before the reminders are computed, so a bad request costs no
  // storage work and changes nothing.
  if (!valid_reminder_key(key)) co_return std::unexpected(protocol_error(kInvalidReminderKey));
  if (!snooze_length_ok(minutes)) co_return std::unexpected(protocol_error(kInvalidSnooze));
  QP_CO_LET(auto keys, group_keys(core, std::move(key)));
  auto written = co_await write_states(core, std::move(keys), minutes);
  co_return written;
}

boost::asio::awaitable<std::expected<void, CoreError>> snooze_task_reminder(Core core, std::string key,
                                                                            std::uint16_t minutes) {
  if (!valid_reminder_key(key)) co_return std::unexpected(protocol_error(kInvalidReminderKey));
  if (!snooze_length_ok(minutes)) co_return std::unexpected(protocol_error(kInvalidSnooze));
  // A task has one reminder for its due time, so its key is written as it is, without the widening
  // done for appointments.
  auto written = co_await write_states(core, one_key(std::move(key)), minutes);
  co_return written;
}

boost::asio::awaitable<std::expected<void, CoreError>> dismiss_event_reminder(Core core, std::string key) {
  if (!valid_reminder_key(key)) co_return std::unexpected(protocol_error(kInvalidReminderKey));
  QP_CO_LET(auto keys, group_keys(core, std::move(key)));
  // No minutes means a dismissal, here for the occurrence's whole group of keys.
  auto written = co_await write_states(core, std::move(keys), std::nullopt);
  co_return written;
}

boost::asio::awaitable<std::expected<void, CoreError>> dismiss_task_reminder(Core core, std::string key) {
  if (!valid_reminder_key(key)) co_return std::unexpected(protocol_error(kInvalidReminderKey));
  auto written = co_await write_states(core, one_key(std::move(key)), std::nullopt);
  co_return written;
}

// Brings appointments and tasks into one form and passes them to notification_step. End, location,
// generation and action key are left for that step. Both lists must succeed, as an error in either
// is returned in place of a partial result.
boost::asio::awaitable<std::expected<std::vector<ReminderNotification>, CoreError>>
pending_reminder_notifications(Core core, bool look_ahead) {
  QP_CO_LET(auto events, compute_event_reminders(core, look_ahead));
  QP_CO_LET(auto tasks, due_task_reminders(core, look_ahead));
  std::vector<ReminderNotification> candidates;
  for (ReminderNotice& notice : events) {
    ReminderNotification n;
    n.kind = ReminderKind::Appointment;
    n.key = std::move(notice.key);
    n.item_id = notice.event_id;
    n.title = std::move(notice.title);
    n.meeting_url = std::move(notice.meeting_url);
    n.start = notice.start;
    n.trigger = notice.trigger;
    candidates.push_back(std::move(n));
  }
  for (TaskReminderNotice& notice : tasks) {
    ReminderNotification n;
    n.kind = ReminderKind::Task;
    n.key = std::move(notice.key);
    n.item_id = notice.task_id;
    n.title = std::move(notice.title);
    // A task has a single point in time, so its due time serves as both start and trigger.
    n.start = notice.due;
    n.trigger = notice.due;
    candidates.push_back(std::move(n));
  }
  const qs::Store* store = &core.store();
  const Core* owner = &core;
  // Takes the time again when the work runs, after both lists were made. The work moves the
  // candidates out of this frame, so it can run just once.
  auto work = [store, owner, &candidates, look_ahead]() {
    return notification_step(*store, std::move(candidates), now_of(*owner), look_ahead);
  };
  auto offered = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return offered;
}

// Claims a notification by its key, generation and action key, which must be the ones
// notification_step filled in. A reminder snoozed again has another generation and so is claimed
// under other values than its earlier showing.
boost::asio::awaitable<std::expected<bool, CoreError>> claim_reminder_notification(
    Core core, ReminderNotification notification) {
  const DateTime now = now_of(core);
  auto work = [&notification, now](const qs::Store& store) {
    return states::claim_reminder_notification(store, notification.key, notification.generation,
                                               notification.action_key, now);
  };
  auto claimed = co_await run_storage_task(core, work);
  co_return claimed;
}

}  // namespace quillpost_core::reminders
