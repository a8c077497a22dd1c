#pragma once
// The actions that the writing assistant proposes, with the recipients it resolved.
//
// Kinds, statuses and recipient sources are written in lower snake case ("compose_mail",
// "needs_review", "recent_mail"): the kinds' and statuses' descriptions give those names directly, the
// recipient sources carry the snake-case rule over their declared names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

/// The module the assistant's records are registered under: the assistant's own, where they are used.
inline constexpr std::string_view kAssistantModule = "quillpost_core::ai_assistant";

enum class AssistantActionKind : std::uint8_t {
  ComposeMail,
  ReplyMail,
  ReviseDraft,
  CreateEvent,
  SummarizeThread,
  FindMail,
  NeedsClarification,
};

constexpr auto describe(std::type_identity<AssistantActionKind>) {
  return reflect::enumeration<AssistantActionKind>({"AssistantActionKind", kAssistantModule},
                                                   {"ComposeMail", "ReplyMail", "ReviseDraft", "CreateEvent",
                                                    "SummarizeThread", "FindMail", "NeedsClarification"},
                                                   reflect::Rename::snake_case);
}

enum class AssistantActionStatus : std::uint8_t { Ready, NeedsChoice, NeedsReview, Unsupported };

constexpr auto describe(std::type_identity<AssistantActionStatus>) {
  return reflect::enumeration<AssistantActionStatus>(
      {"AssistantActionStatus", kAssistantModule}, {"ready", "needs_choice", "needs_review", "unsupported"});
}

/// Where a recipient candidate was found.
enum class AssistantRecipientSource : std::uint8_t { ExplicitAddress, Contact, RecentMail, Directory };

constexpr auto describe(std::type_identity<AssistantRecipientSource>) {
  return reflect::enumeration<AssistantRecipientSource>(
      {"AssistantRecipientSource", kAssistantModule},
      {"ExplicitAddress", "Contact", "RecentMail", "Directory"}, reflect::Rename::snake_case);
}

/// One mailbox that a recipient term may mean.
struct AssistantRecipientCandidate {
  std::string name;
  std::string email;
  AssistantRecipientSource source = AssistantRecipientSource::ExplicitAddress;
  std::optional<identity::LocalId> account_id;
  std::optional<identity::LocalId> contact_id;
  std::uint8_t score = 0;

  friend bool operator==(const AssistantRecipientCandidate&, const AssistantRecipientCandidate&) = default;
  friend constexpr auto describe(std::type_identity<AssistantRecipientCandidate>) {
    using R = AssistantRecipientCandidate;
    return reflect::record<R>(
        {"AssistantRecipientCandidate", kAssistantModule}, reflect::field("name", &R::name),
        reflect::field("email", &R::email), reflect::field("source", &R::source),
        reflect::field("account_id", &R::account_id), reflect::field("contact_id", &R::contact_id),
        reflect::field("score", &R::score));
  }
};

/// How one recipient term of an instruction was resolved.
struct AssistantRecipientResolution {
  /// The term as the instruction gave it.
  std::string term;
  std::vector<AssistantRecipientCandidate> candidates;
  /// The index of the candidate chosen without asking, if any.
  std::optional<std::uint64_t> auto_selected;
  bool used_directory = false;

  friend bool operator==(const AssistantRecipientResolution&, const AssistantRecipientResolution&) = default;
  friend constexpr auto describe(std::type_identity<AssistantRecipientResolution>) {
    using R = AssistantRecipientResolution;
    return reflect::record<R>({"AssistantRecipientResolution", kAssistantModule},
                              reflect::field("term", &R::term), reflect::field("candidates", &R::candidates),
                              reflect::field("auto_selected", &R::auto_selected),
                              reflect::field("used_directory", &R::used_directory));
  }
};

