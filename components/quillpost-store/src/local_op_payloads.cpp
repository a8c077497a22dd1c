#include "quillpost_store/parts/local_op_payloads.hpp"

#include "quillpost_contracts/json/codec.hpp"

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
  out.append(",\"patch\":{");
  bool first = true;
  auto member = [&](std::string_view name, const std::optional<bool>& value) {
    if (!value) return;
    if (!first) out.push_back(',');
    first = false;
    json::write_member(out, name, *value);
  };
  const auto& p = payload.patch;
  member("seen", p.seen);
  member("flagged", p.flagged);
  member("answered", p.answered);
  member("forwarded", p.forwarded);
  member("draft", p.draft);
  member("deleted", p.deleted);
  member("junk", p.junk);
  out.append("}}");
  return out;
}

}  // namespace quillpost_store
