// Content-checked message import (APPEND) and draft saving of the IMAP provider.

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include "quillpost_platform/result.hpp"

#include "mail_fetch_internal.hpp"
#include "quillpost_contracts/support/line_endings.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::ImportOutcome;
using quillpost_contracts::support::MessageImport;

namespace mail {

namespace {
constexpr std::size_t kMaxCandidates = 1000;
}

asio::awaitable<Result<std::optional<RemoteRef>>> find_by_fingerprint(const ImapProvider& provider,
                                                                      std::string folder,
                                                                      Fingerprint fingerprint,
                                                                      std::uint64_t size) {
  QP_CO_LET(auto selected, select_folder(provider, folder));
  // Only messages of exactly this size can hold these bytes: the server picks them out, so that the look-up
  // costs the same in a folder of ten messages and in one of a hundred thousand.
  wire::Command search("UID SEARCH");
  if (size > 0) search.text(" LARGER ").text(std::to_string(size - 1));
  search.text(" SMALLER ").text(std::to_string(size + 1));
  QP_CO_LET(auto searched, run_ok(selected.session, std::move(search), provider.limits().imap.command));
  const auto found = search_uids(searched.untagged);
  const std::vector<std::uint32_t> uids(found.begin(), found.end());
  std::size_t candidates = 0;
  for (std::size_t at = 0; at < uids.size(); at += kFetchBatch) {
    const std::vector<std::uint32_t> batch(
        uids.begin() + static_cast<std::ptrdiff_t>(at),
        uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kFetchBatch)));
    wire::Command fetch("UID FETCH");
    fetch.text(" ").text(join_uids(batch)).text(" (UID RFC822.SIZE)");
    QP_CO_LET(auto r, run_ok(selected.session, std::move(fetch), provider.limits().imap.command));
    for (const auto& u : r.untagged) {
      // A FETCH without UID is an unsolicited update of another message, not an answer.
      if (u.keyword != "FETCH" || !fetch_uid(u) || fetch_size(u) != size) continue;
      if (++candidates > kMaxCandidates)
        co_return std::unexpected(
            ProviderError::protocol("Too many IMAP fingerprint candidates; import was not attempted"));
      const auto uid = fetch_uid(u);
      auto body = co_await fetch_message_body(provider, selected.session, *uid);
      if (!body) {
        if (body.error().kind() == quillpost_contracts::provider::ProviderErrorKind::NotFound) continue;
        co_return std::unexpected(std::move(body.error()));
      }
      if (fingerprint_of(*body) == fingerprint)
        co_return std::optional<RemoteRef>(
            make_ref(provider, encode_message_ref(folder, selected.uidvalidity, *uid)));
    }
  }
  co_return std::optional<RemoteRef>{};
}

std::string append_flag_list(const quillpost_contracts::model::Flags& flags,
                             const std::vector<std::string>& keywords) {
  std::string list;
  const auto add = [&](std::string_view word) {
    if (!list.empty()) list += ' ';
    list += word;
  };
  if (flags.seen) add("\\Seen");
  if (flags.answered) add("\\Answered");
  if (flags.flagged) add("\\Flagged");
  if (flags.draft) add("\\Draft");
  if (flags.forwarded) add("$Forwarded");
  if (flags.junk) add("$Junk");
  for (const auto& k : keywords) add(k);
  return "(" + list + ")";
}

}  // namespace mail

namespace {

/// The digest and size of the form a server keeps of `raw` when that differs from `raw`: a server that
/// keeps lines ending in a bare LF as CRLF (Dovecot does) reports that form's size and hands back its
/// bytes.
std::optional<std::pair<Fingerprint, std::uint64_t>> stored_form_of(std::string_view raw) {
  const std::string stored = quillpost_contracts::support::with_crlf_line_endings(raw);
  if (stored.size() == raw.size()) return std::nullopt;
  return std::make_pair(fingerprint_of(stored), static_cast<std::uint64_t>(stored.size()));
}

/// The folder's copy of a message with this digest and size, or of its stored form.
asio::awaitable<mail::Result<std::optional<RemoteRef>>> find_stored_copy(
    const ImapProvider& provider, const std::string& folder, const Fingerprint& fingerprint,
    std::uint64_t size, const std::optional<std::pair<Fingerprint, std::uint64_t>>& stored_form) {
  QP_CO_LET(auto found, mail::find_by_fingerprint(provider, folder, fingerprint, size));
  if (found || !stored_form) co_return found;
  co_return co_await mail::find_by_fingerprint(provider, folder, stored_form->first, stored_form->second);
}

}  // namespace

