// Folder rename, deletion into Trash (prepared moves), permanent deletion and Trash emptying of the IMAP
// provider.

#include <algorithm>
#include <array>
#include <cstdio>
#include "quillpost_platform/result.hpp"

#include <openssl/rand.h>

#include "folder_actions_internal.hpp"
#include "quillpost_imap/connection/folder_name.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using mail::Result;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::FolderPlanOutcome;
using quillpost_contracts::support::RemappedRef;
using quillpost_contracts::support::RemoteFolder;

namespace {

// Stands between the old leaf name and the random digits in the name of a folder moved into Trash.
// load_move_plan refuses a Trash plan whose target lacks it, so changing it invalidates plans that
// are already stored.
constexpr std::string_view kMarker = "_quillpost_";
/// UIDs per STORE and EXPUNGE while purging.
constexpr std::size_t kPurgeChunk = 200;

ProviderError conflict() { return ProviderError::conflict(); }
ProviderError denied() { return ProviderError::auth(AuthError::PermissionDenied); }

// Strictly below `root`: with "/" as delimiter, "Trash/a" is under "Trash", while "Trash",
// "Trash/" and "Trashcan" are not. in_subtree is the wider test, which also takes the root itself.
bool under(std::string_view name, std::string_view root, std::string_view delimiter) {
  return name.size() > root.size() + delimiter.size() && name.starts_with(root) &&
         name.substr(root.size(), delimiter.size()) == delimiter;
}

// The subtree of `root`: the folder itself and every name that goes on from it with the delimiter (a name
// of the root and the delimiter alone included).
bool in_subtree(std::string_view name, std::string_view root, std::string_view delimiter) {
  return name == root || (name.starts_with(root) && name.substr(root.size()).starts_with(delimiter));
}

// The part after the last delimiter: "a/b/c" gives "c", and a name without a delimiter is returned
// whole. The view points into `name`, which has to outlive it.
std::string_view leaf_of(std::string_view name, std::string_view delimiter) {
  const auto at = name.rfind(delimiter);
  return at == std::string_view::npos ? name : name.substr(at + delimiter.size());
}

// A top-level name gives nullopt, which differs from the empty parent of a name like "/a".
// load_move_plan relies on this when it compares two parents.
std::optional<std::string_view> parent_of(std::string_view name, std::string_view delimiter) {
  const auto at = name.rfind(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  return name.substr(0, at);
}

// The parent with its delimiter, ready to put a new leaf behind: "a/b/c" gives "a/b/", a top-level
// name gives an empty string.
std::string prefix_of(std::string_view name, std::string_view delimiter) {
  const auto parent = parent_of(name, delimiter);
  return parent ? std::string(*parent) + std::string(delimiter) : std::string();
}

// Compares raw server names. The pointer refers into `folders`, so the listing must stay alive and
// unchanged while it is used; null means the name is not listed.
const RemoteFolder* find_folder(const std::vector<RemoteFolder>& folders, std::string_view raw) {
  for (const auto& f : folders)
    if (f.remote.remote_id == raw) return &f;
  return nullptr;
}

const RemoteFolder* find_trash(const std::vector<RemoteFolder>& folders) {
  for (const auto& f : folders)
    if (f.role == FolderRole::Trash) return &f;
  return nullptr;
}

// The new name of a folder of the subtree: the target followed by what follows the source in its name.
std::string moved_name(const MovePlan& plan, std::string_view old_name) {
  // `old_name` must begin with the source. With source "Work/A" and target "Work/B", "Work/A/x"
  // becomes "Work/B/x", and the source itself becomes the target.
  return plan.target + std::string(old_name.substr(plan.source.size()));
}

// Gives 32 lower-case hex digits, or nullopt when the random generator fails, so that no name is
// built from the zeroed array.
std::optional<std::string> random_hex128() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::string out;
  char two[3];
  for (const auto b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Runs one command on a session of its own, which lives until this coroutine ends, so the command
// does not depend on a folder selected elsewhere.
asio::awaitable<Result<void>> run_on_new_session(const ImapProvider* provider, wire::Command command) {
  QP_CO_LET(auto opened, open_session(provider));
  QP_CO_AWAIT_CHECK(mail::run_ok(&opened, std::move(command), provider->limits().imap.command));
  co_return Result<void>{};
}

// The UIDVALIDITY that selecting `folder` reports; the session is given up at once.
asio::awaitable<Result<std::uint32_t>> uidvalidity_of(const ImapProvider* provider, std::string folder) {
  QP_CO_LET(auto selected, mail::select_folder(provider, std::move(folder)));
  co_return selected.uidvalidity;
}

// The entries a LIST of exactly `name` answers, on an open session.
asio::awaitable<Result<std::vector<mail::ListEntry>>> list_exactly(const ImapProvider* provider,
                                                                   ImapSession* session, std::string name) {
  wire::Command list("LIST");
  list.text(" \"\"").astring(name);
  QP_CO_LET(auto listed, mail::run_ok(session, std::move(list), provider->limits().imap.command));
  std::vector<mail::ListEntry> out;
  // LIST reads * and % in a name as wildcards, so asking for a folder called "a%" can bring in
  // others. Entries with another name are dropped.
  for (auto& e : mail::list_entries(listed.untagged))
    if (e.name == name) out.push_back(std::move(e));
  co_return out;
}

// The raw name `new_name` takes beside `old_name`, in the same parent.
std::string renamed_in_parent(std::string_view old_name, const std::string& new_name,
                              std::optional<char> delimiter) {
  // `old_name` is a raw server name, `new_name` a readable one that is encoded here. "Work/Old"
  // renamed to "New" with delimiter '/' gives "Work/New"; without a delimiter or a parent the
  // encoded name stands alone.
  std::string raw = connection::encode_folder_name(new_name);
  if (delimiter) {
    if (const auto parent = parent_of(old_name, std::string_view(&*delimiter, 1)))
      raw = std::string(*parent) + *delimiter + raw;
  }
  return raw;
}

// Direct rename of a plain reference within its parent (no plan). Asked again after the answer to
// RENAME was lost, the source is gone: the rename happened when the new name is there, otherwise the
// folder is NotFound.
asio::awaitable<Result<void>> rename_directly(const ImapProvider* provider, std::string old_name,
                                              std::string new_name) {
  QP_CO_LET(auto opened, open_session(provider));
  QP_CO_LET(auto source, list_exactly(provider, &opened, old_name));
  if (source.empty()) {
    // LIST of the empty name answers the server's hierarchy delimiter.
    std::string empty_name;
    QP_CO_LET(auto root, list_exactly(provider, &opened, std::move(empty_name)));
    // With no answer for the root the delimiter stays unknown, and the new name is looked up as a
    // top-level one.
    const std::optional<char> delimiter = root.empty() ? std::nullopt : root.front().delimiter;
    std::string target_name = renamed_in_parent(old_name, new_name, delimiter);
    QP_CO_LET(auto target, list_exactly(provider, &opened, std::move(target_name)));
    if (target.empty()) co_return std::unexpected(ProviderError::not_found());
    co_return Result<void>{};
  }
  const std::optional<char> delimiter = source.front().delimiter;
  // A delimiter in the new name would be read by the server as a further level of hierarchy,
  // turning the rename into a move.
  if (delimiter && new_name.find(*delimiter) != std::string::npos)
    co_return std::unexpected(ProviderError::protocol("Folder name contains the server hierarchy delimiter"));
  wire::Command rename("RENAME");
  rename.astring(old_name).astring(renamed_in_parent(old_name, new_name, delimiter));
  QP_CO_AWAIT_CHECK(mail::run_ok(&opened, std::move(rename), provider->limits().imap.command));
  co_return Result<void>{};
}

// Refuses both slashes whatever delimiter the server uses. The server's own delimiter is not known
// yet at this point; rename_directly and prepare_folder_move test for it later.
bool valid_new_folder_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && !folder_actions::has_control_characters(name);
}

}  // namespace

namespace folder_actions {

// Finds the control characters below 0x20, DEL, and the range U+0080 to U+009F, which UTF-8 writes
// as C2 80 to C2 9F. So C2 85 is found, while C2 A0, a no-break space, passes.
bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

asio::awaitable<Result<char>> folder_delimiter(const ImapProvider* provider, std::string raw) {
  QP_CO_LET(auto opened, open_session(provider));
  wire::Command list("LIST");
  list.text(" \"\"").astring(raw);
  QP_CO_LET(auto listed, mail::run_ok(&opened, std::move(list), provider->limits().imap.command));
  for (const auto& e : mail::list_entries(listed.untagged)) {
    if (e.name != raw) continue;
    // A flat server gives the folder no delimiter, and no subtree can be worked out without one.
    // This ends in the same error as a folder that is not listed.
    if (!e.delimiter || *e.delimiter == '\0') break;
    co_return *e.delimiter;
  }
  co_return std::unexpected(ProviderError::unsupported("This IMAP server does not support folder hierarchy"));
}

// Keeps the order of the listing and includes the root. The pointers refer into `folders`, which
// must outlive the result.
std::vector<const RemoteFolder*> collect_subtree_folders(const std::vector<RemoteFolder>& folders,
                                                         std::string_view root, std::string_view delimiter) {
  std::vector<const RemoteFolder*> out;
  for (const auto& f : folders) {
    if (in_subtree(f.remote.remote_id, root, delimiter)) out.push_back(&f);
  }
  return out;
}

// Works out a rename, or a move into Trash when `new_name` is absent, without sending RENAME. The
// plan is returned in the reference's `remote_rev`, from where rename_folder and apply_folder_plan
// read it back through load_move_plan.
asio::awaitable<Result<RemoteRef>> prepare_folder_move(ImapProvider* provider, RemoteRef folder,
                                                       std::optional<std::string> new_name) {
  if (auto checked = mail::check_message_ref(*provider, folder); !checked)
    co_return std::unexpected(std::move(checked.error()));
  QP_CO_LET(auto listed, provider->list_folders());
  const auto& folders = listed;
  const RemoteFolder* source = find_folder(folders, folder.remote_id);
  if (source == nullptr) co_return std::unexpected(ProviderError::not_found());
  // A folder with a role, such as Trash itself, is never moved; the loop below applies the same
  // rule to the folders inside it.
  if (source->role) co_return std::unexpected(denied());

  QP_CO_LET(auto delimiter_char, folder_delimiter(provider, folder.remote_id));
  MovePlan plan;
  plan.source = folder.remote_id;
  plan.delimiter = std::string(1, delimiter_char);

  if (new_name) {
    if (new_name->empty() || new_name->find(plan.delimiter) != std::string::npos ||
        has_control_characters(*new_name))
      co_return std::unexpected(conflict());
    plan.version = MovePlan::kRename;
    plan.target = prefix_of(plan.source, plan.delimiter) + connection::encode_folder_name(*new_name);
  } else {
    const RemoteFolder* trash = find_trash(folders);
    if (trash == nullptr)
      co_return std::unexpected(ProviderError::unsupported("Synchronize the IMAP Trash folder first"));
    // A folder already below Trash has nowhere to move to, so this is a conflict.
    if (under(plan.source, trash->remote.remote_id, plan.delimiter)) co_return std::unexpected(conflict());
    const auto marker = random_hex128();
    if (!marker) co_return std::unexpected(conflict());
    plan.version = MovePlan::kIntoTrash;
    plan.trash = trash->remote.remote_id;
    // The random part lets folders with equal leaf names lie side by side in Trash: "Work/A"
    // becomes "Trash/A_quillpost_" followed by 32 hex digits.
    plan.target = plan.trash + plan.delimiter + std::string(leaf_of(plan.source, plan.delimiter)) +
                  std::string(kMarker) + *marker;
  }
  // This also catches a rename to the present name, because the target is then the source, which
  // is listed.
  if (find_folder(folders, plan.target) != nullptr) co_return std::unexpected(conflict());

  // Each folder of the subtree gets a witness holding its old name, its new name and its
  // UIDVALIDITY. The names alone could not show later whether a folder is still the same one or
  // was deleted and created anew.
  for (const RemoteFolder* f : collect_subtree_folders(folders, plan.source, plan.delimiter)) {
    if (f->role) co_return std::unexpected(denied());
    QP_CO_LET(auto validity, uidvalidity_of(provider, f->remote.remote_id));
    plan.witnesses.push_back(
        MoveWitness{f->remote.remote_id, moved_name(plan, f->remote.remote_id), validity});
  }
  folder.remote_rev = write_move_plan(plan);
  co_return std::move(folder);
}

// Carries out a prepared plan and can be repeated. While the source is listed, the plan is checked
// against the server and RENAME is sent; once the source is gone, the rename counts as done and
// just the witnesses are verified. A retry after a lost answer therefore succeeds if the folders
// arrived.
asio::awaitable<Result<void>> rename_folder(ImapProvider* provider, RemoteRef prepared) {
  auto loaded = QP_CO_TRY(mail::load_move_plan(*provider, prepared));
  const MovePlan plan = std::move(loaded);
  QP_CO_LET(auto listed, provider->list_folders());
  const auto& folders = listed;
  if (find_folder(folders, plan.source) != nullptr) {
    // Neither the target nor anything below it may exist, or the moved subtree would mix with
    // folders that are already there.
    for (const auto& f : folders) {
      if (f.remote.remote_id == plan.target || under(f.remote.remote_id, plan.target, plan.delimiter))
        co_return std::unexpected(conflict());
    }
    // Trash may have been renamed or given to another folder since the plan was made; the target
    // would then no longer lie in it.
    if (plan.version == MovePlan::kIntoTrash) {
      const RemoteFolder* trash = find_folder(folders, plan.trash);
      if (trash == nullptr || trash->role != FolderRole::Trash) co_return std::unexpected(conflict());
    }
    const auto subtree = collect_subtree_folders(folders, plan.source, plan.delimiter);
    // Together with the loop below, the count ties the subtree to the plan: a folder added since
    // is not witnessed, and one removed since makes the numbers differ.
    if (subtree.size() != plan.witnesses.size()) co_return std::unexpected(conflict());
    for (const RemoteFolder* f : subtree) {
      const bool witnessed =
          std::any_of(plan.witnesses.begin(), plan.witnesses.end(),
                      [&](const MoveWitness& w) { return w.old_name == f->remote.remote_id; });
      if (f->role || !witnessed) co_return std::unexpected(conflict());
    }
    // Has to happen before RENAME: a folder recreated under its old name reports another
    // UIDVALIDITY, and the move stops while nothing has changed.
    for (const auto& w : plan.witnesses) {
      QP_CO_LET(auto validity, uidvalidity_of(provider, w.old_name));
      if (validity != w.uidvalidity) co_return std::unexpected(conflict());
    }
    // One command is enough for the whole subtree, since IMAP's RENAME takes the folders below
    // along.
    wire::Command rename("RENAME");
    rename.astring(plan.source).astring(plan.target);
    QP_CO_AWAIT_CHECK(run_on_new_session(provider, std::move(rename)));
  }
  co_return co_await verify_move_witnesses(provider, plan);
}

// Takes a fresh listing and requires every planned new name to be there, without a role and with
// the UIDVALIDITY recorded under its old name.
asio::awaitable<Result<void>> verify_move_witnesses(ImapProvider* provider, MovePlan plan) {
  QP_CO_LET(auto listed, provider->list_folders());
  for (const auto& w : plan.witnesses) {
    const RemoteFolder* f = find_folder(listed, w.new_name);
    if (f == nullptr) co_return std::unexpected(conflict());
    if (f->role) co_return std::unexpected(denied());
    QP_CO_LET(auto validity, uidvalidity_of(provider, w.new_name));
    if (validity != w.uidvalidity) co_return std::unexpected(conflict());
  }
  co_return Result<void>{};
}

// Translates stored references to their names after the move and changes nothing on the server.
// The witnesses are verified first, so no reference is mapped to a folder that did not arrive. One
// reference that does not fit the plan fails the whole call, without a partial outcome.
asio::awaitable<Result<FolderPlanOutcome>> apply_folder_plan(ImapProvider* provider, RemoteRef prepared,
                                                             std::vector<RemoteRef> folders,
                                                             std::vector<RemoteRef> messages) {
  auto loaded = QP_CO_TRY(mail::load_move_plan(*provider, prepared));
  const MovePlan plan = std::move(loaded);
  QP_CO_AWAIT_CHECK(verify_move_witnesses(provider, plan));

  // The pointer refers into `plan`, or is null for a folder the plan does not cover.
  const auto witness_of = [&](std::string_view old_name) -> const MoveWitness* {
    for (const auto& w : plan.witnesses)
      if (w.old_name == old_name) return &w;
    return nullptr;
  };
  FolderPlanOutcome out;
  for (auto& ref : folders) {
    if (auto checked = mail::check_message_ref(*provider, ref); !checked)
      co_return std::unexpected(std::move(checked.error()));
    const MoveWitness* w = witness_of(ref.remote_id);
    if (w == nullptr) co_return std::unexpected(conflict());
    RemoteRef moved = mail::make_ref(*provider, w->new_name);
    out.folders.push_back(RemappedRef{std::move(ref), std::move(moved)});
  }
  for (auto& ref : messages) {
    if (auto checked = mail::check_message_ref(*provider, ref); !checked)
      co_return std::unexpected(std::move(checked.error()));
    auto decoded = QP_CO_TRY(mail::decode_message_ref(ref.remote_id));
    const MoveWitness* w = witness_of(decoded.folder);
    // The UID is carried over unchanged, which holds only under the same UIDVALIDITY. A reference
    // made under another one could name a different message.
    if (w == nullptr || w->uidvalidity != decoded.uidvalidity) co_return std::unexpected(conflict());
    RemoteRef moved =
        mail::make_ref(*provider, mail::encode_message_ref(w->new_name, decoded.uidvalidity, decoded.uid));
    out.messages.push_back(RemappedRef{std::move(ref), std::move(moved)});
  }
  co_return std::move(out);
}

// Empties a folder and those below it for good. DeleteFolder also removes the folder itself, which
// has to lie below Trash; EmptyTrash accepts only Trash and keeps it. A failure midway leaves the
// earlier folders purged, and a new call lists again and goes on with what remains.
asio::awaitable<Result<void>> purge_folder_tree(ImapProvider* provider, RemoteRef folder, PurgeMode mode) {
  if (auto checked = mail::check_message_ref(*provider, folder); !checked)
    co_return std::unexpected(std::move(checked.error()));
  QP_CO_LET(auto listed, provider->list_folders());
  const auto& folders = listed;
  const RemoteFolder* root = find_folder(folders, folder.remote_id);
  if (root == nullptr) {
    // A folder that is already gone counts as deleted, so repeating the call succeeds. Emptying a
    // Trash that is not listed has no such meaning and is NotFound.
    if (mode == PurgeMode::DeleteFolder) co_return Result<void>{};
    co_return std::unexpected(ProviderError::not_found());
  }
  const RemoteFolder* trash = find_trash(folders);
  if (trash == nullptr) co_return std::unexpected(conflict());
  const std::string trash_name = trash->remote.remote_id;
  QP_CO_LET(auto delimiter_char, folder_delimiter(provider, trash_name));
  const std::string delimiter(1, delimiter_char);
  if (mode == PurgeMode::DeleteFolder) {
    // Limits permanent deletion to what lies strictly below Trash; a folder elsewhere, or one with
    // a role, is denied.
    if (root->role || !under(root->remote.remote_id, trash_name, delimiter))
      co_return std::unexpected(denied());
  } else if (root->remote.remote_id != trash_name) {
    co_return std::unexpected(denied());
  }
  auto subtree = collect_subtree_folders(folders, root->remote.remote_id, delimiter);
  // Runs over the whole subtree before the first message is touched, so a folder with a role
  // denies the purge while everything is still in place.
  for (const RemoteFolder* f : subtree) {
    if (f->remote.remote_id != trash_name && f->role) co_return std::unexpected(denied());
  }
  // A child's name is longer than its parent's, so sorting by length puts children first:
  // "Trash/a/b" (9), "Trash/a" (7), "Trash" (5). No folder is deleted while it still has listed
  // folders below it.
  std::stable_sort(subtree.begin(), subtree.end(), [](const RemoteFolder* a, const RemoteFolder* b) {
    return a->remote.remote_id.size() > b->remote.remote_id.size();
  });
  std::vector<std::string> names;
  for (const RemoteFolder* f : subtree) names.push_back(f->remote.remote_id);

  for (const auto& name : names) {
    {
      // The inner scope ends the session that has the folder selected before DELETE goes out on
      // another one.
      QP_CO_LET(auto selected, mail::select_folder(provider, name));
      wire::Command search("UID SEARCH");
      search.text(" ALL");
      auto found =
          co_await mail::run_ok(&selected.session, std::move(search), provider->limits().imap.command);
      if (!found) co_return std::unexpected(std::move(found.error()));
      const auto uid_set = mail::search_uids(found->untagged);
      const std::vector<std::uint32_t> uids(uid_set.begin(), uid_set.end());
      // Splitting keeps the command lines short: 450 UIDs go out as 200, 200 and 50. An empty
      // folder skips the loop and sends neither STORE nor EXPUNGE.
      for (std::size_t at = 0; at < uids.size(); at += kPurgeChunk) {
        const std::vector<std::uint32_t> chunk(
            uids.begin() + static_cast<std::ptrdiff_t>(at),
            uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kPurgeChunk)));
        const std::string set = mail::join_uids(chunk);
        wire::Command mark("UID STORE");
        mark.text(" ").text(set).text(" +FLAGS.SILENT (\\Deleted)");
        auto marked =
            co_await mail::run_ok(&selected.session, std::move(mark), provider->limits().imap.command);
        if (!marked) co_return std::unexpected(std::move(marked.error()));
        // UID EXPUNGE removes just the messages of this set that are marked deleted. A plain
        // EXPUNGE would also take messages that someone else has marked in the meantime.
        wire::Command expunge("UID EXPUNGE");
        expunge.text(" ").text(set);
        auto expunged =
            co_await mail::run_ok(&selected.session, std::move(expunge), provider->limits().imap.command);
        if (!expunged) co_return std::unexpected(std::move(expunged.error()));
      }
    }
    // Trash has been emptied like the others, but the folder itself stays.
    if (mode == PurgeMode::EmptyTrash && name == trash_name) continue;
    wire::Command remove("DELETE");
    remove.astring(name);
    QP_CO_AWAIT_CHECK(run_on_new_session(provider, std::move(remove)));
  }
  co_return Result<void>{};
}

}  // namespace folder_actions

