// Header lines and part structure of drafts and messages to send.

#include <algorithm>
#include <chrono>
#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/support/address_equality.hpp"
#include "quillpost_mime/message_builder.hpp"
#include "quillpost_mime/mime_writer.hpp"

namespace quillpost_mime {
namespace {

namespace qc = quillpost_contracts;
using qc::provider::ProviderError;
using qc::support::SenderMode;

// Every address goes out with its display name, an empty one (an empty quoted string) when it has none.
Mailbox mailbox(const qc::model::Address& a) { return Mailbox{a.name.value_or(std::string()), a.email}; }

// Keeps the order and any duplicates of the list, so a header shows what the user entered.
// Duplicates are dropped only from the envelope recipients, in build_send_mime.
AddressValue address_list(const std::vector<qc::model::Address>& list) {
  AddressValue v;
  for (const auto& a : list) v.items.emplace_back(mailbox(a));
  return v;
}

// The charset is fixed, so `body` must already be UTF-8. The `body_is_text` mark sets these parts
// apart from attachments, which leave it unset.
MimeNode text_part(std::string_view type, const std::string& body) {
  MimeNode node;
  node.headers.push_back({"Content-Type", ContentTypeValue{std::string(type), {{"charset", "utf-8"}}}});
  node.body = body;
  node.body_is_text = true;
  return node;
}

// Every part keeps its file name, an inline picture too, and a part read from a message keeps the
// disposition it came with: many programs give every part a content id, and a file forwarded from such a
// message would otherwise go out as an unnamed inline part, its name lost.
MimeNode attachment_part(const AttachmentContent& a) {
  MimeNode node;
  node.headers.push_back({"Content-Type", ContentTypeValue{a.mime_type, {}}});
  // A ByContentId part is inline only when it has an id for the HTML to point at. Without one it
  // becomes a plain attachment, since nothing in the body could show it.
  const bool in_place = a.disposition == PartDisposition::Inline ||
                        (a.disposition == PartDisposition::ByContentId && a.content_id.has_value());
  std::vector<std::pair<std::string, std::string>> parameters;
  // An unnamed attachment still gets an empty `filename` parameter, while an unnamed inline part
  // gets none.
  if (!a.filename.empty() || !in_place) parameters.emplace_back("filename", a.filename);
  node.headers.push_back(
      {"Content-Disposition", ContentTypeValue{in_place ? "inline" : "attachment", std::move(parameters)}});
  // The id is written whatever the disposition, so a part sent as an attachment keeps it too.
  if (a.content_id) node.headers.push_back({"Content-ID", MessageIdsValue{{*a.content_id}}});
  node.body = a.content;
  return node;
}

}  // namespace

// Shared by drafts and sending. `draft` adds what must stay out of a sent message: Bcc and the
// X-Quillpost fields. Input is not validated here beyond the receipt address, so callers run
// validate_message_input first.
std::expected<std::shared_ptr<const std::string>, ProviderError> build_message(const OutgoingMessage& m,
                                                                               bool draft,
                                                                               std::uint64_t limit) {
  const auto& o = m.options;
  std::vector<MimeHeader> headers;
  headers.push_back({"From", AddressValue{{mailbox(m.from)}}});
  headers.push_back({"Subject", TextValue{m.subject}});
  if (o.sender_mode == SenderMode::OnBehalf && m.sender)
    headers.push_back({"Sender", AddressValue{{mailbox(*m.sender)}}});
  // These fields let parse_message restore the options when a draft is opened again. It compares
  // the two mode words exactly, so both sides must change together. A missing owner or identity is
  // written as an empty value, which the parser reads back as unset.
  if (draft && o.sender_mode != SenderMode::Own) {
    headers.push_back(
        {"X-Quillpost-Sender-Mode", RawValue{o.sender_mode == SenderMode::OnBehalf ? "OnBehalf" : "SendAs"}});
    headers.push_back({"X-Quillpost-Delegated-Owner", RawValue{o.delegated_owner.value_or("")}});
    headers.push_back({"X-Quillpost-Delegated-Identity", RawValue{o.delegated_identity.value_or("")}});
  }
  headers.push_back({"Importance", RawValue{std::string(qc::support::importance_header_value(o.priority))}});
  headers.push_back({"X-Priority", RawValue{std::string(qc::support::x_priority_value(o.priority))}});
  if (o.request_read_receipt) {
    // The address goes into a raw field, so it is checked first. build_send_mime has checked it
    // already, but for a draft this is the only mailbox check shown, and a draft with the receipt
    // option fails here.
    if (!is_valid_mailbox(m.from.email)) {
      return std::unexpected(protocol_error("Choose a valid sender before requesting a read receipt"));
    }
    headers.push_back({"Disposition-Notification-To", RawValue{m.from.email}});
  }
  // For a sent message the request travels in `delivery_receipt` of the submission instead of in a
  // header.
  if (draft && o.request_delivery_receipt)
    headers.push_back({"X-Quillpost-Delivery-Receipt", RawValue{"true"}});
  if (!m.to.empty()) headers.push_back({"To", address_list(m.to)});
  if (!m.cc.empty()) headers.push_back({"Cc", address_list(m.cc)});
  // Sent bytes never name the Bcc recipients; they are reached through the envelope list alone.
  if (draft && !m.bcc.empty()) headers.push_back({"Bcc", address_list(m.bcc)});
  if (!m.reply_to.empty()) headers.push_back({"Reply-To", address_list(m.reply_to)});
  if (m.message_id) headers.push_back({"Message-ID", MessageIdsValue{{*m.message_id}}});
  if (m.in_reply_to) headers.push_back({"In-Reply-To", MessageIdsValue{{*m.in_reply_to}}});
  if (!m.references.empty()) headers.push_back({"References", MessageIdsValue{m.references}});

  // The comparison is case-sensitive, so it relies on the names being spelled as they are pushed
  // above. `headers` is captured by reference, so each call sees the fields added so far.
  auto lacks = [&](std::string_view name) {
    return std::none_of(headers.begin(), headers.end(), [&](const MimeHeader& h) { return h.name == name; });
  };
  // An id given by the caller is kept; a new one is made only when there is none.
  if (lacks("Message-ID")) headers.push_back({"Message-ID", MessageIdsValue{{new_message_id()}}});
  if (lacks("Date")) {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    headers.push_back({"Date", DateValue{now.count()}});
  }
  if (lacks("MIME-Version")) headers.push_back({"MIME-Version", RawValue{"1.0"}});

  // The plain part is always present, even when the text is empty. With HTML and files the tree
  // becomes mixed(alternative(plain, html), files...); with neither, the plain part is the top.
  MimeNode body = text_part("text/plain", m.text);
  if (m.html) {
    MimeNode alternative;
    alternative.multipart = true;
    alternative.headers.push_back({"Content-Type", ContentTypeValue{"multipart/alternative", {}}});
    // Plain text goes before HTML because readers take the last alternative they can show as the
    // preferred one. Swapping them would make mail programs favour the plain version.
    alternative.children.push_back(std::move(body));
    alternative.children.push_back(text_part("text/html", *m.html));
    body = std::move(alternative);
  }
  if (!m.attachments.empty()) {
    MimeNode mixed;
    mixed.multipart = true;
    mixed.headers.push_back({"Content-Type", ContentTypeValue{"multipart/mixed", {}}});
    mixed.children.push_back(std::move(body));
    for (const AttachmentContent& a : m.attachments) mixed.children.push_back(attachment_part(a));
    body = std::move(mixed);
  }
  // The message headers come first, then the top part's own.
  headers.insert(headers.end(), std::make_move_iterator(body.headers.begin()),
                 std::make_move_iterator(body.headers.end()));
  // The body's own headers have been moved to the end of `headers` by now, so overwriting them
  // loses nothing. Assigning before that insert would drop the top Content-Type.
  body.headers = std::move(headers);
  return write_mime(body, limit);
}

std::expected<std::shared_ptr<const std::string>, ProviderError> build_draft_mime(const OutgoingMessage& m,
                                                                                  std::uint64_t max_size) {
  if (auto valid = validate_message_input(m); !valid) return std::unexpected(std::move(valid.error()));
  // A caller can lower the size limit but not raise it above MAX_MIME_BYTES.
  return build_message(m, /*draft=*/true, std::min(max_size, MAX_MIME_BYTES));
}

// Checks every address before building any bytes, then returns the message together with its
// envelope, because the two differ: Bcc is only in the envelope and Reply-To only in the headers.
std::expected<OutgoingSubmission, ProviderError> build_send_mime(const OutgoingMessage& m,
                                                                 std::uint64_t max_size) {
  if (auto valid = validate_message_input(m); !valid) return std::unexpected(std::move(valid.error()));
  // Holds pointers into `m`, not copies, so `m` must stay unchanged while the list is in use.
  std::vector<const qc::model::Address*> all{&m.from};
  if (m.sender) all.push_back(&*m.sender);
  for (const auto* list : {&m.to, &m.cc, &m.bcc, &m.reply_to}) {
    for (const auto& a : *list) all.push_back(&a);
  }
  for (const auto* a : all) {
    if (!is_valid_mailbox(a->email)) {
      return std::unexpected(
          protocol_error("Enter a valid ASCII mailbox address; international domains need their ASCII form"));
    }
  }
  OutgoingSubmission out;
  // One entry per mailbox, with the first spelling kept: an address in both To and Cc is delivered
  // to once. The scan is quadratic in the number of recipients.
  for (const auto* list : {&m.to, &m.cc, &m.bcc}) {
    for (const auto& a : *list) {
      bool seen = std::any_of(out.recipients.begin(), out.recipients.end(), [&](const std::string& r) {
        return quillpost_contracts::support::addresses_equal(r, a.email);
      });
      if (!seen) out.recipients.push_back(a.email);
    }
  }
  if (out.recipients.empty())
    return std::unexpected(protocol_error("Add at least one recipient before sending"));
  auto bytes = QP_TRY(build_message(m, /*draft=*/false, std::min(max_size, MAX_MIME_BYTES)));
  // The delegate, when there is one, is the envelope sender, whatever the sender mode says.
  out.envelope_from = m.sender ? m.sender->email : m.from.email;
  out.delivery_receipt = m.options.request_delivery_receipt;
  out.message = std::move(bytes);
  return out;
}

}  // namespace quillpost_mime
