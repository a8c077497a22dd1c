/*
 * Turns the results of synchronization into what an account's status shows and into the wait
 * before a retry. Changes to a status go through StatusSender::send_modify, and collection and
 * mail warnings share one list there. Errors take two separate paths: the describe functions word
 * them for the user, and retry_delay picks a wait from their kind. step_warning joins both sides
 * for a sync pass, deciding whether a failure is shown as a warning or ends the pass.
 */
#include "quillpost_sync/actor/sync_status.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quillpost_sync::actor {

namespace {

using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_store::StoreError;
using quillpost_store::StoreErrorKind;
using namespace std::chrono_literals;

// The standard kind of an operating-system error, as named in the I/O texts.
std::string_view io_kind_name(const std::error_code& code) {
  // The E constants below are compared only with codes of these two categories. The same number in
  // another category means something else, so it is reported as "Other".
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return "Other";
  switch (code.value()) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      // describe_store_error compares this name and "StorageFull" as text to choose its advice, so
      // renaming either one here changes the message users get.
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    case EMFILE:
    case ENFILE:
      return "TooManyOpenFiles";
    // An errno value without a case above ends here, which keeps it apart from the "Other" of a
    // foreign category.
    default:
      return "Uncategorized";
  }
}

// Expects the primary code, the low byte of an extended one. The texts have no closing period
// because describe_store_error appends the code and the period.
std::string sqlite_text(int primary) {
  switch (primary) {
    case 5:
    case 6:
      return "The local mail database is busy. Try again shortly";
    case 8:
      return "Quillpost cannot write to its local mail database. Check profile folder permissions";
    case 11:
    case 26:
      return "The local mail database could not be read correctly. Keep the profile and report this error";
    case 13:
      return "The disk is full. Free space before retrying synchronization";
    case 19:
      return "A local mail database consistency check failed. "
             "Try reconnecting; if it returns, report this code";
    default:
      return "The local mail database could not complete synchronization. "
             "Try reconnecting; if it returns, report this code";
  }
}

bool is_sqlite_busy(const StoreError& error) {
  const auto* sql = error.sql_error();
  // The mask strips the extended part, so variants count as well: 517 & 0xff is 5. Code 6 does not
  // match, though sqlite_text words it the same way, and so it gets no wait from retry_delay.
  return sql && sql->condition == quillpost_store::SqlCondition::Sqlite && (sql->extended_code & 0xff) == 5;
}

// Picks the wait for a number of failures and stays on the last step once they run out. With the
// steps 5, 15, 60 and 300 seconds, 0 failures give 5 s, 1 gives 15 s, and 3 or more give 300 s.
template <std::size_t N>
std::chrono::milliseconds ladder(const std::chrono::seconds (&steps)[N], std::uint64_t failures) {
  return steps[std::min<std::uint64_t>(failures, N - 1)];
}

}  // namespace

std::string_view state_name(SyncState state) {
  static constexpr std::string_view kNames[] = {"connecting", "syncing",       "idle",
                                                "backoff",    "auth_required", "error"};
  // The enumerator's value is the index, so the names must keep the order of SyncState, and a new
  // state needs its name here too.
  return kNames[static_cast<std::size_t>(state)];
}

// Progress and warnings are not set here and keep the defaults of SyncStatus.
SyncStatus make_status(quillpost_contracts::identity::LocalId account, SyncState state,
                       std::optional<std::string> detail) {
  SyncStatus s;
  s.account_id = account;
  s.state = state;
  s.detail = std::move(detail);
  return s;
}

// Clears the progress, which belonged to the state being left, but keeps the account and its
// warnings.
void publish_status(StatusSender& status, SyncState state, std::optional<std::string> detail) {
  status.send_modify([&](SyncStatus& s) {
    s.state = state;
    s.detail = std::move(detail);
    s.progress.reset();
  });
}

