#include "quillpost_agents/tools/drafting.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/mail/compose/attach.hpp"
#include "quillpost_core/mail/compose/discard.hpp"
#include "quillpost_core/mail/compose/draft.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;
using quillpost_core::compose::ComposeKind;
using quillpost_core::compose::Draft;

constexpr std::array<std::string_view, 6> kCreateContent = {"to", "cc", "bcc", "subject", "text", "html"};
constexpr std::array<std::string_view, 7> kUpdateContent = {"to",   "cc",   "bcc",        "subject",
                                                            "text", "html", "attachments"};

// The agent's content over the draft: each given member replaces the draft's as a whole, then the whole
// draft is read back and held to the limits. The draft is changed only when every check passes.
std::expected<void, CoreError> apply_draft_content(Draft& draft, const json& arguments,
                                                   std::span<const std::string_view> keys) {
  for (const char* list : {"to", "cc", "bcc"}) {
    const auto it = arguments.find(list);
    if (it == arguments.end()) continue;
    if (!it->is_array()) return std::unexpected(protocol_error(texts::kRecipientsArray));
    for (const json& address : *it) {
      QP_CHECK(check_argument_keys(address, {"name", "email"}));
    }
  }
  json merged = json::parse(quillpost_core::compose::serialize_draft(draft), nullptr, false);
  if (!merged.is_object())
    return std::unexpected(protocol_error(quillpost_agents::texts::kResultEncodingFailed));
  for (std::string_view key : keys) {
    const auto it = arguments.find(key);
    if (it != arguments.end()) merged[std::string(key)] = *it;
  }
  // One body given alone is the whole body: the other one the draft holds (the signature paragraph, a
  // quote, an earlier version) would otherwise go out beside it, and a reader whose program shows that
  // one would read it instead of what the agent wrote. A formatted body always gives the text part its
  // words, also beside a text of the agent's: the two parts of the sent message say the same, and the
  // user who reviews the send reads in each what every recipient gets.
  const auto html = arguments.find("html");
  if (arguments.contains("text") && html == arguments.end()) merged["html"] = nullptr;
  if (html != arguments.end() && html->is_string()) {
    merged["text"] = quillpost_mime::html_text(html->get_ref<const std::string&>());
  }
  auto read = quillpost_core::compose::read_draft_agent_json(merged.dump());
  if (!read) return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  if (read->text.size() > kMaxDraftTextBytes || (read->html && read->html->size() > kMaxDraftTextBytes) ||
      read->subject.size() > kMaxDraftSubjectBytes ||
      read->to.size() + read->cc.size() + read->bcc.size() > kMaxDraftRecipients ||
      read->attachments.size() > kMaxDraftAttachments) {
    return std::unexpected(protocol_error(texts::kDraftLimits));
  }
  draft = std::move(*read);
  return {};
}

// The draft record as a tool answers it.
std::expected<json, CoreError> draft_result(const Draft& draft) { return encoded(draft); }

ToolOutcome saved(quillpost_core::Core core, Grant grant, Draft draft) {
  QP_CO_AWAIT_CHECK(authorize_draft_operation(core, grant, draft));
  QP_CO_LET(auto stored, quillpost_core::compose::save_draft(core, std::move(draft)));
  co_return draft_result(stored);
}

std::expected<ComposeKind, CoreError> compose_kind(const json& arguments) {
  const auto it = arguments.find("kind");
  if (it == arguments.end() || !it->is_string()) return ComposeKind::New;
  const auto& kind = it->get_ref<const std::string&>();
  if (kind == "new") return ComposeKind::New;
  if (kind == "reply") return ComposeKind::Reply;
  if (kind == "reply_all") return ComposeKind::ReplyAll;
  if (kind == "forward") return ComposeKind::Forward;
  return std::unexpected(protocol_error(texts::kUnsupportedKind));
}

ToolOutcome draft_create(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(
      arguments, {"account_id", "kind", "source_id", "to", "cc", "bcc", "subject", "text", "html"}));
  auto account = QP_CO_TRY(scoped_account(arguments, context.grant));
  auto kind = QP_CO_TRY(compose_kind(arguments));
  auto named = QP_CO_TRY(optional_local_id(arguments, "source_id"));
  const std::optional<LocalId> source = named;
  if (source && kind == ComposeKind::New) co_return std::unexpected(protocol_error(texts::kReopenWithGet));
  auto core = QP_CO_TRY(tool_core(context));
  if (source) {
    QP_CO_AWAIT_CHECK(authorize_item(core, context.grant, *source));
  }
  QP_CO_LET(auto draft, quillpost_core::compose::new_draft(core, kind, source, account));
  if (draft.account_id != account) co_return std::unexpected(forbidden_error());
  QP_CO_CHECK(apply_draft_content(draft, arguments, kCreateContent));
  co_return co_await saved(core, context.grant, std::move(draft));
}

