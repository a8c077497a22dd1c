// Message import and server search of the JMAP provider.
//
// An import is built to be repeated: the bytes are proved to be the message the caller means before anything
// is sent, the folder is searched for a copy with the same bytes first (so a repetition after a lost answer
// finds the earlier copy), the import is conditional on the account's state read before that search, and
// the stored copy is downloaded and compared afterwards.

#include <algorithm>
#include <limits>

#include "mail.hpp"
#include "protocol_errors.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_jmap::mail {

namespace {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::support::ImportOutcome;

constexpr std::uint64_t kCandidatePage = 200;
constexpr std::uint64_t kMostCandidates = 1000;
constexpr std::uint64_t kVerificationBudget = 200ull * 1024 * 1024;
constexpr std::uint32_t kMostSearchResults = 500;

using quillpost_jmap::errors::protocol;

// Parsing and hashing whole messages would stall the io threads; they run on threads of their own.
quillpost_platform::BlockingPool& digest_pool() {
  static quillpost_platform::BlockingPool pool(4);
  return pool;
}

// The jobs capture only references into the awaiting frame, which outlives them; owning captures do not
// survive the way the pool's wrapper is handed on by this compiler.
boost::asio::awaitable<std::expected<Fingerprint, ProviderError>> verify_mime_blocking(
    std::shared_ptr<const std::string> bytes, RemoteRef folder,
    quillpost_contracts::support::MessageMeta meta) {
  auto parsed = co_await quillpost_platform::blocking(
      digest_pool(), [&]() -> std::expected<Fingerprint, ProviderError> {
        // A job that ends without its result (out of memory) is reported, not left to end the program.
        try {
          auto message = quillpost_mime::parse_message(*bytes, folder, meta);
          bytes.reset();
          return QP_TRY(std::move(message)).fingerprint;
        } catch (...) {
          bytes.reset();
          return std::unexpected(protocol("MIME verification worker stopped"));
        }
      });
  co_return parsed;
}

RemoteRef reference(const RemoteRef& folder, std::string_view account, std::string_view id) {
  return RemoteRef{folder.account_id, encode_remote_id(account, id), std::nullopt};
}

bool is_draft(const WireEmail& email) { return flags_from_keywords(email.keywords).draft; }

// An Email that the server says holds the message already: it must have the same bytes (and be a draft when
// drafts are stored); then it is filed in the folder unless it is there.
boost::asio::awaitable<std::expected<ImportOutcome, ProviderError>> adopt_existing(
    SessionPtr session, RemoteRef folder, ResolvedId target, std::string id, std::uint64_t size,
    Fingerprint fingerprint, bool require_draft) {
  QP_CO_LET(auto record, get_email_record(session, target.account_id, id));
  if (record.size != size) co_return std::unexpected(ProviderError::conflict());
  QP_CO_LET(auto bytes, download_blob(session, target.account_id, record.blob_id, record.size));
  QP_CO_LET(auto stored, fingerprint_blocking(std::make_shared<const std::string>(std::move(bytes))));
  if (stored != fingerprint || (require_draft && !is_draft(record)))
    co_return std::unexpected(ProviderError::conflict());
  RemoteRef existing = reference(folder, target.account_id, id);
  if (in_mailbox(record, target.object_id)) co_return ImportOutcome::already_present(std::move(existing));
  Json patch = Json::object();
  patch["mailboxIds/" + escape_pointer(target.object_id)] = true;
  std::function<Json(const std::string&)> same = [patch](const std::string&) { return patch; };
  QP_CO_AWAIT_CHECK(
      update_emails(session, target.account_id, std::vector<std::string>(1, id), std::move(same)));
  co_return ImportOutcome::imported(std::move(existing));
}

}  // namespace

bool in_mailbox(const WireEmail& email, const std::string& mailbox) {
  auto it = email.mailbox_ids.find(mailbox);
  return it != email.mailbox_ids.end() && it->second;
}

boost::asio::awaitable<std::expected<WireEmail, ProviderError>> get_email_record(SessionPtr session,
                                                                                 std::string account,
                                                                                 std::string id) {
  QP_CO_LET(auto records, get_email_records(session, std::move(account), std::vector<std::string>(1, id)));
  auto found = std::ranges::find(records, id, &WireEmail::id);
  if (found == records.end()) co_return std::unexpected(ProviderError::not_found());
  co_return std::move(*found);
}

