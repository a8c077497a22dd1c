// Flags, keywords, copies, moves and deletions of the IMAP provider.

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include "quillpost_platform/result.hpp"

#include "mail_fetch_internal.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::FlagsPatch;
using quillpost_contracts::support::MessageImport;

namespace mail {

namespace {

// A message reference checked, decoded and selected on its own session; `Conflict` for a changed
// UIDVALIDITY.
asio::awaitable<Result<std::pair<ImapMessageRef, SelectedFolder>>> select_message(
    const ImapProvider* provider, RemoteRef message) {
  if (auto checked = check_message_ref(*provider, message); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto ref = QP_CO_TRY(decode_message_ref(message.remote_id));
  QP_CO_LET(auto selected, select_folder(provider, ref.folder));
  if (selected.uidvalidity != ref.uidvalidity) co_return std::unexpected(ProviderError::conflict());
  co_return std::pair<ImapMessageRef, SelectedFolder>(std::move(ref), std::move(selected));
}

asio::awaitable<Result<void>> store(const ImapProvider* provider, ImapSession* session, std::uint32_t uid,
                                    char sign, std::string flags) {
  wire::Command command("UID STORE");
  command.text(" ")
      .text(std::to_string(uid))
      .text(sign == '+' ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (")
      .text(flags)
      .text(")");
  QP_CO_AWAIT_CHECK(run_ok(session, std::move(command), provider->limits().imap.command));
  co_return Result<void>{};
}

std::optional<std::string> copyuid_code(const CommandResult& result) {
  if (result.status.code && result.status.code->name == "COPYUID") return result.status.code->arguments;
  for (const auto& u : result.untagged) {
    if (u.status && u.status->code && u.status->code->name == "COPYUID") return u.status->code->arguments;
  }
  return std::nullopt;
}

// The new references that a COPYUID code ("<validity> <source set> <target set>") names for `uids`, in
// their order. Error: `NotFound` for a UID the server did not copy (it was gone).
Result<std::vector<RemoteRef>> copied_refs(const ImapProvider& provider,
                                           const std::optional<std::string>& code, const std::string& target,
                                           const std::vector<std::uint32_t>& uids) {
  if (!code) return std::unexpected(ProviderError::not_found());
  const auto sp1 = code->find(' ');
  const auto sp2 = sp1 == std::string::npos ? std::string::npos : code->find(' ', sp1 + 1);
  if (sp2 == std::string::npos)
    return std::unexpected(invalid_response_error("IMAP server sent an invalid COPYUID"));
  std::uint32_t validity = 0;
  try {
    const unsigned long v = std::stoul(code->substr(0, sp1));
    if (v == 0 || v > 0xFFFFFFFFul) throw std::out_of_range("validity");
    validity = static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
    return std::unexpected(invalid_response_error("IMAP server sent an invalid COPYUID"));
  }
  auto sources = parse_uid_sequence(std::string_view(*code).substr(sp1 + 1, sp2 - sp1 - 1));
  auto targets = parse_uid_sequence(std::string_view(*code).substr(sp2 + 1));
  if (!sources || !targets || sources->size() != targets->size())
    return std::unexpected(invalid_response_error("IMAP server sent an invalid COPYUID"));
  std::map<std::uint32_t, std::uint32_t> map;
  for (std::size_t i = 0; i < sources->size(); ++i) map[(*sources)[i]] = (*targets)[i];
  std::vector<RemoteRef> out;
  for (auto uid : uids) {
    const auto it = map.find(uid);
    if (it == map.end()) return std::unexpected(ProviderError::not_found());
    out.push_back(make_ref(provider, encode_message_ref(target, validity, it->second)));
  }
  return out;
}

// The size and the SHA-256 of the header section of a message: what tells a moved message apart in its
// new folder, where its bytes are those it had before.
struct HeaderPrint {
  std::uint64_t size = 0;
  quillpost_contracts::identity::Fingerprint header;
  friend bool operator==(const HeaderPrint&, const HeaderPrint&) = default;
};

// The header prints of those of `uids` that the selected folder holds, read in FETCH batches.
asio::awaitable<Result<std::map<std::uint32_t, HeaderPrint>>> header_prints(const ImapProvider* provider,
                                                                            ImapSession* session,
                                                                            std::vector<std::uint32_t> uids) {
  std::map<std::uint32_t, HeaderPrint> out;
  for (std::size_t at = 0; at < uids.size(); at += kFetchBatch) {
    const std::vector<std::uint32_t> batch(
        uids.begin() + static_cast<std::ptrdiff_t>(at),
        uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kFetchBatch)));
    wire::Command fetch("UID FETCH");
    fetch.text(" ").text(join_uids(batch)).text(" (UID RFC822.SIZE BODY.PEEK[HEADER])");
    QP_CO_LET(auto answered, run_ok(session, std::move(fetch), provider->limits().imap.command));
    const std::set<std::uint32_t> asked(batch.begin(), batch.end());
    for (const auto& u : answered.untagged) {
      // A FETCH without UID, or of another message, is an unsolicited update, not an answer.
      const auto uid = fetch_uid(u);
      const auto size = fetch_size(u);
      const auto* header = fetch_header(u);
      if (u.keyword != "FETCH" || !uid || !size || header == nullptr || !asked.contains(*uid)) continue;
      out[*uid] = HeaderPrint{*size, fingerprint_of(header->text)};
    }
  }
  co_return out;
}

// The messages of `target` that `uids` became by a move or copy whose answer named no new UIDs (COPYUID
// is optional for MOVE, and a server may leave it out of a COPY's answer), in the order of `uids`: for
// each, the newest message of the target not yet taken with the size and header section it had in its
// folder (`before`). Error: `NotFound` for a UID the folder did not hold, or one not found in the target.
asio::awaitable<Result<std::vector<RemoteRef>>> find_arrived(const ImapProvider* provider, std::string target,
                                                             std::vector<std::uint32_t> uids,
                                                             std::map<std::uint32_t, HeaderPrint> before) {
  // The newest messages of each size are looked at, as many as a fingerprint search reads at most.
  constexpr std::size_t kNewestOfASize = 1000;
  std::set<std::uint64_t> sizes;
  for (auto uid : uids) {
    const auto it = before.find(uid);
    if (it == before.end()) co_return std::unexpected(ProviderError::not_found());
    sizes.insert(it->second.size);
  }
  QP_CO_LET(auto in_target, select_folder(provider, target));
  QP_CO_LET(auto by_size, uids_by_size(provider, &in_target.session, sizes));
  std::vector<std::uint32_t> candidates;
  for (const auto& [size, found] : by_size) {
    const std::size_t skip = found.size() > kNewestOfASize ? found.size() - kNewestOfASize : 0;
    candidates.insert(candidates.end(), found.begin() + static_cast<std::ptrdiff_t>(skip), found.end());
  }
  QP_CO_LET(auto prints, header_prints(provider, &in_target.session, candidates));
  std::vector<RemoteRef> out;
  for (auto uid : uids) {
    const HeaderPrint& wanted = before.at(uid);
    auto it = std::find_if(prints.rbegin(), prints.rend(), [&](const auto& p) { return p.second == wanted; });
    if (it == prints.rend()) co_return std::unexpected(ProviderError::not_found());
    out.push_back(make_ref(*provider, encode_message_ref(target, in_target.uidvalidity, it->first)));
    prints.erase(std::next(it).base());
  }
  co_return out;
}

// Moves `uids` of `folder` (UIDVALIDITY `validity`) into `target` with one UID MOVE. The size and header
// section of each message are read first, so that the moved messages can be found in the target when the
// answer names no new UIDs. Errors: `Conflict` for a changed UIDVALIDITY; `NotFound` for a UID the server
// did not move (it was gone).
asio::awaitable<Result<std::vector<RemoteRef>>> move_batch(const ImapProvider* provider, std::string folder,
                                                           std::uint32_t validity,
                                                           std::vector<std::uint32_t> uids,
                                                           std::string target) {
  std::optional<std::string> code;
  std::map<std::uint32_t, HeaderPrint> before;
  {
    QP_CO_LET(auto selected, select_folder(provider, folder));
    if (selected.uidvalidity != validity) co_return std::unexpected(ProviderError::conflict());
    QP_CO_LET(auto prints, header_prints(provider, &selected.session, uids));
    before = std::move(prints);
    wire::Command command("UID MOVE");
    command.text(" ").text(join_uids(uids)).astring(target);
    QP_CO_LET(auto r, run_ok(&selected.session, std::move(command), provider->limits().imap.transfer));
    code = copyuid_code(r);
  }
  if (code) co_return copied_refs(*provider, code, target, uids);
  co_return co_await find_arrived(provider, std::move(target), std::move(uids), std::move(before));
}

// What one UID COPY of the selected folder answers: the copies when COPYUID names them, otherwise the size
// and header section of each source (still in the folder), by which the copies are found in the target
// once the folder's session is given back.
struct CopyAnswer {
  std::optional<std::vector<RemoteRef>> copies;
  std::map<std::uint32_t, HeaderPrint> sources;
};
asio::awaitable<Result<CopyAnswer>> copy_selected(const ImapProvider* provider, ImapSession* session,
                                                  std::vector<std::uint32_t> uids, std::string target) {
  wire::Command command("UID COPY");
  command.text(" ").text(join_uids(uids)).astring(target);
  QP_CO_LET(auto r, run_ok(session, std::move(command), provider->limits().imap.transfer));
  CopyAnswer out;
  if (auto code = copyuid_code(r)) {
    out.copies = QP_CO_TRY(copied_refs(*provider, code, target, uids));
    co_return out;
  }
  QP_CO_LET(auto sources, header_prints(provider, session, uids));
  out.sources = std::move(sources);
  co_return out;
}

// The copies that `target` already holds of messages `uids` of `folder` (UIDVALIDITY `validity`): the
// copies of an earlier COPY whose answer, or whose expunge of the sources, an interruption cut off. A
// message of the target counts when it has the source's size and bytes; only sources with a message of
// their size in the target are read. Each step selects its folder on a session of its own, given back
// before the next, so that one kept connection serves them all. Error: `Conflict` for a changed
// UIDVALIDITY of `folder`.
struct TargetCopies {
  std::uint32_t target_validity = 0;
  std::map<std::uint32_t, std::uint32_t> existing;  // source UID -> target UID
  std::set<std::uint32_t> present;                  // the source UIDs that the folder still holds
};
asio::awaitable<Result<TargetCopies>> copies_in_target(const ImapProvider* provider, std::string folder,
                                                       std::uint32_t validity,
                                                       std::vector<std::uint32_t> uids, std::string target) {
  std::map<std::uint32_t, std::uint64_t> size_of;
  {
    QP_CO_LET(auto source, select_folder(provider, folder));
    if (source.uidvalidity != validity) co_return std::unexpected(ProviderError::conflict());
    wire::Command sizes("UID FETCH");
    sizes.text(" ").text(join_uids(uids)).text(" (UID RFC822.SIZE)");
    QP_CO_LET(auto answered, run_ok(&source.session, std::move(sizes), provider->limits().imap.command));
    for (const auto& u : answered.untagged) {
      const auto uid = fetch_uid(u);
      const auto size = fetch_size(u);
      if (u.keyword == "FETCH" && uid && size && std::find(uids.begin(), uids.end(), *uid) != uids.end())
        size_of.emplace(*uid, *size);
    }
  }
  TargetCopies out;
  std::set<std::uint64_t> wanted_sizes;
  for (const auto& [uid, size] : size_of) {
    wanted_sizes.insert(size);
    out.present.insert(uid);
  }
  std::uint32_t target_validity = 0;
  UidsBySize by_size;
  {
    QP_CO_LET(auto in_target, select_folder(provider, target));
    target_validity = in_target.uidvalidity;
    if (!wanted_sizes.empty()) {
      QP_CO_LET(auto searched, uids_by_size(provider, &in_target.session, wanted_sizes));
      by_size = std::move(searched);
    }
  }
  out.target_validity = target_validity;
  if (by_size.empty()) co_return out;
  std::vector<std::uint32_t> compared;
  std::vector<std::vector<CopyForm>> wanted;
  {
    QP_CO_LET(auto source, select_folder(provider, folder));
    if (source.uidvalidity != validity) co_return std::unexpected(ProviderError::conflict());
    for (const auto& [uid, size] : size_of) {
      if (!by_size.contains(size)) continue;
      auto body = co_await fetch_message_body(provider, &source.session, uid);
      if (!body) {
        if (body.error().kind() == quillpost_contracts::provider::ProviderErrorKind::NotFound) continue;
        co_return std::unexpected(std::move(body.error()));
      }
      compared.push_back(uid);
      wanted.push_back(copy_forms(*body, fingerprint_of(*body)));
    }
  }
  if (compared.empty()) co_return out;
  QP_CO_LET(auto in_target, select_folder(provider, target));
  if (in_target.uidvalidity != target_validity) co_return std::unexpected(ProviderError::conflict());
  QP_CO_LET(auto matched, match_copies(provider, &in_target.session, wanted, by_size));
  for (std::size_t k = 0; k < compared.size(); ++k) {
    auto uid = QP_CO_TRY(std::move(matched[k]));
    if (uid) out.existing.emplace(compared[k], *uid);
  }
  co_return out;
}

// Moves (or copies) the UIDs of `folder` (UIDVALIDITY `validity`) into `target` on the server: UID MOVE
// when the server offers it (move_batch), otherwise UID COPY followed, for a move, by \Deleted and UID
// EXPUNGE of exactly those UIDs (UIDPLUS is required at connect). A move without MOVE first looks in the
// target for copies that an interrupted earlier attempt made and copies only the rest, so that repeating it
// never leaves two copies; sources that are gone meanwhile are not copied, the others are moved, and the call
// then answers `NotFound`. Error: `Conflict` for a changed UIDVALIDITY.
asio::awaitable<Result<std::vector<RemoteRef>>> server_transfer(const ImapProvider* provider,
                                                                std::string folder, std::uint32_t validity,
                                                                std::vector<std::uint32_t> uids,
                                                                std::string target, bool move) {
  std::vector<RemoteRef> out;
  bool gone = false;
  for (std::size_t at = 0; at < uids.size(); at += kFetchBatch) {
    const std::vector<std::uint32_t> batch(
        uids.begin() + static_cast<std::ptrdiff_t>(at),
        uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kFetchBatch)));
    const std::string set = join_uids(batch);
    const bool use_move = move && provider->server_moves();
    if (use_move) {
      QP_CO_LET(auto moved, move_batch(provider, folder, validity, batch, target));
      for (auto& ref : moved) out.push_back(std::move(ref));
      continue;
    }
    std::uint32_t target_validity = 0;
    std::map<std::uint32_t, std::uint32_t> existing;
    std::optional<std::set<std::uint32_t>> present;
    if (move) {
      QP_CO_LET(auto earlier, copies_in_target(provider, folder, validity, batch, target));
      target_validity = earlier.target_validity;
      existing = std::move(earlier.existing);
      present = std::move(earlier.present);
    }
    std::vector<std::uint32_t> to_copy;
    for (auto uid : batch) {
      if (existing.contains(uid)) continue;
      if (present && !present->contains(uid)) {
        gone = true;
        continue;
      }
      to_copy.push_back(uid);
    }
    CopyAnswer answer;
    {
      QP_CO_LET(auto selected, select_folder(provider, folder));
      if (selected.uidvalidity != validity) co_return std::unexpected(ProviderError::conflict());
      ImapSession& session = selected.session;
      if (!to_copy.empty()) {
        QP_CO_LET(auto copied, copy_selected(provider, &session, to_copy, target));
        answer = std::move(copied);
      }
      if (move) {
        wire::Command mark("UID STORE");
        mark.text(" ").text(set).text(" +FLAGS.SILENT (\\Deleted)");
        QP_CO_AWAIT_CHECK(run_ok(&session, std::move(mark), provider->limits().imap.command));
        wire::Command expunge("UID EXPUNGE");
        expunge.text(" ").text(set);
        QP_CO_AWAIT_CHECK(run_ok(&session, std::move(expunge), provider->limits().imap.command));
      }
    }
    std::vector<RemoteRef> copied;
    if (answer.copies) {
      copied = std::move(*answer.copies);
    } else if (!to_copy.empty()) {
      QP_CO_LET(auto found, find_arrived(provider, target, to_copy, std::move(answer.sources)));
      copied = std::move(found);
    }
    for (std::size_t k = 0, c = 0; k < batch.size(); ++k) {
      const auto it = existing.find(batch[k]);
      if (it != existing.end()) {
        out.push_back(make_ref(*provider, encode_message_ref(target, target_validity, it->second)));
      } else if (c < copied.size() && to_copy[c] == batch[k]) {
        out.push_back(std::move(copied[c++]));
      }
    }
  }
  if (gone) co_return std::unexpected(ProviderError::not_found());
  co_return std::move(out);
}

}  // namespace

}  // namespace mail

