#pragma once
// One call of the page as a command body sees it: the payload, the argument readers and the answer.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_ipc/shell_bridge.hpp"

namespace quillpost_core {
class Core;
}
namespace quillpost_core::views {
struct MessageQuery;
}
namespace quillpost_core::contacts {
struct ContactDraft;
}
namespace quillpost_core::ai_runtime {
struct RewriteInput;
}
namespace quillpost_core::ai_compose {
struct ComposeInstructionInput;
}
namespace quillpost_core::ai_assistant {
struct AssistantPlanInput;
struct AssistantAccountSelectionInput;
struct AssistantMailEditInput;
struct AssistantExecuteInput;
}  // namespace quillpost_core::ai_assistant
namespace quillpost_contracts::model {
struct TaskDraft;
struct NoteDraft;
struct AssistantRules;
}  // namespace quillpost_contracts::model
namespace quillpost_contracts::support {
struct OofSettings;
}
namespace quillpost_ipc {
struct BridgeState;
}

namespace quillpost_ipc::commands {

struct CommandEntry;

/// A text fixed at compile time (names placeholder types).
template <std::size_t N>
struct FixedText {
  char text[N]{};
  constexpr FixedText(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// An argument or result record whose C++ type belongs to a part of the back end that is not built yet.
/// Its value is kept as plain JSON; it is declared to the interface by name only.
// FIXME(#13): replace each use by the record's own type as its part lands.
template <FixedText Name, FixedText Module>
struct Pending {
  quillpost_contracts::model::JsonValue value;
  static constexpr std::string_view name() { return Name.view(); }
  static constexpr std::string_view module() { return Module.view(); }
};

template <class T>
struct is_pending : std::false_type {};
template <FixedText N, FixedText M>
struct is_pending<Pending<N, M>> : std::true_type {};
template <class T>
struct is_optional_pending : std::false_type {};
template <FixedText N, FixedText M>
struct is_optional_pending<std::optional<Pending<N, M>>> : std::true_type {};

/// An argument that a core reader takes as JSON text, with that reader's own rules and texts; the
/// interface knows it as `Record`. The body reads the text and answers the reader's refusal as an
/// argument failure (`Call::fail_json_arg`).
template <class Record>
struct JsonArg {
  std::string text;
  using record = Record;
};

template <class T>
struct is_json_arg : std::false_type {};
template <class R>
struct is_json_arg<JsonArg<R>> : std::true_type {};

/// The argument records that refuse a member given twice, at any depth, with the duplicate-field text.
/// Every other argument takes the last of a repeated key, as the parsed payload holds it.
template <class T>
struct refuses_repeated_keys
    : std::disjunction<std::is_same<T, quillpost_core::views::MessageQuery>,
                       std::is_same<T, quillpost_core::contacts::ContactDraft>,
                       std::is_same<T, quillpost_contracts::model::TaskDraft>,
                       std::is_same<T, quillpost_contracts::model::NoteDraft>,
                       std::is_same<T, quillpost_contracts::support::OofSettings>,
                       std::is_same<T, quillpost_core::ai_runtime::RewriteInput>,
                       std::is_same<T, quillpost_core::ai_compose::ComposeInstructionInput>,
                       std::is_same<T, quillpost_core::ai_assistant::AssistantPlanInput>,
                       std::is_same<T, quillpost_core::ai_assistant::AssistantAccountSelectionInput>,
                       std::is_same<T, quillpost_core::ai_assistant::AssistantMailEditInput>,
                       std::is_same<T, quillpost_core::ai_assistant::AssistantExecuteInput>,
                       std::is_same<T, quillpost_contracts::model::AssistantRules>> {};
template <class T>
struct refuses_repeated_keys<std::optional<T>> : refuses_repeated_keys<T> {};

/// "accountId" from "account_id": every word after the first starts with a capital, underscores dropped.
std::string camel_key(std::string_view snake);

/// The command name as argument messages show it: dotted names in double quotes, the agent-access
/// names bare.
std::string shown_command_name(std::string_view command);

/// The three wrapping texts.
std::string invalid_args_text(std::string_view key, std::string_view shown_command, std::string_view reason);
std::string missing_key_text(std::string_view shown_command, std::string_view key);
std::string bytes_payload_text(std::string_view shown_command, std::string_view key);

/// The text answered when the core is not registered yet.
std::string missing_core_text(std::string_view command);
/// The text answered when the runtime a command takes (local AI or agent access) is not registered yet.
std::string missing_runtime_text(std::string_view command);

class Call {
 public:
  /// `payload_text` that is not JSON is kept as a raw-bytes payload; an empty text is JSON null.
  /// `window` is the label of the window the call came from, as the shell gave it.
  Call(std::shared_ptr<BridgeState> state, const CommandEntry* entry, std::string window,
       std::string_view payload_text, Resolver resolve);
  Call(Call&&) noexcept = default;
  Call& operator=(Call&&) = delete;
  Call(const Call&) = delete;

  const CommandEntry& entry() const { return *entry_; }
  std::string_view command() const;
  /// The label of the calling window.
  const std::string& window() const { return window_; }
  BridgeState& state() const { return *state_; }
  const std::shared_ptr<BridgeState>& shared_state() const { return state_; }

  /// The core, or none after answering the missing-state text.
  std::optional<quillpost_core::Core> core();

  /// Reads argument `index` of the command's declared parameters. For T = std::optional<X> an absent key,
  /// a null value or a payload that is not an object gives an empty optional. On failure answers the
  /// wrapped argument text and gives none.
  template <class T>
  std::optional<T> arg(std::size_t index);

  /// Reads every declared argument in order; the first failure answers.
  template <class... A>
  std::optional<std::tuple<A...>> args() {
    std::tuple<std::optional<A>...> read;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok && (std::get<I>(read) = arg<A>(I)).has_value()), ...);
    }
    (std::index_sequence_for<A...>{});
    if (!ok) return std::nullopt;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<A...>(std::move(*std::get<I>(read))...);
    }
    (std::index_sequence_for<A...>{});
  }

  /// Answers the argument failure of parameter `index` with `reason` (a core reader's refusal).
  void fail_json_arg(std::size_t index, std::string_view reason) {
    fail_arg(camel_key(param_name(index)), reason);
  }

  void resolve_json(std::string json);
  void reject_text(std::string_view text);
  void reject(const quillpost_core::CoreError& error);
  /// {"Unsupported", "Not supported: <command> is not available in Phase 0", false}.
  void reject_unsupported();

  /// The room an answer's text starts with; most answers fit.
  static constexpr std::size_t kAnswerStartBytes = 128;

  /// Answers the value as JSON (void as null) or the error record.
  template <class T>
  void answer(const std::expected<T, quillpost_core::CoreError>& result) {
    if (!result) return reject(result.error());
    if constexpr (std::is_void_v<T>) {
      resolve_json("null");
    } else {
      std::string text;
      text.reserve(kAnswerStartBytes);
      quillpost_contracts::json::write_json(text, *result);
      resolve_json(std::move(text));
    }
  }

  bool answered() const { return answered_; }

 private:
  enum class Lookup { bytes, absent, present };
  Lookup lookup(std::string_view key, const nlohmann::json*& value) const;
  std::string_view param_name(std::size_t index) const;
  void fail_arg(std::string_view key, std::string_view reason);
  /// Notes the text of each top-level value (the last one given for its key) in which an object repeats
  /// a key: the tree keeps only the last of a repeated key, so an argument that refuses repeated keys is
  /// read from that text instead.
  void note_repeated_keys(std::string_view payload_text);
  template <class T, class Reader>
  static bool read_arg(Reader& reader, T& out);

  std::shared_ptr<BridgeState> state_;
  const CommandEntry* entry_;
  std::string window_;
  std::optional<nlohmann::json> payload_;  // none: raw bytes
  std::map<std::string, std::string, std::less<>> repeating_values_;
  Resolver resolve_;
  bool answered_ = false;
};

