/*
 * Opens drafts for the editor: blank ones, replies, forwards and saved drafts. open_draft picks
 * the account, lets start_draft set the sender and signature, and for an answer adds the subject,
 * recipients, quoted original and attachments. A saved draft takes a shorter path through
 * open_saved_draft and draft_from_saved, and the writer uses the latter for the answer to a save.
 * These steps read from the store and write nothing themselves; a new draft has no id or revision
 * until it is saved. The coroutines at the end run the work as store jobs.
 */
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/object/text_values.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "compose_internal.hpp"
#include "core_task_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/mail/compose/inline_pictures.hpp"
#include "quillpost_core/mail/compose/senders.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_mime/images/compose_html.hpp"
#include "quillpost_mime/quoted_html.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_core::compose {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::behaviour_of;
using quillpost_store::Store;

namespace {

// A limit in bytes, applied separately to the original's text and to its HTML.
constexpr std::size_t kMaxQuotedBody = 5'592'405;

// Folds just A to Z and compares other bytes as they are, so the result does not depend on the
// locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// "<p>", the escaped text with line feeds as "<br>", "</p>" ("<p></p>" for an empty text).
std::string paragraph(std::string_view text) {
  std::string out = "<p>";
  // Escaping comes before the line breaks are inserted; the other way round, the inserted tags
  // would be escaped as well.
  for (const char c : escape_html_text(text)) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out + "</p>";
}

/// The stored source message with its body and parse.
struct ComposeSource {
  model::Message message;
  // Kept next to the parse because inline pictures are extracted from these bytes later.
  std::string raw;
  quillpost_mime::ParsedMessage parsed;
};

std::expected<ComposeSource, CoreError> load_compose_source(const Store& store, std::int64_t source_id) {
  auto message = QP_TRY(detail::load_message_with_body(store, source_id));
  auto raw = QP_TRY(detail::read_message_body(store, message));
  auto parsed = QP_TRY(detail::parse_stored_message(store, raw, message));
  return ComposeSource{std::move(message), std::move(raw), std::move(parsed)};
}

// Decides whether an account may start a draft. A missing profile or wanted account sets no
// restriction, whereas a profile with no members rules out every account.
bool eligible(const model::Account& account, bool mobile,
              const std::optional<std::vector<std::int64_t>>& profile, std::optional<LocalId> wanted) {
  if (profile && std::find(profile->begin(), profile->end(), account.id.value()) == profile->end())
    return false;
  if (wanted && account.id != *wanted) return false;
  if (mobile && !behaviour_of(account.kind).composes_on_mobile) return false;
  if (!account.capabilities.mail || !account.capabilities.drafts_on_server) return false;
  // start_draft dereferences the primary identity without a check, so an account that has none
  // must not be chosen.
  return primary_identity(account).has_value();
}

std::optional<model::Identity> identity_for_folder_owner(const Store& store, const model::Account& account,
                                                         LocalId folder_id) {
  auto folder = quillpost_store::get_folder(store, folder_id.value());
  // A folder that cannot be read counts as having no owner, and the caller then falls back to the
  // primary identity.
  if (!folder || !folder->owner) return std::nullopt;
  for (const auto& identity : account.identities) {
    if (addresses_equal(identity.email, *folder->owner)) return identity;
  }
  return std::nullopt;
}

/// Whether any of `addresses` is one of the account's identities.
bool find_address_matching_identity(const std::vector<model::Address>& addresses,
                                    const std::vector<model::Identity>& identities) {
  return std::ranges::any_of(addresses, [&](const model::Address& address) {
    return std::ranges::any_of(identities, [&](const model::Identity& identity) {
      return addresses_equal(address.email, identity.email);
    });
  });
}

/// Adds `address` to `list` unless it is one of the account's identities or already taken.
void add_reply_recipient(std::vector<model::Address>& list, std::vector<std::string>& taken,
                         const model::Account& account, const model::Address& address) {
  for (const auto& identity : account.identities) {
    if (addresses_equal(identity.email, address.email)) return;
  }
  // The list of taken addresses is shared between To and Cc, so somebody named in both ends up
  // just in the one filled first.
  for (const auto& seen : taken) {
    if (addresses_equal(seen, address.email)) return;
  }
  taken.push_back(address.email);
  list.push_back(address);
}

std::string format_sent(const quillpost_contracts::DateTime& when) {
  // Formatted in UTC and labelled so, which makes the quoted header independent of the device's
  // time zone.
  const std::time_t seconds = static_cast<std::time_t>(when.unix_seconds);
  return fmt::format("{:%Y-%m-%d %H:%M} UTC", fmt::gmtime(seconds));
}

// The account a new draft is written from: the source message's own account when it may compose (as
// a member of the active profile, on a device whose policy allows it), otherwise the first eligible one;
// also answers whether the device runs under a mobile policy.
std::expected<std::pair<model::Account, bool>, CoreError> choose_account(
    const Store& store, ComposeKind kind, const std::optional<ComposeSource>& source,
    std::optional<LocalId> account_id) {
  auto accounts = quillpost_store::accounts::list_accounts(store);
  if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
  std::optional<std::vector<std::int64_t>> profile;
  // The active profile narrows the choice just for a blank message with no account named. A reply
  // or an explicit account may go outside it.
  if (!source && kind == ComposeKind::New && !account_id) {
    auto members = quillpost_store::accounts::active_profile_members(store);
    if (!members) return std::unexpected(storage_error_to_core(members.error()));
    profile = std::move(*members);
  }
  bool mobile = false;
  {
    // The inner scope gives the reader connection back before the accounts are compared.
    auto reader = quillpost_store::reader_connection(store);
    if (!reader) return std::unexpected(storage_error_to_core(reader.error()));
    auto policy = quillpost_store::has_mobile_device_policy(reader->db());
    if (!policy) return std::unexpected(storage_error_to_core(policy.error()));
    mobile = *policy;
  }
  const model::Account* chosen = nullptr;
  if (source) {
    for (const auto& account : *accounts) {
      // The wanted account applies here too, so naming another account overrides the source's own.
      if (account.id == source->message.account_id && eligible(account, mobile, profile, account_id))
        chosen = &account;
    }
  }
  // Covers both a message without a source and a source whose account may not compose.
  if (!chosen) {
    for (const auto& account : *accounts) {
      if (eligible(account, mobile, profile, account_id)) {
        chosen = &account;
        break;
      }
    }
  }
  if (!chosen) return std::unexpected(protocol_error("Add an email account before composing"));
  // The pointer refers into the local account list, so the account is copied out before that list
  // goes away.
  return std::pair{*chosen, mobile};
}

// The draft before any quoting: the account, the sender and its signature, and the delegation when the
// source lies in a shared mailbox that the account may send for.
Draft start_draft(const Store& store, const model::Account& account,
                  const std::optional<ComposeSource>& source) {
  std::optional<model::Identity> identity;
  // A message in a shared folder is answered with the identity that matches the folder's owner, if
  // the account has one.
  if (source) identity = identity_for_folder_owner(store, account, source->message.folder_id);
  if (!identity) identity = primary_identity(account);

  Draft draft;
  draft.account_id = account.id;
  draft.identity_email = identity->email;
  if (identity->signature_text && !detail::trim_white_space(*identity->signature_text).empty()) {
    draft.text = *identity->signature_text;
  } else {
    // Without a usable signature the sender's name closes the message. The text stays empty when
    // plain_sender_name rejects the name.
    draft.text = plain_sender_name(identity->name);
  }
  if (identity->signature_html) draft.html = quillpost_mime::mark_quoted_html(*identity->signature_html, {});

  if (source) {
    auto folder = quillpost_store::get_folder(store, source->message.folder_id.value());
    // Delegation is set up just when the permission check agrees; otherwise the draft keeps its
    // default options and is sent as the identity itself.
    if (folder && folder->owner && may_send_for_owner(store, account, *folder->owner)) {
      draft.options.sender_mode = quillpost_contracts::support::SenderMode::OnBehalf;
      draft.options.delegated_owner = *folder->owner;
      draft.options.delegated_identity = identity->email;
    }
  }
  return draft;
}

// "Re:" or "Fwd:" before the original subject, unless it starts with that prefix already.
std::string answer_subject(ComposeKind kind, const std::string& original) {
  const std::string_view prefix = kind == ComposeKind::Forward ? "Fwd:" : "Re:";
  // The comparison ignores case: replying to "RE: Lunch" keeps it as it is, while forwarding it
  // gives "Fwd: RE: Lunch".
  if (original.size() >= prefix.size() && ascii_iequals(original.substr(0, prefix.size()), prefix)) {
    return original;
  }
  return std::string(prefix) + " " + original;
}

// A reply's recipients (Reply-To, else the sender, else, for the account's own message, its recipients;
// Reply all adds the other recipients) and the conversation headers that tie it to the original.
void address_reply(Draft& draft, ComposeKind kind, const quillpost_mime::ParsedMessage& parsed,
                   const model::Account& account) {
  const auto& original = parsed.message;
  // A Reply-To list takes precedence, even when the message came from the account itself.
  std::vector<model::Address> answer = original.reply_to;
  if (answer.empty()) {
    answer = original.from;
    // The account's own message (one of its senders is the account) is answered to its recipients.
    if (!original.from.empty() && find_address_matching_identity(original.from, account.identities))
      answer = original.to;
  }
  std::vector<std::string> taken;
  // The account's own addresses are dropped on the way, so To can stay empty if the original names
  // nobody else.
  for (const auto& address : answer) add_reply_recipient(draft.to, taken, account, address);
  if (kind == ComposeKind::ReplyAll) {
    for (const auto& address : original.to) add_reply_recipient(draft.to, taken, account, address);
  }
  for (const auto& address : original.cc) add_reply_recipient(draft.cc, taken, account, address);
  draft.in_reply_to = original.message_id;
  draft.references = parsed.references;
  // When the original has no References, its In-Reply-To stands in for the missing chain. An
  // original B that answered A then gives [A, B] after the next step.
  if (draft.references.empty() && parsed.in_reply_to) draft.references.push_back(*parsed.in_reply_to);
  // The original's own id must close the chain; the comparison with the last entry avoids adding
  // it twice.
  if (draft.in_reply_to && (draft.references.empty() || draft.references.back() != *draft.in_reply_to)) {
    draft.references.push_back(*draft.in_reply_to);
  }
}

// The header above the quoted original, as text lines and as HTML.
struct QuoteHeader {
  std::string text;
  std::string html;
};

QuoteHeader quote_header(const ComposeSource& source) {
  const auto& original = source.parsed.message;
  // The time in the message's own header is preferred, then the stored sent time, and the time of
  // receipt is the last resort.
  quillpost_contracts::DateTime sent = source.message.received_at;
  if (original.sent_at) {
    sent = *original.sent_at;
  } else if (source.message.sent_at) {
    sent = *source.message.sent_at;
  }
  const std::pair<std::string_view, std::string> entries[] = {
      {"From", format_address_list(original.from)},
      {"Sent", format_sent(sent)},
      {"To", format_address_list(original.to)},
      {"Cc", format_address_list(original.cc)},
      {"Subject", original.subject},
  };
  QuoteHeader header{"", "<hr><p>"};
  for (const auto& [key, value] : entries) {
    // Empty fields such as Cc are left out, but Subject keeps its line even when it is blank.
    if (value.empty() && key != "Subject") continue;
    header.text += fmt::format("{}: {}\n", key, value);
    // Names and subjects come from the sender, so they are escaped for HTML; the text version
    // takes them unchanged.
    header.html += fmt::format("<strong>{}:</strong> {}<br>", key, escape_html_text(value));
  }
  header.html += "</p>";
  return header;
}

// Every line of the original text with "> " before it (line ends without their carriage return).
std::string quote_lines(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // "a\r\nb" becomes "> a\n> b\n". A final line without a line feed keeps its carriage return,
    // and a trailing line feed adds no extra quoted line.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "> ";
    out += line;
    out += "\n";
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

// The original's HTML made safe for the editor (its text as paragraphs when it has none), with the inline
// pictures it still shows; a reply carries those pictures along as attachments.
std::string quote_html(Draft& draft, ComposeKind kind, const ComposeSource& source,
                       std::vector<std::string>& referenced) {
  const quillpost_mime::ParsedMessage& parsed = source.parsed;
  std::string quoted;
  if (parsed.html && !detail::trim_white_space(*parsed.html).empty()) {
    // Only pictures the HTML really points at count as referenced. The sanitizer is given that
    // list, and the caller needs it again to mark the finished document.
    const auto sources = quillpost_mime::images::collect_image_sources(*parsed.html);
    for (const auto& picture : inline_pictures::inline_image_from_part(source.raw, parsed)) {
      if (std::find(sources.begin(), sources.end(), picture.content_id) != sources.end()) {
        referenced.push_back(picture.content_id);
      }
    }
    quoted = quillpost_mime::images::sanitize_compose_html(*parsed.html, referenced);
  } else {
    quoted = paragraph(parsed.text);
  }
  // A forward already received the complete attachment list in open_draft, so adding the pictures
  // here would duplicate them.
  if (kind != ComposeKind::Forward) {
    for (auto& attachment : source_attachments(source.message, parsed)) {
      if (attachment.content_id &&
          std::find(referenced.begin(), referenced.end(), *attachment.content_id) != referenced.end()) {
        draft.attachments.push_back(std::move(attachment));
      }
    }
  }
  return quoted;
}

std::expected<Draft, CoreError> open_draft(const Store& store, ComposeKind kind,
                                           std::optional<LocalId> source_id,
                                           std::optional<LocalId> account_id) {
  // For a new message a source id means a saved draft to reopen, not a message to answer.
  if (kind == ComposeKind::New && source_id) return open_saved_draft(store, *source_id);

  std::optional<ComposeSource> source;
  if (source_id) {
    auto loaded = QP_TRY(load_compose_source(store, source_id->value()));
    source = std::move(loaded);
  }
  if (kind != ComposeKind::New && !source) {
    return std::unexpected(protocol_error("Choose a message to reply to or forward"));
  }

  auto chosen = QP_TRY(choose_account(store, kind, source, account_id));
  const auto& [account, mobile] = chosen;
  // The sender and signature must be in place first, because the quoting steps below wrap
  // themselves around the signature.
  Draft draft = start_draft(store, account, source);

  // A new message starts as HTML on the desktop, with the signature as its only paragraph.
  if (kind == ComposeKind::New && !mobile && !draft.html) draft.html = paragraph(draft.text);
  if (!source) return draft;

  const quillpost_mime::ParsedMessage& parsed = source->parsed;
  draft.subject = answer_subject(kind, parsed.message.subject);
  if (kind == ComposeKind::Forward) draft.attachments = source_attachments(source->message, parsed);
  if (kind == ComposeKind::Reply || kind == ComposeKind::ReplyAll)
    address_reply(draft, kind, parsed, account);

  // Checked before the quote is built, so an oversized original is refused without being sanitized
  // and copied.
  if (parsed.text.size() > kMaxQuotedBody || (parsed.html && parsed.html->size() > kMaxQuotedBody)) {
    return std::unexpected(protocol_error("This message is too large to quote in the editor"));
  }
  const QuoteHeader header = quote_header(*source);
  std::vector<std::string> referenced;
  const std::string quoted = quote_html(draft, kind, *source, referenced);

  // The reply is written above the quote: an empty paragraph, the signature, then the quoted original.
  const std::string signature = draft.html ? *draft.html : text_to_html_paragraph(draft.text);
  const std::string document = "<p></p>" + signature + "<blockquote data-quillpost-quoted=\"true\">" +
                               header.html + quoted + "</blockquote>";
  draft.html = quillpost_mime::mark_quoted_html(document, referenced);
  // The plain version mirrors the HTML: two line feeds, the signature, a blank line, the header
  // lines, another blank line and the "> " lines.
  draft.text = "\n\n" + draft.text + "\n\n" + header.text + "\n" + quote_lines(parsed.text);
  return draft;
}

}  // namespace

// Gives the name as a signature, or an empty string if it does not look like a person's name:
// blank, over 100 bytes, an address or URL, not plain text, or a generic account label in whatever
// case.
std::string plain_sender_name(std::string_view name) {
  const std::string_view trimmed = detail::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > 100) return {};
  if (trimmed.find('@') != std::string_view::npos || trimmed.find("://") != std::string_view::npos) return {};
  if (!detail::is_plain_text(trimmed)) return {};
  for (std::string_view generic : {"msn", "mail", "work", "gmail", "outlook", "personal"}) {
    if (ascii_iequals(trimmed, generic)) return {};
  }
  return std::string(trimmed);
}

