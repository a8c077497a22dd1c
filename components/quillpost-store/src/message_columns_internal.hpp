#pragma once
// The columns of a message row that the full message record and the list's message row both read.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail_rows_internal.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::mail_internal {

// Ids, size, dates, the sender and recipients shown in the list, subject, snippet, flags, keywords,
// importance and the attachment and body marks, into any record with those members.
template <typename Message>
std::expected<void, StoreError> read_message_columns(const Statement& row, Message& m) {
  namespace model = quillpost_contracts::model;
  using quillpost_contracts::identity::LocalId;
  m.id = LocalId::from_row(QP_TRY(positive_id(row, "id")));
  m.account_id = LocalId::from_row(QP_TRY(positive_id(row, "account_id")));
  m.folder_id = LocalId::from_row(QP_TRY(read_display_folder_id(row)));
  m.thread_id = LocalId::from_row(QP_TRY(positive_id(row, "thread_id")));
  m.message_id = QP_TRY(row.get<std::optional<std::string>>("message_id"));
  const auto size = QP_TRY(row.get<std::int64_t>("size"));
  if (size < 0) return std::unexpected(conversion_error("size is negative"));
  m.size = static_cast<std::uint64_t>(size);
  m.received_at = QP_TRY(read_received_json(row));
  const auto sent = QP_TRY(row.get<std::optional<std::int64_t>>("sent_at"));
  if (sent) m.sent_at = from_unix(*sent);
  m.from = QP_TRY(json_column<std::vector<model::Address>>(row, "from_json"));
  m.to = QP_TRY(json_column<std::vector<model::Address>>(row, "to_json"));
  m.cc = QP_TRY(json_column<std::vector<model::Address>>(row, "cc_json"));
  m.subject = QP_TRY(row.get<std::string>("subject"));
  m.snippet = QP_TRY(row.get<std::string>("snippet"));
  m.flags.seen = QP_TRY(row.get<bool>("seen"));
  m.flags.flagged = QP_TRY(row.get<bool>("flagged"));
  m.flags.answered = QP_TRY(row.get<bool>("answered"));
  m.flags.forwarded = QP_TRY(row.get<bool>("forwarded"));
  m.flags.draft = QP_TRY(row.get<bool>("draft"));
  m.flags.deleted = QP_TRY(row.get<bool>("deleted"));
  m.flags.junk = QP_TRY(row.get<bool>("junk"));
  m.keywords = QP_TRY(json_column<std::set<std::string>>(row, "keywords_json"));
  m.importance = model::importance_from_store(QP_TRY(row.get<std::int64_t>("importance")));
  m.has_attachments = QP_TRY(row.get<bool>("has_attachments"));
  m.body_cached = QP_TRY(row.get<bool>("body_cached"));
  return {};
}

}  // namespace quillpost_store::mail_internal
