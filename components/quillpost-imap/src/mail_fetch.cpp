// Message fetch, header fetch and message state of the IMAP provider.

#include <algorithm>
#include <map>
#include <set>

#include "mail_fetch_internal.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::MessageState;
using quillpost_contracts::support::RemoteMessage;
using quillpost_contracts::support::SharedBytes;

namespace mail {

namespace {

asio::awaitable<std::expected<CommandResult, ImapFailure>> run_body_fetch(const ImapProvider* provider,
                                                                          ImapSession* session,
                                                                          std::uint32_t uid) {
  wire::Command fetch("UID FETCH");
  fetch.text(" ").text(std::to_string(uid)).text(" (UID BODY.PEEK[])");
  co_return co_await run_raw(session, std::move(fetch), provider->limits().imap.transfer);
}

Result<std::string> body_of(std::expected<CommandResult, ImapFailure> answer, std::uint32_t uid) {
  if (!answer) {
    // A NO to the fetch of one message is the server refusing that message (Dovecot answers so for a
    // message it cannot read): not a failure of the connection. Answered as one, it would stop every
    // later body download of the account at this message, pass after pass.
    auto mapped = map_imap_error(answer.error());
    const auto& refusal = answer.error().answer;
    if (refusal && refusal->status == wire::Status::No &&
        mapped.kind() == quillpost_contracts::provider::ProviderErrorKind::Network)
      return std::unexpected(ProviderError::protocol("IMAP server could not read the message"));
    // Dovecot ends the session instead when the message's file cannot be read ("* BYE FETCH failed"):
    // that message's trouble too, though the session is gone.
    if (answer.error().client == ClientFailure::Ended)
      return std::unexpected(ProviderError::protocol("IMAP server could not read the message"));
    return std::unexpected(std::move(mapped));
  }
  auto& r = *answer;
  for (auto& u : r.untagged) {
    if (fetch_uid(u) != uid) continue;
    const auto* body = fetch_body(u);
    if (body == nullptr) return std::unexpected(ProviderError::protocol("IMAP server omitted MIME body"));
    // The server's bytes are moved out of the answer, not copied: a body may be 100 MiB.
    return std::move(const_cast<wire::Value*>(body)->text);
  }
  return std::unexpected(ProviderError::not_found());
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_message_body(const ImapProvider* provider, ImapSession* session,
                                                        std::uint32_t uid) {
  co_return body_of(co_await run_body_fetch(provider, session, uid), uid);
}

asio::awaitable<Result<ExportedMessage>> export_message(ImapProvider* provider, RemoteRef message) {
  QP_CO_LET(auto raw, provider->fetch_raw_message(message));
  auto ref = QP_CO_TRY(decode_message_ref(message.remote_id));
  QP_CO_LET(auto selected, select_folder(provider, ref.folder));
  if (selected.uidvalidity != ref.uidvalidity) co_return std::unexpected(ProviderError::conflict());
  wire::Command fetch("UID FETCH");
  fetch.text(" ").text(std::to_string(ref.uid)).text(" (UID FLAGS INTERNALDATE)");
  QP_CO_LET(auto r, run_ok(&selected.session, std::move(fetch), provider->limits().imap.command));
  for (const auto& u : r.untagged) {
    if (fetch_uid(u) != ref.uid) continue;
    auto state = flags_from_fetch(u);
    ExportedMessage out;
    out.raw = *raw;
    out.meta.flags = state.flags;
    out.meta.keywords = std::move(state.keywords);
    out.meta.received_at = fetch_internal_date(u).value_or(now_utc(*provider));
    co_return std::move(out);
  }
  co_return std::unexpected(ProviderError::not_found());
}

}  // namespace mail

ImapProvider::Future<SharedBytes> ImapProvider::fetch_raw_message(RemoteRef message) {
  if (auto checked = mail::check_message_ref(*this, message); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
  bool kept = false;
  QP_CO_LET(auto selected, mail::folder_for_reading(this, ref.folder, &kept));
  if (kept && selected.uidvalidity != ref.uidvalidity) {
    // What the kept session's SELECT gave may have changed since: the folder is selected again.
    QP_CO_LET(auto fresh, mail::select_folder(this, ref.folder, mail::FolderSession::KeepOthers,
                                              std::move(selected.session)));
    selected = std::move(fresh);
    kept = false;
  }
  if (selected.uidvalidity != ref.uidvalidity) co_return std::unexpected(ProviderError::not_found());
  auto answer = co_await mail::run_body_fetch(this, &selected.session, ref.uid);
  // A kept session that the server dropped while it was idle gives no answer, or only the farewell it
  // left before it closed (a restart, an administrator's kick): the fetch is asked again on a session that
  // selects the folder anew, as if none had been kept. One that broke after the server began to answer is
  // the failure it is.
  const auto failure = answer ? std::nullopt : answer.error().client;
  if (kept && failure && failure != ClientFailure::NotSent &&
      (failure == ClientFailure::Ended || !selected.session.heard_back())) {
    QP_CO_LET(auto fresh, mail::select_folder(this, ref.folder, mail::FolderSession::KeepOthers));
    if (fresh.uidvalidity != ref.uidvalidity) co_return std::unexpected(ProviderError::not_found());
    selected = std::move(fresh);
    kept = false;
    answer = co_await mail::run_body_fetch(this, &selected.session, ref.uid);
  }
  auto body = mail::body_of(std::move(answer), ref.uid);
  // A kept session sees its folder as its SELECT left it, and what changed since only with the answers to
  // its later commands: a message added meanwhile (by another session of the account, another client) may
  // be missing from its view. Not found there, the message is asked for again after a SELECT on it.
  if (kept && !body && body.error().is(quillpost_contracts::provider::ProviderErrorKind::NotFound)) {
    QP_CO_LET(auto fresh, mail::select_folder(this, ref.folder, mail::FolderSession::KeepOthers,
                                              std::move(selected.session)));
    if (fresh.uidvalidity != ref.uidvalidity) co_return std::unexpected(ProviderError::not_found());
    selected = std::move(fresh);
    body = mail::body_of(co_await mail::run_body_fetch(this, &selected.session, ref.uid), ref.uid);
  }
  auto text = QP_CO_TRY(std::move(body));
  co_return std::make_shared<const std::string>(std::move(text));
}

ImapProvider::Future<void> ImapProvider::fetch_raw_messages_as_they_arrive(std::vector<RemoteRef> messages,
                                                                           RawMessageArrival arrived) {
  using Answer = std::expected<SharedBytes, ProviderError>;
  using quillpost_contracts::provider::ProviderErrorKind;
  std::vector<bool> answered(messages.size(), false);
  const auto answer = [&](std::size_t i, Answer a) {
    answered[i] = true;
    arrived(i, std::move(a));
  };
  // A failure that is not the message's own fails the whole call.
  const auto own = [](const ProviderError& e) {
    return e.is(ProviderErrorKind::NotFound) || e.is(ProviderErrorKind::Protocol) ||
           e.is(ProviderErrorKind::TooLarge);
  };
  // Folder name -> (index into messages, decoded reference), in input order.
  std::map<std::string, std::vector<std::pair<std::size_t, mail::ImapMessageRef>>> by_folder;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (auto checked = mail::check_message_ref(*this, messages[i]); !checked) {
      if (!own(checked.error())) co_return std::unexpected(std::move(checked.error()));
      answer(i, std::unexpected(std::move(checked.error())));
      continue;
    }
    auto ref = mail::decode_message_ref(messages[i].remote_id);
    if (!ref) {
      if (!own(ref.error())) co_return std::unexpected(std::move(ref.error()));
      answer(i, std::unexpected(std::move(ref.error())));
      continue;
    }
    by_folder[ref->folder].emplace_back(i, std::move(*ref));
  }
  for (auto& [folder, entries] : by_folder) {
    auto selected = co_await mail::select_folder(this, folder);
    if (!selected) {
      if (!own(selected.error())) co_return std::unexpected(std::move(selected.error()));
      for (const auto& e : entries) answer(e.first, std::unexpected(selected.error()));
      continue;
    }
    std::vector<std::uint32_t> uids;
    // How many entries still ask for each UID: the last one takes the bytes, the others get a copy.
    std::map<std::uint32_t, std::vector<std::size_t>> askers;
    for (const auto& [index, ref] : entries) {
      if (ref.uidvalidity != selected->uidvalidity) {
        answer(index, std::unexpected(ProviderError::not_found()));
      } else {
        uids.push_back(ref.uid);
        askers[ref.uid].push_back(index);
      }
    }
    if (uids.empty()) continue;
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::set<std::uint32_t> without_body;
    // Each body is handed over as its FETCH response arrives, so that a connection that breaks later in
    // the command takes only the bodies still to come.
    UntaggedTaker take = [&](const wire::Response& u) {
      const auto uid = mail::fetch_uid(u);
      if (!uid || !std::binary_search(uids.begin(), uids.end(), *uid)) return false;
      const auto asking = askers.find(*uid);
      if (asking == askers.end()) return true;  // answered already (a later flag change, say)
      const auto* body = mail::fetch_body(u);
      if (body == nullptr) {
        // Possibly only another client's flag change; the body's own answer may still follow.
        without_body.insert(*uid);
        return true;
      }
      // A body may be 100 MiB: it is moved out of the response, which the session lets go once it is
      // taken, and a UID asked twice gets the same buffer twice.
      const std::vector<std::size_t> indexes = std::move(asking->second);
      askers.erase(asking);
      const SharedBytes bytes =
          std::make_shared<const std::string>(std::move(const_cast<wire::Value*>(body)->text));
      for (const std::size_t index : indexes) answer(index, bytes);
      return true;
    };
    wire::Command fetch("UID FETCH");
    fetch.text(" ").text(mail::join_uids(uids)).text(" (UID BODY.PEEK[])");
    auto r = co_await mail::run_ok(&selected->session, std::move(fetch), limits().imap.transfer, take);
    if (!r) continue;  // what is left unanswered is fetched one by one below
    for (const auto& [uid, indexes] : askers) {
      for (const std::size_t index : indexes) {
        answer(index, without_body.contains(uid)
                          ? std::unexpected(ProviderError::protocol("IMAP server omitted MIME body"))
                          : std::unexpected(ProviderError::not_found()));
      }
    }
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (answered[i]) continue;
    // As for a message fetched alone; a failure that is not the message's own fails the whole call.
    auto raw = co_await fetch_raw_message(messages[i]);
    if (!raw && !own(raw.error())) co_return std::unexpected(std::move(raw.error()));
    answer(i, std::move(raw));
  }
  co_return std::expected<void, ProviderError>{};
}

ImapProvider::Future<SharedBytes> ImapProvider::fetch_message_part(RemoteRef message, std::string part_id) {
  QP_CO_LET(auto raw, fetch_raw_message(std::move(message)));
  co_return quillpost_mime::extract_part_content(*raw, part_id);
}

ImapProvider::Future<std::unique_ptr<quillpost_contracts::provider::PushStream>> ImapProvider::watch_push(
    std::vector<RemoteRef> /*folders*/) {
  co_return std::unexpected(ProviderError::unsupported("IMAP push is not available"));
}

ImapProvider::Future<std::vector<RemoteMessage>> ImapProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  QP_CO_CHECK(mail::check_message_ref(*this, folder));
  QP_CO_LET(auto selected, mail::select_folder(this, folder.remote_id));
  // The asked messages of this folder at its current UIDVALIDITY, in the order asked, each with its id as
  // given. Ids are read in order; the first that does not read fails the call once the messages before it
  // have been fetched (their failures come first).
  std::vector<std::pair<std::uint32_t, std::string>> wanted;
  std::optional<ProviderError> unreadable;
  for (auto& m : messages) {
    auto ref = mail::decode_message_ref(m.remote_id);
    if (!ref) {
      unreadable = std::move(ref.error());
      break;
    }
    if (ref->folder == folder.remote_id && ref->uidvalidity == selected.uidvalidity)
      wanted.emplace_back(ref->uid, std::move(m.remote_id));
  }
  // One FETCH per batch of UIDs; the records come back in the order the messages were asked for.
  std::vector<std::uint32_t> unique;
  unique.reserve(wanted.size());
  for (const auto& w : wanted) unique.push_back(w.first);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::map<std::uint32_t, mail::Result<std::optional<RemoteMessage>>> found;
  for (std::size_t at = 0; at < unique.size(); at += mail::kFetchBatch) {
    const std::vector<std::uint32_t> batch(
        unique.begin() + static_cast<std::ptrdiff_t>(at),
        unique.begin() + static_cast<std::ptrdiff_t>(std::min(unique.size(), at + mail::kFetchBatch)));
    wire::Command fetch("UID FETCH");
    fetch.text(" ")
        .text(mail::join_uids(batch))
        .text(" (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
    QP_CO_LET(auto r, mail::run_ok(&selected.session, std::move(fetch), limits().imap.transfer));
    for (const auto& u : r.untagged) {
      const auto uid = mail::fetch_uid(u);
      // The first answer of each asked UID counts, as for a FETCH of that message alone.
      if (!uid || found.contains(*uid) || !std::binary_search(batch.begin(), batch.end(), *uid)) continue;
      found.emplace(*uid, mail::message_record(*this, folder, u, *uid, selected.uidvalidity, std::nullopt));
    }
  }
  std::vector<RemoteMessage> out;
  for (auto& [uid, id] : wanted) {
    auto it = found.find(uid);
    if (it == found.end()) continue;
    // A message's failure (its headers or size left out) is met in the order the messages were asked for.
    if (!it->second) co_return std::unexpected(it->second.error());
    if (!*it->second) continue;
    out.push_back(**it->second);
    out.back().remote.remote_id = std::move(id);
  }
  if (unreadable) co_return std::unexpected(std::move(*unreadable));
  co_return std::move(out);
}

ImapProvider::Future<MessageState> ImapProvider::refresh_message_state(RemoteRef message) {
  QP_CO_LET(auto exported, mail::export_message(this, message));
  auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
  MessageState state;
  state.raw = std::make_shared<const std::string>(std::move(exported.raw));
  state.received_at = exported.meta.received_at;
  state.flags = exported.meta.flags;
  state.keywords = std::move(exported.meta.keywords);
  state.folders.push_back(mail::make_ref(*this, ref.folder));
  co_return std::move(state);
}

ImapProvider::Future<std::vector<RemoteRef>> ImapProvider::locate_message(RemoteRef message) {
  QP_CO_CHECK(mail::check_message_ref(*this, message));
  auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
  QP_CO_LET(auto selected, mail::select_folder(this, ref.folder));
  if (selected.uidvalidity != ref.uidvalidity) co_return std::unexpected(ProviderError::not_found());
  wire::Command fetch("UID FETCH");
  fetch.text(" ").text(std::to_string(ref.uid)).text(" (UID)");
  QP_CO_LET(auto r, mail::run_ok(&selected.session, std::move(fetch), limits().imap.command));
  for (const auto& u : r.untagged) {
    if (mail::fetch_uid(u) == ref.uid) co_return std::vector<RemoteRef>{mail::make_ref(*this, ref.folder)};
  }
  co_return std::unexpected(ProviderError::not_found());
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
  auto parsed = QP_TRY(quillpost_mime::parse_message(header->text, folder, meta));
  const auto size = fetch_size(answer);
  if (!size) return std::unexpected(ProviderError::protocol("IMAP server omitted message size"));
  RemoteMessage record = std::move(parsed.message);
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