ImapProvider::Future<void> ImapProvider::set_flags(std::vector<RemoteRef> messages, FlagsPatch patch) {
  const std::array<std::pair<const std::optional<bool>*, const char*>, 7> rows{
      {{&patch.seen, "\\Seen"},
       {&patch.flagged, "\\Flagged"},
       {&patch.answered, "\\Answered"},
       {&patch.draft, "\\Draft"},
       {&patch.deleted, "\\Deleted"},
       {&patch.forwarded, "$Forwarded"},
       {&patch.junk, "$Junk"}}};
  for (const auto& message : messages) {
    QP_CO_LET(auto selected, mail::select_message(this, message));
    auto& [ref, folder] = selected;
    for (const auto& [value, flag] : rows) {
      if (!value->has_value()) continue;
      QP_CO_AWAIT_CHECK(mail::store(this, &folder.session, ref.uid, **value ? '+' : '-', flag));
    }
  }
  co_return std::expected<void, ProviderError>{};
}

ImapProvider::Future<void> ImapProvider::set_keywords(std::vector<RemoteRef> messages,
                                                      std::vector<std::string> add,
                                                      std::vector<std::string> remove) {
  for (const auto* list : {&add, &remove}) {
    for (const auto& k : *list) {
      if (!mail::valid_keyword(k)) co_return std::unexpected(ProviderError::protocol("Invalid IMAP keyword"));
    }
  }
  const auto joined = [](const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
  };
  for (const auto& message : messages) {
    QP_CO_LET(auto selected, mail::select_message(this, message));
    auto& [ref, folder] = selected;
    if (!add.empty()) {
      QP_CO_AWAIT_CHECK(mail::store(this, &folder.session, ref.uid, '+', joined(add)));
    }
    if (!remove.empty()) {
      QP_CO_AWAIT_CHECK(mail::store(this, &folder.session, ref.uid, '-', joined(remove)));
    }
  }
  co_return std::expected<void, ProviderError>{};
}

