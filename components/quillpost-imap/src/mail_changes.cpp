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
  // The account and the characters of the reference are checked before it is decoded, so a
  // reference of another account fails without any server traffic.
  if (auto checked = check_message_ref(*provider, message); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto ref = QP_CO_TRY(decode_message_ref(message.remote_id));
  QP_CO_LET(auto selected, select_folder(provider, ref.folder));
  // A UID names a message only under the UIDVALIDITY it was read with. After a change the same
  // number may belong to another message, so every caller stops here before it stores or expunges
  // anything.
  if (selected.uidvalidity != ref.uidvalidity) co_return std::unexpected(ProviderError::conflict());
  co_return std::pair<ImapMessageRef, SelectedFolder>(std::move(ref), std::move(selected));
}

// Needs a session on which the message's folder is already selected, since UID STORE acts on the
// selected folder. The flags go into the command as they are, separated by spaces, so callers pass
// fixed names or keywords checked beforehand. Any sign other than '+' removes.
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

}  // namespace

}  // namespace mail

ImapProvider::Future<void> ImapProvider::set_flags(std::vector<RemoteRef> messages, FlagsPatch patch) {
  // Each row points into patch, which lives in the coroutine's frame and so outlasts the awaits
  // below.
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
      // An unset optional means the flag stays as it is; false means it is removed. With seen =
      // true and junk = false, each message gets +FLAGS.SILENT (\Seen), then -FLAGS.SILENT
      // ($Junk), and the other five rows send nothing. A failure ends the call, and changes
      // already stored remain.
      if (!value->has_value()) continue;
      QP_CO_AWAIT_CHECK(mail::store(this, &folder.session, ref.uid, **value ? '+' : '-', flag));
    }
  }
  co_return std::expected<void, ProviderError>{};
}

ImapProvider::Future<void> ImapProvider::set_keywords(std::vector<RemoteRef> messages,
                                                      std::vector<std::string> add,
                                                      std::vector<std::string> remove) {
  // Both lists are checked in full before the first message is touched, so an invalid keyword
  // changes nothing on the server. The check also matters because store puts the words into the
  // command unquoted.
  for (const auto* list : {&add, &remove}) {
    for (const auto& k : *list) {
      if (!mail::valid_keyword(k)) co_return std::unexpected(ProviderError::protocol("Invalid IMAP keyword"));
    }
  }
  // {"a", "b"} becomes "a b", which lets one STORE carry the whole list.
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
    // Removal comes second, so a keyword in both lists ends up removed. An empty list is skipped
    // rather than sent as an empty pair of parentheses.
    if (!remove.empty()) {
      QP_CO_AWAIT_CHECK(mail::store(this, &folder.session, ref.uid, '-', joined(remove)));
    }
  }
  co_return std::expected<void, ProviderError>{};
}

ImapProvider::Future<std::vector<RemoteRef>> ImapProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                         RemoteRef target) {
  QP_CO_CHECK(mail::check_message_ref(*this, target));
  // Each message is read and written again by an import, which finds a copy made before instead of
  // storing a second one.
  std::vector<RemoteRef> out;
  // The result has one reference per message, in the order given. An error returns no references,
  // though copies imported before it stay in the target.
  for (const auto& message : messages) {
    QP_CO_LET(auto exported, mail::export_message(this, message));
    MessageImport item;
    // The fingerprint has to be taken before the next line moves the raw text away.
    item.fingerprint = fingerprint_of(exported.raw);
    item.raw = std::make_shared<const std::string>(std::move(exported.raw));
    item.meta = std::move(exported.meta);
    QP_CO_LET(auto imported, import_message(target, std::move(item)));
    out.push_back(imported.remote());
  }
  co_return std::move(out);
}