namespace mail {

// Reads the plan stored in the reference and checks it afresh, since the text was kept outside
// this code between preparing and use. The checks compare the plan with itself and with the
// folder; the state of the server is left to rename_folder and verify_move_witnesses.
Result<MovePlan> load_move_plan(const ImapProvider& provider, const RemoteRef& folder) {
  if (auto checked = check_message_ref(provider, folder); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!folder.remote_rev) return std::unexpected(conflict());
  auto read = read_move_plan(*folder.remote_rev);
  if (!read) return std::unexpected(conflict());
  MovePlan plan = std::move(*read);
  const std::string_view d = plan.delimiter;
  if (plan.version != MovePlan::kIntoTrash && plan.version != MovePlan::kRename)
    return std::unexpected(conflict());
  // Ties the plan to the reference it came with, so that a plan made for another folder is not
  // carried out.
  if (plan.source != folder.remote_id) return std::unexpected(conflict());
  // The delimiter has to be tested before the name helpers run: an empty one matches at the end of
  // any name and would make their answers meaningless.
  if (d.empty() || plan.witnesses.empty()) return std::unexpected(conflict());
  // A Trash plan must lead below its Trash folder, and a rename must stay within the same parent.
  // Two top-level names pass as well, as both parents are nullopt.
  if (plan.version == MovePlan::kIntoTrash) {
    if (!under(plan.target, plan.trash, d) || plan.target.find(kMarker) == std::string::npos)
      return std::unexpected(conflict());
  } else if (parent_of(plan.source, d) != parent_of(plan.target, d)) {
    return std::unexpected(conflict());
  }
  if (plan.target.empty() || folder_actions::has_control_characters(plan.target))
    return std::unexpected(conflict());
  // Without a witness for the root itself, verification could succeed without looking at the
  // folder that was moved.
  if (std::none_of(plan.witnesses.begin(), plan.witnesses.end(), [&](const MoveWitness& w) {
        return w.old_name == plan.source && w.new_name == plan.target;
      }))
    return std::unexpected(conflict());
  for (const auto& w : plan.witnesses) {
    // The subtree test has to come before moved_name, which cuts the source's length off the old
    // name. A UIDVALIDITY of 0 is refused because the protocol has only non-zero ones.
    if (w.uidvalidity == 0 || !in_subtree(w.old_name, plan.source, d) ||
        w.new_name != moved_name(plan, w.old_name))
      return std::unexpected(conflict());
  }
  return plan;
}

}  // namespace mail

