/*
 * Converts task statuses and dates to and from text, checks a task draft before it is accepted,
 * and derives the sync state shown for a task. check_task_draft runs its checks in a fixed order
 * and reports the first that fails, as a TaskDraftRefusal holding either a protocol message or a
 * provider error. Dates in a draft go through the same parser that parse_task_date_text offers to
 * callers.
 */
#include "quillpost_contracts/model/task.hpp"

#include <array>

#include "text_rules_internal.hpp"

namespace quillpost_contracts::model {
namespace {

// Indexed by the numeric value of TaskStatus, so the order must match the enum in both directions.
constexpr std::array<std::string_view, 4> kTaskStatusValues = {"NEEDS-ACTION", "IN-PROCESS", "COMPLETED",
                                                               "CANCELLED"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, which callers check first; "08" gives 8.
int digits(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// An absent date passes, as does one that if_date does not report as a plain date; only date text
// is parsed.
bool date_is_valid(const std::optional<TaskDate>& date) {
  if (!date.has_value()) return true;
  const auto* d = date->if_date();
  return d == nullptr || parse_task_date_text(d->text).has_value();
}

TaskDraftRefusal protocol(std::string_view message) { return TaskDraftRefusal{message, std::nullopt}; }

}  // namespace

std::string_view to_ical_text(TaskStatus status) {
  return kTaskStatusValues[static_cast<std::size_t>(status)];
}

std::optional<TaskStatus> task_status_from_ical(std::string_view value) {
  // Empty text counts as NeedsAction, while unknown text gives none. The match is exact, so
  // "completed" is unknown.
  if (value.empty()) return TaskStatus::NeedsAction;
  for (std::size_t i = 0; i < kTaskStatusValues.size(); ++i) {
    if (kTaskStatusValues[i] == value) return static_cast<TaskStatus>(i);
  }
  return std::nullopt;
}

std::optional<CalendarDate> parse_task_date_text(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  CalendarDate date{std::chrono::year{digits(text.substr(0, 4))},
                    std::chrono::month{static_cast<unsigned>(digits(text.substr(5, 2)))},
                    std::chrono::day{static_cast<unsigned>(digits(text.substr(8, 2)))}};
  // The shape alone is not enough: "2023-02-30" has ten well-placed characters but is no calendar
  // day.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string format_task_date(CalendarDate date) {
  auto year = static_cast<int>(date.year());
  auto month = static_cast<unsigned>(date.month());
  auto day = static_cast<unsigned>(date.day());
  // Starting with ten hyphens leaves the separators at 4 and 7 in place. The year is filled from
  // the right, so year 987 becomes "0987"; it must lie within 0 to 9999.
  std::string text(10, '-');
  for (int i = 3; i >= 0; --i, year /= 10)
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + year % 10);
  text[5] = static_cast<char>('0' + month / 10);
  text[6] = static_cast<char>('0' + month % 10);
  text[8] = static_cast<char>('0' + day / 10);
  text[9] = static_cast<char>('0' + day % 10);
  return text;
}

std::string_view TaskDraftRefusal::code() const {
  return provider_error.has_value() ? provider_error->code() : std::string_view("Protocol");
}

std::string TaskDraftRefusal::message() const {
  return provider_error.has_value() ? provider_error->display_text() : std::string(protocol_message);
}

bool is_valid_creation_token(std::string_view token) {
  // The count serves as a UTF-8 check, needed because has_control_character skips malformed bytes.
  return token.size() >= kCreationTokenMinBytes && token.size() <= kCreationTokenMaxBytes &&
         text_rules::code_point_count(token).has_value() && !text_rules::has_control_character(token);
}

std::expected<void, TaskDraftRefusal> check_task_draft(const TaskDraft& draft) {
  // Completed and 100 percent must go together: Completed at 90 is refused, and so is any other
  // status at 100.
  const bool fields_ok =
      !text_rules::is_blank(draft.title) && draft.title.size() <= kTaskMaxTitleBytes &&
      draft.description.size() <= kTaskMaxDescriptionBytes && draft.title.find('\0') == std::string::npos &&
      draft.description.find('\0') == std::string::npos && draft.percent_complete <= 100 &&
      draft.priority <= 9 && (draft.status == TaskStatus::Completed) == (draft.percent_complete == 100);
  if (!fields_ok) return std::unexpected(protocol(kTaskFieldsInvalid));

  // An update carries both id and expected revision and no creation token; a new task carries
  // neither of the two.
  if (draft.id.has_value() != draft.expected_revision.has_value() ||
      (draft.id.has_value() && draft.creation_token.has_value())) {
    return std::unexpected(protocol(kTaskRevisionRequired));
  }

  if (draft.tz.has_value() && *draft.tz != "UTC") {
    return std::unexpected(TaskDraftRefusal{{}, provider::ProviderError::unsupported(kTaskTimezoneFeature)});
  }

  if (!draft.id.has_value() &&
      !(draft.creation_token.has_value() && is_valid_creation_token(*draft.creation_token))) {
    return std::unexpected(protocol(kTaskCreationTokenRequired));
  }

  if (!date_is_valid(draft.start) || !date_is_valid(draft.due))
    return std::unexpected(protocol(kTaskDateInvalid));
  return {};
}

bool google_tasks_can_hold(const Task& task) {
  if (task.start.has_value()) return false;
  // A due date is acceptable only as a day, not as an instant.
  if (task.due.has_value() && task.due->is_instant()) return false;
  if (task.status == TaskStatus::InProgress || task.status == TaskStatus::Cancelled) return false;
  if (task.priority != 0) return false;
  return task.percent_complete == 0 || task.percent_complete == 100;
}

std::string_view task_sync_state(const Task& task, TaskSyncFacts facts) {
  // The order matters: a local account stays local even with a change queued.
  if (facts.local_account) return kTaskSyncLocal;
  if (facts.change_queued) {
    return facts.gmail_account && !google_tasks_can_hold(task) ? kTaskSyncRejected : kTaskSyncPending;
  }
  return task.remote.remote_rev.has_value() ? kTaskSyncSynced : kTaskSyncLocal;
}

}  // namespace quillpost_contracts::model
