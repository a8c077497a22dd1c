#pragma once
// The command table: every command name with its parameters, its result, and its body.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "call.hpp"
#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_ipc/bridge_registry.hpp"

namespace quillpost_ipc::commands {

// --- result shapes ---------------------------------------------------------------------------

/// A command without a value (answers JSON null).
struct Nothing {};
/// A pair of values, answered as a two-element array.
template <class A, class B>
struct Pair {};
/// A value that cannot fail (declared without the result wrapper).
template <class T>
struct Plain {};

using TaskBody = boost::asio::awaitable<void> (*)(Call);
using InlineBody = void (*)(Call);
using DescribeFn = void (*)(quillpost_contracts::types::TypeRegistry&, CommandSignature&);

inline constexpr std::size_t kMaxParams = 6;

struct CommandEntry {
  std::string_view name;
  TaskBody task = nullptr;
  InlineBody inline_body = nullptr;
  DescribeFn describe = nullptr;
  std::array<std::string_view, kMaxParams> params{};
  std::size_t param_count = 0;
  /// False for a command whose feature is not built: it answers "… is not available in Phase 0".
  bool available = true;
};

/// The 177 entries in the order of their families.
std::span<const CommandEntry> command_table();
/// The entry of `name` (exact bytes), or null. Allocates nothing.
const CommandEntry* find_command(std::string_view name);

// --- describing ------------------------------------------------------------------------------

namespace detail {

quillpost_contracts::types::TypeDesc tuple_desc(std::vector<quillpost_contracts::types::TypeDesc> elements);

/// Declares a type whose shape is not known yet: an empty record marked undeclared.
template <class T>
void register_pending(quillpost_contracts::types::TypeRegistry&,
                      quillpost_contracts::types::Registration& entry) {
  namespace types = quillpost_contracts::types;
  entry.name = std::string(T::name());
  entry.module = std::string(T::module());
  types::RecordDesc record;
  record.markers.push_back({std::string(kMarkerUndeclared), "true"});
  entry.description = types::TypeDesc{std::move(record)};
}

template <class T>
quillpost_contracts::types::TypeDesc pending_reference(quillpost_contracts::types::TypeRegistry& registry) {
  std::string path(T::module());
  path.append("::");
  path.append(T::name());
  return registry.reference(path, {}, false, &register_pending<T>);
}
quillpost_contracts::types::TypeDesc result_reference(quillpost_contracts::types::TypeRegistry& registry,
                                                      quillpost_contracts::types::TypeDesc ok);

template <class T>
quillpost_contracts::types::TypeDesc describe_value(quillpost_contracts::types::TypeRegistry& registry) {
  namespace types = quillpost_contracts::types;
  if constexpr (is_pending<T>::value) {
    return pending_reference<T>(registry);
  } else if constexpr (is_json_arg<T>::value) {
    return describe_value<typename T::record>(registry);
  } else if constexpr (quillpost_contracts::reflect::is_optional<T>::value) {
    return types::detail::optional(describe_value<typename T::value_type>(registry));
  } else if constexpr (quillpost_contracts::reflect::is_vector<T>::value) {
    return types::detail::vector_reference(registry, describe_value<typename T::value_type>(registry));
  } else {
    return types::describe_use<T>(registry);
  }
}

template <class R>
struct ResultOf {
  static constexpr bool fallible = true;
  static quillpost_contracts::types::TypeDesc ok(quillpost_contracts::types::TypeRegistry& registry) {
    return describe_value<R>(registry);
  }
};
template <>
struct ResultOf<Nothing> {
  static constexpr bool fallible = true;
  static quillpost_contracts::types::TypeDesc ok(quillpost_contracts::types::TypeRegistry&) {
    return tuple_desc({});
  }
};
template <class A, class B>
struct ResultOf<Pair<A, B>> {
  static constexpr bool fallible = true;
  static quillpost_contracts::types::TypeDesc ok(quillpost_contracts::types::TypeRegistry& registry) {
    auto first = describe_value<A>(registry);
    auto second = describe_value<B>(registry);
    return tuple_desc({std::move(first), std::move(second)});
  }
};
template <class T>
struct ResultOf<Plain<T>> {
  static constexpr bool fallible = false;
  static quillpost_contracts::types::TypeDesc ok(quillpost_contracts::types::TypeRegistry& registry) {
    return describe_value<T>(registry);
  }
};

template <class R, class... A>
void describe_command(quillpost_contracts::types::TypeRegistry& registry, CommandSignature& signature) {
  std::size_t i = 0;
  ((signature.params[i++].second = describe_value<A>(registry)), ...);
  signature.ok = ResultOf<R>::ok(registry);
  signature.fallible = ResultOf<R>::fallible;
  signature.result = signature.fallible ? result_reference(registry, signature.ok) : signature.ok;
}

}  // namespace detail

// --- bodies ----------------------------------------------------------------------------------

/// Starts a command's body on `call`: takes what the body needs, then gives the body's task, or none after
/// answering the failure. A body that takes the call by value is handed it; the others borrow it.
using StartBody = std::optional<boost::asio::awaitable<void>> (*)(Call& call);

/// The task of every table command: runs `start` on the call, then awaits the body it started. The call
/// lives in this frame, so a body that borrows it may use it until its task ends.
boost::asio::awaitable<void> run_started(Call call, StartBody start);

/// Takes the core and reads the arguments, then starts `Impl`.
template <auto Impl, class... A>
std::optional<boost::asio::awaitable<void>> start_with_core(Call& call) {
  auto core = call.core();
  if (!core) return std::nullopt;
  auto read = call.args<A...>();
  if (!read) return std::nullopt;
  return std::apply(
      [&](A&... a) {
        if constexpr (std::is_invocable_v<decltype(Impl), Call&&, decltype(std::move(*core)), A...>) {
          return Impl(std::move(call), std::move(*core), std::move(a)...);
        } else {
          return Impl(call, std::move(*core), std::move(a)...);
        }
      },
      *read);
}

/// Reads the arguments, then starts `Impl`.
template <auto Impl, class... A>
std::optional<boost::asio::awaitable<void>> start_without_core(Call& call) {
  auto read = call.args<A...>();
  if (!read) return std::nullopt;
  return std::apply(
      [&](A&... a) {
        if constexpr (std::is_invocable_v<decltype(Impl), Call&&, A...>) {
          return Impl(std::move(call), std::move(a)...);
        } else {
          return Impl(call, std::move(a)...);
        }
      },
      *read);
}

/// The shared runtime a command takes under the name `runtime`: the local AI one or the agent-access one.
enum class SharedRuntime : std::uint8_t { ai, agents };

/// Whether runtime `which` is registered; without it, answers the missing-state text naming `runtime`.
bool runtime_registered(Call& call, SharedRuntime which);

/// Takes runtime `kWhich` (after the core, when `Start` takes it) before `Start` reads any argument;
/// without it, answers the missing-state text naming `runtime`.
template <StartBody Start, bool kCoreFirst, SharedRuntime kWhich = SharedRuntime::ai>
std::optional<boost::asio::awaitable<void>> start_with_runtime(Call& call) {
  if constexpr (kCoreFirst) {
    if (!call.core()) return std::nullopt;
  }
  if (!runtime_registered(call, kWhich)) return std::nullopt;
  return Start(call);
}

/// Reads the arguments, then answers "Unsupported"; starts nothing.
template <class... A>
std::optional<boost::asio::awaitable<void>> start_unsupported(Call& call) {
  if (call.args<A...>()) call.reject_unsupported();
  return std::nullopt;
}

/// The body of a command that needs the core: takes it, reads the arguments, then runs `Impl`. A body that
/// takes the call by value is handed it (the call is not touched here afterwards); the others borrow it.
template <auto Impl, class... A>
boost::asio::awaitable<void> run_with_core(Call call) {
  return run_started(std::move(call), &start_with_core<Impl, A...>);
}

/// The body of a command that needs no core: reads the arguments, then runs `Impl`, handing it the call as
/// for `run_with_core`.
template <auto Impl, class... A>
boost::asio::awaitable<void> run_without_core(Call call) {
  return run_started(std::move(call), &start_without_core<Impl, A...>);
}

/// The body of an "ai." command: takes the core when it needs it, then the local AI runtime, then reads the
/// arguments and runs `Impl` as `run_with_core` or `run_without_core` do.
template <auto Impl, bool kCore, class... A>
boost::asio::awaitable<void> run_with_runtime(Call call) {
  if constexpr (kCore) {
    return run_started(std::move(call), &start_with_runtime<&start_with_core<Impl, A...>, true>);
  } else {
    return run_started(std::move(call), &start_with_runtime<&start_without_core<Impl, A...>, false>);
  }
}

/// The body of an agent-access command: takes the agent runtime, then reads the arguments and runs `Impl`
/// as `run_without_core` does.
template <auto Impl, class... A>
boost::asio::awaitable<void> run_with_agents(Call call) {
  return run_started(std::move(call),
                     &start_with_runtime<&start_without_core<Impl, A...>, false, SharedRuntime::agents>);
}

/// The body of a command whose feature is not built: reads the arguments, then answers "Unsupported".
template <class... A>
boost::asio::awaitable<void> run_unsupported(Call call) {
  return run_started(std::move(call), &start_unsupported<A...>);
}

template <class... Names>
constexpr std::array<std::string_view, kMaxParams> param_names(Names... names) {
  static_assert(sizeof...(Names) <= kMaxParams);
  return {std::string_view(names)...};
}

/// The entry of a task command `name` whose body is `Task`, result `R` and parameters `A...` named `names`.
template <TaskBody Task, class R, class... A, class... Names>
constexpr CommandEntry task_entry(std::string_view name, Names... names) {
  static_assert(sizeof...(Names) == sizeof...(A), "one name per parameter");
  return {name, Task, nullptr, &detail::describe_command<R, A...>, param_names(names...), sizeof...(A)};
}

/// A command whose body `Impl(Call&, Core, A...)` or `Impl(Call, Core, A...)` runs as a task once the core
/// and the arguments are read.
template <auto Impl, class R, class... A, class... Names>
constexpr CommandEntry with_core(std::string_view name, Names... names) {
  return task_entry<&run_with_core<Impl, A...>, R, A...>(name, names...);
}

/// A command whose body `Impl(Call&, A...)` or `Impl(Call, A...)` runs as a task once the arguments are
/// read; it takes no core.
template <auto Impl, class R, class... A, class... Names>
constexpr CommandEntry without_core(std::string_view name, Names... names) {
  return task_entry<&run_without_core<Impl, A...>, R, A...>(name, names...);
}

/// An "ai." command: as `with_core` (`kCore`) or `without_core`, with the local AI runtime taken before the
/// arguments are read.
template <auto Impl, bool kCore, class R, class... A, class... Names>
constexpr CommandEntry with_runtime(std::string_view name, Names... names) {
  return task_entry<&run_with_runtime<Impl, kCore, A...>, R, A...>(name, names...);
}

/// An agent-access command: as `without_core`, with the agent runtime taken before the arguments are read.
template <auto Impl, class R, class... A, class... Names>
constexpr CommandEntry with_agents(std::string_view name, Names... names) {
  return task_entry<&run_with_agents<Impl, A...>, R, A...>(name, names...);
}

/// A command whose feature is not built.
template <class R, class... A, class... Names>
constexpr CommandEntry unsupported(std::string_view name, Names... names) {
  CommandEntry entry = task_entry<&run_unsupported<A...>, R, A...>(name, names...);
  entry.available = false;
  return entry;
}

/// An entry whose body answers "not available" itself (after reading its arguments).
constexpr CommandEntry not_built(CommandEntry entry) {
  entry.available = false;
  return entry;
}

/// A command answered inside the dispatcher.
template <InlineBody Body, class R, class... A, class... Names>
constexpr CommandEntry answered_inline(std::string_view name, Names... names) {
  static_assert(sizeof...(Names) == sizeof...(A), "one name per parameter");
  return {name, nullptr, Body, &detail::describe_command<R, A...>, param_names(names...), sizeof...(A)};
}

}  // namespace quillpost_ipc::commands
