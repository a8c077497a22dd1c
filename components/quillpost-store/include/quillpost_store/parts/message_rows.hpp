#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::message_rows {

inline constexpr std::string_view kModule = "quillpost_store::message_rows";

/// The IPC MessageRow projection exists before raw MIME has been downloaded.
/// A row deliberately contains no fabricated fingerprint or blob reference.
struct MessageRow {
  quillpost_contracts::identity::LocalId id;
  quillpost_contracts::identity::LocalId account_id;
  /// The folder the message is shown in (the virtual Outbox for a queued send, a Gmail
  /// account's Trash for a message linked to it, else its own folder).
  quillpost_contracts::identity::LocalId folder_id;
  /// The message on its server. Its `remote_id` is empty while the server has given the message no
  /// identity (a local draft, a Local Folders message): a made-up id could name another message on
  /// the server. `has_remote_id` tells the two apart.
  quillpost_contracts::identity::RemoteRef remote;
  std::optional<std::string> message_id;
  quillpost_contracts::identity::LocalId thread_id;
  std::uint64_t size = 0;
  quillpost_contracts::DateTime received_at;
  std::optional<quillpost_contracts::DateTime> sent_at;
  std::vector<quillpost_contracts::model::Address> from;
  std::vector<quillpost_contracts::model::Address> to;
  std::vector<quillpost_contracts::model::Address> cc;
  std::string subject;
  std::string snippet;
  quillpost_contracts::model::Flags flags;
  std::set<std::string> keywords;
  quillpost_contracts::model::Importance importance = quillpost_contracts::model::Importance::Normal;
  bool has_attachments = false;
  bool body_cached = false;

  /// Reads a row of `message_columns` (with `display_folder_id` when the statement has it).
  /// Errors: `Sql` (`ColumnConversion` for non-positive ids, negative size, a NULL where text
  /// is required, JSON columns or a precise time that do not read).
  static std::expected<MessageRow, StoreError> from_row(const Statement& row);

  friend bool operator==(const MessageRow&, const MessageRow&) = default;
  friend constexpr auto describe(std::type_identity<MessageRow>) {
    namespace r = quillpost_contracts::reflect;
    using M = MessageRow;
    return r::record<M>(
        {"MessageRow", kModule,
         "The IPC MessageRow projection exists before raw MIME has been downloaded.\n"
         "A row deliberately contains no fabricated fingerprint or blob reference."},
        r::field("id", &M::id), r::field("account_id", &M::account_id), r::field("folder_id", &M::folder_id),
        r::field("remote", &M::remote), r::field("message_id", &M::message_id),
        r::field("thread_id", &M::thread_id), r::field("size", &M::size),
        r::field("received_at", &M::received_at), r::field("sent_at", &M::sent_at),
        r::field("from", &M::from), r::field("to", &M::to), r::field("cc", &M::cc),
        r::field("subject", &M::subject), r::field("snippet", &M::snippet), r::field("flags", &M::flags),
        r::field("keywords", &M::keywords), r::field("importance", &M::importance),
        r::field("has_attachments", &M::has_attachments), r::field("body_cached", &M::body_cached));
  }
};

/// Cuts one text to `kMaxListedTextBytes` on a character boundary; whether it was cut.
bool cut_listed_text(std::string& text);

/// The most bytes of a header text that a listed message carries: its subject and each display name of
/// its senders and recipients. A line of a message header holds at most 998 characters and real subjects
/// stay well below that; this is room for 1,024 characters of the longest UTF-8 form, so only a text made
/// to be huge is ever cut. The stored message keeps its texts whole. Kept because a folded header has no
/// length limit: a page of 500 messages made with megabyte subjects would take gigabytes to list and draw.
inline constexpr std::size_t kMaxListedTextBytes = 4096;

/// Cuts the header texts of a message as it is listed to `kMaxListedTextBytes`, each on a character
/// boundary. Whether any was cut.
template <typename Message>
bool bound_listed_texts(Message& message) {
  bool cut = cut_listed_text(message.subject);
  const auto names = [&cut](std::vector<quillpost_contracts::model::Address>& addresses) {
    for (auto& address : addresses)
      if (address.name) cut = cut_listed_text(*address.name) || cut;
  };
  names(message.from);
  names(message.to);
  names(message.cc);
  if constexpr (requires { message.bcc; }) names(message.bcc);
  if constexpr (requires { message.reply_to; }) names(message.reply_to);
  return cut;
}

}  // namespace quillpost_store::message_rows

namespace quillpost_store {

/// One message for display, with its shown folder. Errors: `NotFound` (no row, or its account
/// is being removed), `Pool`, `Sql`.
std::expected<message_rows::MessageRow, StoreError> get_message(const Store& store, std::int64_t message_id);

/// One page of `page_folder_messages` and the number of messages that match.
struct FolderMessagePage {
  std::vector<quillpost_contracts::model::Message> messages;
  std::uint32_t total = 0;
};

/// The messages of `folder` (all folders when absent) that are not waiting for purge nor being moved to
/// a trash folder by an unfinished job, matching every word of `search` when given, newest first
/// (received time, then id, both descending), rows `offset`.. at most `limit`. A message is listed
/// under its own folder unless it is queued in its account's virtual Outbox, and under every folder it
/// is a member of; each carries the folder it is shown in. Errors: `Invalid` "Page size must be between
/// 1 and 500" (before any read), `Pool`, `Sql` (also a count beyond 32 bits, or a row that does not read).
std::expected<FolderMessagePage, StoreError> page_folder_messages(const Store& store,
                                                                  std::optional<std::int64_t> folder,
                                                                  const std::optional<std::string>& search,
                                                                  std::uint32_t offset, std::uint32_t limit);

}  // namespace quillpost_store
