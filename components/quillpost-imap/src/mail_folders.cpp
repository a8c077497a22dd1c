// Folder listing and creation of the IMAP provider.

#include <algorithm>
#include <map>
#include "quillpost_platform/result.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "mail_internal.hpp"
#include "quillpost_connection/deadline.hpp"
#include "quillpost_imap/connection/folder_name.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using mail::RemoteRef;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::RemoteFolder;

namespace mail {

namespace {

constexpr std::string_view kSharedRoot = "Shared Folders";
constexpr std::string_view kSharedPrefix = "Shared Folders/";

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<FolderRole> special_use_role(const ListEntry& e) {
  static const std::pair<std::string_view, FolderRole> kAttributes[] = {
      {"\\All", FolderRole::All},       {"\\Archive", FolderRole::Archive},
      {"\\Drafts", FolderRole::Drafts}, {"\\Flagged", FolderRole::Flagged},
      {"\\Junk", FolderRole::Junk},     {"\\Sent", FolderRole::Sent},
      {"\\Trash", FolderRole::Trash}};
  for (const auto& attribute : e.attributes) {
    for (const auto& [name, role] : kAttributes) {
      // Attribute names are case-insensitive atoms.
      if (attribute.size() == name.size() &&
          std::equal(attribute.begin(), attribute.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return role;
    }
  }
  return std::nullopt;
}

bool has_attribute(const ListEntry& e, std::string_view name) {
  return std::any_of(e.attributes.begin(), e.attributes.end(), [&](const std::string& a) {
    return a.size() == name.size() && std::equal(a.begin(), a.end(), name.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  });
}

bool has_name(std::string_view a, std::string_view name) {
  return a.size() == name.size() && std::equal(a.begin(), a.end(), name.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == static_cast<unsigned char>(y);
         });
}

}  // namespace

std::optional<FolderRole> role_from_name(std::string_view decoded_name) {
  static const std::map<std::string, FolderRole, std::less<>> kNames = {
      {"inbox", FolderRole::Inbox},
      {"drafts", FolderRole::Drafts},
      {"concepten", FolderRole::Drafts},
      {"entwürfe", FolderRole::Drafts},
      {"brouillons", FolderRole::Drafts},
      {"sent", FolderRole::Sent},
      {"gesendet", FolderRole::Sent},
      {"envoyés", FolderRole::Sent},
      {"sent mail", FolderRole::Sent},
      {"sent items", FolderRole::Sent},
      {"sentmessages", FolderRole::Sent},
      {"sent messages", FolderRole::Sent},
      {"verzonden items", FolderRole::Sent},
      {"junk", FolderRole::Junk},
      {"spam", FolderRole::Junk},
      {"junk e-mail", FolderRole::Junk},
      {"ongewenste e-mail", FolderRole::Junk},
      {"trash", FolderRole::Trash},
      {"corbeille", FolderRole::Trash},
      {"papierkorb", FolderRole::Trash},
      {"deleted items", FolderRole::Trash},
      {"deletedmessages", FolderRole::Trash},
      {"deleted messages", FolderRole::Trash},
      {"verwijderde items", FolderRole::Trash},
      {"archive", FolderRole::Archive},
      {"archief", FolderRole::Archive},
  };
  const auto it = kNames.find(to_lower_full(decoded_name));
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<RemoteFolder>> build_remote_folders(const std::vector<ListEntry>& entries,
                                                       const ImapProvider& provider,
                                                       const std::set<std::string>& refused) {
  std::set<std::string, std::less<>> usable;
  for (const auto& e : entries) {
    if (e.name.empty()) continue;
    const bool shared_level = e.name == kSharedRoot || e.name.starts_with(kSharedPrefix);
    if (!has_attribute(e, "\\Noselect") || shared_level) usable.insert(e.name);
  }

  std::vector<RemoteFolder> out;
  for (const auto& e : entries) {
    if (e.name.empty() || !usable.contains(e.name)) continue;
    RemoteFolder f;
    f.remote = make_ref(provider, e.name);
    const std::string_view raw = e.name;

    std::optional<std::string> parent;
    if (e.delimiter) {
      auto end = raw.size();
      while (end > 0) {
        const auto at = raw.rfind(*e.delimiter, end - 1);
        if (at == std::string_view::npos) break;
        const auto candidate = raw.substr(0, at);
        if (usable.contains(candidate)) {
          parent = std::string(candidate);
          break;
        }
        if (at == 0) break;
        end = at;
      }
    }
    if (parent) f.parent = make_ref(provider, *parent);

    std::string_view last = raw;
    if (e.delimiter) {
      const auto at = raw.rfind(*e.delimiter);
      if (at != std::string_view::npos) last = raw.substr(at + 1);
    }
    auto full = QP_TRY(connection::decode_folder_name(raw));
    auto name = QP_TRY(connection::decode_folder_name(last));
    f.full_path = std::move(full);
    f.name = std::move(name);

    if (raw == kSharedRoot) {
      f.is_shared = true;
    } else if (raw.starts_with(kSharedPrefix)) {
      f.is_shared = true;
      const auto rest = raw.substr(kSharedPrefix.size());
      const auto at = rest.find(e.delimiter.value_or('/'));
      const auto owner = rest.substr(0, at);
      if (!owner.empty()) f.owner = std::string(owner);
    }

    const auto special = special_use_role(e);
    if (f.is_shared) {
      f.shared_role = special;
    } else if (special) {
      f.role = special;
    } else {
      // The role by name: the last piece of the path, split at "/" and ".".
      const std::string_view path = f.full_path;
      const auto cut = path.find_last_of("/.");
      const auto piece = cut == std::string_view::npos ? path : path.substr(cut + 1);
      f.role = role_from_name(piece);
    }

    if (has_attribute(e, "\\Noselect")) {
      f.is_virtual = true;
      f.can_write = f.can_add_items = f.can_submit = f.can_create_child = false;
      f.can_mark_seen = f.can_mark_keywords = f.can_remove_items = f.can_rename = f.can_delete = false;
    } else if (refused.contains(e.name)) {
      f.can_write = f.can_add_items = f.can_submit = f.can_create_child = false;
    }
    f.is_subscribed = true;
    out.push_back(std::move(f));
  }
  return out;
}

std::map<std::string, ImapProvider::ListedFolderState, std::less<>> listed_states(
    const std::vector<wire::Response>& untagged, std::chrono::steady_clock::time_point seen) {
  std::map<std::string, ImapProvider::ListedFolderState, std::less<>> out;
  for (const auto& u : untagged) {
    if (u.keyword != "STATUS" || u.data.size() < 2 || u.data[1].kind != wire::Value::Kind::List) continue;
    const auto& name = u.data[0];
    if (name.kind != wire::Value::Kind::String && name.kind != wire::Value::Kind::Atom &&
        name.kind != wire::Value::Kind::Number)
      continue;
    std::optional<std::uint64_t> validity, modseq;
    const auto& items = u.data[1].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].kind != wire::Value::Kind::Atom || items[i + 1].kind != wire::Value::Kind::Number)
        continue;
      if (has_name(items[i].text, "UIDVALIDITY")) validity = items[i + 1].number;
      if (has_name(items[i].text, "HIGHESTMODSEQ")) modseq = items[i + 1].number;
    }
    // HIGHESTMODSEQ 0: the folder keeps no mod-sequences (RFC 7162 section 3.1.2.1), so nothing is known.
    if (!validity || *validity == 0 || *validity > 0xFFFFFFFFull || !modseq || *modseq == 0) continue;
    out[name.text] = {static_cast<std::uint32_t>(*validity), *modseq, seen};
  }
  return out;
}

std::vector<wire::Command> folder_status_commands(const std::vector<ListEntry>& entries) {
  std::vector<wire::Command> asks;
  for (const auto& e : entries) {
    if (e.name.empty() || has_attribute(e, "\\Noselect") || has_attribute(e, "\\NonExistent")) continue;
    wire::Command status("STATUS");
    status.astring(e.name).text(" (").text(kListedStatusItems).text(")");
    asks.push_back(std::move(status));
  }
  return asks;
}

boost::asio::awaitable<void> ask_folder_statuses(const ImapProvider* provider, ImapSession* session,
                                                 std::vector<wire::Command> asks,
                                                 std::vector<wire::Response>* answers) {
  if (asks.empty()) co_return;
  // Sent together, answered in one round trip. A folder refused or left without an answer is only
  // SELECTed by its inventory, as without the states.
  auto done = co_await session->run_all(std::move(asks), provider->limits().imap.command);
  for (auto& r : done) {
    if (!r) continue;
    for (auto& u : r->untagged) answers->push_back(std::move(u));
  }
}

}  // namespace mail

