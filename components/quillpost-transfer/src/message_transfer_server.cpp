// The server's side of one item of a mail transfer: reading its source bytes, keeping a fetched body,
// moving a message on its own server, checking a server's copy and taking a move's source away.
#include "message_transfer_steps.hpp"
#include "quillpost_platform/result.hpp"

#include <span>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/line_endings.hpp"
#include "quillpost_mime/trace_header.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_transfer::transfer_steps {

namespace {

/// The metadata of a message as a destination reports it, for describing its copy.
support::MessageMeta meta_from_header(const support::RemoteMessage& header) {
  support::MessageMeta meta;
  meta.received_at = header.received_at;
  meta.flags = header.flags;
  meta.keywords = header.keywords;
  return meta;
}

}  // namespace

/// The message's raw bytes. With a plan: the body it recorded as cached (a body that no longer reads is a
/// failure, not a reason to ask the server), else the source server's copy. A job recorded before plans
/// takes the stored body when it reads, else the server's.
boost::asio::awaitable<Outcome<SourceBytes>> source_bytes(TransferHost host,
                                                          const qt::TransferSource* planned,
                                                          quillpost_store::message_rows::MessageRow row,
                                                          Session source) {
  RemoteRef remote = row.remote;
  if (planned != nullptr) {
    if (planned->cached) {
      QP_CO_LET(auto kept, limited_blob(host, *planned->cached));
      co_return SourceBytes{std::make_shared<const std::string>(std::move(kept)), false};
    }
    remote = planned->remote;
  } else if (row.body_cached) {
    const std::int64_t id = row.id.value();
    auto read = [id](const Store& store) -> std::expected<std::string, StoreError> {
      auto record = QP_TRY(quillpost_store::load_message_record(store, id));
      auto bytes = QP_TRY(quillpost_store::blobs::read_blob(store, record.blob_ref));
      return std::string(bytes.begin(), bytes.end());
    };
    auto raw = co_await store_step(host, read);
    if (raw) co_return SourceBytes{std::make_shared<const std::string>(std::move(*raw)), false};
    if (!has_remote_id(row.remote)) co_return std::unexpected(raw.error());
  }
  if (!has_remote_id(remote))
    co_return std::unexpected(protocol_failure("Message has not reached the server"));
  auto mail = QP_CO_TRY(mail_of(source));
  auto fetched = co_await (mail)->fetch_raw_message(remote);
  if (!fetched) co_return std::unexpected(provider_failure(fetched.error()));
  if (!*fetched) *fetched = std::make_shared<const std::string>();
  co_return SourceBytes{std::move(*fetched), true};
}

/// Keeps a body fetched from the source server for a transfer as the message's cached body, so that it
/// need not be downloaded again. A body the content budget has no room for is left uncached and the
/// transfer carries the staged bytes; a message that changed meanwhile (`Conflict`) fails the item.
boost::asio::awaitable<Outcome<void>> keep_fetched_body(TransferHost host,
                                                        quillpost_store::message_rows::MessageRow row,
                                                        support::MessageMeta meta, const std::string* raw) {
  if (!has_remote_id(row.remote)) co_return Outcome<void>{};
  const std::int64_t folder_id = row.folder_id.value();
  auto read_folder = [folder_id](const Store& store) {
    return quillpost_store::get_folder(store, folder_id);
  };
  QP_CO_LET(auto folder, store_step(host, read_folder));
  auto parse = [raw, &folder, &meta](const Store&) {
    return parse_message_content(*raw, folder.remote, meta);
  };
  QP_CO_LET(auto parsed, store_step(host, parse));
  const std::int64_t id = row.id.value();
  const RemoteRef expected = row.remote;
  auto commit = [id, &expected, raw, &parsed](const Store& store) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                              raw->size());
    return quillpost_store::content_cache::commit_downloaded_body(store, id, expected, bytes, parsed.terms,
                                                                  parsed.envelope.attachments, std::nullopt);
  };
  auto committed = co_await store_step(host, commit);
  if (!committed) {
    const auto* store_error = committed.error().store_error();
    // A body the budget cannot make room for is never cached; failing the item for it would leave the
    // message impossible to copy or move for as long as the budget stays as it is.
    const bool left_uncached =
        store_error != nullptr && store_error->kind() == quillpost_store::StoreErrorKind::CacheLimit;
    if (!left_uncached) co_return std::unexpected(committed.error());
  }
  co_return Outcome<void>{};
}