std::string escape_html_text(std::string_view text) { return quillpost_core::escape_html_markup(text); }

// Unlike paragraph, it gives nothing at all for an empty text.
std::string text_to_html_paragraph(std::string_view text) {
  if (text.empty()) return {};
  return paragraph(text);
}

// Joins the entries with commas as "Name <address>", or the bare address when the name is missing
// or empty. The result is raw text, which the HTML header escapes itself.
std::string format_address_list(const std::vector<model::Address>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out += ", ";
    if (address.name && !address.name->empty()) {
      out += fmt::format("{} <{}>", *address.name, address.email);
    } else {
      out += address.email;
    }
  }
  return out;
}

// Makes references to the message's parts without copying their bytes; the writer fetches those at
// save time.
std::vector<DraftAttachment> source_attachments(const model::Message& message,
                                                const quillpost_mime::ParsedMessage& parsed) {
  std::vector<DraftAttachment> out;
  for (const auto& part : parsed.message.attachments) {
    DraftAttachment attachment;
    attachment.source_id = message.id;
    // The writer compares this with the stored body when saving and refuses the attachment if they
    // differ.
    attachment.fingerprint = message.blob_ref;
    attachment.part_id = part.part_id;
    attachment.filename = part.filename;
    attachment.mime_type = part.mime_type;
    attachment.size = part.size;
    attachment.content_id = part.content_id;
    out.push_back(std::move(attachment));
  }
  return out;
}