boost::asio::awaitable<std::expected<Fingerprint, ProviderError>> fingerprint_blocking(
    std::shared_ptr<const std::string> bytes) {
  auto digest = co_await quillpost_platform::blocking(
      digest_pool(), [&]() -> std::expected<Fingerprint, ProviderError> {
        try {
          Fingerprint out = quillpost_contracts::identity::fingerprint_of(*bytes);
          bytes.reset();
          return out;
        } catch (...) {
          bytes.reset();
          return std::unexpected(protocol("Fingerprint worker stopped"));
        }
      });
  co_return digest;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> find_fingerprint_candidate(
    SessionPtr session, std::string account, std::string mailbox, std::shared_ptr<const std::string> raw,
    Fingerprint fingerprint) {
  const std::uint64_t size = raw->size();
  std::uint64_t position = 0;
  std::uint64_t spent = 0;
  std::optional<std::string> query_state;
  for (;;) {
    Json arguments{{"filter", Json{{"inMailbox", mailbox}, {"minSize", size}, {"maxSize", size + 1}}},
                   {"position", position},
                   {"limit", kCandidatePage},
                   {"calculateTotal", true}};
    QP_CO_LET(auto result, transport::call_method(session, account, "Email/query", {}, std::move(arguments)));
    auto state = QP_CO_TRY(required_result_field(result, "queryState"));
    // Another page of a folder that changed meanwhile would skip or repeat candidates.
    if (query_state && *query_state != state) co_return std::unexpected(ProviderError::conflict());
    query_state = std::move(state);
    auto ids = QP_CO_TRY(read_id_list(result, "ids"));
    auto total_it = result.find("total");
    if (total_it == result.end() || !total_it->is_number_unsigned())
      co_return std::unexpected(protocol("JMAP query total is missing"));
    const std::uint64_t total = total_it->get<std::uint64_t>();
    if (total > kMostCandidates)
      co_return std::unexpected(protocol("Too many fingerprint candidates; import was not attempted"));
    QP_CO_LET(auto records, get_email_records(session, account, ids));
    for (const auto& record : records) {
      if (record.size != size) continue;
      spent = size > std::numeric_limits<std::uint64_t>::max() - spent
                  ? std::numeric_limits<std::uint64_t>::max()
                  : spent + size;
      if (spent > kVerificationBudget)
        co_return std::unexpected(
            protocol("Fingerprint verification budget exceeded; import was not attempted"));
      QP_CO_LET(auto bytes, download_blob(session, account, record.blob_id, size));
      QP_CO_LET(auto found, fingerprint_blocking(std::make_shared<const std::string>(std::move(bytes))));
      if (found == fingerprint) co_return std::optional<std::string>(record.id);
    }
    position += ids.size();
    if (position >= total) co_return std::optional<std::string>();
    if (ids.empty()) co_return std::unexpected(protocol("JMAP fingerprint query made no progress"));
  }
}

boost::asio::awaitable<std::expected<ImportOutcome, ProviderError>> import_email(
    SessionPtr session, RemoteRef folder, ResolvedId target, quillpost_contracts::support::MessageImport item,
    std::optional<std::string> state, bool require_draft) {
  const std::uint64_t limit = std::min(session->max_size_upload, transport::kBlobLimit);
  if (item.bytes().size() > limit) co_return std::unexpected(ProviderError::too_large(limit));
  auto raw = item.raw ? std::move(item.raw) : std::make_shared<const std::string>();
  QP_CO_LET(auto proved, verify_mime_blocking(raw, folder, item.meta));
  if (proved != item.fingerprint)
    co_return std::unexpected(protocol("Import fingerprint does not match the MIME bytes"));
  // The state comes before the search: a copy stored by another client after the search makes the
  // conditional import fail instead of creating a second one.
  if (!state) {
    Json arguments{{"ids", Json::array()}, {"properties", Json::array({"id"})}};
    QP_CO_LET(auto result,
              transport::call_method(session, target.account_id, "Email/get", {}, std::move(arguments)));
    auto read = QP_CO_TRY(required_result_field(result, "state"));
    state = std::move(read);
  }

  QP_CO_LET(auto candidate,
            find_fingerprint_candidate(session, target.account_id, target.object_id, raw, item.fingerprint));
  if (candidate) {
    if (require_draft) {
      QP_CO_LET(auto record, get_email_record(session, target.account_id, *candidate));
      if (!is_draft(record)) co_return std::unexpected(ProviderError::conflict());
    }
    co_return ImportOutcome::already_present(reference(folder, target.account_id, *candidate));
  }

  QP_CO_LET(auto blob, upload_blob(session, target.account_id, *raw, "message/rfc822"));
  // A copy already in the folder is answered above whatever keywords come with the bytes; a keyword refused
  // here leaves the upload to the server, which drops blobs nothing refers to.
  auto keywords = QP_CO_TRY(import_keywords(item.meta));
  Json email{{"blobId", blob},
             {"mailboxIds", Json{{target.object_id, true}}},
             {"keywords", std::move(keywords)},
             {"receivedAt", date_time_text(item.meta.received_at)}};
  Json arguments{{"ifInState", *state}, {"emails", Json{{"qp", email}}}};
  Json refusal;
  auto answer =
      co_await transport::call_method(session, target.account_id, "Email/import", {}, arguments, &refusal);
  if (!answer && transport::refuses_state_condition(refusal)) {
    // A server that takes no condition on the import (Cyrus 3.6 among them) would otherwise never store a
    // draft or a copy, and no message could be sent from it: the import goes again without the condition.
    // The search above found no copy, and a replaced draft is read again, with its state, before it is
    // retired.
    arguments.erase("ifInState");
    answer =
        co_await transport::call_method(session, target.account_id, "Email/import", {}, std::move(arguments));
  }
  auto result = QP_CO_TRY(std::move(answer));

  auto refused = result.find("notCreated");
  if (refused != result.end() && refused->is_object() && refused->contains("qp")) {
    const Json& error = (*refused)["qp"];
    if (error.is_object() && error.value("type", Json()) == "alreadyExists") {
      auto existing = QP_CO_TRY(required_result_field(error, "existingId"));
      co_return co_await adopt_existing(session, folder, target, std::move(existing), raw->size(),
                                        item.fingerprint, require_draft);
    }
    co_return std::unexpected(transport::map_method_error(error));
  }
  auto created = result.find("created");
  if (created == result.end() || !created->is_object() || !created->contains("qp"))
    co_return std::unexpected(protocol("Import returned no created message"));
  auto id = QP_CO_TRY(required_result_field((*created)["qp"], "id"));

  // The stored copy must be the same bytes: a transfer removes its source only after this.
  QP_CO_LET(auto record, get_email_record(session, target.account_id, id));
  QP_CO_LET(auto stored, download_blob(session, target.account_id, record.blob_id, record.size));
  QP_CO_LET(auto digest, fingerprint_blocking(std::make_shared<const std::string>(std::move(stored))));
  if (digest != item.fingerprint)
    co_return std::unexpected(protocol("Target changed the MIME bytes; do not remove the source message"));
  co_return ImportOutcome::imported(reference(folder, target.account_id, id));
}

boost::asio::awaitable<std::expected<std::vector<RemoteRef>, ProviderError>> search_emails(
    SessionPtr session, quillpost_contracts::identity::LocalId local_account,
    quillpost_contracts::support::SearchQuery query) {
  std::vector<RemoteRef> out;
  if (query.limit == 0) co_return out;
  const std::uint32_t limit = std::min(query.limit, kMostSearchResults);
  // Ordered by account id, mailboxes in the order given.
  std::map<std::string, std::vector<std::string>> folders;
  for (const auto& remote_id : query.folders) {
    auto resolved = QP_CO_TRY(resolve_remote_id(*session, remote_id));
    folders[resolved.account_id].push_back(std::move(resolved.object_id));
  }
  std::vector<std::string> accounts;
  if (folders.empty()) {
    for (const auto& account : session->accounts) accounts.push_back(account.id);
  } else {
    for (const auto& [account, mailboxes] : folders) accounts.push_back(account);
  }
  for (const auto& account : accounts) {
    Json conditions = Json::array({Json{{"text", query.text}}});
    if (auto it = folders.find(account); it != folders.end()) {
      Json any = Json::array();
      for (const auto& mailbox : it->second) any.push_back(Json{{"inMailbox", mailbox}});
      conditions.push_back(Json{{"operator", "OR"}, {"conditions", std::move(any)}});
    }
    Json arguments{{"filter", Json{{"operator", "AND"}, {"conditions", std::move(conditions)}}},
                   {"sort", Json::array({Json{{"property", "receivedAt"}, {"isAscending", false}}})},
                   {"position", query.offset},
                   {"limit", limit}};
    QP_CO_LET(auto result, transport::call_method(session, account, "Email/query", {}, std::move(arguments)));
    auto ids = QP_CO_TRY(read_id_list(result, "ids"));
    for (const auto& id : ids)
      out.push_back(RemoteRef{local_account, encode_remote_id(account, id), std::nullopt});
  }
  if (out.size() > limit) out.resize(limit);
  co_return out;
}

}  // namespace quillpost_jmap::mail
