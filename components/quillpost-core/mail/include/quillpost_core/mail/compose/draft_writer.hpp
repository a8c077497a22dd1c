#pragma once
// Writing draft revisions: attachments resolved from their stored sources, files and pictures added,
// the MIME built and stored as the next revision, and the account's sync asked for afterwards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/mail/compose/draft.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::compose::attachments {

/// One content per reference, in the draft's order, read again from the stored source messages (in
/// ascending source order) within `limit` bytes together.
/// Errors: "BodyNotCached" (retryable); "Protocol" "An attachment source changed; reopen it before
/// attaching"; "NotFound" "Item not found" (no such part); "Protocol" "Invalid data or provider
/// response: Duplicate attachment reference" / "...: Invalid MIME"; "TooLarge"; the store's.
std::expected<std::vector<quillpost_mime::AttachmentContent>, CoreError> resolve_draft_attachments(
    const quillpost_store::Store& store, const std::vector<DraftAttachment>& references, std::uint64_t limit);

/// Appends the files at `paths`, in their order, each as one "application/octet-stream" attachment.
/// Errors: "Protocol" "Attachment filename must be valid text without control characters"; the file
/// opening texts; "TooLarge" with `limit` (a file past the room the attachments before it leave);
/// "Protocol" "Too many attachments".
std::expected<void, CoreError> add_file_attachments(std::vector<quillpost_mime::AttachmentContent>& contents,
                                                    const std::vector<std::filesystem::path>& paths,
                                                    std::uint64_t limit);

}  // namespace quillpost_core::compose::attachments

namespace quillpost_core::compose {

/// Writes the next revision of `draft` (the first one when it has no id): checks counts, sizes, the
/// account, identity, sender mode and Drafts folder, resolves and adds attachments, builds the MIME and
/// stores it with its upload operation. Answers the draft as stored (its attachments now refer to the
/// saved draft), or the input unchanged when `paths` were given and all of them were attached already.
/// Blocking. Errors: see the texts of each step ("Too many recipients, references or attachments",
/// "Editor content exceeds 16 MiB", "Draft ID and revision must be supplied together", "Item not
/// found", "Not supported: Drafts require a connected mail provider with server drafts", the sender
/// rules, "Synchronize this account's Drafts folder first", "Draft changed or belongs to another
/// account; reopen before saving", "Draft changed while attaching files", "The account identity has an
/// invalid sender address", the attachment, picture, MIME and store errors).
std::expected<Draft, CoreError> write_draft_revision(const quillpost_store::Store& store, const Draft& draft,
                                                     const std::vector<std::filesystem::path>& paths,
                                                     const std::optional<std::filesystem::path>& picture);

/// Saves a draft (one storage task) and asks for the account's sync. Errors: the writer's, "Storage
/// worker stopped".
boost::asio::awaitable<std::expected<Draft, CoreError>> save_draft(Core core, Draft draft);

/// Asks the scheduler to sync the account now; when it cannot, stores the account status "error" with
/// `detail` instead. Never fails.
boost::asio::awaitable<void> start_account_sync(Core core, std::string_view detail,
                                                quillpost_contracts::identity::LocalId account);

/// `start_account_sync` with "Draft saved locally; synchronization could not start"; answers the draft.
boost::asio::awaitable<Draft> sync_after_draft_save(Core core, Draft draft);

}  // namespace quillpost_core::compose