// ---- the provider's slots ----------------------------------------------------------------------

ImapProvider::Future<std::optional<RemoteFolder>> ImapProvider::rename_folder(RemoteRef folder,
                                                                              std::string new_name) {
  if (auto checked = mail::check_message_ref(*this, folder); !checked)
    co_return std::unexpected(std::move(checked.error()));
  if (!valid_new_folder_name(new_name))
    co_return std::unexpected(ProviderError::protocol("Invalid folder name"));
  // With a `remote_rev` the prepared plan is carried out and verified; without one the folder is
  // renamed directly, with no witnesses.
  if (folder.remote_rev) {
    auto plan = QP_CO_TRY(mail::load_move_plan(*this, folder));
    if (plan.version != MovePlan::kRename) co_return std::unexpected(conflict());
    // The plan's target is a raw name, so its leaf is decoded before the comparison. A plan
    // prepared for another name than the one asked for is a conflict.
    auto leaf = QP_CO_TRY(connection::decode_folder_name(leaf_of(plan.target, plan.delimiter)));
    if (leaf != new_name) co_return std::unexpected(conflict());
    QP_CO_AWAIT_CHECK(folder_actions::rename_folder(this, std::move(folder)));
    co_return std::optional<RemoteFolder>{};
  }
  QP_CO_AWAIT_CHECK(rename_directly(this, folder.remote_id, std::move(new_name)));
  co_return std::optional<RemoteFolder>{};
}

