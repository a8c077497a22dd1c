/*
 * Describes the answer the local model must give, decodes it and holds it to fixed limits. The
 * schema goes out with the question; the answer then passes through the decoder and the limit
 * check, which does not rely on the schema having been obeyed. The plan's random id and the
 * shortening of long previews are made here too.
 */
#include "quillpost_core/assistant/ai_assistant/raw_plan.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "quillpost_contracts/json/codec.hpp"

namespace quillpost_core::ai_runtime {

// Settles only whether the text decodes into a plan; sizes and counts are left to
// check_plan_limits.
std::expected<ai_assistant::RawPlan, std::string> read_raw_plan_json(std::string_view text) {
  auto read = quillpost_contracts::json::read_json<ai_assistant::RawPlan>(text);
  if (!read) return std::unexpected(read.error().text);
  return std::move(*read);
}

}  // namespace quillpost_core::ai_runtime

namespace quillpost_core::ai_runtime::assistant {

nlohmann::json plan_response_schema() {
  const nlohmann::json text = {{"type", "string"}};
  nlohmann::json properties = nlohmann::json::object();
  // A new text field belongs in three places: this list, `required` below and the list in
  // raw_action_within_limits. If the last is forgotten, its length goes unchecked.
  for (const char* name : {"recipient", "account", "subject", "body", "title", "start", "end", "calendar",
                           "location", "meeting_url", "question", "search_query"}) {
    properties[name] = text;
  }
  properties["kind"] = {{"type", "string"},
                        {"enum",
                         {"compose_mail", "reply_mail", "revise_draft", "create_event", "summarize_thread",
                          "find_mail", "needs_clarification"}}};
  properties["delivery"] = {{"type", "string"}, {"enum", {"draft", "send"}}};
  properties["attendees"] = {{"type", "array"}, {"items", text}, {"maxItems", 20}};
  // All fifteen properties are required and no others allowed, so a field that does not matter to
  // a kind comes as an empty string or array.
  const nlohmann::json action = {
      {"type", "object"},
      {"properties", properties},
      {"required",
       {"kind", "delivery", "attendees", "recipient", "account", "subject", "body", "title", "start", "end",
        "calendar", "location", "meeting_url", "question", "search_query"}},
      {"additionalProperties", false}};
  return {
      {"type", "object"},
      {"properties", {{"actions", {{"type", "array"}, {"items", action}, {"minItems", 1}, {"maxItems", 3}}}}},
      {"required", {"actions"}},
      {"additionalProperties", false}};
}

bool raw_action_within_limits(const ai_assistant::RawAction& action) {
  using ai_assistant::AssistantActionKind;
  const bool mail = action.kind == AssistantActionKind::ComposeMail ||
                    action.kind == AssistantActionKind::ReplyMail ||
                    action.kind == AssistantActionKind::ReviseDraft;
  // "send" passes only with the three mail kinds; an appointment marked "send", or a word other
  // than these two, is refused.
  if (action.delivery != "draft" && !(action.delivery == "send" && mail)) return false;
  // Limits are in bytes and inclusive: 8,000 pass, 8,001 do not. A NUL byte is refused at any
  // length.
  const auto fits = [](const std::string& text, std::size_t limit) {
    return text.size() <= limit && text.find('\0') == std::string::npos;
  };
  for (const std::string* text :
       {&action.recipient, &action.account, &action.subject, &action.body, &action.title, &action.start,
        &action.end, &action.calendar, &action.location, &action.meeting_url, &action.question,
        &action.search_query}) {
    if (!fits(*text, 8000)) return false;
  }
  if (action.attendees.size() > 20) return false;
  for (const auto& attendee : action.attendees) {
    // The same upper bound as resolve_recipient sets for a term, so an overlong attendee is
    // refused before any look-up starts.
    if (!fits(attendee, 128)) return false;
  }
  return true;
}

// One action outside its limits refuses the whole plan; no action is dropped or shortened to make
// it fit.
std::expected<void, CoreError> check_plan_limits(const ai_assistant::RawPlan& plan) {
  const bool within = !plan.actions.empty() && plan.actions.size() <= 3 &&
                      std::all_of(plan.actions.begin(), plan.actions.end(), raw_action_within_limits);
  if (!within) return std::unexpected(protocol_error("The local AI plan exceeds its limits"));
  return {};
}

std::expected<std::string, CoreError> new_plan_id() {
  std::array<unsigned char, 24> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so each round continues where the last one
  // stopped. An interrupted call is repeated; other errors give no id at all.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(protocol_error("Secure random generator unavailable"));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(48);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7", so 24 bytes give 48 characters.
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0x0F]);
  }
  return id;
}

// A text the user cannot see in full must not go out from the preview, so shortening also
// withdraws the send request and asks for a review. `body` keeps its full length.
void truncate_preview_body(ai_assistant::AssistantAction& action) {
  if (action.preview_body.size() <= kPreviewLimit) return;
  action.send_requested = false;
  action.preview_complete = false;
  action.status = ai_assistant::AssistantActionStatus::NeedsReview;
  action.question = "The full message is long. Open the saved draft in the composer before sending";
  // Steps back over UTF-8 continuation bytes so that no character is split: a cut at the third
  // byte of a four-byte character moves back two and drops that character whole.
  std::size_t cut = kPreviewLimit;
  while (cut > 0 && (static_cast<unsigned char>(action.preview_body[cut]) & 0xC0) == 0x80) --cut;
  action.preview_body.resize(cut);
}

}  // namespace quillpost_core::ai_runtime::assistant