ImapProvider::Future<std::vector<RemoteFolder>> ImapProvider::list_folders() {
  QP_CO_LET(auto opened, open_session(this));
  // With QRESYNC a folder whose UIDVALIDITY and HIGHESTMODSEQ have not moved has not changed at all, so
  // the listing also learns each folder's two values: the inventories right after it need no SELECT for
  // the folders that stayed as their checkpoints left them.
  const bool states = server_qresync();
  const bool in_listing = states && server_list_status();
  const std::uint64_t changes = imap_mailbox_changes();
  wire::Command list("LIST");
  list.text(" \"\" \"*\"");
  if (in_listing) list.text(" RETURN (STATUS (").text(mail::kListedStatusItems).text("))");
  QP_CO_LET(auto r, mail::run_ok(&opened, std::move(list), limits().imap.command));
  auto entries = mail::list_entries(r.untagged);
  if (states) {
    const auto seen = quillpost_connection::clock_or_system(limits().imap.transport.clock).steady_now();
    std::vector<wire::Response> answers = std::move(r.untagged);
    if (!in_listing) {
      auto asks = mail::folder_status_commands(entries);
      co_await mail::ask_folder_statuses(this, &opened, std::move(asks), &answers);
    }
    keep_listed_states(mail::listed_states(answers, seen), changes);
  }
  const auto refused = copy_folder_names();
  co_return mail::build_remote_folders(entries, *this, refused);
}