template <class T>
std::optional<T> Call::arg(std::size_t index) {
  namespace json = quillpost_contracts::json;
  const std::string key = camel_key(param_name(index));
  const nlohmann::json* value = nullptr;
  Lookup found = lookup(key, value);
  if (found == Lookup::bytes) {
    fail_arg(key, bytes_payload_text(shown_command_name(command()), key));
    return std::nullopt;
  }
  constexpr bool optional = quillpost_contracts::reflect::is_optional<T>::value;
  if (found == Lookup::absent || (optional && value->is_null())) {
    if constexpr (optional) {
      return T{};
    } else {
      fail_arg(key, missing_key_text(shown_command_name(command()), key));
      return std::nullopt;
    }
  }
  if constexpr (is_json_arg<T>::value) {
    T out;
    out.text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out;
  } else {
    T out{};
    if constexpr (refuses_repeated_keys<T>::value) {
      if (auto text = repeating_values_.find(key); text != repeating_values_.end()) {
        json::TextReader reader(text->second);
        if (!read_arg(reader, out)) {
          fail_arg(key, reader.error().text);
          return std::nullopt;
        }
        return out;
      }
    }
    json::TreeReader reader(*value);
    if (!read_arg(reader, out)) {
      fail_arg(key, reader.error().text);
      return std::nullopt;
    }
    return out;
  }
}

template <class T, class Reader>
bool Call::read_arg(Reader& reader, T& out) {
  namespace json = quillpost_contracts::json;
  if constexpr (is_pending<T>::value) {
    return json::read_value(reader, out.value);
  } else if constexpr (is_optional_pending<T>::value) {
    return json::read_value(reader, out.emplace().value);
  } else {
    return json::read_value(reader, out);
  }
}

}  // namespace quillpost_ipc::commands