ImapProvider::Future<std::vector<RemoteRef>> ImapProvider::move_messages(std::vector<RemoteRef> messages,
                                                                         RemoteRef target) {
  QP_CO_CHECK(mail::check_message_ref(*this, target));
  // Counts the sources already in the target, and checks all of them before anything is copied. Of
  // three messages, a count of 3 returns them as they are, 0 goes on to the move, and 1 or 2 is
  // refused. An empty list meets the first case with 0 == 0.
  std::size_t in_target = 0;
  for (const auto& message : messages) {
    QP_CO_CHECK(mail::check_message_ref(*this, message));
    auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
    if (ref.folder == target.remote_id) ++in_target;
  }
  if (in_target == messages.size()) co_return std::move(messages);
  if (in_target != 0)
    co_return std::unexpected(
        ProviderError::protocol("Cannot mix messages already in the target folder with other folders"));
  // A copy of every message, then the permanent deletion of each source on its own: an interrupted move
  // repeated finds its copies and deletes the sources that are left.
  QP_CO_LET(auto copies, copy_messages(messages, target));
  for (const auto& message : messages) {
    std::vector<RemoteRef> source;
    source.push_back(message);
    QP_CO_AWAIT_CHECK(delete_messages(std::move(source), true));
  }
  co_return std::move(copies);
}

// The permanent branch is also the last step of a move: without the flag, messages go through
// move_messages to Trash, which calls back here with permanent = true. That call never reaches the
// Trash branch, so the recursion ends.
ImapProvider::Future<void> ImapProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  if (permanent) {
    // Message by message: its folder selected on a session of its own, the message marked \Deleted and
    // exactly its UID expunged (UIDPLUS is required at connect).
    for (const auto& message : messages) {
      QP_CO_LET(auto selected, mail::select_message(this, message));
      auto& [ref, folder] = selected;
      // UID EXPUNGE removes a message only if it carries \Deleted, so the flag must be stored
      // first, on the same session. Naming the UID spares other messages in the folder that are
      // marked \Deleted.
      QP_CO_AWAIT_CHECK(mail::store(this, &folder.session, ref.uid, '+', "\\Deleted"));
      wire::Command expunge("UID EXPUNGE");
      expunge.text(" ").text(std::to_string(ref.uid));
      QP_CO_AWAIT_CHECK(mail::run_ok(&folder.session, std::move(expunge), limits().imap.command));
    }
    co_return std::expected<void, ProviderError>{};
  }

  QP_CO_LET(auto folders, list_folders());
  // Own mailbox first (no owner), then the shared mailboxes in byte order of their owners.
  std::map<std::optional<std::string>, std::vector<RemoteRef>> groups;
  for (const auto& message : messages) {
    auto ref = QP_CO_TRY(mail::decode_message_ref(message.remote_id));
    // Grouping by owner sends each message to the Trash of the mailbox it lies in, not to that of
    // the signed-in user.
    groups[mail::shared_mailbox_owner(ref.folder)].push_back(message);
  }
  for (auto& [owner, group] : groups) {
    const auto trash = std::find_if(folders.begin(), folders.end(), [&](const auto& f) {
      // A shared mailbox's Trash is recognised by its owner together with shared_role, the user's
      // own by role alone.
      return owner ? (f.owner == owner && f.shared_role == FolderRole::Trash) : f.role == FolderRole::Trash;
    });
    if (trash == folders.end())
      co_return std::unexpected(ProviderError::protocol("This IMAP mailbox has no Trash folder"));
    // Messages already in this Trash are left there, as move_messages returns early when its whole
    // group is in the target; a group that mixes them with others is refused. Groups are moved one
    // after another, so an error leaves the earlier ones moved.
    QP_CO_AWAIT_CHECK(move_messages(std::move(group), trash->remote));
  }
  co_return std::expected<void, ProviderError>{};
}

ImapProvider::Future<void> ImapProvider::delete_transferred_sources(std::vector<RemoteRef> sources) {
  // Passing true bypasses Trash: the sources are expunged one by one, and the first error stops
  // the rest.
  co_return co_await delete_messages(std::move(sources), true);
}

}  // namespace quillpost_imap