// Replaces the whole list with the filled slots, in the order contacts, calendar, tasks. A mail
// warning already in the list is dropped with it, so one that should be shown has to be published
// afterwards.
void publish_warnings(StatusSender& status, const std::optional<std::string>& contacts,
                      const std::optional<std::string>& calendar, const std::optional<std::string>& tasks) {
  std::vector<std::string> list;
  for (const auto* slot : {&contacts, &calendar, &tasks}) {
    if (*slot) list.push_back(**slot);
  }
  status.send_modify([&](SyncStatus& s) {
    // No warnings is stored as an empty optional, not as an empty list, so readers meet only one
    // form of it.
    if (list.empty()) {
      s.warnings.reset();
    } else {
      s.warnings = std::move(list);
    }
  });
}

namespace {
// Both wording and marker: publish_mail_warning finds its earlier entry by this ending. It has to
// stay the end of the singular and the plural text, and other warnings must not end with it.
constexpr std::string_view kMailWarningEnd = " could not be read from the server and will be tried again";
}  // namespace

// A count of 0 gives no text, 1 gives "1 message could not be read…" and 3 gives "3 messages could
// not be read…".
std::optional<std::string> mail_warning(std::uint64_t count) {
  if (count == 0) return std::nullopt;
  return (count == 1 ? std::string("1 message") : std::to_string(count) + " messages") +
         std::string(kMailWarningEnd);
}

// Replaces only the mail entry and leaves the collection warnings alone. With "Contacts: …" and "2
// messages…" in the list, a count of 5 leaves "Contacts: …" followed by "5 messages…"; a count of
// 0 just removes the mail entry.
void publish_mail_warning(StatusSender& status, std::uint64_t count) {
  auto text = mail_warning(count);
  status.send_modify([&](SyncStatus& s) {
    std::vector<std::string> list = s.warnings.value_or(std::vector<std::string>{});
    std::erase_if(list, [](const std::string& w) { return w.ends_with(kMailWarningEnd); });
    if (text) list.push_back(*text);
    if (list.empty()) {
      s.warnings.reset();
    } else {
      s.warnings = std::move(list);
    }
  });
}

std::string describe_store_error(const StoreError& error) {
  switch (error.kind()) {
    case StoreErrorKind::Sql: {
      const auto* sql = error.sql_error();
      if (sql && sql->condition == quillpost_store::SqlCondition::Sqlite) {
        // The text is chosen by the primary code but shows the extended one, which tells more in a
        // report: 517 gives the busy text of code 5 followed by "(SQLite code 517).".
        return sqlite_text(sql->extended_code & 0xff) + " (SQLite code " +
               std::to_string(sql->extended_code) + ").";
      }
      return "The local mail database could not process synchronization data. Try reconnecting; if it "
             "returns, "
             "report this error.";
    }
    case StoreErrorKind::Io: {
      const auto* io = error.io_error();
      // An Io error without a system code is treated as "Other" and gets the general disk advice.
      const std::string_view kind = io ? io_kind_name(*io) : std::string_view("Other");
      if (kind == "PermissionDenied") {
        return "Quillpost cannot access its local files. Check the profile folder permissions, then try "
               "again.";
      }
      if (kind == "StorageFull")
        return "There is not enough disk space for mail. Free some space, then try again.";
      return "Local mail files could not be accessed (" + std::string(kind) +
             "). Check disk availability and permissions, then try again.";
    }
    case StoreErrorKind::Pool:
      return "The local mail database is busy or unavailable. Try again.";
    case StoreErrorKind::PoolTimeout:
      return "Waiting for an available local database connection.";
    case StoreErrorKind::Json:
      return "Stored synchronization data could not be decoded. Reconnect; if the error returns, report it "
             "without "
             "removing the account.";
    case StoreErrorKind::NotFound:
      return "A local item no longer exists. Try synchronizing again.";
    case StoreErrorKind::Forbidden:
      return "The local calendar is read only. Check calendar permissions.";
    case StoreErrorKind::Unsupported:
      return "Synchronization is not supported for this operation: " + std::string(error.message());
    case StoreErrorKind::Busy:
      return "Account is processing another operation.";
    case StoreErrorKind::Conflict:
      return "Local synchronization conflict: " + std::string(error.message()) + ". Try again.";
    case StoreErrorKind::CacheLimit:
      return "The device mail cache is full.";
    case StoreErrorKind::Invalid:
      return "Local synchronization data needs attention: " + std::string(error.message());
  }
  // Reached only by a kind that matches no case, since every case above returns.
  return "Local synchronization data needs attention";
}

