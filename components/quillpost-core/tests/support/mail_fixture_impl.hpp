/*
 * Fills a Core's store with accounts, folders and messages for tests, and builds the mail text and
 * pictures they contain. Server data goes through the store's own functions, while local messages
 * are inserted with plain SQL. Calls build on each other: add_account gives the id that
 * add_folders needs, and add_folders records the remote ids that add_message looks up. The fixture
 * also remembers a sync token for each folder, so successive messages form a continuous chain of
 * deltas. The MIME and PNG builders are independent of the store and return plain strings.
 */
#pragma once
// Definitions of the mail fixture (header only: the test program is built from the *_test.cpp files).

#include <filesystem>

#include <fstream>
#include <sstream>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::testing {

namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

inline void MailFixture::SetUp() { open_or_fail(); }

inline std::int64_t MailFixture::add_account(
    const std::string& email, model::AccountKind kind, std::vector<model::Identity> identities,
    std::optional<quillpost_contracts::provider::CapabilitySet> capabilities) {
  support::AccountSettings s;
  s.kind = kind;
  s.email = email;
  s.display_name = "Mail";
  s.colour = "#112233";
  // Accounts of other kinds get no endpoints.
  if (kind == model::AccountKind::Imap) s.endpoints = {{"imap_url", "imaps://imap.example.test:993"}};
  auto added = quillpost_store::add_account(core().store(), s, std::nullopt);
  EXPECT_TRUE(added) << (added ? "" : added.error().debug_string());
  if (!added) return 0;
  quillpost_contracts::provider::CapabilitySet caps;
  // Given capabilities replace the default set as a whole and are not merged with it. A test that
  // passes its own must therefore switch on mail itself if it needs it.
  if (capabilities) {
    caps = *capabilities;
  } else {
    caps.mail = true;
    caps.mail_import = true;
    caps.drafts_on_server = true;
    caps.folder_hierarchy = true;
  }
  // The account's own address is added only to an empty list. Identities passed by the test are
  // used exactly as given, including which of them is the default.
  if (identities.empty()) {
    model::Identity own;
    own.name = "Owner";
    own.email = email;
    own.is_default = true;
    identities.push_back(own);
  }
  // Adding the account stores just its settings. This second step records the capabilities and
  // identities that a successful connection would have brought.
  auto connected = quillpost_store::record_account_connected(core().store(), added->id, caps, identities);
  EXPECT_TRUE(connected) << (connected ? "" : connected.error().debug_string());
  return added->id.value();
}

inline std::map<std::string, std::int64_t> MailFixture::add_folders(std::int64_t account,
                                                                    const std::vector<FolderSpec>& specs) {
  const LocalId id = LocalId::from_row(account);
  std::vector<support::RemoteFolder> list;
  for (const auto& spec : specs) {
    support::RemoteFolder f;
    f.remote = RemoteRef{id, spec.remote_id, std::nullopt};
    f.name = spec.remote_id;
    // The path covers one level of parent: "b" under "a" becomes "a/b", and "c" under "b" becomes
    // "b/c".
    f.full_path = spec.parent ? *spec.parent + "/" + spec.remote_id : spec.remote_id;
    if (spec.parent) f.parent = RemoteRef{id, *spec.parent, std::nullopt};
    f.role = spec.role;
    f.shared_role = spec.shared_role;
    f.owner = spec.owner;
    // A folder counts as shared exactly when the test names an owner.
    f.is_shared = spec.owner.has_value();
    f.can_remove_items = spec.can_remove_items;
    f.can_add_items = spec.can_add_items;
    f.can_mark_seen = spec.can_mark_seen;
    f.is_virtual = spec.is_virtual;
    list.push_back(f);
  }
  auto applied = quillpost_store::remote::apply_server_folders(core().store(), account, list);
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().debug_string());
  std::map<std::string, std::int64_t> ids;
  if (applied) {
    for (const auto& folder : *applied) {
      ids[folder.remote.remote_id] = folder.id.value();
      // The reverse map is kept for add_message, which receives a row id but has to name the
      // folder by its remote id. If applying the list failed, neither map gains an entry.
      folder_remote_[folder.id.value()] = folder.remote.remote_id;
    }
  }
  return ids;
}