/// One action of an assistant plan. Texts that do not apply to the kind are empty.
struct AssistantAction {
  AssistantActionKind kind = AssistantActionKind::NeedsClarification;
  bool send_requested = false;
  AssistantActionStatus status = AssistantActionStatus::NeedsReview;
  std::optional<identity::LocalId> account_id;
  std::vector<identity::LocalId> account_choices;
  std::optional<identity::LocalId> calendar_id;
  std::vector<identity::LocalId> calendar_choices;
  std::optional<AssistantRecipientResolution> recipient;
  std::vector<AssistantRecipientResolution> attendees;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::vector<std::string> attachment_names;
  std::string subject;
  std::string body;
  std::string preview_body;
  /// Whether `preview_body` holds the whole body.
  bool preview_complete = false;
  std::string title;
  std::string location;
  std::optional<MeetLink> meet;
  std::optional<DateTime> start;
  std::optional<DateTime> end;
  std::string timezone;
  std::string question;
  std::string search_query;
  std::optional<identity::LocalId> source_message_id;
  std::optional<std::string> source_revision;

  friend bool operator==(const AssistantAction&, const AssistantAction&) = default;
  friend constexpr auto describe(std::type_identity<AssistantAction>) {
    using R = AssistantAction;
    return reflect::record<R>(
        {"AssistantAction", kAssistantModule}, reflect::field("kind", &R::kind),
        reflect::field("send_requested", &R::send_requested), reflect::field("status", &R::status),
        reflect::field("account_id", &R::account_id), reflect::field("account_choices", &R::account_choices),
        reflect::field("calendar_id", &R::calendar_id),
        reflect::field("calendar_choices", &R::calendar_choices), reflect::field("recipient", &R::recipient),
        reflect::field("attendees", &R::attendees), reflect::field("to", &R::to),
        reflect::field("cc", &R::cc), reflect::field("bcc", &R::bcc),
        reflect::field("attachment_names", &R::attachment_names), reflect::field("subject", &R::subject),
        reflect::field("body", &R::body),
        reflect::documented_field("preview_body", &R::preview_body,
                                  "Full plain-text content that the saved draft will contain."),
        reflect::documented_field("preview_complete", &R::preview_complete,
                                  "False when a long quote or signature requires review in the composer."),
        reflect::field("title", &R::title), reflect::field("location", &R::location),
        reflect::field("meet", &R::meet, reflect::kDefaultWhenMissing), reflect::field("start", &R::start),
        reflect::field("end", &R::end), reflect::field("timezone", &R::timezone),
        reflect::field("question", &R::question), reflect::field("search_query", &R::search_query),
        reflect::field("source_message_id", &R::source_message_id),
        reflect::field("source_revision", &R::source_revision));
  }
};

/// The user's automation rules for the assistant. Every field is required on input and a member it does not
/// know is refused; the values are checked when the rules are saved, not when they are read.
struct AssistantRules {
  std::uint64_t generation = 0;
  bool auto_create_drafts = false;
  bool auto_create_events = false;
  bool auto_send_invitations = false;
  bool auto_send_mail = false;
  /// The accounts it may send from.
  std::vector<identity::LocalId> send_account_ids;
  /// Exact mailbox addresses, or whole domains written with a leading at sign.
  std::vector<std::string> send_allowlist;
  std::uint16_t daily_send_limit = 0;

  friend bool operator==(const AssistantRules&, const AssistantRules&) = default;
  friend constexpr auto describe(std::type_identity<AssistantRules>) {
    using R = AssistantRules;
    return reflect::strict_record<R>(
        {"AssistantRules", kAssistantModule}, reflect::field("generation", &R::generation),
        reflect::field("auto_create_drafts", &R::auto_create_drafts),
        reflect::field("auto_create_events", &R::auto_create_events),
        reflect::field("auto_send_invitations", &R::auto_send_invitations),
        reflect::field("auto_send_mail", &R::auto_send_mail),
        reflect::field("send_account_ids", &R::send_account_ids),
        reflect::documented_field("send_allowlist", &R::send_allowlist,
                                  "Exact mailbox addresses or domains prefixed by @. No wildcards."),
        reflect::field("daily_send_limit", &R::daily_send_limit));
  }
};

}  // namespace quillpost_contracts::model