ImapProvider::Future<void> ImapProvider::delete_folder(RemoteRef folder) {
  // Needs a reference from prepare_folder_trash: one without a plan, or with a rename plan, is a
  // conflict. The folder is moved into Trash with its subtree, and no message is expunged.
  auto plan = QP_CO_TRY(mail::load_move_plan(*this, folder));
  if (plan.version != MovePlan::kIntoTrash) co_return std::unexpected(conflict());
  co_return co_await folder_actions::rename_folder(this, std::move(folder));
}

ImapProvider::Future<RemoteRef> ImapProvider::prepare_folder_trash(RemoteRef folder) {
  // The absent name is what selects the move into Trash.
  co_return co_await folder_actions::prepare_folder_move(this, std::move(folder), std::nullopt);
}

ImapProvider::Future<RemoteRef> ImapProvider::prepare_folder_rename(RemoteRef folder, std::string new_name) {
  std::optional<std::string> name = std::move(new_name);
  co_return co_await folder_actions::prepare_folder_move(this, std::move(folder), std::move(name));
}

ImapProvider::Future<std::optional<FolderPlanOutcome>> ImapProvider::apply_folder_plan(
    RemoteRef prepared, std::vector<RemoteRef> folders, std::vector<RemoteRef> messages) {
  QP_CO_LET(auto mapped, folder_actions::apply_folder_plan(this, std::move(prepared), std::move(folders),
                                                           std::move(messages)));
  co_return std::optional<FolderPlanOutcome>(std::move(mapped));
}

ImapProvider::Future<void> ImapProvider::delete_folder_permanently(RemoteRef folder) {
  co_return co_await folder_actions::purge_folder_tree(this, std::move(folder),
                                                       folder_actions::PurgeMode::DeleteFolder);
}

ImapProvider::Future<void> ImapProvider::empty_trash_recursively(RemoteRef trash) {
  co_return co_await folder_actions::purge_folder_tree(this, std::move(trash),
                                                       folder_actions::PurgeMode::EmptyTrash);
}

}  // namespace quillpost_imap
