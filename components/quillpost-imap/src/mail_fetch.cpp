// Message fetch, header fetch and message state of the IMAP provider.

#include "mail_fetch_internal.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::MessageState;
using quillpost_contracts::support::RemoteMessage;

namespace mail {

asio::awaitable<Result<std::string>> fetch_message_body(const ImapProvider& provider, ImapSession& session,
                                                        std::uint32_t uid) {
  wire::Command fetch("UID FETCH");
  fetch.text(" ").text(std::to_string(uid)).text(" (UID BODY.PEEK[])");
  auto r = co_await run_ok(session, std::move(fetch), provider.limits().imap.transfer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  for (auto& u : r->untagged) {
    if (fetch_uid(u) != uid) continue;
    const auto* body = fetch_body(u);
    if (body == nullptr) co_return std::unexpected(ProviderError::protocol("IMAP server omitted MIME body"));
    // The server's bytes are moved out of the answer, not copied: a body may be 100 MiB.
    co_return std::move(const_cast<wire::Value*>(body)->text);
  }
  co_return std::unexpected(ProviderError::not_found());
}

asio::awaitable<Result<ExportedMessage>> export_message(ImapProvider& provider, RemoteRef message) {
  auto raw = co_await provider.fetch_raw_message(message);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto ref = decode_message_ref(message.remote_id);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  auto selected = co_await select_folder(provider, ref->folder);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::conflict());
  wire::Command fetch("UID FETCH");
  fetch.text(" ").text(std::to_string(ref->uid)).text(" (UID FLAGS INTERNALDATE)");
  auto r = co_await run_ok(selected->session, std::move(fetch), provider.limits().imap.command);
  if (!r) co_return std::unexpected(std::move(r.error()));
  for (const auto& u : r->untagged) {
    if (fetch_uid(u) != ref->uid) continue;
    auto state = flags_from_fetch(u);
    ExportedMessage out;
    out.raw = std::move(*raw);
    out.meta.flags = state.flags;
    out.meta.keywords = std::move(state.keywords);
    out.meta.received_at = fetch_internal_date(u).value_or(now_utc(provider));
    co_return std::move(out);
  }
  co_return std::unexpected(ProviderError::not_found());
}

}  // namespace mail

ImapProvider::Future<std::string> ImapProvider::fetch_raw_message(RemoteRef message) {
  if (auto checked = mail::check_message_ref(*this, message); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto ref = mail::decode_message_ref(message.remote_id);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  auto selected = co_await mail::select_folder(*this, ref->folder);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::not_found());
  co_return co_await mail::fetch_message_body(*this, selected->session, ref->uid);
}

ImapProvider::Future<std::string> ImapProvider::fetch_message_part(RemoteRef message, std::string part_id) {
  auto raw = co_await fetch_raw_message(std::move(message));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto part = quillpost_mime::extract_part_content(*raw, part_id);
  if (!part) co_return std::unexpected(std::move(part.error()));
  co_return std::string(**part);
}

ImapProvider::Future<std::unique_ptr<quillpost_contracts::provider::PushStream>> ImapProvider::watch_push(
    std::vector<RemoteRef> /*folders*/) {
  co_return std::unexpected(ProviderError::unsupported("IMAP push is not available"));
}

ImapProvider::Future<std::vector<RemoteMessage>> ImapProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  if (auto checked = mail::check_message_ref(*this, folder); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::vector<mail::ImapMessageRef> refs;
  refs.reserve(messages.size());
  for (const auto& m : messages) {
    if (auto checked = mail::check_message_ref(*this, m); !checked)
      co_return std::unexpected(std::move(checked.error()));
    auto ref = mail::decode_message_ref(m.remote_id);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    refs.push_back(std::move(*ref));
  }
  auto selected = co_await mail::select_folder(*this, folder.remote_id);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  std::vector<RemoteMessage> out;
  for (const auto& ref : refs) {
    if (ref.folder != folder.remote_id || ref.uidvalidity != selected->uidvalidity) continue;
    wire::Command fetch("UID FETCH");
    fetch.text(" ")
        .text(std::to_string(ref.uid))
        .text(" (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
    auto r = co_await mail::run_ok(selected->session, std::move(fetch), limits().imap.command);
    if (!r) co_return std::unexpected(std::move(r.error()));
    for (const auto& u : r->untagged) {
      if (mail::fetch_uid(u) != ref.uid) continue;
      auto record = mail::message_record(*this, folder, u, ref.uid, selected->uidvalidity, std::nullopt);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (*record) out.push_back(std::move(**record));
      break;
    }
  }
  co_return std::move(out);
}

ImapProvider::Future<MessageState> ImapProvider::refresh_message_state(RemoteRef message) {
  auto exported = co_await mail::export_message(*this, message);
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  auto ref = mail::decode_message_ref(message.remote_id);
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  MessageState state;
  state.raw = std::move(exported->raw);
  state.received_at = exported->meta.received_at;
  state.flags = exported->meta.flags;
  state.keywords = std::move(exported->meta.keywords);
  state.folders.push_back(mail::make_ref(*this, ref->folder));
  co_return std::move(state);
}

namespace mail {

Result<std::optional<RemoteMessage>> message_record(const ImapProvider& provider, const RemoteRef& folder,
                                                    const wire::Response& answer, std::uint32_t uid,
                                                    std::uint32_t uidvalidity,
                                                    std::optional<quillpost_contracts::DateTime> cutoff) {
  auto arrival = fetch_internal_date(answer);
  if (!arrival) {
    if (cutoff) return std::unexpected(ProviderError::protocol("IMAP server omitted a valid INTERNALDATE"));
    arrival = now_utc(provider);
  }
  if (cutoff && *arrival < *cutoff) return std::optional<RemoteMessage>{};
  const auto* header = fetch_header(answer);
  if (header == nullptr)
    return std::unexpected(ProviderError::protocol("IMAP server omitted message headers"));
  auto state = flags_from_fetch(answer);
  quillpost_contracts::support::MessageMeta meta{*arrival, state.flags, state.keywords};
  auto parsed = quillpost_mime::parse_message(header->text, folder, meta);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto size = fetch_size(answer);
  if (!size) return std::unexpected(ProviderError::protocol("IMAP server omitted message size"));
  RemoteMessage record = std::move(parsed->message);
  record.remote = make_ref(provider, encode_message_ref(folder.remote_id, uidvalidity, uid));
  record.folder = folder;
  record.received_at = *arrival;
  record.flags = state.flags;
  record.keywords = std::move(state.keywords);
  record.size = *size;
  return std::optional<RemoteMessage>(std::move(record));
}

}  // namespace mail

}  // namespace quillpost_imap
