/*
 * Builds the description of the bridge: its commands, its events and the types both refer to. The
 * command table is the source for the commands, and each entry describes its own parameters and
 * result into a shared type registry.
 */
#include "quillpost_ipc/bridge_registry.hpp"

#include <utility>

#include "command_table.hpp"
#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_ipc {

namespace types = quillpost_contracts::types;

namespace commands::detail {

// No elements give a unit and one or more give unnamed fields in order. The marker is added in
// both cases, so an empty tuple stays recognisable.
types::TypeDesc tuple_desc(std::vector<types::TypeDesc> elements) {
  types::RecordDesc record;
  record.fields.kind = elements.empty() ? types::FieldsKind::unit : types::FieldsKind::unnamed;
  for (auto& element : elements)
    record.fields.fields.push_back(types::detail::make_field("", std::move(element), 0));
  record.markers.push_back({std::string(kMarkerTuple), "true"});
  return types::TypeDesc{std::move(record)};
}

namespace {

// Registers the generic form once, with T and E left open; each reference supplies the actual
// types.
void register_result(types::TypeRegistry& registry, types::Registration& entry) {
  entry.name = "Result";
  entry.module = "quillpost_ipc::bindings";
  entry.generic_params = {"T", "E"};
  types::RecordDesc record;
  record.fields.kind = types::FieldsKind::named;
  record.fields.fields.push_back(
      types::detail::make_field("ok", types::TypeDesc{types::GenericParam{"T"}}, 0));
  record.fields.fields.push_back(
      types::detail::make_field("err", types::TypeDesc{types::GenericParam{"E"}}, 0));
  (void)registry;
  entry.description = types::TypeDesc{std::move(record)};
}

}  // namespace

types::TypeDesc result_reference(types::TypeRegistry& registry, types::TypeDesc ok) {
  auto error = types::describe_use<quillpost_core::CoreError>(registry);
  return registry.reference(kResultPath,
                            {types::GenericArg{"T", types::DescBox(std::move(ok))},
                             types::GenericArg{"E", types::DescBox(std::move(error))}},
                            false, &register_result);
}

}  // namespace commands::detail

std::vector<CommandSignature> command_registry(types::TypeRegistry& registry) {
  std::vector<CommandSignature> signatures;
  for (const auto& entry : commands::command_table()) {
    CommandSignature signature;
    signature.name = std::string(entry.name);
    // Without an inline body the entry counts as asynchronous.
    signature.asynchronous = entry.inline_body == nullptr;
    for (std::size_t i = 0; i < entry.param_count; ++i) {
      // The types start out empty; names go in first so that describe receives a full-length list.
      signature.params.emplace_back(std::string(entry.params[i]), types::TypeDesc{});
    }
    entry.describe(registry, signature);
    signatures.push_back(std::move(signature));
  }
  return signatures;
}

BridgeRegistry build_bridge_registry() {
  BridgeRegistry bridge;
  // Describing a type registers it as a side effect, which is why the returned descriptions are
  // dropped here.
  types::describe_use<quillpost_contracts::model::Thread>(bridge.types);
  types::describe_use<quillpost_contracts::model::LocalOp>(bridge.types);
  bridge.commands = command_registry(bridge.types);
  bridge.events = events::EventTable::standard(&bridge.types)->entries();
  return bridge;
}

}  // namespace quillpost_ipc
