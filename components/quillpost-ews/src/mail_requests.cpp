/*
 * Builds complete SOAP requests for changing folders and for moving or copying items. Each builder
 * first refuses empty ids and blank folder names with a protocol error, so nothing malformed in
 * that way reaches the server. Ids and names pass through escape_xml_text before they enter the
 * markup. Nothing is sent here: the caller hands the text to the transport and checks the reply.
 */
#include "quillpost_ews/mail_requests.hpp"

#include <fmt/format.h>

#include "quillpost_ews/xml.hpp"

namespace quillpost_ews::xml {

std::expected<std::string, ProviderError> create_folder_request(const std::optional<std::string>& parent_id,
                                                                std::string_view name) {
  if (is_blank(name)) return std::unexpected(ProviderError::protocol("EWS folder name is empty"));
  // No parent at all means the mailbox root, but a parent with an empty id is an error and does
  // not fall back to the root.
  if (parent_id && parent_id->empty())
    return std::unexpected(ProviderError::protocol("EWS parent folder id is empty"));
  const std::string parent = parent_id ? fmt::format("<t:FolderId Id=\"{}\"/>", escape_xml_text(*parent_id))
                                       : std::string("<t:DistinguishedFolderId Id=\"msgfolderroot\"/>");
  return soap_envelope(
      fmt::format("<m:CreateFolder><m:ParentFolderId>{}</m:ParentFolderId><m:Folders><t:Folder>"
                  "<t:DisplayName>{}</t:DisplayName></t:Folder></m:Folders></m:CreateFolder>",
                  parent, escape_xml_text(name)));
}

std::expected<std::string, ProviderError> rename_folder_request(std::string_view id,
                                                                std::string_view change_key,
                                                                std::string_view name) {
  // The change key names the revision being renamed, so a caller without one has to look it up
  // first.
  if (id.empty() || change_key.empty() || is_blank(name))
    return std::unexpected(ProviderError::protocol("EWS folder rename needs an id, revision, and name"));
  return soap_envelope(fmt::format(
      "<m:UpdateFolder><m:FolderChanges><t:FolderChange><t:FolderId Id=\"{}\" ChangeKey=\"{}\"/><t:Updates>"
      "<t:SetFolderField><t:FieldURI FieldURI=\"folder:DisplayName\"/><t:Folder><t:DisplayName>{}"
      "</t:DisplayName></t:Folder></t:SetFolderField></t:Updates></t:FolderChange></m:FolderChanges>"
      "</m:UpdateFolder>",
      escape_xml_text(id), escape_xml_text(change_key), escape_xml_text(name)));
}

std::expected<std::string, ProviderError> delete_folder_request(std::string_view id, bool hard) {
  if (id.empty()) return std::unexpected(ProviderError::protocol("EWS folder id is empty"));
  // The flag picks only the delete type; whether a hard delete is allowed must be settled by the
  // caller.
  return soap_envelope(fmt::format(
      "<m:DeleteFolder DeleteType=\"{}\"><m:FolderIds><t:FolderId Id=\"{}\"/></m:FolderIds></m:DeleteFolder>",
      hard ? "HardDelete" : "MoveToDeletedItems", escape_xml_text(id)));
}

std::expected<std::string, ProviderError> move_copy_request(std::string_view item_id,
                                                            std::string_view folder_id, bool copy) {
  if (item_id.empty() || folder_id.empty())
    return std::unexpected(ProviderError::protocol("EWS move or copy needs item and folder ids"));
  // Argument {0} names both the opening and the closing tag, so the two cannot differ.
  // ReturnNewItemIds asks for the ids that the items have in the target folder.
  return soap_envelope(fmt::format(
      "<m:{0}><m:ToFolderId><t:FolderId Id=\"{1}\"/></m:ToFolderId><m:ItemIds><t:ItemId Id=\"{2}\"/>"
      "</m:ItemIds><m:ReturnNewItemIds>true</m:ReturnNewItemIds></m:{0}>",
      copy ? "CopyItem" : "MoveItem", escape_xml_text(folder_id), escape_xml_text(item_id)));
}

}  // namespace quillpost_ews::xml
