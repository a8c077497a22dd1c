#pragma once
// Answers of the services around calendars and address books: free/busy times, automatic
// replies (out of office) and directory search results.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::support {

/// A span of time between two instants.
struct DateRange {
  /// The first instant of the span.
  DateTime from;
  /// The end of the span.
  DateTime to;

  friend bool operator==(const DateRange&, const DateRange&) = default;
  friend constexpr auto describe(std::type_identity<DateRange>) {
    using R = DateRange;
    return reflect::record<R>({"DateRange", reflect::kSupportModule}, reflect::field("from", &R::from),
                              reflect::field("to", &R::to));
  }
};

/// The busy times of one person over a queried span.
struct FreeBusy {
  /// The e-mail address the query asked about, as it was given.
  std::string attendee;
  /// The periods in which the person is not free, in the server's order; empty when free throughout.
  std::vector<DateRange> busy;

  friend bool operator==(const FreeBusy&, const FreeBusy&) = default;
  friend constexpr auto describe(std::type_identity<FreeBusy>) {
    using R = FreeBusy;
    return reflect::record<R>({"FreeBusy", reflect::kSupportModule}, reflect::field("attendee", &R::attendee),
                              reflect::field("busy", &R::busy));
  }
};

/// An account's automatic replies (out of office). `from` and `to` are both present (replies only
/// within that period) or both absent (replies whenever `enabled`).
struct OofSettings {
  bool enabled = false;
  std::optional<DateTime> from;
  std::optional<DateTime> to;
  /// Subject of the reply message.
  std::string subject;
  /// The reply as plain text.
  std::string text;
  /// The reply as HTML.
  std::optional<std::string> html;

  friend bool operator==(const OofSettings&, const OofSettings&) = default;
  friend constexpr auto describe(std::type_identity<OofSettings>) {
    using R = OofSettings;
    return reflect::record<R>({"OofSettings", reflect::kSupportModule},
                              reflect::field("enabled", &R::enabled), reflect::field("from", &R::from),
                              reflect::field("to", &R::to), reflect::field("subject", &R::subject),
                              reflect::field("text", &R::text), reflect::field("html", &R::html));
  }
};

/// The largest reply text, in bytes.
inline constexpr std::size_t kOofMaxTextBytes = 65536;
inline constexpr std::string_view kOofReplyTextRefused = "Enter an automatic reply of up to 64 KB.";
inline constexpr std::string_view kOofPeriodRefused = "Automatic replies require a valid start and end";

/// Whether the reply text may be written: at most 65,536 bytes, no NUL character, and more than
/// white space while `enabled` is true. Checks in that order; the refusal is kOofReplyTextRefused.
bool oof_reply_text_is_acceptable(const OofSettings& settings);

/// Whether the period can be written to a server: both ends absent, or both present with `from`
/// before `to` (whatever `enabled` says). The refusal is kOofPeriodRefused.
bool oof_period_is_valid(const OofSettings& settings);

/// One person found in the directory of an account's server.
struct DirectoryEntry {
  /// The display name; empty when the directory gives none.
  std::string display_name;
  /// The e-mail addresses; the first is the address of the person's mailbox.
  std::vector<std::string> emails;
  /// Telephone numbers as the directory writes them.
  std::vector<std::string> phones;
  /// The organisation; absent when the directory returns no contact details for the person.
  std::optional<std::string> org;

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
  friend constexpr auto describe(std::type_identity<DirectoryEntry>) {
    using R = DirectoryEntry;
    return reflect::record<R>({"DirectoryEntry", reflect::kSupportModule},
                              reflect::field("display_name", &R::display_name),
                              reflect::field("emails", &R::emails), reflect::field("phones", &R::phones),
                              reflect::field("org", &R::org));
  }
};

}  // namespace quillpost_contracts::support
