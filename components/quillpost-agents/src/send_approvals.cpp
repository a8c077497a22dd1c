/*
 * Turns an agent's request to send a draft into an immediate send or a stored approval that a
 * person decides on. request_send authorizes and opens the draft, compares its revision and
 * recipients, then follows the grant's send policy. The automatic path goes on to submit_send; the
 * other saves a "pending" body in the journal and answers its id. That body carries a hash of the
 * draft and send time, which the review computes again through draft_snapshot_hash, so a change to
 * the serialization makes approvals already waiting fail as changed.
 */
#include "quillpost_agents/send_approvals.hpp"

#include <algorithm>
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_platform/result.hpp"
#include "send_approval_steps.hpp"

namespace quillpost_agents {

namespace {

using nlohmann::json;
using quillpost_contracts::DateTime;
using quillpost_contracts::model::Draft;
using quillpost_core::CoreError;
using send_steps::Answer;
using send_steps::SendAt;

constexpr std::string_view kMissingRequestId = "Missing request ID";
constexpr std::string_view kNoRandom = "Secure random generator unavailable";

// No send time is written as null, which send_at_of reads back as none, so the hash computed at
// review still matches.
json send_at_value(const SendAt& send_at) {
  return send_at ? json(quillpost_contracts::json::format_date_time(*send_at)) : json(nullptr);
}

// Folds A to Z only, independent of locale; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The pending approval of a draft: what the person reviews, and the fingerprint of exactly what is sent.
std::expected<json, CoreError> approval_body(const Grant& grant, const Draft& draft, const std::string& id,
                                             const std::string& request_id, const SendAt& send_at) {
  auto snapshot = QP_TRY(draft_snapshot_hash(draft, send_at));
  try {
    namespace cj = quillpost_contracts::json;
    // Dereferences the draft's id and revision, so both must be set before this is called. The
    // review and the resume after a restart read these members back by name.
    return json{{"id", id},
                {"grant_id", grant.id},
                {"agent_name", grant.name},
                {"draft_id", draft.id->to_string()},
                {"revision", *draft.revision},
                {"account_id", draft.account_id.to_string()},
                {"subject", draft.subject},
                {"from", draft.identity_email},
                {"to", cj::to_tree(draft.to)},
                {"cc", cj::to_tree(draft.cc)},
                {"bcc", cj::to_tree(draft.bcc)},
                {"text", draft.text},
                {"html", draft.html ? json(*draft.html) : json(nullptr)},
                {"attachments", send_attachment_summaries(draft.attachments)},
                {"send_at", send_at_value(send_at)},
                {"created_at", agent_time_text(std::chrono::system_clock::now())},
                {"status", "pending"},
                {"snapshot_hash", std::move(snapshot)},
                {"request_id", request_id}};
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(texts::kInvalidSnapshot));
  }
}

}  // namespace

// Hashing the pair means that moving only the send time also changes the result. The strict
// handler throws on invalid UTF-8 instead of substituting a replacement character, which could
// give two different texts the same hash.
std::expected<std::string, CoreError> draft_snapshot_hash(const Draft& draft, const SendAt& send_at) {
  try {
    const json pair = json::array({quillpost_contracts::json::to_tree(draft), send_at_value(send_at)});
    return sha256_hex(pair.dump(-1, ' ', false, json::error_handler_t::strict));
  } catch (const json::exception&) {
    return std::unexpected(protocol_error(texts::kInvalidSnapshot));
  }
}

// Splits at the last @, so a quoted local part may contain one itself. The local part is compared
// exactly and the domain without ASCII case: Ann and ann differ before the @, Mail and mail are
// equal after it. Text without an @ matches nothing, not even itself.
bool same_recipient_address(std::string_view address, std::string_view entry) {
  const auto a = address.rfind('@');
  const auto b = entry.rfind('@');
  if (a == std::string_view::npos || b == std::string_view::npos) return false;
  return address.substr(0, a) == entry.substr(0, b) &&
         ascii_iequal(address.substr(a + 1), entry.substr(b + 1));
}

// An empty allowed list makes every recipient unlisted, while an empty address list answers false.
bool has_unlisted_recipient(const std::vector<quillpost_contracts::model::Address>& addresses,
                            const std::vector<std::string>& allowed) {
  return std::any_of(addresses.begin(), addresses.end(), [&](const auto& address) {
    return std::none_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
      return same_recipient_address(address.email, entry);
    });
  });
}

bool has_unlisted_recipient(const Draft& draft, const std::vector<std::string>& allowed) {
  return has_unlisted_recipient(draft.to, allowed) || has_unlisted_recipient(draft.cc, allowed) ||
         has_unlisted_recipient(draft.bcc, allowed);
}

json send_attachment_summaries(const std::vector<quillpost_contracts::model::DraftAttachment>& list) {
  json out = json::array();
  for (const auto& attachment : list) {
    out.push_back(json{{"filename", attachment.filename ? json(*attachment.filename) : json(nullptr)},
                       {"mime_type", attachment.mime_type},
                       {"size", attachment.size}});
  }
  return out;
}

boost::asio::awaitable<Answer> request_send(ToolContext context, LocalId draft_id, std::uint32_t revision,
                                            SendAt send_at) {
  // The request id keys the send's count, its receipt and its audit entry, so nothing starts
  // without one.
  if (!context.request_id) co_return std::unexpected(protocol_error(kMissingRequestId));
  auto core = QP_CO_TRY(tools::tool_core(context));
  QP_CO_AWAIT_CHECK(tools::authorize_item(core, context.grant, draft_id));
  QP_CO_LET(auto draft, quillpost_core::compose::new_draft_entry(
                            core, quillpost_core::compose::ComposeKind::New, draft_id));
  QP_CO_AWAIT_CHECK(tools::authorize_draft_operation(core, context.grant, draft));
  // If the agent names revision 4 and the draft now stands at 5, the answer is a conflict and
  // nothing is queued or stored.
  if (!draft.revision || *draft.revision != revision) {
    co_return std::unexpected(conflict_error(texts::kDraftChanged));
  }
  // One filled field is enough, so a draft with only bcc recipients passes.
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) {
    co_return std::unexpected(protocol_error(texts::kRecipientRequired));
  }
  // Refers into context, which the coroutine holds as its own parameter, so it stays valid across
  // the awaits below.
  const Grant& grant = context.grant;
  if (grant.send_policy.mode == "automatic") {
    // One unlisted address refuses the whole send; it is not turned into an approval.
    if (has_unlisted_recipient(draft, grant.send_policy.allowed_recipients)) {
      co_return std::unexpected(forbidden_error());
    }
    co_return co_await send_steps::submit_send(context.runtime, core, grant, *context.request_id,
                                               std::move(draft), send_at);
  }
  // Any mode other than "automatic" ends here, waiting for the person.
  if (!context.runtime->journal) co_return std::unexpected(journal_unavailable());
  auto id = random_hex_token();
  if (!id) co_return std::unexpected(protocol_error(kNoRandom));
  auto body = QP_CO_TRY(approval_body(grant, draft, *id, *context.request_id, send_at));
  // Saved before the id is answered, so an id the agent receives already has its approval in the
  // journal.
  QP_CO_CHECK(save_approval(*context.runtime->journal, *id, std::move(body)));
  co_return json{{"approval_id", *id}, {"draft_id", draft_id.to_string()}, {"status", "pending_approval"}};
}

}  // namespace quillpost_agents