ImapProvider::Future<std::vector<RemoteRef>> ImapProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                         RemoteRef target) {
  if (auto checked = mail::check_message_ref(*this, target); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::vector<RemoteRef> out;
  for (const auto& message : messages) {
    QP_CO_LET(auto exported, mail::export_message(this, message));
    if (exported.raw.size() > mail::kImportLimit) {
      // Above the import limit the server copies the message itself, unless a copy asked for before (its
      // answer lost to an interruption) is already there: a repeated copy must not make a second one.
      auto earlier = co_await mail::find_by_fingerprint(this, target.remote_id, fingerprint_of(exported.raw),
                                                        exported.raw.size());
      if (!earlier) co_return std::unexpected(std::move(earlier.error()));
      if (*earlier) {
        out.push_back(std::move(**earlier));
        continue;
      }
      exported.raw.clear();
      auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
      const std::vector<std::uint32_t> one{ref.uid};
      auto copied =
          co_await mail::server_transfer(this, ref.folder, ref.uidvalidity, one, target.remote_id, false);
      if (!copied) co_return std::unexpected(std::move(copied.error()));
      out.push_back(std::move(copied->front()));
      continue;
    }
    MessageImport item;
    item.fingerprint = fingerprint_of(exported.raw);
    item.raw = std::make_shared<const std::string>(std::move(exported.raw));
    item.meta = std::move(exported.meta);
    item.meta.flags.deleted = false;
    QP_CO_LET(auto imported, import_message(target, std::move(item)));
    out.push_back(imported.remote());
  }
  co_return std::move(out);
}

ImapProvider::Future<std::vector<RemoteRef>> ImapProvider::move_messages(std::vector<RemoteRef> messages,
                                                                         RemoteRef target) {
  if (auto checked = mail::check_message_ref(*this, target); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::vector<mail::ImapMessageRef> refs;
  std::size_t in_target = 0;
  for (const auto& message : messages) {
    if (auto checked = mail::check_message_ref(*this, message); !checked)
      co_return std::unexpected(std::move(checked.error()));
    auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
    if (ref.folder == target.remote_id) ++in_target;
    refs.push_back(std::move(ref));
  }
  if (in_target == refs.size()) co_return std::move(messages);
  if (in_target != 0)
    co_return std::unexpected(
        ProviderError::protocol("Cannot mix messages already in the target folder with other folders"));

  // One session per source folder, in the order the folders first appear.
  std::vector<std::string> folders;
  for (const auto& r : refs) {
    if (std::find(folders.begin(), folders.end(), r.folder) == folders.end()) folders.push_back(r.folder);
  }
  std::vector<std::optional<RemoteRef>> moved(refs.size());
  for (const auto& folder : folders) {
    std::vector<std::uint32_t> uids;
    std::vector<std::size_t> positions;
    std::optional<std::uint32_t> validity;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (refs[i].folder != folder) continue;
      // References of one folder made under two UIDVALIDITYs: one of them is stale.
      if (validity && *validity != refs[i].uidvalidity) co_return std::unexpected(ProviderError::conflict());
      validity = refs[i].uidvalidity;
      uids.push_back(refs[i].uid);
      positions.push_back(i);
    }
    QP_CO_LET(auto done, mail::server_transfer(this, folder, *validity, uids, target.remote_id, true));
    for (std::size_t k = 0; k < positions.size(); ++k) moved[positions[k]] = std::move((done)[k]);
  }
  std::vector<RemoteRef> out;
  for (auto& m : moved) out.push_back(std::move(*m));
  co_return std::move(out);
}

ImapProvider::Future<void> ImapProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  if (permanent) {
    // One flag store and one expunge of exactly these UIDs per folder, in the order the folders first
    // appear; UIDs the folder no longer holds are passed over by the server.
    std::vector<mail::ImapMessageRef> refs;
    std::vector<std::string> folders;
    for (const auto& message : messages) {
      if (auto checked = mail::check_message_ref(*this, message); !checked)
        co_return std::unexpected(std::move(checked.error()));
      auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
      if (std::find(folders.begin(), folders.end(), ref.folder) == folders.end())
        folders.push_back(ref.folder);
      refs.push_back(std::move(ref));
    }
    for (const auto& name : folders) {
      QP_CO_LET(auto folder, mail::select_folder(this, name));
      std::vector<std::uint32_t> uids;
      for (const auto& ref : refs) {
        if (ref.folder != name) continue;
        if (ref.uidvalidity != folder.uidvalidity) co_return std::unexpected(ProviderError::conflict());
        uids.push_back(ref.uid);
      }
      for (std::size_t at = 0; at < uids.size(); at += mail::kFetchBatch) {
        const std::vector<std::uint32_t> batch(
            uids.begin() + static_cast<std::ptrdiff_t>(at),
            uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + mail::kFetchBatch)));
        const std::string set = mail::join_uids(batch);
        wire::Command mark("UID STORE");
        mark.text(" ").text(set).text(" +FLAGS.SILENT (\\Deleted)");
        QP_CO_AWAIT_CHECK(mail::run_ok(&folder.session, std::move(mark), limits().imap.command));
        wire::Command expunge("UID EXPUNGE");
        expunge.text(" ").text(set);
        QP_CO_AWAIT_CHECK(mail::run_ok(&folder.session, std::move(expunge), limits().imap.command));
      }
    }
    co_return std::expected<void, ProviderError>{};
  }

  QP_CO_LET(auto folders, list_folders());
  // Own mailbox first (no owner), then the shared mailboxes in byte order of their owners.
  std::map<std::optional<std::string>, std::vector<RemoteRef>> groups;
  for (const auto& message : messages) {
    auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
    groups[mail::shared_mailbox_owner(ref.folder)].push_back(message);
  }
  for (auto& [owner, group] : groups) {
    const auto trash = std::find_if(folders.begin(), folders.end(), [&](const auto& f) {
      return owner ? (f.owner == owner && f.shared_role == FolderRole::Trash) : f.role == FolderRole::Trash;
    });
    if (trash == folders.end())
      co_return std::unexpected(ProviderError::protocol("This IMAP mailbox has no Trash folder"));
    QP_CO_AWAIT_CHECK(move_messages(std::move(group), trash->remote));
  }
  co_return std::expected<void, ProviderError>{};
}

ImapProvider::Future<void> ImapProvider::delete_transferred_sources(std::vector<RemoteRef> sources) {
  co_return co_await delete_messages(std::move(sources), true);
}

}  // namespace quillpost_imap