// The saved draft named under "id", opened for editing, within the grant.
boost::asio::awaitable<std::expected<std::pair<quillpost_core::Core, Draft>, CoreError>> opened_draft(
    json arguments, ToolContext context) {
  QP_CO_LET(auto item, authorized_message(std::move(arguments), context));
  QP_CO_LET(auto draft, quillpost_core::compose::new_draft_entry(item.core, ComposeKind::New, item.id));
  if (!draft.id || *draft.id != item.id) co_return std::unexpected(forbidden_error());
  QP_CO_CHECK(check_account_scope(context.grant, draft.account_id));
  co_return std::pair<quillpost_core::Core, Draft>{std::move(item.core), std::move(draft)};
}

ToolOutcome draft_get(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id"}));
  QP_CO_LET(auto opened, opened_draft(std::move(arguments), context));
  QP_CO_AWAIT_CHECK(authorize_draft_operation(opened.first, context.grant, opened.second));
  co_return draft_result(opened.second);
}

ToolOutcome draft_update(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(
      arguments, {"id", "revision", "to", "cc", "bcc", "subject", "text", "html", "attachments"}));
  QP_CO_LET(auto opened, opened_draft(arguments, context));
  auto revision = QP_CO_TRY(read_draft_revision(arguments));
  Draft draft = std::move(opened.second);
  if (!draft.revision || *draft.revision != revision) {
    co_return std::unexpected(conflict_error(texts::kRevisionChanged));
  }
  QP_CO_CHECK(apply_draft_content(draft, arguments, kUpdateContent));
  co_return co_await saved(opened.first, context.grant, std::move(draft));
}

ToolOutcome draft_discard(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id", "revision"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  auto revision = QP_CO_TRY(read_draft_revision(arguments));
  QP_CO_AWAIT_CHECK(quillpost_core::compose::discard_draft(item.core, item.id, revision));
  co_return json{{"id", item.id.to_string()}, {"status", "discarded"}};
}

