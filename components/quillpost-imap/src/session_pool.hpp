#pragma once
// The signed-in IMAP sessions an account keeps between operations.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_imap {

/// Idle sessions of one account. A session is either lent to exactly one operation or idle here; the
/// borrower hands it back by dropping it (ImapSession's destructor). Idle sessions past
/// `SessionReuse::close_after` are signed out by a background task; the ones above `idle_kept` at once.
class SessionPool : public SessionHome, public std::enable_shared_from_this<SessionPool> {
 public:
  struct Idle {
    ImapSession session;
    quillpost_platform::Clock::SteadyTime since;
  };

  /// `clock` null: the system clock. `logout_limit` bounds each LOGOUT.
  static std::shared_ptr<SessionPool> create(SessionReuse settings, quillpost_platform::Clock* clock,
                                             std::chrono::milliseconds logout_limit);
  /// The idle sessions are signed out in the background (on their own executors).
  ~SessionPool() override;

  /// Which idle session take() lends: the most recently used, the least recently used (the one to give up
  /// when another folder needs a kept session), or the most recently used of those with no folder selected.
  enum class Pick : std::uint8_t { Newest, Oldest, Unselected };
  /// The `pick` idle session that is not past `close_after` (older ones are signed out); none when no idle
  /// session is of that pick.
  std::optional<Idle> take(Pick pick = Pick::Newest);
  /// The most recently used idle session that has `mailbox` selected and is not past `close_after`; none
  /// when no idle session has it selected (nothing is signed out then).
  std::optional<Idle> take_selected(std::string_view mailbox);
  /// Lends `session` (a new one, or one from take()) so that dropping it brings it back here.
  void lend(ImapSession& session);
  /// Sessions lent before are closed instead of coming back; the idle ones are signed out.
  void reset();
  /// Idle sessions now (for tests and diagnostics).
  std::size_t idle_count() const;
  /// Whether another session may be opened to keep a folder selected: fewer idle than `idle_kept`, and
  /// fewer than when the server last refused a sign-in for one more (until reset()).
  bool room_for_another() const;
  /// The server refused a sign-in while `idle` sessions were idle: no more are opened for folders.
  void another_refused(std::size_t idle);

  void take_back(ImapSession session, std::uint64_t generation) override;

  /// Signs out the idle sessions past `close_after`; answers when the next one will be, or nothing (and
  /// the background closer ends) when none is idle.
  std::optional<quillpost_platform::Clock::SteadyTime> close_expired();

  const SessionReuse& settings() const { return settings_; }
  quillpost_platform::Clock& clock() const { return *clock_; }

 private:
  SessionPool(SessionReuse settings, quillpost_platform::Clock* clock,
              std::chrono::milliseconds logout_limit);
  void sign_out(std::vector<ImapSession> sessions) const;

  SessionReuse settings_;
  quillpost_platform::Clock* clock_;
  std::chrono::milliseconds logout_limit_;
  mutable std::mutex lock_;
  std::vector<Idle> idle_;  // oldest first
  std::uint64_t generation_ = 0;
  std::size_t refused_at_ = SIZE_MAX;  // idle sessions when a sign-in for one more was refused
  bool closer_running_ = false;
};

}  // namespace quillpost_imap