inline std::int64_t MailFixture::add_message(std::int64_t account, std::int64_t folder,
                                             const std::string& remote_id, const std::string& raw,
                                             std::int64_t received, bool cached) {
  const LocalId id = LocalId::from_row(account);
  // The folder must come from add_folders, because an unknown id would silently yield an empty
  // remote id here.
  const RemoteRef folder_ref{id, folder_remote_[folder], std::nullopt};
  quillpost_mime::MessageMeta meta;
  meta.received_at = quillpost_contracts::DateTime{received, 0};
  auto parsed = quillpost_mime::parse_message(raw, folder_ref, meta);
  EXPECT_TRUE(parsed);
  if (!parsed) return 0;
  // The parsed headers are kept, while identity, folder, time and size are set as a server would
  // report them.
  support::RemoteMessage envelope = parsed->message;
  envelope.remote = RemoteRef{id, remote_id, std::nullopt};
  envelope.folder = folder_ref;
  envelope.received_at = meta.received_at;
  envelope.size = raw.size();
  // The delta carries no attachments. They are handed over with the body below, so a message with
  // `cached` false has none recorded from here.
  envelope.attachments.clear();

  quillpost_store::FolderDeltaBatch batch;
  batch.folder_id = LocalId::from_row(folder);
  batch.delta.messages = {envelope};
  // The lookup has to come before tokens_[folder] below, which inserts an empty token. The first
  // message of a folder thus expects no token and leaves "x"; the second expects "x" and leaves
  // "xx".
  if (auto token = tokens_.find(folder); token != tokens_.end()) batch.expected_token = token->second;
  batch.delta.checkpoint = tokens_[folder] + "x";
  auto applied =
      quillpost_store::apply_server_mail_delta(core().store(), account, {batch}, true, std::nullopt, false);
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().debug_string());
  tokens_[folder] = batch.delta.checkpoint;
  // The delta call's result is not used to find the row, so the id is looked up by account and
  // remote id. It is -1 if the message was not stored.
  const std::int64_t message =
      query_int("SELECT id FROM messages WHERE account_id=" + std::to_string(account) + " AND remote_id='" +
                remote_id + "'");
  if (cached) {
    // Only the subject and the plain text become searchable; the other terms stay empty.
    quillpost_store::SearchDocument terms{envelope.subject, "", "", parsed->text, ""};
    std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    auto committed = quillpost_store::content_cache::commit_downloaded_body(
        core().store(), message, envelope.remote, bytes, terms, parsed->message.attachments, std::nullopt);
    EXPECT_TRUE(committed) << (committed ? "" : committed.error().debug_string());
  }
  return message;
}

inline std::int64_t MailFixture::add_local_folder(const std::string& name) {
  auto folder =
      quillpost_store::create_folder(core().store(), core().local_folders().value(), std::nullopt, name);
  EXPECT_TRUE(folder) << (folder ? "" : folder.error().debug_string());
  return folder ? folder->id.value() : 0;
}

// One number serves as both thread id and message id, counting up from 900000, so each message has
// a thread of its own. The subject is pasted into the SQL and must not contain a single quote.
inline std::int64_t MailFixture::add_local_message(std::int64_t folder, const std::string& subject) {
  const std::int64_t id = next_local_message_++;
  const std::string account = std::to_string(core().local_folders().value());
  exec_sql("INSERT INTO threads(id,account_id) VALUES(" + std::to_string(id) + "," + account + ")");
  exec_sql(
      "INSERT INTO "
      "messages(id,account_id,folder_id,thread_id,size,received_at,to_json,cc_json,subject,snippet,"
      "from_json) VALUES(" +
      std::to_string(id) + "," + account + "," + std::to_string(folder) + "," + std::to_string(id) +
      ",10,0,'[]','[]','" + subject + "','','[]')");
  return id;
}

