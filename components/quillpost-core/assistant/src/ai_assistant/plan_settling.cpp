/*
 * Turns the raw action a model proposed into an `AssistantAction` with a status, and prepares the
 * texts around that step. `local_now` and `writing_preferences` render the clock and the user's
 * settings as text and JSON, `allowed_material` joins the user's words, settings and thread into
 * one text, and `check_planned_text` holds a subject and body against such material.
 * `build_action` is the centre: it trims the model's fields, resolves the account, then branches
 * on the kind, where missing input lowers the status from Ready. Recipients and attendees leave it
 * as bare search terms, to be looked up later. The functions share no state; what they need comes
 * in as arguments.
 */
#include "plan_settling.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "instruction_text.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/ai/output_checks.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/calendars/calendar/meet.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::ai_runtime::assistant::planning {

using ai_assistant::AssistantActionStatus;
using quillpost_contracts::identity::LocalId;

// Text that is not valid UTF-8 counts as holding a control character, so callers need no separate
// test for it.
bool holds_control(std::string_view text) {
  auto characters = quillpost_platform::unicode::decode_utf8(text);
  return !characters ||
         std::any_of(characters->begin(), characters->end(), quillpost_platform::unicode::is_control);
}

// Gives nothing for a missing key, a value that is no number, or a number that is not whole, so 30
// is returned and 30.5 is not.
std::optional<std::int64_t> integer_preference(const JsonValue& preferences, std::string_view key) {
  const auto* object = std::get_if<JsonValue::Object>(&preferences.value);
  if (object == nullptr) return std::nullopt;
  auto found = object->find(key);
  if (found == object->end()) return std::nullopt;
  const auto* number = std::get_if<quillpost_contracts::model::JsonNumber>(&found->second.value);
  if (number == nullptr) return std::nullopt;
  if (number->is_unsigned()) {
    // A value above the signed maximum would turn negative in the cast: 9223372036854775808 is
    // refused here.
    if (number->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(number->as_unsigned());
  }
  if (number->is_negative_integer()) return number->as_negative_integer();
  return std::nullopt;
}

std::string local_now(quillpost_contracts::DateTime now, const date::time_zone& zone) {
  const auto instant = std::chrono::sys_seconds{std::chrono::seconds{now.unix_seconds}};
  // The offset is asked for this very instant, so daylight saving time is accounted for.
  const auto info = zone.get_info(instant);
  const auto local = date::local_seconds{instant.time_since_epoch() + info.offset};
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
  const char sign = minutes < 0 ? '-' : '+';
  // Sign and size are split because division keeps the sign in both parts: -210 minutes would give
  // -3 and -30, whereas 210 gives 3 and 30, written "-03:30". An offset of zero gets a plus.
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  char offset[40];
  std::snprintf(offset, sizeof offset, "%c%02lld:%02lld", sign, static_cast<long long>(magnitude / 60),
                static_cast<long long>(magnitude % 60));
  // The fraction of a second only when there is one, in groups of three digits.
  std::string fraction;
  if (now.nanos != 0) {
    char digits[16];
    // Nine digits with leading zeros, so the place value is kept: 120000000 becomes ".120000000"
    // and is cut to ".120", while 500 stays ".000000500". As `nanos` is not zero, the cutting
    // stops before the digits run out.
    std::snprintf(digits, sizeof digits, ".%09u", static_cast<unsigned>(now.nanos));
    fraction = digits;
    while (fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
  }
  return date::format("%Y-%m-%dT%H:%M:%S", local) + fraction + offset;
}

// A writing preference as compact JSON text; null when it is not set.
std::string preference_json_text(const JsonValue& preferences, std::string_view key) {
  const auto* object = std::get_if<JsonValue::Object>(&preferences.value);
  if (object == nullptr) return "null";
  auto found = object->find(key);
  if (found == object->end()) return "null";
  // Being JSON text, a string comes back with its quotation marks and escapes.
  return quillpost_contracts::json::to_json_text(found->second);
}

nlohmann::json writing_preferences(const JsonValue& preferences) {
  static constexpr std::pair<std::string_view, std::string_view> kMembers[] = {
      {"appointment_minutes", "ai.appointment_minutes"},
      {"greeting", "ai.writing_greeting"},
      {"instruction", "ai.writing_instruction"},
      {"language", "ai.writing_language"},
      {"length", "ai.writing_length"},
      {"mirror_reply_language", "ai.mirror_reply_language"},
      {"signoff", "ai.writing_signoff"},
      {"tone", "ai.writing_tone"}};
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [member, key] : kMembers) {
    // An unset preference is parsed from "null", so all members are present in the result. The
    // last argument turns exceptions off: unreadable text would give a discarded value instead of
    // a throw.
    out[std::string(member)] = nlohmann::json::parse(preference_json_text(preferences, key), nullptr, false);
  }
  return out;
}

// The instruction comes first and unaltered; what follows is set off by spaces so that the last
// word of one part cannot fuse with the first of the next.
std::string allowed_material(const AssistantPlanInput& input, std::string_view source_subject,
                             const JsonValue& preferences, const std::vector<std::string>& thread) {
  std::string material = input.instruction;
  const auto add = [&material](std::string_view part) {
    material += ' ';
    material.append(part);
  };
  add(source_subject);
  add(preference_json_text(preferences, "ai.writing_instruction"));
  add(preference_json_text(preferences, "ai.writing_greeting"));
  add(preference_json_text(preferences, "ai.writing_signoff"));
  std::string joined;
  for (const auto& entry : thread) {
    if (!joined.empty()) joined += ' ';
    joined += entry;
  }
  add(joined);
  return material;
}

// An empty subject or body is skipped, so an action without message text, such as a search,
// passes. The subject goes first, and its error is the one reported when both would fail.
std::expected<void, CoreError> check_planned_text(std::string_view material, const AssistantAction& a) {
  if (!a.subject.empty()) {
    QP_CHECK(check_draft_output(material, a.subject));
  }
  if (!a.body.empty()) {
    QP_CHECK(check_draft_output(material, a.body));
  }
  return {};
}

bool is_mail(AssistantActionKind kind) {
  return kind == AssistantActionKind::ComposeMail || kind == AssistantActionKind::ReplyMail ||
         kind == AssistantActionKind::ReviseDraft;
}

std::expected<AssistantAction, CoreError> build_action(const ai_assistant::RawAction& r,
                                                       const ActionContext& c) {
  const auto& input = c.input;
  const std::string& stripped = c.appointment.stripped_instruction;
  const bool send_wording = c.send_wording;
  const auto* accounts = &c.accounts;
  const auto& source_revision = c.source_revision;
  const auto& zone_name = c.appointment.user_zone;
  const auto& appointment = c.appointment;
  AssistantAction a;
  a.kind = r.kind;
  // The model's wish to send is not enough: the user's wording must ask for it too, and a revised
  // draft is never marked for sending.
  a.send_requested = r.delivery == "send" && send_wording &&
                     (r.kind == AssistantActionKind::ComposeMail || r.kind == AssistantActionKind::ReplyMail);
  // The starting point; the branches below replace it when something is missing.
  a.status = AssistantActionStatus::Ready;
  a.subject = std::string(detail::trim(r.subject));
  a.body = std::string(detail::trim(r.body));
  a.preview_body = a.body;
  a.preview_complete = true;
  a.title = std::string(detail::trim(r.title));
  a.location = std::string(detail::trim(r.location));
  a.timezone = zone_name;
  a.question = std::string(detail::trim(r.question));
  a.search_query = std::string(detail::trim(r.search_query));
  // A new message carries no source, even when the user had a message selected while asking.
  if (r.kind != AssistantActionKind::ComposeMail) {
    a.source_message_id = input.source_message_id;
    a.source_revision = source_revision;
  }
  const Choice account = resolve_account_choice(*accounts, r.account, c.preferred_account);
  a.account_id = account.chosen;
  a.account_choices = account.choices;
  if (is_mail(r.kind)) {
    // The choices stored above are what the user can then pick from.
    if (!a.account_id) a.status = AssistantActionStatus::NeedsChoice;
    // A reply or revision has nothing to start from without its message, whatever account was
    // found.
    if (r.kind != AssistantActionKind::ComposeMail && !input.source_message_id) {
      a.status = AssistantActionStatus::NeedsChoice;
      a.question = "Select the message or draft first";
    }
    if (r.kind == AssistantActionKind::ComposeMail) {
      // The term is looked up by the planner once the preview is open (`finish_mail_action`).
      std::string term(detail::trim(r.recipient));
      // After trimming, a recipient of spaces alone counts as none, and the action then has no
      // recipient at all.
      if (!term.empty()) {
        a.recipient = ai_assistant::AssistantRecipientResolution{std::move(term), {}, std::nullopt, false};
      }
    }
  } else if (r.kind == AssistantActionKind::CreateEvent) {
    // The link or room comes from the user's words only, never from the model's meeting_url.
    auto meet = QP_TRY(meet::wants_meeting_link(stripped));
    if (meet) {
      // The link is kept in `meet`; leaving the same address as the location would show it twice.
      if (a.location == meet->url) a.location.clear();
      a.meet = std::move(meet);
    }
    // Gets the raw calendar and times and fills in the action itself, with the link and the
    // trimmed location already in place.
    settle_appointment(a, r.calendar, r.start, r.end, appointment);
    // Each attendee is looked up by the planner afterwards (`resolve_attendees`).
    for (const auto& attendee : r.attendees) {
      a.attendees.push_back(ai_assistant::AssistantRecipientResolution{attendee, {}, std::nullopt, false});
    }
  } else if (r.kind == AssistantActionKind::SummarizeThread) {
    // A selected message is not enough; its thread must also hold something to summarize.
    if (!input.source_message_id || c.thread_empty) a.status = AssistantActionStatus::NeedsChoice;
  } else if (r.kind == AssistantActionKind::FindMail) {
    // Tests the trimmed query, so one of spaces alone also needs a choice.
    if (a.search_query.empty()) a.status = AssistantActionStatus::NeedsChoice;
  } else {
    // What is left is the request for clarification, which has nothing to carry out and so is
    // never Ready.
    a.status = AssistantActionStatus::NeedsReview;
  }
  return a;
}

}  // namespace quillpost_core::ai_runtime::assistant::planning
