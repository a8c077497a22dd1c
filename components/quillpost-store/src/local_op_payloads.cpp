#include "quillpost_store/parts/local_op_payloads.hpp"

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_store {

namespace json = quillpost_contracts::json;

std::string write_flag_payload(const FlagPayload& payload) {
  std::string out = "{";
  json::write_member(out, "version", payload.version);
  out.push_back(',');
  json::write_member(out, "messages", payload.messages);
  if (!payload.drafts.empty()) {
    out.push_back(',');
    json::write_member(out, "drafts", payload.drafts);
  }
  out.push_back(',');
  // Every flag is written, null for the ones the change leaves as they are.
  json::write_member(out, "patch", payload.patch);
  out.push_back('}');
  return out;
}

std::string write_collaboration_operation(const CollaborationOperation& operation) {
  // A generic object keeps its members sorted by name.
  return json::dump_tree(json::to_tree(operation));
}

}  // namespace quillpost_store