inline std::string MailFixture::mime_fixture(const std::string& name) {
  // The build has to define QP_MIME_FIXTURES as the fixture directory. Binary mode below keeps the
  // CRLF line ends intact.
  const auto root = std::filesystem::path(QP_MIME_FIXTURES);
  std::ifstream in(root / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << (root / name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace fixture_detail {

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the highest byte first, as PNG requires: 0x01020304 becomes the bytes 01 02 03 04.
inline void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, but the checksum covers type and data together. An empty IEND
// chunk is therefore 12 bytes: a zero length, four type bytes and the checksum.
inline void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

// Base64 in lines of 76 characters, as a MIME body carries it.
inline std::string base64(std::string_view bytes) {
  const std::string out = quillpost_platform::base64_encode(bytes);
  std::string wrapped;
  // An encoded text of 100 characters gives lines of 76 and 24. Every line ends in CRLF, so a
  // boundary can follow directly.
  for (std::size_t at = 0; at < out.size(); at += 76) wrapped += out.substr(at, 76) + "\r\n";
  return wrapped;
}

// A zlib stream of stored (uncompressed) deflate blocks.
inline std::string zlib_stored(std::string_view data) {
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  // The body runs at least once, because even empty data needs one final block.
  do {
    // A stored block has a 16-bit length, hence the limit. 70000 bytes become a block of 65535
    // with the final flag 0 and one of 4465 with the flag 1.
    const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
    const bool last = at + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    // The length is followed by its bitwise complement, both with the low byte first. A decoder
    // rejects the block if the two do not match.
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  // This is the Adler-32 checksum of the uncompressed data. It is written high byte first, unlike
  // the block lengths, and empty data gives 1.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (char c : data) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

}  // namespace fixture_detail

// A complete 8-bit greyscale PNG that decodes: every row a filter byte and `width` black pixels.
inline std::string png_picture(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  fixture_detail::put32(header, width);
  fixture_detail::put32(header, height);
  // The explicit length is needed because the text contains zero bytes, at the first of which a
  // plain C string would end.
  header += std::string("\x08\x00\x00\x00\x00", 5);
  fixture_detail::chunk(out, "IHDR", header);
  // Each row takes one byte more than its width, for the filter type: 3 by 2 pixels need 2 * 4 = 8
  // bytes. Zero means both "no filter" and black.
  const std::string rows(static_cast<std::size_t>(height) * (static_cast<std::size_t>(width) + 1), '\0');
  fixture_detail::chunk(out, "IDAT", fixture_detail::zlib_stored(rows));
  fixture_detail::chunk(out, "IEND", "");
  return out;
}

// The body carries its own Content-Type header, so the same text can end the message's header
// block or be the first part of a multipart/mixed. Boundaries are fixed words, so no content line
// may begin with "--alt", "--rel" or "--mix".
inline std::string build_mail(const MailSpec& spec) {
  using fixture_detail::base64;
  std::string out = "From: " + spec.from + "\r\nTo: " + spec.to + "\r\n";
  if (!spec.cc.empty()) out += "Cc: " + spec.cc + "\r\n";
  if (!spec.reply_to.empty()) out += "Reply-To: " + spec.reply_to + "\r\n";
  out += "Subject: " + spec.subject + "\r\nDate: " + spec.date + "\r\n";
  // Angle brackets are added to this id and to In-Reply-To, but `references` is copied as it
  // stands and must bring its own.
  if (!spec.message_id.empty()) out += "Message-ID: <" + spec.message_id + ">\r\n";
  if (!spec.in_reply_to.empty()) out += "In-Reply-To: <" + spec.in_reply_to + ">\r\n";
  if (!spec.references.empty()) out += "References: " + spec.references + "\r\n";
  out += "MIME-Version: 1.0\r\n";

  auto text_part = [&] {
    // A text without a final newline gets one, so that the next boundary starts on its own line.
    const bool ended = !spec.text->empty() && spec.text->back() == '\n';
    return "Content-Type: text/plain; charset=utf-8\r\n\r\n" + *spec.text + (ended ? "" : "\r\n");
  };
  auto html_part = [&] {
    std::string part = "Content-Type: text/html; charset=utf-8\r\n\r\n" + *spec.html + "\r\n";
    // Pictures are attached to the HTML part alone; in a message without HTML they are left out.
    if (spec.pictures.empty()) return part;
    std::string related = "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n--rel\r\n" + part;
    for (const auto& [cid, bytes] : spec.pictures) {
      related += "--rel\r\nContent-Type: image/png\r\nContent-ID: <" + cid +
                 ">\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                 base64(bytes);
    }
    return related + "--rel--\r\n";
  };
  std::string body;
  if (spec.text && spec.html) {
    body = "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n" + text_part() +
           "--alt\r\n" + html_part() + "--alt--\r\n";
  } else if (spec.html) {
    body = html_part();
  } else {
    // Without HTML there must be a text, since text_part dereferences it unchecked. An empty
    // string is enough.
    body = text_part();
  }
  if (spec.attachments.empty()) return out + body;
  out += "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n" + body;
  for (const auto& [name, bytes] : spec.attachments) {
    out += "--mix\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(bytes);
  }
  return out + "--mix--\r\n";
}

}  // namespace quillpost_core::testing
