#pragma once
// Argument and result records of the commands that no other component defines yet, described once for
// the argument readers, the result writer and the interface bindings. Each carries the registry path
// under which the interface knows it.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/calendars/calendar/recurrence_options.hpp"

namespace quillpost_ipc::commands {

using quillpost_core::recurrence_options::RecurrenceOptions;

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
                              reflect::field("send_at", &R::send_at, reflect::kDefaultWhenMissing));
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
