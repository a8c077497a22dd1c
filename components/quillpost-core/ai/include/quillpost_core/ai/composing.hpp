#pragma once
// Writing message text from an instruction with the local model: the conversation a draft belongs to and
// the user's earlier mail to the same people are read as reference text, bounded to the hardware's prompt
// size, and the model's answer reaches the editor only after the fact checks hold.
//
//   auto result = co_await compose_from_instruction(state, runtime, core, input);
//   // result->text: the checked body (or subject); result->sources_used: conversation messages used

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_compose {

/// One message of a conversation as reference text for the model.
struct ThreadContextEntry {
  quillpost_contracts::identity::LocalId id;
  /// Date, From, To, Subject and "Body:" lines, then the unquoted body (at most 3000 characters).
  std::string text;
};

/// The conversation within one prompt's budget.
struct ThreadBudget {
  /// Oldest first; only the oldest piece may be cut (it keeps its beginning).
  std::vector<std::string> thread;
  std::uint32_t sources_used = 0;
};

/// The first `count` Unicode characters of a UTF-8 text (all of it when shorter).
std::string_view first_characters(std::string_view text, std::size_t count);
/// The body above the first line that starts with ">" (after white space), carriage returns dropped.
std::string unquoted_body(std::string_view body);
/// The reference text of one message.
std::string thread_entry_text(quillpost_contracts::DateTime when,
                              const std::vector<quillpost_contracts::model::Address>& from,
                              const std::vector<quillpost_contracts::model::Address>& to,
                              std::string_view subject, std::string_view body);

/// The source message's conversation, oldest first, at most 13 messages (the 12 newest readable ones and
/// the source itself when it is older). Nothing without a source.
/// Errors: "The conversation belongs to another account", "Storage worker stopped", the store's.
boost::asio::awaitable<std::expected<std::vector<ThreadContextEntry>, CoreError>> load_thread_context(
    Core core, std::optional<quillpost_contracts::identity::LocalId> source_id,
    quillpost_contracts::identity::LocalId account_id);

/// Takes the conversation from the newest message back until the tier's budget of characters is used
/// (20000; 12000 on tier "B", 6000 on tier "C").
ThreadBudget budget_thread(const std::vector<ThreadContextEntry>& entries, std::string_view tier);

/// Up to three earlier messages the account's own addresses sent to one of `recipients` (their unquoted
/// bodies, 700 characters each), most recent first. Errors: "Storage worker stopped", the store's.
boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> choose_style_examples(
    Core core, quillpost_contracts::identity::LocalId account_id, std::vector<std::string> recipients);

}  // namespace quillpost_core::ai_compose

namespace quillpost_core::ai_runtime {

extern const char* const kComposeSystemPrompt;
extern const char* const kExpandSystemPrompt;
extern const char* const kSubjectSystemPrompt;
extern const char* const kReplyInstruction;

/// The points of a notes text: one per non-empty, unquoted line, without a leading bullet or number.
std::vector<std::string> points_from_notes(std::string_view notes);
/// Drops trailing white space and a last paragraph that is a lone closing name ("\n\nPeter").
std::string strip_closing_name(std::string_view text);

/// The language rule of the prompt from the writing preferences and what the draft already holds.
std::string language_rule(const quillpost_contracts::model::JsonValue& preferences, bool has_thread,
                          std::string_view existing_text, std::string_view instruction,
                          std::string_view language);

/// Checks the mode, the limits, the language, the source and the mode's own needs. Answers the note
/// points of "expand_notes" (none for the other modes). Errors: "Enter a brief AI instruction and try
/// again", "Choose a supported writing language", "Choose a message to answer", "Enter up to 30 points in
/// the message body first", "Suggested reply requires a conversation", "Write the message or choose a
/// conversation before suggesting a subject".
std::expected<std::vector<std::string>, CoreError> check_compose_input(
    const ai_compose::ComposeInstructionInput& input);

/// Writes a body or a subject from the instruction and checks it against everything the model was given.
/// Errors: those of `check_compose_input`, "Activate AI and finish the verified model download first",
/// "Local AI queue stopped", "The local language model is not verified", "The local language model is
/// missing", "Download the conversation before composing with AI", the conversation's, the server's and
/// the exchange's, "The local AI runtime returned invalid structured output", the output checks', and
/// "AI was disabled during composition".
boost::asio::awaitable<std::expected<ai_compose::ComposeInstructionResult, CoreError>>
compose_from_instruction(ai::AiStatePtr state, ai::AiRuntimePtr runtime, Core core,
                         ai_compose::ComposeInstructionInput input);

}  // namespace quillpost_core::ai_runtime
