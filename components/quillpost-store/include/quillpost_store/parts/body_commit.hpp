#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_store::content_cache {

/// Attaches a downloaded canonical MIME body to its message: admits it to the content budget
/// under a reservation, then in one transaction checks that the message is still the one that
/// was fetched, links the blob, rewrites the full-text entry with the body's search terms and
/// records the first use. True when attached now, false when the message already held this
/// very body. Errors: `CacheLimit`, `Invalid` "Mobile plan account mismatch", `Conflict`
/// "Device mail period changed during synchronization", "Message changed before body caching
/// completed", "Canonical MIME cannot be overwritten", "Cached search terms need
/// reconciliation before deletion", "Cache reservation already consumed", "Cache reservation
/// unavailable"; `NotFound`; `Io`, `Sql`, `Json`, the writer's.
/// `snippet`, the preview of the body, becomes the message's preview when the message has none (an IMAP
/// or POP3 envelope carries none); a preview the server gave with its envelope stays.
std::expected<bool, StoreError> commit_downloaded_body(
    const Store& store, std::int64_t message_id, const quillpost_contracts::identity::RemoteRef& expected,
    std::span<const std::uint8_t> bytes, const SearchDocument& terms,
    const std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>>& attachments,
    const std::optional<mail_download::MobileMailPlan>& plan,
    const std::optional<std::string>& snippet = std::nullopt);

/// One downloaded body of a group committed together (the arguments of commit_downloaded_body).
struct DownloadedBody {
  std::int64_t message_id = 0;
  quillpost_contracts::identity::RemoteRef expected;
  std::span<const std::uint8_t> bytes;
  SearchDocument terms;
  std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>> attachments;
  std::optional<std::string> snippet;
  /// The SHA-256 address of `bytes` when the caller has computed it already (the parser does), so
  /// that the bytes are hashed once; a blob file is still read back and checked against it.
  std::optional<quillpost_contracts::identity::Fingerprint> address;
  /// The body's length when its bytes were let go once its file was written ahead (`bytes` is then empty,
  /// and the BodyFiles given to the commit hold the file: BodyFiles::holds). Empty: `bytes` are the body.
  std::optional<std::uint64_t> length;
  /// The stored form of `terms` (write_search_terms) when the caller has written it already, off the
  /// writer (the downloads do, beside the parse); it must be that of `terms`. Empty: the commit writes it.
  std::optional<std::string> terms_text;
};

/// The answer of one body of a group: as commit_downloaded_body's.
using BodyOutcome = std::expected<bool, StoreError>;

/// The blob files of a group of bodies written ahead of the group's commit (prepare_body_files), as
/// temporary files that no row names yet. Those the commit does not take are removed when this goes.
class BodyFiles {
 public:
  BodyFiles();
  BodyFiles(BodyFiles&&) noexcept;
  BodyFiles& operator=(BodyFiles&&) noexcept;
  ~BodyFiles();

  /// Whether the file of this content was written ahead and waits for the commit, so that its bytes need
  /// not be kept for it (DownloadedBody::length).
  [[nodiscard]] bool holds(const quillpost_contracts::identity::Fingerprint& address) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend std::expected<BodyFiles, StoreError> prepare_body_files(
      const Store&, std::span<const std::span<const std::uint8_t>>,
      std::span<const quillpost_contracts::identity::Fingerprint>);
  friend std::expected<std::vector<BodyOutcome>, StoreError> commit_downloaded_bodies(
      const Store&, std::span<const DownloadedBody>, const std::optional<mail_download::MobileMailPlan>&,
      BodyFiles*, WriteDurability);
};

/// Writes the bodies' blob files ahead, each content at its address (one per content, in the same
/// order), so that the commit of their group only names them, makes them durable and reads them back.
/// Needs neither the writer nor the blob lock: it runs while the group before commits. Errors: `Io`,
/// `Invalid` "Blob addresses", `Conflict` "Blob content does not match address" (nothing is left).
std::expected<BodyFiles, StoreError> prepare_body_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const quillpost_contracts::identity::Fingerprint> addresses);

/// Commits a group of downloaded bodies with the rules of commit_downloaded_body, at the cost of
/// one: one staging transaction admits them to the budget in order (a body that no longer fits
/// answers `CacheLimit` alone), their blob files are written and made durable together, and one
/// transaction attaches them; a body whose message changed meanwhile (`Conflict`, `NotFound`,
/// `Invalid`) is refused by checks made before anything of it is written, alone, while the others commit.
/// Bodies not attached give their staging back before the call returns. Answers one outcome
/// per body, in order. Errors (nothing attached): `Io`, `Sql`, `Json`, the writer's.
/// `ahead`, when given, holds files prepare_body_files wrote for these bodies: the commit takes those of
/// the bodies it stages and writes any others itself. A body given by its length alone whose file `ahead`
/// does not hold is refused alone (`Invalid`).
/// `durability` is that of both transactions. With `WithNextDurable`, a power cut may take back the
/// group's staging and attachment until the next durable commit, which leaves its messages without their
/// bodies, to be downloaded again; their files are durable before the rows commit either way, and a
/// download of the same content again finds its file and keeps it.
std::expected<std::vector<BodyOutcome>, StoreError> commit_downloaded_bodies(
    const Store& store, std::span<const DownloadedBody> bodies,
    const std::optional<mail_download::MobileMailPlan>& plan, BodyFiles* ahead = nullptr,
    WriteDurability durability = WriteDurability::Durable);

}  // namespace quillpost_store::content_cache