std::string describe_sync_error(const SyncError& error) {
  // std::visit needs an overload for each alternative of the error's variant, so a new alternative
  // does not compile until it has its text here.
  struct Visitor {
    std::string operator()(const SyncError::Provider& p) const { return p.error.display_text(); }
    std::string operator()(const SyncError::ProviderContext& p) const {
      return p.context + ": " + p.error.display_text();
    }
    std::string operator()(const SyncError::Store& s) const { return describe_store_error(s.error); }
    std::string operator()(const SyncError::WorkerStopped&) const { return std::string(kWorkerStoppedText); }
    std::string operator()(const SyncError::Notice& n) const { return n.text; }
  };
  return std::visit(Visitor{}, error.value);
}

// Gives the wait before the next try, or nullopt where the kind of error has no timed retry. The
// failure count is an index from zero, so the first wait of a ladder belongs to 0 failures.
std::optional<std::chrono::milliseconds> retry_delay(const SyncError& error, std::uint64_t failures) {
  static constexpr std::chrono::seconds kNetwork[] = {5s, 15s, 60s, 300s};
  static constexpr std::chrono::seconds kDatabase[] = {1s, 2s, 5s, 10s};
  if (const auto* p = error.provider_error()) {
    switch (p->kind()) {
      case ProviderErrorKind::Network:
      case ProviderErrorKind::NotFound:
      case ProviderErrorKind::Conflict:
        return ladder(kNetwork, failures);
      case ProviderErrorKind::Throttled: {
        const auto& after = p->throttle()->retry_after;
        // Seconds are capped before the multiplication, so the product is at most
        // 4,000,000,000,000 ms and fits in 64 bits. Nanoseconds are cut to whole milliseconds: 2 s
        // and 500,000,000 ns make 2500 ms.
        const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(
            std::min<std::uint64_t>(after.seconds, 4'000'000'000ULL) * 1000 + after.nanos / 1'000'000));
        // A server that asks for no wait, or for less than a second, still gets one second, which
        // prevents a tight retry loop.
        return std::max<std::chrono::milliseconds>(wait, 1s);
      }
      default:
        return std::nullopt;
    }
  }
  if (const auto* s = error.store_error()) {
    // Waits for the local database use the short ladder, at most 10 s, while a store conflict
    // climbs the network ladder up to 300 s.
    if (s->kind() == StoreErrorKind::PoolTimeout || is_sqlite_busy(*s)) return ladder(kDatabase, failures);
    if (s->kind() == StoreErrorKind::Conflict) return ladder(kNetwork, failures);
  }
  return std::nullopt;
}

// Tests the same condition as the database branch of retry_delay, so a change to one belongs in
// the other as well.
bool is_database_wait(const SyncError& error) {
  const auto* s = error.store_error();
  return s && (s->kind() == StoreErrorKind::PoolTimeout || is_sqlite_busy(*s));
}

}  // namespace quillpost_sync::actor

namespace quillpost_sync {

// Without a failure both fields stay empty; with one, exactly one is filled. A Forbidden store
// error under the label "Calendar" gives the warning "Calendar: The local calendar is read only.
// Check calendar permissions."
StepWarning step_warning(std::string_view label, const std::optional<SyncError>& failure) {
  if (!failure) return {};
  const SyncError& e = *failure;
  if (e.is_provider(quillpost_contracts::provider::ProviderErrorKind::Throttled) ||
      e.is_store(quillpost_store::StoreErrorKind::Busy) || actor::is_database_wait(e)) {
    return {std::nullopt, e};
  }
  return {std::string(label) + ": " + actor::describe_sync_error(e), std::nullopt};
}

}  // namespace quillpost_sync
