// Content-checked message import (APPEND, MULTIAPPEND) and draft saving of the IMAP provider.

#include <algorithm>
#include <map>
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
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::ImportOutcome;
using quillpost_contracts::support::MessageImport;

namespace mail {

namespace {

constexpr std::size_t kMaxCandidates = 1000;
// Bodies of candidates read per FETCH, and messages per APPEND group, stay within these.
constexpr std::uint64_t kBodyBatchBytes = 16ull * 1024 * 1024;
constexpr std::size_t kAppendGroup = 100;
constexpr std::uint64_t kAppendGroupBytes = 32ull * 1024 * 1024;

// "UID SEARCH LARGER size-1 SMALLER size+1": the messages of exactly that size; with `tagged` as an ESEARCH
// whose answer names the command (RETURN (ALL)).
wire::Command size_search(std::uint64_t size, bool tagged) {
  wire::Command search("UID SEARCH");
  if (tagged) search.text(" RETURN (ALL)");
  if (size > 0) search.text(" LARGER ").text(std::to_string(size - 1));
  search.text(" SMALLER ").text(std::to_string(size + 1));
  return search;
}

// The digests of the bodies of `uids` (ascending, with their sizes), read in FETCH batches of at most 100
// messages and kBodyBatchBytes. A message that is gone has none. A FETCH the server refuses is repeated
// message by message, where a message it cannot read is an error as fetch_message_body says.
asio::awaitable<Result<std::map<std::uint32_t, Fingerprint>>> body_digests(
    const ImapProvider* provider, ImapSession* session, std::map<std::uint32_t, std::uint64_t> uids) {
  std::map<std::uint32_t, Fingerprint> out;
  auto at = uids.begin();
  while (at != uids.end()) {
    std::vector<std::uint32_t> batch;
    std::uint64_t bytes = 0;
    for (; at != uids.end() && batch.size() < kFetchBatch; ++at) {
      if (!batch.empty() && bytes + at->second > kBodyBatchBytes) break;
      batch.push_back(at->first);
      bytes += at->second;
    }
    wire::Command fetch("UID FETCH");
    fetch.text(" ").text(join_uids(batch)).text(" (UID BODY.PEEK[])");
    auto r = co_await run_raw(session, std::move(fetch), provider->limits().imap.transfer);
    if (!r) {
      if (!r.error().answer || r.error().answer->status != wire::Status::No)
        co_return std::unexpected(map_imap_error(r.error()));
      for (auto uid : batch) {
        auto body = co_await fetch_message_body(provider, session, uid);
        if (!body) {
          if (body.error().kind() == ProviderErrorKind::NotFound) continue;
          co_return std::unexpected(std::move(body.error()));
        }
        out[uid] = fingerprint_of(*body);
      }
      continue;
    }
    const std::set<std::uint32_t> asked(batch.begin(), batch.end());
    for (auto& u : r->untagged) {
      // A FETCH without UID, or of another message, is an unsolicited update, not an answer.
      const auto uid = fetch_uid(u);
      // An answer (it carries the body asked for) without its UID cannot be told apart from another.
      if (u.keyword == "FETCH" && !uid && fetch_body(u) != nullptr)
        co_return std::unexpected(ProviderError::protocol("IMAP server omitted UID"));
      if (u.keyword != "FETCH" || !uid || !asked.contains(*uid) || out.contains(*uid)) continue;
      const auto* body = fetch_body(u);
      if (body == nullptr)
        co_return std::unexpected(ProviderError::protocol("IMAP server omitted MIME body"));
      out[*uid] = fingerprint_of(body->text);
    }
  }
  co_return out;
}

// The one form of bytes of this size and digest.
std::vector<CopyForm> exact_form(std::uint64_t size, const Fingerprint& fingerprint) {
  std::vector<CopyForm> forms(1);
  forms.front().size = size;
  forms.front().fingerprint = fingerprint;
  return forms;
}

}  // namespace

std::vector<CopyForm> copy_forms(std::string_view raw, const Fingerprint& fingerprint) {
  std::vector<CopyForm> forms(1);
  forms.front().size = raw.size();
  forms.front().fingerprint = fingerprint;
  for (std::size_t i = raw.find('\n'); i != std::string_view::npos; i = raw.find('\n', i + 1)) {
    if (i == 0 || raw[i - 1] != '\r') {
      const std::string crlf = quillpost_contracts::support::with_crlf_line_endings(raw);
      CopyForm stored;
      stored.size = crlf.size();
      stored.fingerprint = fingerprint_of(crlf);
      forms.push_back(stored);
      break;
    }
  }
  return forms;
}

asio::awaitable<Result<UidsBySize>> uids_by_size(const ImapProvider* provider, ImapSession* session,
                                                 std::set<std::uint64_t> sizes) {
  // One search per size: the server picks the messages of that size out of its index. A server may carry
  // out searches sent together at the same time, and a plain SEARCH answer does not say which search it
  // answers: they go together only when the answers name their command (ESEARCH), otherwise one by one.
  const bool together = provider->server_esearch();
  const std::size_t round = together ? kFetchBatch : 1;
  std::vector<std::uint64_t> order(sizes.begin(), sizes.end());
  UidsBySize out;
  for (std::size_t at = 0; at < order.size(); at += round) {
    const std::size_t end = std::min(order.size(), at + round);
    std::vector<wire::Command> searches;
    for (std::size_t i = at; i < end; ++i) searches.push_back(size_search(order[i], together));
    auto answers = co_await session->run_all(std::move(searches), provider->limits().imap.command);
    std::map<std::string, std::vector<std::uint32_t>> by_tag;
    for (auto& r : answers) {
      if (!r) co_return std::unexpected(map_imap_error({r.error(), std::nullopt}));
      if (r->status.status != wire::Status::Ok)
        co_return std::unexpected(map_imap_error({std::nullopt, r->status}));
      for (const auto& u : r->untagged) {
        if (auto e = esearch_uids(u)) by_tag[e->first] = std::move(e->second);
      }
    }
    for (std::size_t i = at; i < end; ++i) {
      const auto& r = *answers[i - at];
      std::vector<std::uint32_t> found;
      if (together) {
        if (auto it = by_tag.find(r.tag); it != by_tag.end()) found = it->second;
      } else {
        const auto uids = search_uids(r.untagged);
        found.assign(uids.begin(), uids.end());
      }
      if (!found.empty()) out[order[i]] = std::move(found);
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Result<std::optional<std::uint32_t>>>>> match_copies(
    const ImapProvider* provider, ImapSession* session, std::vector<std::vector<CopyForm>> wanted,
    UidsBySize by_size) {
  // The candidates of each message: the messages of one of its sizes, ascending, the first 1000 of them.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> candidates(wanted.size());
  std::vector<bool> overflow(wanted.size(), false);
  std::map<std::uint32_t, std::uint64_t> to_read;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto& mine = candidates[i];
    for (const auto& form : wanted[i]) {
      const auto it = by_size.find(form.size);
      if (it == by_size.end()) continue;
      for (auto uid : it->second) mine.emplace_back(uid, form.size);
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    if (mine.size() > kMaxCandidates) {
      mine.resize(kMaxCandidates);
      overflow[i] = true;
    }
    for (const auto& [uid, size] : mine) to_read[uid] = size;
  }
  QP_CO_LET(auto digests, body_digests(provider, session, to_read));
  std::vector<Result<std::optional<std::uint32_t>>> out;
  out.reserve(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    std::optional<std::uint32_t> found;
    for (const auto& [uid, size] : candidates[i]) {
      const auto d = digests.find(uid);
      if (d == digests.end()) continue;
      const bool same = std::any_of(wanted[i].begin(), wanted[i].end(), [&](const CopyForm& f) {
        return f.size == size && f.fingerprint == d->second;
      });
      if (same) {
        found = uid;
        break;
      }
    }
    if (!found && overflow[i]) {
      out.push_back(std::unexpected(
          ProviderError::protocol("Too many IMAP fingerprint candidates; import was not attempted")));
    } else {
      out.push_back(found);
    }
  }
  co_return out;
}

asio::awaitable<Result<std::optional<RemoteRef>>> find_by_fingerprint(const ImapProvider* provider,
                                                                      std::string folder,
                                                                      Fingerprint fingerprint,
                                                                      std::uint64_t size) {
  QP_CO_LET(auto selected, select_folder(provider, folder));
  // (No braced list in the call: GCC 12 cannot keep its array across the suspension.)
  std::set<std::uint64_t> sizes;
  sizes.insert(size);
  QP_CO_LET(auto by_size, uids_by_size(provider, &selected.session, sizes));
  const std::vector<std::vector<CopyForm>> wanted(1, exact_form(size, fingerprint));
  QP_CO_LET(auto matched, match_copies(provider, &selected.session, wanted, by_size));
  auto uid = QP_CO_TRY(std::move(matched.front()));
  if (!uid) co_return std::optional<RemoteRef>{};
  co_return std::optional<RemoteRef>(
      make_ref(*provider, encode_message_ref(folder, selected.uidvalidity, *uid)));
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

std::optional<std::pair<std::uint32_t, std::vector<std::uint32_t>>> appenduid_of(
    const CommandResult& result) {
  if (!result.status.code || result.status.code->name != "APPENDUID") return std::nullopt;
  const std::string_view a = result.status.code->arguments;
  const auto sp = a.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const auto validity = parse_uid_sequence(a.substr(0, sp), 1);
  auto uids = parse_uid_sequence(a.substr(sp + 1));
  if (!validity || validity->front() == 0 || !uids) return std::nullopt;
  return std::pair(validity->front(), std::move(*uids));
}

}  // namespace mail

namespace {

using Outcome = std::expected<ImportOutcome, ProviderError>;
using AppendAnswers = std::vector<std::expected<CommandResult, ClientFailure>>;

constexpr std::string_view kAppendUnknown = "IMAP APPEND status is unknown; retry will check the fingerprint";

// An APPEND without a success answer (a refusal, an answer the client cannot read, a connection that broke
// or went silent): the server may have stored the message or not, and a repeated import finds it by its
// fingerprint when it did.
ProviderError append_unknown(const std::expected<CommandResult, ClientFailure>&) {
  return ProviderError::protocol(std::string(kAppendUnknown));
}

// One message's part of an APPEND: flag list, INTERNALDATE and the bytes as a literal.
void add_message(wire::Command& append, const MessageImport& item, bool literal_plus) {
  append.text(" ").text(mail::append_flag_list(item.meta.flags, item.meta.keywords)).text(" \"");
  append.text(mail::format_internal_date(item.meta.received_at)).text("\"");
  append.literal(item.raw, literal_plus);
}

wire::Command append_command(const std::string& folder) {
  wire::Command append("APPEND");
  append.astring(folder);
  return append;
}

// The messages of one import call and their answers as they are settled.
struct ImportBatch {
  std::string folder;
  std::vector<MessageImport> items;
  std::vector<std::optional<Outcome>> answers;
  // A message given twice is stored once: the later ones take the first one's answer, as they would find
  // its copy when imported one after the other.
  std::vector<std::optional<std::size_t>> same_as;
  // The bytes go into the APPEND commands; what the look-ups need of them is kept here.
  std::vector<std::vector<mail::CopyForm>> forms;
  // Appended without APPENDUID: found by content afterwards.
  std::vector<std::size_t> unconfirmed;
  // The server refused the folder's appends for want of permission: the rest are not sent.
  bool refused = false;
};

// Answers the messages that are too large or whose fingerprint is wrong, marks the repeated ones, and
// answers the rest: the items whose copy is looked for and, when none, appended.
std::vector<std::size_t> screen_items(ImportBatch& batch) {
  const std::size_t n = batch.items.size();
  batch.answers.resize(n);
  batch.same_as.resize(n);
  batch.forms.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (batch.items[i].bytes().size() > mail::kImportLimit) {
      batch.answers[i] = std::unexpected(ProviderError::too_large(mail::kImportLimit));
    } else if (!batch.items[i].fingerprint_matches()) {
      batch.answers[i] =
          std::unexpected(invalid_response_error("Import fingerprint does not match MIME bytes"));
    }
  }
  std::map<Fingerprint, std::size_t> first;
  for (std::size_t i = 0; i < n; ++i) {
    if (batch.answers[i]) continue;
    const auto [it, inserted] = first.emplace(batch.items[i].fingerprint, i);
    if (!inserted) batch.same_as[i] = it->second;
  }
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < n; ++i) {
    if (!batch.answers[i] && !batch.same_as[i]) open.push_back(i);
  }
  return open;
}

// The answer of every message, in the order given.
std::vector<Outcome> outcomes(const ImportBatch& batch) {
  std::vector<Outcome> out;
  out.reserve(batch.items.size());
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    if (batch.same_as[i]) {
      const auto& first = *batch.answers[*batch.same_as[i]];
      out.push_back(first ? Outcome(ImportOutcome::already_present(first->remote())) : first);
    } else {
      out.push_back(*batch.answers[i]);  // copied: a later duplicate may still read it
    }
  }
  return out;
}

mail::RemoteRef message_ref(const ImapProvider& provider, const std::string& folder,
                            std::uint32_t uidvalidity, std::uint32_t uid) {
  return mail::make_ref(provider, mail::encode_message_ref(folder, uidvalidity, uid));
}

// Earlier copies of the open messages: one round of size searches, the bodies of the messages of a
// matching size. Those found, and those that cannot be appended, are answered; answers the ones to append.
asio::awaitable<mail::Result<std::vector<std::size_t>>> find_earlier_copies(ImapProvider* provider,
                                                                            mail::SelectedFolder* selected,
                                                                            ImportBatch* batch,
                                                                            std::vector<std::size_t> open) {
  std::vector<std::vector<mail::CopyForm>> wanted;
  std::set<std::uint64_t> sizes;
  for (auto i : open) {
    batch->forms[i] = mail::copy_forms(batch->items[i].bytes(), batch->items[i].fingerprint);
    wanted.push_back(batch->forms[i]);
    for (const auto& f : batch->forms[i]) sizes.insert(f.size);
  }
  QP_CO_LET(auto by_size, mail::uids_by_size(provider, &selected->session, sizes));
  QP_CO_LET(auto earlier, mail::match_copies(provider, &selected->session, wanted, by_size));
  std::vector<std::size_t> to_append;
  for (std::size_t k = 0; k < open.size(); ++k) {
    const std::size_t i = open[k];
    const auto& keywords = batch->items[i].meta.keywords;
    if (!earlier[k]) {
      batch->answers[i] = std::unexpected(std::move(earlier[k].error()));
    } else if (*earlier[k]) {
      batch->answers[i] = ImportOutcome::already_present(
          message_ref(*provider, batch->folder, selected->uidvalidity, **earlier[k]));
    } else if (!std::all_of(keywords.begin(), keywords.end(),
                            [](const std::string& k) { return mail::valid_keyword(k); })) {
      batch->answers[i] = std::unexpected(ProviderError::protocol("Invalid IMAP keyword"));
    } else {
      to_append.push_back(i);
    }
  }
  co_return to_append;
}

// The messages to append in groups of at most kAppendGroup messages and kAppendGroupBytes.
std::vector<std::vector<std::size_t>> append_groups(const ImportBatch& batch,
                                                    const std::vector<std::size_t>& to_append) {
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t at = 0; at < to_append.size();) {
    std::vector<std::size_t> group;
    std::uint64_t bytes = 0;
    for (; at < to_append.size() && group.size() < mail::kAppendGroup; ++at) {
      const auto size = batch.items[to_append[at]].bytes().size();
      if (!group.empty() && bytes + size > mail::kAppendGroupBytes) break;
      group.push_back(to_append[at]);
      bytes += size;
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// One APPEND per message of the group.
std::vector<wire::Command> single_appends(ImportBatch& batch, const std::vector<std::size_t>& group,
                                          bool plus) {
  std::vector<wire::Command> commands;
  for (auto i : group) {
    wire::Command append = append_command(batch.folder);
    add_message(append, batch.items[i], plus);
    commands.push_back(std::move(append));
  }
  return commands;
}

// Settles the messages of a group by the answers to their APPENDs (one answer per message).
void take_append_answers(ImapProvider& provider, ImportBatch& batch, const std::vector<std::size_t>& group,
                         AppendAnswers& results) {
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::size_t i = group[k];
    auto& r = results[k];
    if (r && r->status.status == wire::Status::Ok) {
      // UIDPLUS (required at connect) names the new message at once; the look-up by content is the
      // fallback for a server that leaves the code out.
      const auto uids = mail::appenduid_of(*r);
      if (uids && uids->second.size() == 1) {
        batch.answers[i] =
            ImportOutcome::imported(message_ref(provider, batch.folder, uids->first, uids->second.front()));
      } else {
        batch.unconfirmed.push_back(i);
      }
      continue;
    }
    if (r && r->status.status == wire::Status::No &&
        map_imap_error({std::nullopt, r->status}).kind() == ProviderErrorKind::Auth) {
      provider.add_folder_name(batch.folder);
      batch.refused = true;
      batch.answers[i] = std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
      continue;
    }
    batch.answers[i] = std::unexpected(append_unknown(r));
  }
}

// Appends a group of messages with one MULTIAPPEND. Answers nothing when that settled the group, otherwise
// the per-message answers to take: those of a one-by-one retry when the server refused the MULTIAPPEND,
// or its one answer for every message.
asio::awaitable<std::optional<AppendAnswers>> multiappend_group(ImapProvider* provider,
                                                                mail::SelectedFolder* selected,
                                                                ImportBatch* batch,
                                                                std::vector<std::size_t> group, bool plus) {
  wire::Command append = append_command(batch->folder);
  for (auto i : group) add_message(append, batch->items[i], plus);
  std::vector<wire::Command> commands;
  commands.push_back(std::move(append));
  auto results = co_await selected->session.run_all(std::move(commands), provider->limits().imap.transfer);
  const auto whole = std::move(results.front());
  if (whole && whole->status.status == wire::Status::Ok) {
    const auto uids = mail::appenduid_of(*whole);
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (uids && uids->second.size() == group.size()) {
        batch->answers[group[k]] =
            ImportOutcome::imported(message_ref(*provider, batch->folder, uids->first, uids->second[k]));
      } else {
        batch->unconfirmed.push_back(group[k]);
      }
    }
    co_return std::nullopt;
  }
  const bool group_refused = whole && whole->status.status == wire::Status::No &&
                             map_imap_error({std::nullopt, whole->status}).kind() != ProviderErrorKind::Auth;
  if (!group_refused) {
    // One answer (a [NOPERM] refusal or none at all) for every message of the group.
    co_return AppendAnswers(group.size(), whole);
  }
  // A refused MULTIAPPEND stored none of its messages (RFC 3502): each goes alone, so that one message the
  // server does not take keeps its own answer.
  auto singles = single_appends(*batch, group, plus);
  auto answers = co_await selected->session.run_all(std::move(singles), provider->limits().imap.transfer);
  co_return std::move(answers);
}

// The appends, in groups: one MULTIAPPEND per group when the server takes several messages in one APPEND,
// otherwise one APPEND per message, all of a group sent without waiting for the answers.
asio::awaitable<void> append_messages(ImapProvider* provider, mail::SelectedFolder* selected,
                                      ImportBatch* batch, std::vector<std::size_t> to_append) {
  const bool multi = provider->server_multiappend();
  const bool plus = provider->server_literal_plus();
  const auto groups = append_groups(*batch, to_append);
  for (const auto& group : groups) {
    if (batch->refused) {
      for (auto i : group)
        batch->answers[i] = std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
      continue;
    }
    AppendAnswers results;
    if (multi && group.size() > 1) {
      auto answered = co_await multiappend_group(provider, selected, batch, group, plus);
      if (!answered) continue;
      results = std::move(*answered);
    } else {
      auto commands = single_appends(*batch, group, plus);
      results = co_await selected->session.run_all(std::move(commands), provider->limits().imap.transfer);
    }
    take_append_answers(*provider, *batch, group, results);
  }
}

// Finds the appended messages whose APPEND named no UID by their content. The session of the appends sees
// what they stored; a new one serves when a later group broke it.
asio::awaitable<mail::Result<void>> confirm_appended(ImapProvider* provider, mail::SelectedFolder* selected,
                                                     ImportBatch* batch) {
  std::optional<mail::SelectedFolder> reselected;
  if (!selected->session.reusable()) {
    QP_CO_LET(auto fresh, mail::select_folder(provider, batch->folder));
    reselected.emplace(std::move(fresh));
  }
  mail::SelectedFolder& again = reselected ? *reselected : *selected;
  std::vector<std::vector<mail::CopyForm>> appended;
  std::set<std::uint64_t> appended_sizes;
  for (auto i : batch->unconfirmed) {
    appended.push_back(batch->forms[i]);
    for (const auto& f : batch->forms[i]) appended_sizes.insert(f.size);
  }
  QP_CO_LET(auto found_sizes, mail::uids_by_size(provider, &again.session, appended_sizes));
  QP_CO_LET(auto found, mail::match_copies(provider, &again.session, appended, found_sizes));
  for (std::size_t k = 0; k < batch->unconfirmed.size(); ++k) {
    const std::size_t i = batch->unconfirmed[k];
    if (found[k] && *found[k]) {
      batch->answers[i] =
          ImportOutcome::imported(message_ref(*provider, batch->folder, again.uidvalidity, **found[k]));
    } else {
      batch->answers[i] =
          std::unexpected(ProviderError::protocol("IMAP APPEND succeeded but the message was not found"));
    }
  }
  co_return mail::Result<void>{};
}

}  // namespace

ImapProvider::Future<std::vector<std::expected<ImportOutcome, ProviderError>>> ImapProvider::import_messages(
    RemoteRef folder, std::vector<MessageImport> items) {
  if (auto checked = mail::check_message_ref(*this, folder); !checked)
    co_return std::unexpected(std::move(checked.error()));
  ImportBatch batch;
  batch.folder = folder.remote_id;
  batch.items = std::move(items);
  auto open = screen_items(batch);
  if (open.empty()) co_return outcomes(batch);

  auto guard = co_await import_lock_.lock();
  if (!guard)
    co_return std::unexpected(
        ProviderError::network("IMAP operation failed; check the account connection and retry"));
  if (copy_folder_names().contains(folder.remote_id))
    co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));

  // Earlier copies of the whole batch are looked for in one SELECT of the folder.
  QP_CO_LET(auto selected, mail::select_folder(this, folder.remote_id));
  QP_CO_LET(auto to_append, find_earlier_copies(this, &selected, &batch, std::move(open)));
  co_await append_messages(this, &selected, &batch, std::move(to_append));
  if (!batch.unconfirmed.empty()) {
    QP_CO_AWAIT_CHECK(confirm_appended(this, &selected, &batch));
  }
  co_return outcomes(batch);
}

ImapProvider::Future<ImportOutcome> ImapProvider::import_message(RemoteRef folder, MessageImport item) {
  std::vector<MessageImport> one;
  one.push_back(std::move(item));
  QP_CO_LET(auto answers, import_messages(std::move(folder), std::move(one)));
  co_return std::move(answers.front());
}

ImapProvider::Future<RemoteRef> ImapProvider::save_draft(RemoteRef folder, std::string raw,
                                                         std::optional<RemoteRef> replaces) {
  MessageImport item;
  item.fingerprint = fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(std::move(raw));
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
