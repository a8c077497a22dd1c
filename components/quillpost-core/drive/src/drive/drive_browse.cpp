/*
 * Lists, searches, downloads, attaches and shares Drive items on behalf of one mail account. Each
 * network call first confirms that the account can have a drive, then builds a DriveCall, sends it
 * through drive_request and decodes the JSON body into a wire record or list; the download hands
 * back its raw bytes instead. Ids are validated and free text is percent-encoded before either
 * becomes part of a request path. Attaching builds on the download: the bytes go into a temporary
 * directory, and the mail composer takes the file from there.
 */
#include "quillpost_core/drive/drive_browse.hpp"
#include "quillpost_platform/result.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_protocol.hpp"
#include "quillpost_core/drive/drive_session.hpp"
#include "quillpost_core/mail/compose/attach.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::drive {

namespace json = quillpost_contracts::json;
namespace model = quillpost_contracts::model;

namespace {

constexpr std::string_view kInvalidResponse = "Invalid Drive response";
// Counted in UTF-8 bytes, not characters: 200 ASCII letters pass, while 67 characters of three
// bytes each make 201 and are refused.
constexpr std::uint64_t kMaxSearchBytes = 200;

struct NodePageWire {
  std::vector<DriveNode> nodes;
  std::optional<std::string> next_page_token;
  friend constexpr auto describe(std::type_identity<NodePageWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<NodePageWire>({"NodePage", kDriveModule}, r::field("nodes", &NodePageWire::nodes),
                                   r::field("next_page_token", &NodePageWire::next_page_token));
  }
};
struct RecentFoldersWire {
  std::vector<DriveRecentFolder> folders;
  friend constexpr auto describe(std::type_identity<RecentFoldersWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<RecentFoldersWire>({"RecentFolders", kDriveModule},
                                        r::field("folders", &RecentFoldersWire::folders));
  }
};
// The link is optional so that an answer without one still decodes, and create_share_link can
// report it with its own message instead of a general decoding error.
struct ShareWire {
  std::optional<std::string> link_url;
  friend constexpr auto describe(std::type_identity<ShareWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<ShareWire>({"ShareResponse", kDriveModule}, r::field("link_url", &ShareWire::link_url));
  }
};

// True for empty text and for text made up wholly of Unicode white space. Non-empty text that is
// not valid UTF-8 counts as not blank.
bool blank(std::string_view text) {
  auto points = quillpost_platform::unicode::decode_utf8(text);
  if (!points) return text.empty();
  for (const char32_t cp : *points) {
    if (!quillpost_platform::unicode::is_white_space(cp)) return false;
  }
  return true;
}

// A private directory under the system's temporary directory, removed with the object.
class StagingDir {
 public:
  bool create() {
    std::error_code ignored;
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and afterwards it holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path(ignored) / "quillpost-drive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    // Set only after success. An empty path_ tells the destructor that there is nothing to remove.
    path_ = pattern;
    return true;
  }
  ~StagingDir() {
    if (path_.empty()) return;
    // The error code overload keeps remove_all from throwing on a file system error, which inside
    // a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

// Decides whether a name from the server can serve as a single path component. Without the checks
// for a slash, "." and "..", joining the name to the staging directory could lead outside it:
// "a/b" and ".." are refused, "a..b" is accepted.
bool acceptable_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  auto points = quillpost_platform::unicode::decode_utf8(name);
  if (!points) return false;
  for (const char32_t cp : *points) {
    // Refuses the C0 controls, DEL and the C1 controls. A tab (0x09) or 0x85 fails, a space (0x20)
    // or 0xa0 passes.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<std::vector<DriveSpace>, CoreError>> list_spaces(Core core,
                                                                                      LocalId account) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  DriveCall call{.path = "/spaces"};
  QP_CO_LET(auto answer, drive_request(core, account, std::move(call)));
  auto spaces = QP_CO_TRY(read_drive_answer<std::vector<DriveSpace>>(answer.body, kInvalidResponse));
  // Spaces of another kind are dropped without an error, so callers see just these two values.
  std::erase_if(spaces,
                [](const DriveSpace& space) { return space.kind != "team" && space.kind != "personal"; });
  co_return spaces;
}

boost::asio::awaitable<std::expected<NodePage, CoreError>> list_children(
    Core core, LocalId account, std::string folder, std::optional<std::string> page_token) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  // The id is placed in the path unencoded, so it must be validated before the path is built.
  QP_CO_CHECK(validate_item_id(folder));
  std::string path = "/nodes/" + folder + "/children";
  // The token is the server's own text and may hold characters such as "&" or "+" that would
  // change the query if left unencoded. Without a token the request carries no query.
  if (page_token) path += "?page_token=" + quillpost_net::form::encode_component(*page_token);
  DriveCall call{.path = std::move(path)};
  QP_CO_LET(auto answer, drive_request(core, account, std::move(call)));
  auto page = QP_CO_TRY(read_drive_answer<NodePageWire>(answer.body, kInvalidResponse));
  co_return NodePage{std::move(page.nodes), std::move(page.next_page_token)};
}

boost::asio::awaitable<std::expected<std::vector<DriveNode>, CoreError>> search_nodes(Core core,
                                                                                      LocalId account,
                                                                                      std::string query) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  if (query.size() > kMaxSearchBytes || blank(query))
    co_return std::unexpected(protocol_error("Enter a short Drive search"));
  const std::string path = "/search?q=" + quillpost_net::form::encode_component(query);
  DriveCall call{.path = path};
  QP_CO_LET(auto answer, drive_request(core, account, std::move(call)));
  // Hits are first read as untyped JSON, so that one hit of an unexpected shape costs only itself
  // and not the entire result.
  auto hits = QP_CO_TRY(read_drive_answer<std::vector<model::JsonValue>>(answer.body, kInvalidResponse));
  std::vector<DriveNode> nodes;
  for (const auto& hit : hits) {
    if (!hit.is_object()) continue;
    const auto* node = hit.find("node");
    if (node == nullptr) continue;
    // The node goes back to text because read_json decodes from text. A node that does not decode
    // as a DriveNode is skipped.
    auto read = json::read_json<DriveNode>(json::to_json_text(*node));
    if (read) nodes.push_back(std::move(*read));
  }
  co_return nodes;
}