/// Moves a staged message into the destination folder on its own server, for an account whose messages
/// keep their server id when they move: the one reference answered must name the source message in the
/// destination account. A move that names the folder it leaves (a label move) first checks that the
/// server still holds the staged bytes (`Conflict` otherwise: nothing is moved). Answers the destination
/// receipt, or none when the job stopped before the move. A server that keeps each message in one folder
/// moves it by its id alone; one whose folders are labels on a message is told the folder it leaves.
boost::asio::awaitable<Outcome<std::optional<RemoteRef>>> move_keeping_id(
    TransferHost host, MailProvider* mail, LocalId job, RemoteRef message, std::int64_t source_folder,
    RemoteRef target, Fingerprint staged) {
  std::expected<std::vector<RemoteRef>, ProviderError> moved;
  std::string_view changed;
  if (mail->tracks_folder_memberships()) {
    std::vector<RemoteRef> one{message};
    moved = co_await mail->move_messages(std::move(one), target);
    changed = "Microsoft move changed immutable identity";
  } else {
    auto current = co_await mail->fetch_raw_message(message);
    if (!current) co_return std::unexpected(provider_failure(current.error()));
    if (quillpost_contracts::identity::fingerprint_of(**current) != staged)
      co_return std::unexpected(provider_failure(ProviderError::conflict()));
    QP_CO_LET(auto active, job_still_active(host, job));
    if (!active) co_return std::optional<RemoteRef>{};
    auto read_folder = [source_folder](const Store& store) {
      return quillpost_store::get_folder(store, source_folder);
    };
    QP_CO_LET(auto folder, store_step(host, read_folder));
    std::vector<RemoteRef> one{message};
    moved = co_await mail->move_messages_from(std::move(one), folder.remote, target);
    changed = "Gmail move changed message identity";
  }
  if (!moved) co_return std::unexpected(provider_failure(moved.error()));
  if (moved->size() != 1 || moved->front().account_id != target.account_id ||
      moved->front().remote_id != message.remote_id)
    co_return std::unexpected(protocol_failure(std::string(changed)));
  co_return std::optional<RemoteRef>(moved->front());
}

/// Reads a server destination's copy back and checks it: the server must report exactly the receipt's
/// message in the destination folder (`NotFound` for none or several, "Destination ownership or
/// membership mismatch" for another message or folder), the copy's length must be the size it reports
/// (unless the kind reports a figure of its own) and at most the content ceiling ("Destination size
/// mismatch"), and its bytes must be the staged bytes ("Destination fingerprint mismatch"). Allowed
/// differences: line endings a server turned into CRLF, and one trace line that an importing service
/// puts in front of an imported copy (never of a message its server moved). A copy that passes is
/// recorded as the destination's message row (with the source's marks carried over), so that it shows at
/// once and the destination's next sync finds it instead of adding a second row.
boost::asio::awaitable<Outcome<void>> check_server_copy(TransferHost host, MailProvider* mail,
                                                        CopyCheck check, ReadBacks* read_backs) {
  std::optional<ReadBack> ahead;
  if (read_backs != nullptr) {
    if (auto found = read_backs->find(check.receipt.remote_id); found != read_backs->end()) {
      ahead = std::move(found->second);
      read_backs->erase(found);
    }
  }
  support::RemoteMessage header;
  if (ahead) {
    if (!ahead->header) co_return std::unexpected(not_found());
    header = std::move(*ahead->header);
  } else {
    std::vector<RemoteRef> one{check.receipt};
    auto headers = co_await mail->fetch_headers(check.folder, std::move(one));
    if (!headers) co_return std::unexpected(provider_failure(headers.error()));
    if (headers->size() != 1) co_return std::unexpected(not_found());
    header = std::move(headers->front());
  }
  if (!same_message(header.remote, check.receipt) || !same_message(header.folder, check.folder))
    co_return std::unexpected(protocol_failure("Destination ownership or membership mismatch"));
  std::expected<support::SharedBytes, ProviderError> fetched_copy{support::SharedBytes()};
  if (ahead) {
    fetched_copy = std::move(ahead->raw);
  } else {
    fetched_copy = co_await mail->fetch_raw_message(check.receipt);
  }
  if (!fetched_copy) co_return std::unexpected(provider_failure(fetched_copy.error()));
  const std::string& copy = **fetched_copy;
  const auto& behaviour = *check.behaviour;
  if (copy.size() > kContentCeiling || (!behaviour.reports_own_copy_size && copy.size() != header.size))
    co_return std::unexpected(protocol_failure("Destination size mismatch"));
  const support::MessageMeta meta = meta_from_header(header);
  auto parse = [&copy, &check, &meta](const Store&) {
    return parse_message_content(copy, check.folder, meta);
  };
  QP_CO_LET(auto parsed, store_step(host, parse));
  const Fingerprint read_back = quillpost_contracts::identity::fingerprint_of(copy);
  if (read_back != check.staged) {
    QP_CO_LET(auto staged, limited_blob(host, check.staged));
    const bool same = support::with_crlf_line_endings(copy) == support::with_crlf_line_endings(staged) ||
                      (behaviour.import_adds_trace_line && !check.moved_by_server &&
                       quillpost_mime::mime_matches_with_trace_header(staged, copy));
    if (!same) co_return std::unexpected(protocol_failure("Destination fingerprint mismatch"));
  }
  // The row describes the copy as the destination reports it; a kind whose attachment list is its own
  // figure takes the list of the copy's parse instead.
  qt::DestinationCopy recorded;
  recorded.header = std::move(header);
  recorded.header.size = copy.size();
  recorded.terms = std::move(parsed.terms);
  if (behaviour.reports_own_attachment_list)
    recorded.parsed_attachments = std::move(parsed.envelope.attachments);
  recorded.raw = *fetched_copy;
  recorded.fingerprint = read_back;
  recorded.matches_with_trace_header = &quillpost_mime::mime_matches_with_trace_header;
  const std::int64_t job = check.job;
  const std::uint32_t seq = check.seq;
  auto verify = [job, seq, &recorded](const Store& store) {
    return qt::verify_destination_message(store, job, seq, recorded);
  };
  QP_CO_AWAIT_CHECK(store_step(host, verify));
  co_return Outcome<void>{};
}