// A private folder in the system's temporary location holding one file, removed with this object.
class StagedFile {
 public:
  static std::optional<StagedFile> write(const std::string& name, const std::string& content) {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error) return std::nullopt;
    std::string pattern = (base / "quillpost-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // a folder only its owner may open
    StagedFile staged{std::filesystem::path(pattern)};
    staged.file_ = staged.folder_ / name;
    std::ofstream out(staged.file_, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return std::nullopt;
    return staged;
  }
  StagedFile(StagedFile&& other) noexcept : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
    other.folder_.clear();
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit StagedFile(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

ToolOutcome draft_attach(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id", "revision", "filename", "data_base64"}));
  QP_CO_LET(auto opened, opened_draft(arguments, context));
  auto revision = QP_CO_TRY(read_draft_revision(arguments));
  if (!opened.second.revision || *opened.second.revision != revision) {
    co_return std::unexpected(conflict_error(texts::kRevisionChanged));
  }
  if (!context.grant.permissions.attachments) co_return std::unexpected(forbidden_error());
  QP_CO_AWAIT_CHECK(authorize_draft_operation(opened.first, context.grant, opened.second));
  auto name = QP_CO_TRY(required_text_argument(arguments, "filename", kMaxAttachmentNameBytes));
  if (!plain_filename(name)) co_return std::unexpected(protocol_error(texts::kPlainFilename));
  auto data = QP_CO_TRY(required_text_argument(arguments, "data_base64", kMaxAttachmentBase64Bytes));
  auto content = quillpost_platform::base64_decode(data, true);
  if (!content) co_return std::unexpected(protocol_error(texts::kInvalidBase64));
  if (content->empty() || content->size() > kMaxAttachmentBytes) {
    co_return std::unexpected(protocol_error(texts::kAttachmentSize));
  }
  auto staged = StagedFile::write(name, *content);
  if (!staged) co_return std::unexpected(protocol_error(texts::kStagingUnavailable));
  std::vector<std::filesystem::path> paths(1, staged->file());
  QP_CO_LET(auto attached, quillpost_core::compose::attach_files_at_revision(opened.first, *opened.second.id,
                                                                             std::move(paths), revision));
  co_return draft_result(attached);
}

json addresses_property() {
  return json{{"type", "array"},
              {"maxItems", kMaxDraftRecipients},
              {"items", object_schema({{"name", json{{"type", json::array({"string", "null"})}}},
                                       {"email", json{{"type", "string"}}}},
                                      {"email"})}};
}

json revision_property() { return json{{"type", "integer"}, {"minimum", 1}, {"maximum", UINT32_MAX}}; }

}  // namespace

std::expected<std::uint32_t, CoreError> read_draft_revision(const json& arguments) {
  const auto it = arguments.find("revision");
  const auto read = it == arguments.end() ? std::nullopt : argument_integer(*it);
  if (!read) return std::unexpected(protocol_error(texts::kRevisionRequired));
  const std::uint64_t value = *read;
  if (value == 0 || value > UINT32_MAX) return std::unexpected(protocol_error(texts::kInvalidRevision));
  return static_cast<std::uint32_t>(value);
}

bool plain_filename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const auto characters = quillpost_platform::unicode::decode_utf8(name);
  if (!characters) return false;
  for (const char32_t c : *characters) {
    if (quillpost_platform::unicode::is_control(c) || c == U'/' || c == U':' || c == U'\\') return false;
    // Formatting characters: the soft hyphen, zero-width and direction marks, embeddings, overrides and
    // isolates, invisible operators, the byte order mark and the interlinear annotation marks.
    if (c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
        (c >= 0xFFF9 && c <= 0xFFFB)) {
      return false;
    }
  }
  return true;
}

void add_drafting_tools(ToolRegistry& registry) {
  const json subject = json{{"type", "string"}, {"maxLength", kMaxDraftSubjectBytes}};
  const json body = json{{"type", "string"}, {"maxLength", kMaxDraftTextBytes}};
  const json html = json{{"type", json::array({"string", "null"})}, {"maxLength", kMaxDraftTextBytes}};
  registry.add(mutating_tool(
      "draft_create",
      "Create and save a draft, reply, reply-all or forward. Optional content fields replace the prepared "
      "fields.",
      object_schema({{"account_id", id_property("The account, as mail_accounts lists it.")},
                     {"kind", json{{"type", "string"},
                                   {"enum", json::array({"new", "reply", "reply_all", "forward"})}}},
                     {"source_id", id_property("The message replied to or forwarded.")},
                     {"to", addresses_property()},
                     {"cc", addresses_property()},
                     {"bcc", addresses_property()},
                     {"subject", subject},
                     {"text", body},
                     {"html", html}},
                    {"account_id"}),
      {&Permissions::drafts}, false, &draft_create));
  registry.add(reading_tool("draft_get", "Read an authorized saved draft and its edit revision.",
                            object_schema({{"id", id_property("The draft.")}}, {"id"}), &Permissions::drafts,
                            &draft_get));
  registry.add(mutating_tool(
      "draft_update",
      "Update a draft only when revision still matches. Attachments must be references to authorized source "
      "messages.",
      object_schema({{"id", id_property("The draft.")},
                     {"revision", revision_property()},
                     {"to", addresses_property()},
                     {"cc", addresses_property()},
                     {"bcc", addresses_property()},
                     {"subject", subject},
                     {"text", body},
                     {"html", html},
                     {"attachments", json{{"type", "array"}, {"maxItems", kMaxDraftAttachments}}}},
                    {"id", "revision"}),
      {&Permissions::drafts}, false, &draft_update));
  registry.add(
      mutating_tool("draft_discard", "Discard an exact saved draft revision.",
                    object_schema({{"id", id_property("The draft.")}, {"revision", revision_property()}},
                                  {"id", "revision"}),
                    {&Permissions::drafts}, true, &draft_discard));
  registry.add(mutating_tool(
      "draft_attach",
      "Add one bounded base64 attachment to an exact draft revision. Never accepts a filesystem path.",
      object_schema(
          {{"id", id_property("The draft.")},
           {"revision", revision_property()},
           {"filename", json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxAttachmentNameBytes}}},
           {"data_base64",
            json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxAttachmentBase64Bytes}}}},
          {"id", "revision", "filename", "data_base64"}),
      {&Permissions::drafts, &Permissions::attachments}, false, &draft_attach));
}

}  // namespace quillpost_agents::tools
