#pragma once
// Argument and result records of the commands that no other component defines yet, described once for
// the argument readers, the result writer and the interface bindings. Each carries the registry path
// under which the interface knows it.
//
// FIXME(#13): RecurrenceOptions moves to the recurrence builder once it exists; its JSON form stays.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_ipc::commands {

/// The choices of the recurrence editor, from which an RRULE is built.
struct RecurrenceOptions {
  std::string frequency;
  std::uint16_t interval = 0;
  /// ISO weekday numbers, 1 (Monday) to 7.
  std::vector<std::uint8_t> weekdays;
  std::optional<std::uint16_t> count;
  std::optional<std::string> until_date;
  quillpost_contracts::DateTime start;
  bool all_day = false;
  /// "UTC" when not given.
  std::optional<std::string> tz;

  friend bool operator==(const RecurrenceOptions&, const RecurrenceOptions&) = default;
  friend constexpr auto describe(std::type_identity<RecurrenceOptions>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = RecurrenceOptions;
    return reflect::record<R>(
        {"RecurrenceOptions", "quillpost_core::recurrence_options"},
        reflect::field("frequency", &R::frequency), reflect::field("interval", &R::interval),
        reflect::field("weekdays", &R::weekdays), reflect::field("count", &R::count),
        reflect::field("until_date", &R::until_date), reflect::field("start", &R::start),
        reflect::field("all_day", &R::all_day), reflect::field("tz", &R::tz));
  }
};

/// Whether a sign-in method can be offered (Google and Microsoft alike).
struct GoogleAvailability {
  bool available = false;
  std::optional<std::string> detail;

  friend bool operator==(const GoogleAvailability&, const GoogleAvailability&) = default;
  friend constexpr auto describe(std::type_identity<GoogleAvailability>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = GoogleAvailability;
    return reflect::record<R>({"GoogleAvailability", "quillpost_core::google_accounts"},
                              reflect::field("available", &R::available),
                              reflect::field("detail", &R::detail));
  }
};

/// The answer of "jobs.get": the job with its failed and skipped items.
struct JobDetail {
  quillpost_contracts::model::Job job;
  std::vector<quillpost_contracts::model::JobItem> items_failed;
  std::vector<quillpost_contracts::model::JobItem> items_skipped;

  friend constexpr auto describe(std::type_identity<JobDetail>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = JobDetail;
    return reflect::record<R>({"JobDetail", "quillpost_ipc::commands"}, reflect::field("job", &R::job),
                              reflect::field("items_failed", &R::items_failed),
                              reflect::field("items_skipped", &R::items_skipped));
  }
};

/// The JSON shape of the options of "compose.send", as the interface knows them; the command itself
/// reads them with the send reader of the compose operations.
struct SendOptionsShape {
  std::optional<quillpost_contracts::DateTime> send_at;

  friend bool operator==(const SendOptionsShape&, const SendOptionsShape&) = default;
  friend constexpr auto describe(std::type_identity<SendOptionsShape>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = SendOptionsShape;
    return reflect::record<R>({"SendOptions", "quillpost_core::compose::send"},
                              reflect::field("send_at", &R::send_at));
  }
};

/// The declared answer of "ossearch.status" (the command itself is not available).
struct OsSearchStatus {
  std::uint32_t indexed = 0;
  std::uint32_t pending = 0;
  std::optional<quillpost_contracts::DateTime> last_run;

  friend bool operator==(const OsSearchStatus&, const OsSearchStatus&) = default;
  friend constexpr auto describe(std::type_identity<OsSearchStatus>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = OsSearchStatus;
    return reflect::record<R>({"OsSearchStatus", "quillpost_ipc::commands"},
                              reflect::field("indexed", &R::indexed), reflect::field("pending", &R::pending),
                              reflect::field("last_run", &R::last_run));
  }
};

}  // namespace quillpost_ipc::commands
