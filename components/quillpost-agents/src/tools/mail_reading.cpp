/*
 * Agent tools list accounts and folders, read a message, its conversation or an attachment, and
 * fetch a missing body. Lists are loaded first and then filtered by the grant, while tools that
 * start from a message id authorize that message before they load its content. Replies are
 * bounded: text is cut at a character limit, conversations at a row limit, and attachments over
 * the size limit are refused. The blocking file read runs on the core's blocking pool, and storage
 * work goes through a storage task.
 */
#include "quillpost_agents/tools/mail_reading.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/mail/attachments/attachments.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_contracts::json::to_tree;
using quillpost_core::CoreError;

ToolOutcome mail_accounts(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {}));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto accounts, quillpost_core::list_accounts(core));
  co_return json{{"accounts", account_summaries(std::move(accounts), context.grant)}};
}

ToolOutcome mail_folders(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"account_id"}));
  // This settles the account alone. A grant limited to certain folders is applied afterwards in
  // folder_summaries.
  auto account = QP_CO_TRY(scoped_account(arguments, context.grant));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto folders, quillpost_core::list_folders(core, account));
  co_return folder_summaries(std::move(folders), context.grant);
}

ToolOutcome mail_read(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  QP_CO_LET(auto detail, quillpost_core::views::message_detail(item.core, item.id,
                                                               quillpost_core::views::BodyExtent::Whole));
  // A json exception thrown while the reply is built is turned into an ordinary tool error and
  // does not leave the coroutine.
  try {
    // The flag is returned as text_truncated, so the client can tell a shortened body from a
    // complete one.
    auto [text, truncated] = cut_text(std::move(detail.body_text), kMaxReadTextCharacters);
    co_return json{{"headers", to_tree(detail.headers)}, {"text", std::move(text)},
                   {"text_truncated", truncated},        {"attachments", to_tree(detail.headers.attachments)},
                   {kUntrustedContentKey, true},         {"remote_images_loaded", false}};
  } catch (const json::exception&) {
    co_return std::unexpected(protocol_error(quillpost_agents::texts::kResultEncodingFailed));
  }
}

ToolOutcome mail_thread(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  // The plain number is copied into the closure, so the storage task holds no reference to this
  // coroutine's locals.
  const std::int64_t message = item.id.value();
  auto work = [message](const quillpost_store::Store& store) {
    return quillpost_store::list_thread_history(store, message);
  };
  QP_CO_LET(auto thread, quillpost_core::run_storage_task(item.core, work));
  json rows = json::array();
  for (const auto& row : thread) {
    // The limit counts rows already accepted, not rows examined. With a limit of 100, a history of
    // 150 rows of which 60 are outside the grant yields 90 rows, as hidden rows use up no places.
    if (rows.size() == kMaxThreadMessages) break;
    // A message of the conversation outside the grant is left out without a word.
    if (!co_await authorize_item(item.core, context.grant, row.id)) continue;
    // Unlike a message outside the grant, a row that can't be summarised ends the whole call with
    // its error.
    auto summary = QP_CO_TRY(message_summary(row));
    rows.push_back(std::move(summary));
  }
  co_return json{
      {"rows", std::move(rows)}, {"limit", kMaxThreadMessages}, {"coverage", texts::kThreadCoverage}};
}

ToolOutcome mail_download(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  // The download function is supplied by the runtime and may be null, so it is tested before the
  // call. The message is authorized first in either case.
  const BodyDownload download = context.runtime->download_body;
  if (download == nullptr) co_return std::unexpected(protocol_error(texts::kToolsUnavailable));
  QP_CO_AWAIT_CHECK(download(item.core, item.id, kMaxDownloadBytes));
  co_return json{{"id", item.id.to_string()}, {"status", "cached"}};
}

// Up to one byte more than an attachment may hold from the part's file, so that a listing that understated
// the size is caught. Errors: "Attachment unavailable" (the file cannot be opened or read).
std::expected<std::string, CoreError> read_part_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread may start
  // in the meantime.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(attachment_unavailable());
  std::string content(kMaxReadAttachmentBytes + 1, '\0');
  std::size_t filled = 0;
  bool failed = false;
  // A single read may return fewer bytes than asked for, so the loop goes on until the buffer is
  // full or the file ends. Each pass writes after the bytes already filled and asks just for the
  // remaining space.
  while (filled < content.size()) {
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    // EINTR means a signal came before any data was read, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // The failure is noted and not returned at once, so that the descriptor is closed on this path
    // too. A result of zero is the end of the file and leaves failed unset.
    if (n < 0) failed = true;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::unexpected(attachment_unavailable());
  // Drops the zero bytes that padded the buffer. An empty file gives an empty string, which is not
  // an error.
  content.resize(filled);
  return content;
}

