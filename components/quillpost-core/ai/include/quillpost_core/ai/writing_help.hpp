#pragma once
// The records of the local writing help: rewriting a selection and writing from an instruction.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/ai/ai_assistant/record_module.hpp"

namespace quillpost_core::ai_runtime {

/// A selected passage to rewrite.
struct RewriteInput {
  /// Not blank; at most 16000 bytes.
  std::string selection;
  /// At most 8000 bytes.
  std::string surrounding;
  /// "NL", "EN", "DE", "FR" or "ES".
  std::string language;
  /// A preset of the built-in preset document ("businesslike", "shorter", ...).
  std::string preset;

  friend bool operator==(const RewriteInput&, const RewriteInput&) = default;
  friend constexpr auto describe(std::type_identity<RewriteInput>) {
    namespace r = quillpost_contracts::reflect;
    using I = RewriteInput;
    return r::record<I>({"RewriteInput", "quillpost_core::ai_runtime"}, r::field("selection", &I::selection),
                        r::field("surrounding", &I::surrounding), r::field("language", &I::language),
                        r::field("preset", &I::preset));
  }
};

struct RewriteResult {
  std::string text;
  /// The text differs from the selection (byte for byte).
  bool changed = false;

  friend bool operator==(const RewriteResult&, const RewriteResult&) = default;
  friend constexpr auto describe(std::type_identity<RewriteResult>) {
    namespace r = quillpost_contracts::reflect;
    using R = RewriteResult;
    return r::record<R>({"RewriteResult", "quillpost_core::ai_runtime"}, r::field("text", &R::text),
                        r::field("changed", &R::changed));
  }
};

}  // namespace quillpost_core::ai_runtime

namespace quillpost_core::ai_compose {

/// A request to draft or improve message text.
struct ComposeInstructionInput {
  /// "instruction", "expand_notes", "suggested_reply" or "suggest_subject".
  std::string mode;
  std::string instruction;
  quillpost_contracts::model::ComposeKind kind = quillpost_contracts::model::ComposeKind::New;
  std::optional<quillpost_contracts::identity::LocalId> source_id;
  /// The sending account of the draft.
  quillpost_contracts::identity::LocalId account_id;
  std::string subject;
  std::vector<std::string> recipients;
  std::string existing_text;
  std::string language;
  /// 1 (short) to 5 (very detailed).
  std::uint8_t desired_length = 0;

  friend bool operator==(const ComposeInstructionInput&, const ComposeInstructionInput&) = default;
  friend constexpr auto describe(std::type_identity<ComposeInstructionInput>) {
    namespace r = quillpost_contracts::reflect;
    using I = ComposeInstructionInput;
    return r::strict_record<I>(
        {"ComposeInstructionInput", "quillpost_core::ai_compose"}, r::field("mode", &I::mode),
        r::field("instruction", &I::instruction), r::field("kind", &I::kind),
        r::field("source_id", &I::source_id), r::field("account_id", &I::account_id),
        r::field("subject", &I::subject), r::field("recipients", &I::recipients),
        r::field("existing_text", &I::existing_text), r::field("language", &I::language),
        r::field("desired_length", &I::desired_length));
  }
};

struct ComposeInstructionResult {
  std::string text;
  std::uint32_t sources_used = 0;

  friend bool operator==(const ComposeInstructionResult&, const ComposeInstructionResult&) = default;
  friend constexpr auto describe(std::type_identity<ComposeInstructionResult>) {
    namespace r = quillpost_contracts::reflect;
    using R = ComposeInstructionResult;
    return r::record<R>({"ComposeInstructionResult", "quillpost_core::ai_compose"},
                        r::field("text", &R::text), r::field("sources_used", &R::sources_used));
  }
};

}  // namespace quillpost_core::ai_compose

namespace quillpost_core::ai_assistant {

/// A request to plan actions from an instruction.
struct AssistantPlanInput {
  std::string instruction;
  std::string request_id;
  std::optional<quillpost_contracts::identity::LocalId> source_message_id;
  std::optional<quillpost_contracts::identity::LocalId> account_hint;
  std::optional<quillpost_contracts::identity::LocalId> calendar_hint;
  /// The user's time zone name; the page sends "UTC" when it cannot tell.
  std::string timezone;

  friend bool operator==(const AssistantPlanInput&, const AssistantPlanInput&) = default;
  friend constexpr auto describe(std::type_identity<AssistantPlanInput>) {
    namespace r = quillpost_contracts::reflect;
    using I = AssistantPlanInput;
    return r::strict_record<I>(
        {"AssistantPlanInput", kAssistantModule}, r::field("instruction", &I::instruction),
        r::field("request_id", &I::request_id), r::field("source_message_id", &I::source_message_id),
        r::field("account_hint", &I::account_hint), r::field("calendar_hint", &I::calendar_hint),
        r::field("timezone", &I::timezone));
  }
};

/// The account chosen for one action of a plan.
struct AssistantAccountSelectionInput {
  std::string plan_id;
  std::string request_id;
  std::uint8_t index = 0;
  quillpost_contracts::identity::LocalId account_id;

  friend bool operator==(const AssistantAccountSelectionInput&,
                         const AssistantAccountSelectionInput&) = default;
  friend constexpr auto describe(std::type_identity<AssistantAccountSelectionInput>) {
    namespace r = quillpost_contracts::reflect;
    using I = AssistantAccountSelectionInput;
    return r::strict_record<I>({"AssistantAccountSelectionInput", kAssistantModule},
                               r::field("plan_id", &I::plan_id), r::field("request_id", &I::request_id),
                               r::field("index", &I::index), r::field("account_id", &I::account_id));
  }
};

/// The edited subject and body of one mail action of a plan.
struct AssistantMailEditInput {
  std::string plan_id;
  std::string request_id;
  std::uint8_t index = 0;
  std::string subject;
  std::string body;

  friend bool operator==(const AssistantMailEditInput&, const AssistantMailEditInput&) = default;
  friend constexpr auto describe(std::type_identity<AssistantMailEditInput>) {
    namespace r = quillpost_contracts::reflect;
    using I = AssistantMailEditInput;
    return r::strict_record<I>({"AssistantMailEditInput", kAssistantModule}, r::field("plan_id", &I::plan_id),
                               r::field("request_id", &I::request_id), r::field("index", &I::index),
                               r::field("subject", &I::subject), r::field("body", &I::body));
  }
};

}  // namespace quillpost_core::ai_assistant
