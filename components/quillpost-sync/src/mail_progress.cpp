/*
 * Turns the steps of a mail pass and the counts of offline downloads into the status text and
 * progress fraction a reader sees. A MailProgress value goes through progress_detail for its words
 * and progress_fraction for its number, and mail_progress_text writes both into the shared
 * SyncStatus in one modification. Download counts take their own path through
 * publish_download_progress, which needs no MailProgress. The file also builds the SyncEnvironment
 * that sync work runs in.
 */
#include "quillpost_sync/mail/mail_progress.hpp"

#include <algorithm>

#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync {

// A null clock selects the system clock. The result keeps plain pointers to the blocking pool and
// the clock, so both must outlive it.
SyncEnvironment SyncEnvironment::of(quillpost_platform::Runtime& runtime, quillpost_platform::Clock* clock) {
  return SyncEnvironment{runtime.executor(),
                         &runtime.blocking_pool(),
                         clock ? clock : &quillpost_platform::SystemClock::instance(),
                         {}};
}

}  // namespace quillpost_sync

namespace quillpost_sync::mail {

namespace {
// std::visit needs an overload for each alternative, so a new MailProgress step without one here
// fails to compile.
struct DetailVisitor {
  std::string operator()(const MailProgress::FindingFolders&) const { return "Finding mail folders\u2026"; }
  std::string operator()(const MailProgress::LoadingRecent& p) const {
    return "Loading recent mail from " + p.folder + "\u2026";
  }
  std::string operator()(const MailProgress::FoldersChecked& p) const {
    if (p.folder) {
      return "Checking " + *p.folder + ": " + std::to_string(p.done) + " of " + std::to_string(p.total) +
             " folders complete";
    }
    return "Mail folders checked: " + std::to_string(p.done) + " of " + std::to_string(p.total);
  }
  std::string operator()(const MailProgress::CheckingMovedDeleted&) const {
    return "Checking moved and deleted messages\u2026";
  }
  std::string operator()(const MailProgress::MovedDeletedChecked& p) const {
    return "Checking moved and deleted messages: " + std::to_string(p.done) + " of " +
           std::to_string(p.total);
  }
  std::string operator()(const MailProgress::SavingChanges&) const {
    return "Saving mail changes on this computer\u2026";
  }
};
}  // namespace

std::string progress_detail(const MailProgress& progress) {
  return std::visit(DetailVisitor{}, progress.value);
}

// Only the two counted steps have a fraction: 3 of 12 folders gives 0.25. A total of zero yields
// nullopt, which avoids dividing by zero.
std::optional<double> progress_fraction(const MailProgress& progress) {
  if (const auto* f = std::get_if<MailProgress::FoldersChecked>(&progress.value)) {
    if (f->total != 0) return static_cast<double>(f->done) / static_cast<double>(f->total);
  }
  if (const auto* m = std::get_if<MailProgress::MovedDeletedChecked>(&progress.value)) {
    if (m->total != 0) return static_cast<double>(m->done) / static_cast<double>(m->total);
  }
  return std::nullopt;
}

void mail_progress_text(actor::StatusSender& status, const MailProgress& progress) {
  auto detail = progress_detail(progress);
  auto fraction = progress_fraction(progress);
  status.send_modify([&](actor::SyncStatus& s) {
    s.state = actor::kSyncing;
    s.detail = std::move(detail);
    // Assigned even when empty, so a step without counts clears the fraction of the step before
    // it.
    s.progress = fraction;
  });
}

}  // namespace quillpost_sync::mail

namespace quillpost_sync {

void publish_download_progress(actor::StatusSender& status, std::string_view label, std::uint64_t downloaded,
                               std::uint64_t total) {
  std::string detail = "Downloading " + std::string(label) + ": " + std::to_string(downloaded) + " of " +
                       std::to_string(total) + " known messages available offline";
  std::optional<double> fraction;
  // The cap holds the fraction at 1.0 if the counts disagree, as with 12 of 10, while the text
  // still shows both numbers unchanged.
  if (total != 0) fraction = std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total));
  status.send_modify([&](actor::SyncStatus& s) {
    s.state = actor::kSyncing;
    s.detail = std::move(detail);
    s.progress = fraction;
  });
}

}  // namespace quillpost_sync
