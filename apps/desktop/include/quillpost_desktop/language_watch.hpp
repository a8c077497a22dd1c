#pragma once
// The task that keeps the shell's language current: a refresh at once, every 30 s, and on every change of
// the stored settings (or when notices were missed). A refresh reads the preferences and chooses the
// language again; a read that fails leaves the language as it was until the next wake-up.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_desktop/localization.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_store/store_change.hpp"

namespace quillpost_desktop::localization {

inline constexpr auto kLanguageRefreshPeriod = std::chrono::seconds(30);

/// Reads the preferences object as JSON text on the blocking pool; nothing when it cannot be read.
using PreferencesRead = std::function<std::optional<std::string>()>;

/// Runs until the change channel closes. `on_language_change` is called (from a runtime thread) after
/// each refresh that changed the active language or its source. `clock` and `pool` outlive the task.
boost::asio::awaitable<void> watch_language(
    quillpost_platform::Clock* clock, quillpost_platform::BlockingPool* pool,
    quillpost_platform::BroadcastReceiver<quillpost_store::StoreChange> changes, PreferencesRead read,
    std::function<void()> on_language_change, EnvironmentLookup env = process_environment());

}  // namespace quillpost_desktop::localization
