// The folder inventory behind sync_folder and sync_folder_bounded: UID SEARCH, headers of new
// messages, flags of known ones, removals and a new checkpoint.

#include <algorithm>
#include "quillpost_platform/result.hpp"

#include "mail_fetch_internal.hpp"
#include "quillpost_imap/mail/checkpoint.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::MailChanges;
using quillpost_contracts::support::RemoteMessageUpdate;
using quillpost_contracts::support::SyncBound;

namespace mail {

namespace {

constexpr std::size_t kWindowedLimit = 50'000;
constexpr std::size_t kWholeFolderLimit = 2'000'000;

// How many times one inventory opens the folder again after the server ended the session over a
// message; a server that keeps doing so past this is treated as unreachable, as before.
constexpr int kEndedSessionsPerInventory = 16;

// One FETCH batch, its answers checked and turned into records or flag updates. A server that
// cannot read some of the new messages answers NO after the rest: the batch is asked again one
// message at a time, and a message refused on its own is left in `unreadable`, so that the folder's
// other messages still arrive and that one is asked for again on the next pass. A server may instead
// end the session over such a message (Dovecot: "* BYE FETCH failed: Internal error occurred"): the
// folder is opened again on a new session and each half of the batch asked for on its own, down to the
// one message that ends the session, which is left in `unreadable` the same way.
asio::awaitable<Result<void>> fetch_batch(const ImapProvider* provider, SelectedFolder* selected,
                                          RemoteRef folder, std::vector<std::uint32_t> batch,
                                          bool new_messages, std::optional<SyncBound> bound,
                                          std::set<std::uint32_t>* answered,
                                          std::set<std::uint32_t>* unreadable, int* endings_left,
                                          MailChanges* out) {
  wire::Command fetch("UID FETCH");
  fetch.text(" ").text(join_uids(batch));
  fetch.text(new_messages ? " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"
                          : " (UID FLAGS INTERNALDATE)");
  auto run = co_await selected->session.run(
      std::move(fetch), new_messages ? provider->limits().imap.transfer : provider->limits().imap.command);
  if (!run && run.error() == ClientFailure::Ended && new_messages && *endings_left > 0) {
    --*endings_left;
    QP_CO_LET(auto reopened, select_folder(provider, folder.remote_id));
    if (reopened.uidvalidity != selected->uidvalidity) co_return std::unexpected(ProviderError::conflict());
    *selected = std::move(reopened);
    if (batch.size() == 1) {
      unreadable->insert(batch.front());
      co_return Result<void>{};
    }
    const auto middle = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
    const std::vector<std::uint32_t> first(batch.begin(), middle), second(middle, batch.end());
    QP_CO_AWAIT_CHECK(
        fetch_batch(provider, selected, folder, first, true, bound, answered, unreadable, endings_left, out));
    QP_CO_AWAIT_CHECK(fetch_batch(provider, selected, folder, second, true, bound, answered, unreadable,
                                  endings_left, out));
    co_return Result<void>{};
  }
  if (!run) {
    ImapFailure failure;
    failure.client = run.error();
    co_return std::unexpected(map_imap_error(failure));
  }
  const bool refused = run->status.status == wire::Status::No && new_messages;
  if (run->status.status != wire::Status::Ok && !refused) {
    ImapFailure failure;
    failure.answer = run->status;
    co_return std::unexpected(map_imap_error(failure));
  }
  const CommandResult& r = *run;
  const std::set<std::uint32_t> asked(batch.begin(), batch.end());
  const std::optional<DateTime> cutoff = bound ? std::optional<DateTime>(bound->cutoff) : std::nullopt;
  for (const auto& u : r.untagged) {
    if (u.keyword != "FETCH") continue;
    const auto uid = fetch_uid(u);
    // A FETCH without UID is the server telling of a change that another client made (RFC 3501
    // section 7.4.2 lets it send one at any time): not an answer to this command.
    if (!uid) continue;
    if (!asked.contains(*uid))
      co_return std::unexpected(ProviderError::protocol("IMAP returned an unrequested message"));
    if (refused && fetch_header(u) == nullptr) continue;
    answered->insert(*uid);
    if (new_messages) {
      auto record = message_record(*provider, folder, u, *uid, selected->uidvalidity, cutoff);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (*record) out->messages.push_back(std::move(**record));
      continue;
    }
    auto arrival = fetch_internal_date(u);
    if (!arrival && cutoff)
      co_return std::unexpected(ProviderError::protocol("IMAP server omitted a valid INTERNALDATE"));
    if (cutoff && *arrival < *cutoff) continue;
    auto state = flags_from_fetch(u);
    out->flag_updates.push_back(RemoteMessageUpdate{
        make_ref(*provider, encode_message_ref(folder.remote_id, selected->uidvalidity, *uid)),
        std::move(state.keywords), state.flags});
  }
  if (refused) {
    for (auto uid : batch) {
      if (answered->contains(uid)) continue;
      if (batch.size() == 1) {
        unreadable->insert(uid);
      } else {
        std::vector<std::uint32_t> single(1, uid);
        QP_CO_AWAIT_CHECK(fetch_batch(provider, selected, folder, single, true, bound, answered, unreadable,
                                      endings_left, out));
      }
    }
  }
  co_return Result<void>{};
}

// The flags of known messages changed since `modseq` (one UID FETCH ... (CHANGEDSINCE) for the whole
// folder): only messages of `known` become flag updates; new ones are read by the header batches. The
// answers are taken as they come: a whole large folder's flags would otherwise be held as read responses,
// many times their size, until the tagged answer.
asio::awaitable<Result<void>> fetch_changed_flags(const ImapProvider* provider, SelectedFolder* selected,
                                                  RemoteRef folder, std::set<std::uint32_t> known,
                                                  std::uint64_t modseq, std::optional<SyncBound> bound,
                                                  MailChanges* out) {
  wire::Command fetch("UID FETCH");
  fetch.text(" 1:* (UID FLAGS INTERNALDATE) (CHANGEDSINCE ").text(std::to_string(modseq)).text(")");
  const std::optional<DateTime> cutoff = bound ? std::optional<DateTime>(bound->cutoff) : std::nullopt;
  std::set<std::uint32_t> done;
  std::vector<RemoteMessageUpdate> updates;  // handed over only when the command succeeds
  bool missing_date = false;
  const auto take = [&](const wire::Response& u) {
    if (u.keyword != "FETCH") return false;
    const auto uid = fetch_uid(u);
    // As in the header batches: a FETCH without UID tells of another client's change, not an answer.
    if (!uid || missing_date) return true;
    if (!known.contains(*uid) || !done.insert(*uid).second) return true;
    auto arrival = fetch_internal_date(u);
    if (!arrival && cutoff) {
      missing_date = true;
      return true;
    }
    if (cutoff && *arrival < *cutoff) return true;
    auto state = flags_from_fetch(u);
    updates.push_back(RemoteMessageUpdate{
        make_ref(*provider, encode_message_ref(folder.remote_id, selected->uidvalidity, *uid)),
        std::move(state.keywords), state.flags});
    return true;
  };
  QP_CO_AWAIT_CHECK(run_ok(&selected->session, std::move(fetch), provider->limits().imap.command, take));
  if (missing_date)
    co_return std::unexpected(ProviderError::protocol("IMAP server omitted a valid INTERNALDATE"));
  for (auto& update : updates) out->flag_updates.push_back(std::move(update));
  co_return Result<void>{};
}

// The checkpoint handed back, read and checked against the folder and the window; one that does not fit
// them is a Conflict.
Result<std::optional<Checkpoint>> read_previous_checkpoint(const RemoteRef& folder,
                                                           const std::optional<std::string>& text,
                                                           const std::optional<SyncBound>& bound) {
  if (!text) return std::optional<Checkpoint>{};
  auto read = read_checkpoint(*text);
  if (!read) return std::unexpected(ProviderError::conflict());
  // Checked now, expanded only once the folder turns out to have changed: a folder without changes
  // costs no work that grows with its size.
  if (auto checked = check_checkpoint_uids(*read); !checked)
    return std::unexpected(ProviderError::conflict());
  if (bound) {
    if (read->days != bound->days || read->folder != folder.remote_id || !read->cutoff || !read->anchor ||
        bound->cutoff < *read->cutoff)
      return std::unexpected(ProviderError::conflict());
  } else if (read->days) {
    return std::unexpected(ProviderError::conflict());
  }
  return std::optional<Checkpoint>(std::move(*read));
}

// The messages of the checkpoint that the folder no longer holds.
std::vector<std::string> removed_refs(const std::optional<Checkpoint>& previous, bool usable,
                                      const std::set<std::uint32_t>& found, const std::string& folder,
                                      std::uint32_t validity) {
  std::vector<std::string> removed;
  if (usable) {
    removed =
        missing_message_refs(previous->uids, found, folder, validity).value_or(std::vector<std::string>{});
  } else if (previous) {
    // The folder was recreated: every message of the old checkpoint is gone under its old UIDVALIDITY.
    for (auto uid : previous->uids) removed.push_back(encode_message_ref(folder, previous->validity, uid));
  }
  return removed;
}

}  // namespace

asio::awaitable<Result<MailChanges>> folder_inventory(const ImapProvider* provider, RemoteRef folder,
                                                      std::optional<std::string> checkpoint_text,
                                                      std::optional<SyncBound> bound) {
  if (auto checked = check_message_ref(*provider, folder); !checked)
    co_return std::unexpected(std::move(checked.error()));

  // Taken whether or not it serves, so that a state is never used by a later inventory of the folder.
  const auto listed_state = provider->take_listed_state(folder.remote_id);
  std::optional<Checkpoint> previous = QP_CO_TRY(read_previous_checkpoint(folder, checkpoint_text, bound));
  // The folder's mod-sequence when this provider wrote the checkpoint it is handed back, if it did.
  const std::optional<std::uint64_t> previous_modseq =
      previous ? provider->checkpoint_modseq(folder.remote_id, *checkpoint_text) : std::nullopt;

  std::optional<DateTime> since;
  if (previous && previous->anchor) {
    since = previous->anchor;
  } else if (bound) {
    since = bound->cutoff;
  }
  auto criterion = QP_CO_TRY(search_criterion(since));

  // The checkpoint of the folder as the server has it now: its UIDVALIDITY, these UIDs; the mod-sequence
  // is remembered beside the text.
  const auto checkpoint_of = [&](std::uint32_t validity, std::optional<std::uint64_t> modseq,
                                 std::set<std::uint32_t> uids) -> Result<std::string> {
    Checkpoint next;
    next.validity = validity;
    next.uids = std::move(uids);
    if (bound) {
      next.days = bound->days;
      next.folder = folder.remote_id;
      next.cutoff = bound->cutoff;
    }
    next.anchor = since;
    auto text = QP_TRY(encode_checkpoint(std::move(next)));
    provider->remember_checkpoint_modseq(folder.remote_id, checkpoint_text, text, modseq);
    return text;
  };
  // Nothing was added, changed or expunged since the checkpoint when the folder's UIDVALIDITY and
  // mod-sequence are the checkpoint's (with QRESYNC every expunge raises the mod-sequence too): the
  // inventory is the checkpoint's.
  const auto unchanged = [&](std::uint32_t validity, std::optional<std::uint64_t> modseq) {
    return provider->server_qresync() && previous && previous_modseq && modseq &&
           previous->validity == validity && *previous_modseq == *modseq;
  };
  // The stored text says all that the checkpoint written again would say when the window, if any, has
  // not moved: then it is handed back as it is.
  const bool stored_text_current = previous && (bound ? previous->cutoff && *previous->cutoff == bound->cutoff
                                                      : !previous->folder && !previous->cutoff);
  const auto no_changes = [&]() -> Result<MailChanges> {
    MailChanges out;
    if (stored_text_current) {
      out.checkpoint = std::move(*checkpoint_text);
      return out;
    }
    QP_CHECK(expand_checkpoint_uids(*previous));
    out.checkpoint = QP_TRY(checkpoint_of(previous->validity, previous_modseq, previous->uids));
    return out;
  };
  // The folder listing just before found the folder so: no need to SELECT it.
  if (listed_state && unchanged(listed_state->uidvalidity, listed_state->highest_modseq))
    co_return no_changes();

  QP_CO_LET(auto selected, select_folder(provider, folder.remote_id));
  // The mod-sequence the server keeps for the folder now, and whether the checkpoint's one can be used:
  // the same UIDVALIDITY and a server that announced CONDSTORE.
  const std::optional<std::uint64_t> modseq =
      provider->server_condstore() ? selected.highest_modseq : std::nullopt;
  const bool changes_known = modseq && previous && previous_modseq &&
                             previous->validity == selected.uidvalidity && *previous_modseq <= *modseq;
  const auto next_checkpoint = [&](std::set<std::uint32_t> uids, bool keep_modseq) {
    return checkpoint_of(selected.uidvalidity, keep_modseq ? modseq : std::nullopt, std::move(uids));
  };
  if (unchanged(selected.uidvalidity, modseq)) co_return no_changes();
  if (previous) {
    if (auto expanded = expand_checkpoint_uids(*previous); !expanded)
      co_return std::unexpected(ProviderError::conflict());
  }

  wire::Command search("UID SEARCH");
  search.text(" ").text(criterion);
  QP_CO_LET(auto searched, run_ok(&selected.session, std::move(search), provider->limits().imap.command));
  const std::set<std::uint32_t> found = search_uids(searched.untagged);
  if (found.size() > (bound ? kWindowedLimit : kWholeFolderLimit))
    co_return std::unexpected(
        ProviderError::protocol("Mail inventory exceeds its limit; choose a shorter history period"));

  const bool usable = previous && previous->validity == selected.uidvalidity;
  std::vector<std::uint32_t> fresh, known;
  for (auto uid : found) {
    if (usable && previous->uids.contains(uid))
      known.push_back(uid);
    else
      fresh.push_back(uid);
  }

  MailChanges out;
  out.removed = removed_refs(previous, usable, found, folder.remote_id, selected.uidvalidity);

  std::set<std::uint32_t> answered, unreadable;
  int endings_left = kEndedSessionsPerInventory;
  if (changes_known) {
    // Known messages: only the flags changed since the checkpoint (they all stay answered).
    const std::set<std::uint32_t> known_set(known.begin(), known.end());
    QP_CO_AWAIT_CHECK(
        fetch_changed_flags(provider, &selected, folder, known_set, *previous_modseq, bound, &out));
    answered = known_set;
    known.clear();
  }
  for (int pass = 0; pass < 2; ++pass) {
    const auto& uids = pass == 0 ? fresh : known;
    for (std::size_t at = 0; at < uids.size(); at += kFetchBatch) {
      const std::vector<std::uint32_t> batch(
          uids.begin() + static_cast<std::ptrdiff_t>(at),
          uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kFetchBatch)));
      QP_CO_AWAIT_CHECK(fetch_batch(provider, &selected, folder, batch, pass == 0, bound, &answered,
                                    &unreadable, &endings_left, &out));
    }
  }
  // A message the server could not read stays out of the checkpoint: the next pass asks for it again.
  std::set<std::uint32_t> listed = found;
  for (auto uid : unreadable) listed.erase(uid);
  if (answered != listed) co_return std::unexpected(ProviderError::conflict());

  // Without the mod-sequence, a folder with an unreadable message is read again by the next pass even when
  // nothing else changes.
  auto text = QP_CO_TRY(next_checkpoint(std::move(listed), unreadable.empty()));
  out.checkpoint = std::move(text);
  out.unreadable = static_cast<std::uint32_t>(unreadable.size());
  co_return std::move(out);
}

}  // namespace mail

ImapProvider::Future<MailChanges> ImapProvider::sync_folder(RemoteRef folder,
                                                            std::optional<std::string> checkpoint,
                                                            quillpost_contracts::model::SyncWindow window) {
  std::optional<SyncBound> bound;
  if (auto days = window.days()) {
    if (*days == 0) co_return std::unexpected(ProviderError::protocol("Mail period must be positive"));
    const DateTime now = mail::now_utc(*this);
    const std::int64_t start = now.unix_seconds - static_cast<std::int64_t>(*days) * 86'400;
    const std::int64_t day = start >= 0 ? start / 86'400 : (start - 86'399) / 86'400;
    bound = SyncBound{*days, DateTime{day * 86'400, 0}};
  }
  co_return co_await mail::folder_inventory(this, std::move(folder), std::move(checkpoint), bound);
}

ImapProvider::Future<MailChanges> ImapProvider::sync_folder_bounded(RemoteRef folder,
                                                                    std::optional<std::string> checkpoint,
                                                                    SyncBound bound) {
  co_return co_await mail::folder_inventory(this, std::move(folder), std::move(checkpoint), bound);
}

}  // namespace quillpost_imap