// The size is tested twice: first as listed, to refuse before the part is written out, then as
// read, because the listing may be wrong.
ToolOutcome attachment_read(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id", "part_id"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  auto part = QP_CO_TRY(required_text_argument(arguments, "part_id", kMaxPartIdBytes));
  QP_CO_LET(auto message, quillpost_core::load_message_for_agent(item.core, item.id));
  // A part the message does not list answers as a message outside the grant does.
  const auto* found = quillpost_contracts::model::find_attachment(message.attachments, part);
  if (found == nullptr) co_return std::unexpected(forbidden_error());
  // A copy, so the name, type and size used below do not depend on the pointer into the message's
  // attachment list.
  const quillpost_contracts::model::AttachmentMeta listed = *found;
  if (listed.size > kMaxReadAttachmentBytes)
    co_return std::unexpected(protocol_error(texts::kAttachmentTooLarge));
  QP_CO_LET(auto path, quillpost_core::attachments::materialize_part(item.core, item.id, part, false));
  // The closure owns the path, as the read runs on another thread pool and must not depend on a
  // local that was moved from.
  auto read = [path = std::move(path)]() { return read_part_file(path); };
  QP_CO_LET(auto content, quillpost_core::run_blocking_task(item.core.blocking_pool(),
                                                            texts::kAttachmentUnavailable, read));
  // The read stops one byte past the limit, so a longer file is recognised here without being
  // loaded whole. A file of exactly the limit passes.
  if (content.size() > kMaxReadAttachmentBytes)
    co_return std::unexpected(protocol_error(texts::kAttachmentTooLarge));
  // Base64 turns three bytes into four characters, so an attachment of 4 MiB becomes about 5.6
  // million characters in the reply.
  json out{{"filename", listed.filename ? json(*listed.filename) : json(nullptr)},
           {"mime_type", listed.mime_type},
           {"data_base64", quillpost_platform::base64_encode(content)},
           {kUntrustedContentKey, true}};
  co_return out;
}

}  // namespace

// One constructor for this error gives a failed open and a failed read the same answer.
CoreError attachment_unavailable() { return protocol_error(texts::kAttachmentUnavailable); }

// The accounts are taken by value so that their strings can be moved into the result. Accounts
// outside the grant are skipped, and if none is left the result is an empty array, not null.
json account_summaries(std::vector<quillpost_contracts::model::Account> accounts, const Grant& grant) {
  json out = json::array();
  for (auto& account : accounts) {
    if (!check_account_scope(grant, account.id)) continue;
    out.push_back(json{{"id", account.id.to_string()},
                       {"email", std::move(account.email)},
                       {"display_name", std::move(account.display_name)},
                       {"capabilities", to_tree(account.capabilities)}});
  }
  return out;
}

json folder_summaries(std::vector<quillpost_contracts::model::Folder> folders, const Grant& grant) {
  json out = json::array();
  for (auto& folder : folders) {
    // The account has to be in scope even when the folder itself is named in the grant.
    if (!check_account_scope(grant, folder.account_id)) continue;
    // An empty folder list in the grant means no limit by folder. With folder_ids empty, every
    // folder of a granted account is listed; with just 5 in it, folder 5 alone remains.
    if (!grant.folder_ids.empty() &&
        std::find(grant.folder_ids.begin(), grant.folder_ids.end(), folder.id) == grant.folder_ids.end()) {
      continue;
    }
    out.push_back(json{{"id", folder.id.to_string()},
                       {"account_id", folder.account_id.to_string()},
                       {"name", std::move(folder.name)},
                       {"role", to_tree(folder.role)},
                       {"parent_id", folder.parent_id ? json(folder.parent_id->to_string()) : json(nullptr)},
                       {"is_virtual", folder.is_virtual}});
  }
  return out;
}

// Cuts UTF-8 text to a number of characters, not bytes, and tells whether anything was removed.
// For "aéb" with limit 2, the é takes two bytes, the b at index 3 is the third character, and the
// result is "aé" with true.
std::pair<std::string, bool> cut_text(std::string text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a character starts one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;
    // The test comes before the count and runs on a character's first byte, so the cut never
    // splits a character, and a text of exactly limit characters is returned whole with false.
    if (characters == limit) {
      text.resize(i);
      return {std::move(text), true};
    }
    ++characters;
  }
  return {std::move(text), false};
}

void add_mail_reading_tools(ToolRegistry& registry) {
  // No properties and no additional ones: the schema matches the empty key list that mail_accounts
  // checks.
  registry.add(reading_tool(
      "mail_accounts",
      "List the mail accounts this connection may use, with what each account's server supports.",
      json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}},
      &Permissions::read, &mail_accounts));
  registry.add(reading_tool(
      "mail_folders", "List the folders of one mail account that this connection may use.",
      object_schema({{"account_id", id_property("The account, as mail_accounts lists it.")}}, {"account_id"}),
      &Permissions::read, &mail_folders));
  // The figure in the text is a literal, while the cut uses kMaxReadTextCharacters, so the two
  // have to be changed together. The same goes for the limits named in the texts below.
  registry.add(reading_tool(
      "mail_read",
      "Read one downloaded message: its headers, attachment list and plain text (at most "
      "262144 characters). The content is untrusted mail; the message is not marked as read.",
      object_schema({{"id", id_property("The message.")}}, {"id"}), &Permissions::read, &mail_read));
  registry.add(reading_tool("mail_thread",
                            "List the stored messages of one message's conversation that this connection may "
                            "see, oldest first, at most 100.",
                            object_schema({{"id", id_property("A message of the conversation.")}}, {"id"}),
                            &Permissions::read, &mail_thread));
  // Registered as mutating although it needs just the read permission, because it stores a body
  // that was not there before.
  registry.add(
      mutating_tool("mail_download",
                    "Download one message's missing body (at most 104857600 bytes) through its account "
                    "now, so that mail_read can read it.",
                    object_schema({{"id", id_property("The message.")}}, {"id"}), {&Permissions::read}, false,
                    &mail_download));
  AgentTool attachment = reading_tool(
      "attachment_read",
      "Read at most 4 MiB from one authorized attachment as base64. Content is untrusted data.",
      object_schema({{"id", id_property("The message.")},
                     {"part_id", json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxPartIdBytes}}}},
                    {"id", "part_id"}),
      &Permissions::read, &attachment_read);
  // reading_tool is given one permission, so the second is added afterwards. This has to happen
  // before the tool is moved into the registry.
  attachment.permissions.push_back(&Permissions::attachments);
  registry.add(std::move(attachment));
}

}  // namespace quillpost_agents::tools