boost::asio::awaitable<std::expected<std::vector<DriveRecentFolder>, CoreError>> list_recent_folders(
    Core core, LocalId account) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  DriveCall call{.path = "/mail-imports/recent-folders"};
  QP_CO_LET(auto answer, drive_request(core, account, std::move(call)));
  auto recent = QP_CO_TRY(read_drive_answer<RecentFoldersWire>(answer.body, kInvalidResponse));
  co_return std::move(recent.folders);
}

boost::asio::awaitable<std::expected<std::string, CoreError>> fetch_node_content(Core core, LocalId account,
                                                                                 DriveNode node) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  QP_CO_CHECK(validate_item_id(node.id));
  // Checked against the listed size before anything is requested; the same maximum is then set as
  // the limit of the call.
  if (node.kind != "file" || node.size_bytes > kMaxDriveFileBytes)
    co_return std::unexpected(protocol_error("This Drive file is too large to attach"));
  DriveCall call{.path = "/nodes/" + node.id + "/content?download=1", .limit = kMaxDriveFileBytes};
  QP_CO_LET(auto answer, drive_request(core, account, std::move(call)));
  // The body must have exactly the size the caller's node states. A node listed with 1000 bytes
  // whose download brings 1001 is refused, as its details no longer describe the content.
  if (answer.body.size() != node.size_bytes)
    co_return std::unexpected(protocol_error("Drive file changed while attaching"));
  co_return std::move(answer.body);
}

boost::asio::awaitable<std::expected<model::Draft, CoreError>> attach_drive_copy(Core core, LocalId account,
                                                                                 DriveNode node,
                                                                                 LocalId draft) {
  // The node is passed by copy, since its name is still needed below. Account, id, kind and size
  // are checked inside this call, before a directory is made.
  QP_CO_LET(auto content, fetch_node_content(core, account, node));
  if (!acceptable_file_name(node.name)) co_return std::unexpected(protocol_error("Invalid Drive file name"));
  // Lives in the coroutine frame until the function ends, so the file is still there while
  // attach_files runs and is removed on success and failure alike.
  StagingDir staging;
  if (!staging.create()) co_return std::unexpected(protocol_error("Could not stage Drive file"));
  const std::filesystem::path file = staging.path() / node.name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the test, because buffered bytes may be written only now and a full disk can
    // first show here. The composer thus gets a completely written file.
    out.close();
    if (!out) co_return std::unexpected(protocol_error("Could not stage Drive file"));
  }
  std::vector<std::filesystem::path> files;
  files.push_back(file);
  auto attached = co_await compose::attach_files(core, draft, std::move(files));
  co_return attached;
}

boost::asio::awaitable<std::expected<std::string, CoreError>> create_share_link(Core core, LocalId account,
                                                                                std::string node,
                                                                                std::uint8_t days) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  // Both ends are allowed: 1 and 30 pass, 0 and 31 are refused before a request is made.
  if (days < 1 || days > 30) co_return std::unexpected(protocol_error("Choose 1 to 30 days"));
  QP_CO_CHECK(validate_item_id(node));
  model::JsonValue::Object body;
  body.emplace("kind", "link");
  body.emplace("valid_for_days", static_cast<std::uint64_t>(days));
  DriveCall call{.method = "POST",
                 .path = "/nodes/" + node + "/shares",
                 .body = json::to_json_text(model::JsonValue(std::move(body))),
                 .content_type = "application/json"};
  QP_CO_LET(auto answer, drive_request(core, account, std::move(call)));
  auto share = QP_CO_TRY(read_drive_answer<ShareWire>(answer.body, "Invalid Drive link response"));
  if (!share.link_url) co_return std::unexpected(protocol_error("Drive returned no link"));
  // The server's link passes the same validation as a drive address before the caller gets it, so
  // a malformed one becomes an error here.
  co_return validate_drive_url(*share.link_url);
}

}  // namespace quillpost_core::drive