// Reads the body from the store and parses it, then shares the conversion with the save path, so
// reopening and saving build the draft in the same way.
std::expected<Draft, CoreError> open_saved_draft(const Store& store, LocalId draft_id) {
  auto managed = quillpost_store::load_editable_draft(store, draft_id.value());
  if (!managed) return std::unexpected(storage_error_to_core(managed.error()));
  auto raw = QP_TRY(detail::read_message_body(store, managed->message));
  auto parsed = QP_TRY(detail::parse_stored_message(store, raw, managed->message));
  return draft_from_saved(*managed, parsed);
}

std::expected<Draft, CoreError> draft_from_saved(const quillpost_store::ManagedDraft& managed,
                                                 const quillpost_mime::ParsedMessage& parsed) {
  const auto& original = parsed.message;
  // The first From entry is read below, so an empty list has to be refused here.
  if (original.from.empty()) return std::unexpected(protocol_error("Draft has no sender"));
  Draft draft;
  draft.id = managed.message.id;
  draft.revision = managed.revision;
  draft.account_id = managed.message.account_id;
  // With delegation, From names the mailbox owner, so the writing identity is taken from the
  // options instead. Using From would make the next save look for the owner among the senders.
  draft.identity_email =
      parsed.options.delegated_identity ? *parsed.options.delegated_identity : original.from.front().email;
  draft.to = original.to;
  draft.cc = original.cc;
  draft.bcc = original.bcc;
  draft.subject = original.subject;
  draft.text = parsed.text;
  draft.references = parsed.references;
  draft.in_reply_to = parsed.in_reply_to;
  draft.options = parsed.options;
  // The references point at the saved draft's own body, so the next save takes the attachments
  // from this revision and no longer from the message they first came from.
  draft.attachments = source_attachments(managed.message, parsed);
  if (parsed.html) {
    std::vector<std::string> content_ids;
    for (const auto& attachment : draft.attachments) {
      if (attachment.content_id) content_ids.push_back(*attachment.content_id);
    }
    draft.html = quillpost_mime::mark_quoted_html(*parsed.html, content_ids);
  }
  return draft;
}