ImapProvider::Future<ImportOutcome> ImapProvider::import_message(RemoteRef folder, MessageImport item) {
  if (auto checked = mail::check_message_ref(*this, folder); !checked)
    co_return std::unexpected(std::move(checked.error()));
  if (item.raw.size() > mail::kImportLimit)
    co_return std::unexpected(ProviderError::too_large(mail::kImportLimit));
  if (!item.fingerprint_matches())
    co_return std::unexpected(invalid_response_error("Import fingerprint does not match MIME bytes"));

  auto guard = co_await import_lock_.lock();
  if (!guard)
    co_return std::unexpected(
        ProviderError::network("IMAP operation failed; check the account connection and retry"));
  if (copy_folder_names().contains(folder.remote_id))
    co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));

  const auto stored_form = stored_form_of(item.raw);
  auto existing =
      co_await find_stored_copy(*this, folder.remote_id, item.fingerprint, item.raw.size(), stored_form);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) co_return ImportOutcome::already_present(std::move(**existing));

  QP_CO_LET(auto opened, open_session(*this));
  ImapSession session = std::move(opened);
  for (const auto& k : item.meta.keywords) {
    if (!mail::valid_keyword(k)) co_return std::unexpected(ProviderError::protocol("Invalid IMAP keyword"));
  }
  const std::uint64_t size = item.raw.size();
  wire::Command append("APPEND");
  append.astring(folder.remote_id);
  append.text(" ").text(mail::append_flag_list(item.meta.flags, item.meta.keywords)).text(" \"");
  append.text(mail::format_internal_date(item.meta.received_at)).text("\"");
  append.literal(std::move(item.raw));
  auto r = co_await mail::run_raw(session, std::move(append), limits().imap.transfer);
  if (!r) {
    const auto mapped = map_imap_error(r.error());
    if (r.error().answer && r.error().answer->status == wire::Status::No &&
        mapped.kind() == quillpost_contracts::provider::ProviderErrorKind::Auth) {
      add_folder_name(folder.remote_id);
      co_return std::unexpected(mapped);
    }
    co_return std::unexpected(
        ProviderError::protocol("IMAP APPEND status is unknown; retry will check the fingerprint"));
  }
  // UIDPLUS (required at connect) names the new message at once; the look-up by content is the fallback
  // for a server that leaves the code out.
  if (r->status.code && r->status.code->name == "APPENDUID") {
    const auto& a = r->status.code->arguments;
    const auto sp = a.find(' ');
    const auto validity = mail::parse_uid_sequence(std::string_view(a).substr(0, sp), 1);
    const auto uid = sp == std::string::npos
                         ? std::nullopt
                         : mail::parse_uid_sequence(std::string_view(a).substr(sp + 1), 1);
    if (validity && uid)
      co_return ImportOutcome::imported(
          mail::make_ref(*this, mail::encode_message_ref(folder.remote_id, validity->front(), uid->front())));
  }
  auto found = co_await find_stored_copy(*this, folder.remote_id, item.fingerprint, size, stored_form);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found)
    co_return std::unexpected(ProviderError::protocol("IMAP APPEND succeeded but the message was not found"));
  co_return ImportOutcome::imported(std::move(**found));
}

ImapProvider::Future<RemoteRef> ImapProvider::save_draft(RemoteRef folder, std::string raw,
                                                         std::optional<RemoteRef> replaces) {
  MessageImport item;
  item.fingerprint = fingerprint_of(raw);
  item.raw = std::move(raw);
  item.meta.received_at = mail::now_utc(*this);
  item.meta.flags.draft = true;
  QP_CO_LET(auto imported, import_message(std::move(folder), std::move(item)));
  RemoteRef stored = imported.remote();
  if (replaces && *replaces != stored) {
    std::vector<RemoteRef> old{std::move(*replaces)};
    QP_CO_AWAIT_CHECK(delete_messages(std::move(old), true));
  }
  co_return std::move(stored);
}

}  // namespace quillpost_imap
