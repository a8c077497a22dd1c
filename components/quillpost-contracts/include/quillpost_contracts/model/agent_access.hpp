#pragma once
// Grants of the agent access server and the small checks of its tool-call path.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// Which accounts a grant covers: every account ("all") or the listed ones ("selected").
enum class AccountScope : std::uint8_t { All, Selected };

constexpr auto describe(std::type_identity<AccountScope>) {
  return reflect::enumeration<AccountScope>({"AccountScope", reflect::kModelModule}, {"All", "Selected"},
                                            reflect::Rename::lower_case);
}

/// The families of agent tools a grant allows.
struct Permissions {
  bool read = false;
  bool drafts = false;
  bool send = false;
  bool organize = false;
  bool attachments = false;
  bool calendar = false;
  bool contacts = false;
  bool tasks = false;

  friend bool operator==(const Permissions&, const Permissions&) = default;
  friend constexpr auto describe(std::type_identity<Permissions>) {
    using R = Permissions;
    return reflect::record<R>({"Permissions", reflect::kModelModule}, reflect::field("read", &R::read),
                              reflect::field("drafts", &R::drafts), reflect::field("send", &R::send),
                              reflect::field("organize", &R::organize),
                              reflect::field("attachments", &R::attachments),
                              reflect::field("calendar", &R::calendar),
                              reflect::field("contacts", &R::contacts), reflect::field("tasks", &R::tasks));
  }
};

/// How an agent may send mail: "approval" or "automatic", to whom and how often.
struct SendPolicy {
  std::string mode;
  /// Exact addresses that may be sent to.
  std::vector<std::string> allowed_recipients;
  std::uint32_t daily_limit = 0;

  friend bool operator==(const SendPolicy&, const SendPolicy&) = default;
  friend constexpr auto describe(std::type_identity<SendPolicy>) {
    using R = SendPolicy;
    return reflect::record<R>({"SendPolicy", reflect::kModelModule}, reflect::field("mode", &R::mode),
                              reflect::field("allowed_recipients", &R::allowed_recipients),
                              reflect::field("daily_limit", &R::daily_limit));
  }
};

/// What one connected agent may do. Its value tree takes part in the digests that bind request
/// identifiers and search cursors to the grant in force, so its members and forms are fixed.
struct Grant {
  std::string id;
  std::string name;
  AccountScope account_scope = AccountScope::Selected;
  std::uint64_t token_generation = 0;
  std::vector<identity::LocalId> account_ids;
  std::vector<identity::LocalId> folder_ids;
  std::optional<identity::LocalId> profile_id;
  std::optional<std::string> profile_uuid;
  Permissions permissions;
  SendPolicy send_policy;
  bool revoked = false;
  /// The creation time as the server recorded it.
  std::string created_at;

  friend bool operator==(const Grant&, const Grant&) = default;
  friend constexpr auto describe(std::type_identity<Grant>) {
    using R = Grant;
    return reflect::record<R>(
        {"Grant", reflect::kModelModule}, reflect::field("id", &R::id), reflect::field("name", &R::name),
        reflect::field("account_scope", &R::account_scope),
        reflect::field("token_generation", &R::token_generation),
        reflect::field("account_ids", &R::account_ids), reflect::field("folder_ids", &R::folder_ids),
        reflect::field("profile_id", &R::profile_id), reflect::field("profile_uuid", &R::profile_uuid),
        reflect::field("permissions", &R::permissions), reflect::field("send_policy", &R::send_policy),
        reflect::field("revoked", &R::revoked), reflect::field("created_at", &R::created_at));
  }
};

inline constexpr std::string_view kRequestIdInvalid = "request_id must contain 8 to 128 characters";
inline constexpr std::string_view kSynchronizeTargetFolder = "Synchronize the target folder first";

/// Whether every byte is an ASCII letter or digit, "-", ".", ":" or "_" (true for the empty
/// text; the length is checked on its own).
bool valid_request_id_chars(std::string_view text);

/// The first folder of `folders` (in the order given) that has `role` and is not virtual, or
/// nullptr.
const Folder* find_target_folder(std::span<const Folder> folders, FolderRole role);

}  // namespace quillpost_contracts::model
