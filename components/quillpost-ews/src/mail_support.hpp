#pragma once
// What the sources of the Exchange mail interface share: the batch limits and the small builders of
// the requests they send.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "provider_results.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using provider::Result;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::RemoteFolder;
using quillpost_contracts::support::RemoteMessage;

using detail::denied;
using detail::fail;

namespace mail_support {

inline constexpr std::size_t kGetItemBatch = 32;
inline constexpr std::size_t kMaxFolderPages = 1024;
inline constexpr std::size_t kMaxRememberedMoves = 10000;

inline quillpost_contracts::DateTime now_utc() {
  return quillpost_contracts::DateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

inline std::optional<quillpost_contracts::model::FolderRole> role_of(std::string_view distinguished) {
  using quillpost_contracts::model::FolderRole;
  if (distinguished == "inbox") return FolderRole::Inbox;
  if (distinguished == "drafts") return FolderRole::Drafts;
  if (distinguished == "sentitems") return FolderRole::Sent;
  if (distinguished == "junkemail") return FolderRole::Junk;
  if (distinguished == "deleteditems") return FolderRole::Trash;
  if (distinguished == "outbox") return FolderRole::Outbox;
  return std::nullopt;
}

inline std::uint32_t count_of(const xml::XmlElement& folder, std::string_view name) {
  const xml::XmlElement* child = xml::find_child(folder, name);
  if (child == nullptr) return 0;
  auto value = xml::parse_unsigned(child->text);
  return value && *value <= 0xffffffffULL ? static_cast<std::uint32_t>(*value) : 0;
}

// The program's own property holding the SHA-256 of a saved draft's bytes.
inline constexpr std::string_view kDraftFingerprint = "DraftFingerprint";

inline std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

inline std::string_view importance_name(quillpost_contracts::model::Importance importance) {
  switch (importance) {
    case quillpost_contracts::model::Importance::Low:
      return "Low";
    case quillpost_contracts::model::Importance::High:
      return "High";
    case quillpost_contracts::model::Importance::Normal:
      break;
  }
  return "Normal";
}

inline std::string mime_content_xml(std::string_view raw) {
  return fmt::format("<t:MimeContent CharacterSet=\"UTF-8\">{}</t:MimeContent>",
                     quillpost_platform::base64_encode(raw));
}

// The one item id of a reply to a write; (id, change key).
inline Result<RemoteRef> single_item_id(quillpost_contracts::identity::LocalId account,
                                        std::string_view reply, std::string_view message_name) {
  auto item = xml::read_single_item_id(reply, message_name);
  if (!item) return fail(std::move(item.error()));
  return RemoteRef{
      .account_id = account, .remote_id = std::move(item->id), .remote_rev = std::move(item->change_key)};
}

// The target of a message's update: the reference itself when it carries a change key (a copy changed on
// the server meanwhile is then refused), else the item just fetched with its change key.
inline Result<RemoteRef> update_target(quillpost_contracts::identity::LocalId account,
                                       const RemoteRef& message, const xml::XmlElement& item) {
  if (message.remote_rev) return message;
  return xml::single_response_item(account, item);
}

inline std::string set_message_field(std::string_view uri, std::string_view value) {
  return fmt::format(
      "<t:SetItemField><t:FieldURI FieldURI=\"{}\"/><t:Message>{}</t:Message></t:SetItemField>", uri, value);
}

inline std::string categories_xml(const std::set<std::string>& categories) {
  std::string out = "<t:Categories>";
  for (const std::string& category : categories)
    out += fmt::format("<t:String>{}</t:String>", xml::escape_xml_text(category));
  out += "</t:Categories>";
  return out;
}

}  // namespace mail_support

}  // namespace quillpost_ews
