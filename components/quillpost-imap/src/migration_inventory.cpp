// The IMAP folder's migration inventory: its messages in pages of 200 references in UID order, with a cursor
// that binds the walk to the folder and its UIDVALIDITY.

#include <algorithm>

#include "mail_internal.hpp"
#include "mail_text_internal.hpp"
#include "quillpost_contracts/json/strict_tree.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/mail/message_ref.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_imap {

using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::InventoryPage;

namespace {

constexpr std::size_t kMigrationPage = 200;

// Binds a position to one state of one folder: last_uid is the highest UID already handed out, and
// it means something only together with the folder and uidvalidity it was taken under.
struct MigrationCursor {
  std::string folder;
  std::uint32_t uidvalidity = 0;
  std::uint32_t last_uid = 0;
};

// ["INBOX",17,200]
std::string write_cursor(const MigrationCursor& cursor) {
  // The folder name goes through the JSON string writer, so a quote or backslash in it still reads
  // back as one array item.
  std::string out = "[";
  quillpost_contracts::json::write_string(out, cursor.folder);
  out += "," + std::to_string(cursor.uidvalidity) + "," + std::to_string(cursor.last_uid) + "]";
  return out;
}

std::optional<MigrationCursor> read_cursor(std::string_view text) {
  auto value = quillpost_contracts::json::parse_strict_tree(text);
  if (!value || value->kind != quillpost_contracts::json::StrictTree::Kind::Array || value->items.size() != 3)
    return std::nullopt;
  if (value->items[0].kind != quillpost_contracts::json::StrictTree::Kind::String) return std::nullopt;
  // The bound is the largest 32-bit value, so the narrowing casts below lose nothing.
  auto validity = value->items[1].as_uint(UINT32_MAX);
  auto uid = value->items[2].as_uint(UINT32_MAX);
  if (!validity || !uid) return std::nullopt;
  return MigrationCursor{value->items[0].text, static_cast<std::uint32_t>(*validity),
                         static_cast<std::uint32_t>(*uid)};
}

}  // namespace

ImapProvider::Future<InventoryPage> ImapProvider::migration_inventory_page(
    RemoteRef folder, std::optional<std::string> cursor_text) {
  QP_CO_CHECK(mail::check_message_ref(*this, folder));
  std::optional<MigrationCursor> cursor;
  if (cursor_text) {
    cursor = read_cursor(*cursor_text);
    if (!cursor) co_return std::unexpected(ProviderError::conflict());
  }
  QP_CO_LET(auto selected, mail::select_folder(this, folder.remote_id));
  // This check has to wait for the select, which is what reveals the current UIDVALIDITY. Under
  // another value the same UIDs may name other messages, so going on from last_uid could skip some
  // or repeat others.
  if (cursor && (cursor->folder != folder.remote_id || cursor->uidvalidity != selected.uidvalidity))
    co_return std::unexpected(ProviderError::conflict());
  // IMAP UIDs start at 1, so a lower bound of 0 lets the whole folder through on the first page.
  const std::uint32_t lower = cursor ? cursor->last_uid : 0;
  QP_CO_LET(auto searched,
            mail::run_ok(&selected.session, wire::Command("UID SEARCH ALL"), limits().imap.command));
  std::vector<std::uint32_t> uids;
  for (auto uid : mail::search_uids(searched.untagged))
    if (uid > lower) uids.push_back(uid);  // the set is ascending already

  InventoryPage page;
  // Must be decided before the resize hides the surplus. A folder of 450 messages gives pages of
  // 200, 200 and 50, and one of exactly 200 gives a single page without a cursor.
  const bool more = uids.size() > kMigrationPage;
  if (more) uids.resize(kMigrationPage);
  for (auto uid : uids)
    page.items.push_back(
        mail::make_ref(*this, mail::encode_message_ref(folder.remote_id, selected.uidvalidity, uid)));
  // back() is valid here because `more` means 200 UIDs were kept; an empty folder gives an empty
  // page and no cursor.
  if (more) page.next_cursor = write_cursor({folder.remote_id, selected.uidvalidity, uids.back()});
  co_return page;
}

}  // namespace quillpost_imap