/// Takes a verified move's source out of its folder. The server's copy is checked first: a source that
/// no longer holds the staged bytes is kept (`Conflict`), one already gone needs nothing (unless its
/// server moved it, when the source is the destination copy itself: `NotFound`). A message its server
/// moved is moved out of the source folder once more, which must answer the receipt; any other source is
/// deleted. Answers false when the job stopped after the check.
boost::asio::awaitable<Outcome<bool>> remove_server_source(TransferHost host, MailProvider* mail, LocalId job,
                                                           RemoteRef source, std::int64_t source_folder,
                                                           RemoteRef target, RemoteRef receipt,
                                                           Fingerprint staged, support::MessageMeta meta) {
  const bool moved_by_server = same_message(receipt, source);
  auto current = co_await mail->fetch_raw_message(source);
  bool gone = false;
  if (current) {
    // The source as it is now must still be a message this engine can read (one grown past the content
    // ceiling is too large) and hold the staged bytes.
    const support::SharedBytes now = *current;
    auto parse = [&now, &target, &meta](const Store&) { return parse_message_content(*now, target, meta); };
    QP_CO_AWAIT_CHECK(store_step(host, parse));
    if (quillpost_contracts::identity::fingerprint_of(**current) != staged) {
      // A server that keeps a message with other line endings than the bytes staged from its cached body
      // still holds that message; refusing it would leave the move unable to finish however often retried.
      QP_CO_LET(auto kept, limited_blob(host, staged));
      if (support::with_crlf_line_endings(**current) != support::with_crlf_line_endings(kept))
        co_return std::unexpected(provider_failure(ProviderError::conflict()));
    }
  } else if (current.error().is(ProviderErrorKind::NotFound) && !moved_by_server) {
    gone = true;
  } else {
    co_return std::unexpected(provider_failure(current.error()));
  }
  QP_CO_LET(auto active, job_still_active(host, job));
  if (!active) co_return false;
  if (moved_by_server) {
    auto read_folder = [source_folder](const Store& store) {
      return quillpost_store::get_folder(store, source_folder);
    };
    QP_CO_LET(auto folder, store_step(host, read_folder));
    std::vector<RemoteRef> one{source};
    auto moved = co_await mail->move_messages_from(std::move(one), folder.remote, target);
    if (!moved) co_return std::unexpected(provider_failure(moved.error()));
    if (moved->size() != 1 || !same_message(moved->front(), receipt))
      co_return std::unexpected(protocol_failure("Move returned an unexpected identity"));
    co_return true;
  }
  if (gone) co_return true;
  auto deleted = co_await mail->delete_transferred_source(source);
  if (!deleted && !deleted.error().is(ProviderErrorKind::NotFound))
    co_return std::unexpected(provider_failure(deleted.error()));
  co_return true;
}

}  // namespace quillpost_transfer::transfer_steps
