#pragma once
// The progress texts of the mail part of a pass and of offline body downloads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillpost_sync/actor/sync_status.hpp"

namespace quillpost_sync::mail {

struct MailProgress {
  struct FindingFolders {};
  struct LoadingRecent {
    std::string folder;
  };
  struct FoldersChecked {
    std::optional<std::string> folder;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct CheckingMovedDeleted {};
  struct MovedDeletedChecked {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct SavingChanges {};

  std::variant<FindingFolders, LoadingRecent, FoldersChecked, CheckingMovedDeleted, MovedDeletedChecked,
               SavingChanges>
      value;
};

/// The detail text of a progress value.
std::string progress_detail(const MailProgress& progress);
/// The fraction of a counting variant with a total above zero (not capped), else none.
std::optional<double> progress_fraction(const MailProgress& progress);

/// Sets the status to "syncing" with the progress's text and fraction; keeps transfer and warnings.
void mail_progress_text(actor::StatusSender& status, const MailProgress& progress);

}  // namespace quillpost_sync::mail

namespace quillpost_sync {

/// Sets the status to "syncing" with "Downloading {label}: {downloaded} of {total} known messages
/// available offline" and the fraction downloaded / total capped at 1 (none when total is 0).
void publish_download_progress(actor::StatusSender& status, std::string_view label, std::uint64_t downloaded,
                               std::uint64_t total);

}  // namespace quillpost_sync