// Runs the whole opening in one store job, with the arguments captured by value.
boost::asio::awaitable<std::expected<Draft, CoreError>> new_draft(Core core, ComposeKind kind,
                                                                  std::optional<LocalId> source_id,
                                                                  std::optional<LocalId> account_id) {
  auto job = [kind, source_id, account_id](const Store& store) {
    return open_draft(store, kind, source_id, account_id);
  };
  auto done = co_await quillpost_core::detail::run_core_task(core, job);
  co_return done;
}

// The entry without an account argument, which leaves the choice to choose_account.
boost::asio::awaitable<std::expected<Draft, CoreError>> new_draft_entry(Core core, ComposeKind kind,
                                                                        std::optional<LocalId> source_id) {
  auto done = co_await new_draft(core, kind, source_id, std::nullopt);
  co_return done;
}

boost::asio::awaitable<std::expected<std::vector<quillpost_store::message_rows::MessageRow>, CoreError>>
thread_history(Core core, LocalId source_id) {
  // This job returns the store's own error type, so it goes through run_storage_task and not
  // run_core_task as the draft jobs do.
  auto job = [source_id](const Store& store)
      -> std::expected<std::vector<quillpost_store::message_rows::MessageRow>, quillpost_store::StoreError> {
    return quillpost_store::list_thread_history(store, source_id.value());
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

}  // namespace quillpost_core::compose
