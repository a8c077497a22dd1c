#pragma once
// The interface type registry: the signature of every command, a declaration of every named type they
// and the events reach, and the event table. Built by the bridge set-up and by the bindings generator.

#include <string>
#include <utility>
#include <vector>

#include "quillpost_contracts/type_registry.hpp"
#include "quillpost_ipc/events.hpp"

namespace quillpost_ipc {

/// Marker key on a record description that stands for a tuple (its fields are the unnamed elements; the
/// empty tuple means *nothing*).
inline constexpr std::string_view kMarkerTuple = "tuple";
/// Marker key on a record description of a type whose shape is not declared yet.
inline constexpr std::string_view kMarkerUndeclared = "undeclared";
/// Registry path of the standard result entry (generic parameters T and E; members `ok` and `err`).
inline constexpr std::string_view kResultPath = "quillpost_ipc::bindings::Result";

struct CommandSignature {
  /// As the interface sends it ("messages.page", "agents_status").
  std::string name;
  /// False only for the two commands answered inside the dispatcher.
  bool asynchronous = true;
  /// Lower snake case names, in declared order.
  std::vector<std::pair<std::string, quillpost_contracts::types::TypeDesc>> params;
  /// The success value (`T` of the result).
  quillpost_contracts::types::TypeDesc ok;
  /// The declared result: the result entry with `T` = `ok` and `E` = `CoreError`, or `ok` itself for the
  /// one command that cannot fail.
  quillpost_contracts::types::TypeDesc result;
  bool fallible = true;
};

struct BridgeRegistry {
  quillpost_contracts::types::TypeRegistry types;
  std::vector<CommandSignature> commands;
  std::vector<events::EventEntry> events;
};

/// The registry in its start-up order: `Thread` and `LocalOp`, the command signatures in table order,
/// then the eight events.
BridgeRegistry build_bridge_registry();

/// The command signatures alone, declaring every named type they reach in `registry`.
std::vector<CommandSignature> command_registry(quillpost_contracts::types::TypeRegistry& registry);

}  // namespace quillpost_ipc