ImapProvider::Future<RemoteFolder> ImapProvider::create_folder(std::optional<RemoteRef> parent,
                                                               std::string name) {
  const bool bad_name = name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
                          const auto u = static_cast<unsigned char>(c);
                          return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
                        });
  bool c1 = false;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) == 0xC2 && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      c1 = true;
  }
  if (bad_name || c1) co_return std::unexpected(ProviderError::protocol("Invalid folder name"));
  if (parent) {
    if (auto checked = mail::check_message_ref(*this, *parent); !checked)
      co_return std::unexpected(std::move(checked.error()));
  }
  QP_CO_LET(auto opened, open_session(this));
  ImapSession session = std::move(opened);

  char delimiter = '/';
  if (parent) {
    wire::Command list("LIST");
    list.text(" \"\"").astring(parent->remote_id);
    QP_CO_LET(auto r, mail::run_ok(&session, std::move(list), limits().imap.command));
    for (const auto& e : mail::list_entries(r.untagged)) {
      if (e.name == parent->remote_id) {
        delimiter = e.delimiter.value_or('/');
        break;
      }
    }
  }
  if (name.find(delimiter) != std::string::npos)
    co_return std::unexpected(ProviderError::protocol("Folder name contains the server hierarchy delimiter"));

  std::string raw = connection::encode_folder_name(name);
  if (parent) raw = parent->remote_id + delimiter + raw;
  wire::Command create("CREATE");
  create.astring(raw);
  QP_CO_AWAIT_CHECK(mail::run_ok(&session, std::move(create), limits().imap.command));

  RemoteFolder f;
  f.remote = mail::make_ref(*this, raw);
  f.name = name;
  auto full = connection::decode_folder_name(raw);
  f.full_path = full ? std::move(*full) : name;
  if (parent) f.parent = mail::make_ref(*this, parent->remote_id);
  // The role by name, as a listing gives it: the new folder is stored from this record. Without it a
  // "Drafts" made so that a draft can be saved is no drafts folder until the next listing, and the save that
  // made it is refused all the same.
  f.role = mail::role_from_name(name);
  co_return std::move(f);
}

}  // namespace quillpost_imap
