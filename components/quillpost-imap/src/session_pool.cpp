/*
 * Keeps signed-in sessions between operations, lends them out and signs out those that are too old
 * or too many. take() or take_selected() removes a session from the idle list, lend() marks it
 * with the pool and the current generation, and take_back() puts it back or closes it. One mutex
 * guards the idle list, the generation, the refusal mark and the closer flag; sessions to be
 * closed are collected under it and signed out after it is released. A background coroutine runs
 * while there are idle sessions to expire.
 */
#include "session_pool.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quillpost_connection/deadline.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using quillpost_platform::Clock;

namespace {

// Takes the session by value, so the coroutine owns it until the logout has ended, even if the
// pool is gone by then.
asio::awaitable<void> sign_out_one(ImapSession session, std::chrono::milliseconds limit) {
  co_await session.logout(limit);
}

}  // namespace

// Signs out what passed `close_after` and sleeps until the next idle session would; ends when nothing is
// idle or the pool is gone (it holds the pool only between its sleeps).
asio::awaitable<void> close_idle_sessions(std::weak_ptr<SessionPool> weak);

std::shared_ptr<SessionPool> SessionPool::create(SessionReuse settings, Clock* clock,
                                                 std::chrono::milliseconds logout_limit) {
  // The constructor is private, which rules out make_shared. The pool has to live in a shared_ptr
  // because lend() and take_back() use weak_from_this().
  return std::shared_ptr<SessionPool>(new SessionPool(settings, clock, logout_limit));
}

SessionPool::SessionPool(SessionReuse settings, Clock* clock, std::chrono::milliseconds logout_limit)
    : settings_(settings),
      clock_(&quillpost_connection::clock_or_system(clock)),
      logout_limit_(logout_limit) {}

SessionPool::~SessionPool() {
  std::vector<ImapSession> all;
  for (auto& i : idle_) all.push_back(std::move(i.session));
  idle_.clear();
  sign_out(std::move(all));
}

void SessionPool::sign_out(std::vector<ImapSession> sessions) const {
  for (auto& s : sessions) {
    // Fetched in a statement of its own, since the call below moves the session and the order in
    // which its arguments are evaluated is not fixed.
    auto executor = s.executor();
    asio::co_spawn(executor, sign_out_one(std::move(s), logout_limit_), asio::detached);
  }
}

std::optional<SessionPool::Idle> SessionPool::take(Pick pick) {
  std::vector<ImapSession> expired;
  std::optional<Idle> found;
  {
    std::lock_guard guard(lock_);
    const auto now = clock_->steady_now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= settings_.close_after) {
        expired.push_back(std::move(it->session));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    auto it = idle_.end();
    if (pick == Pick::Unselected) {
      const auto newest = std::ranges::find_if(idle_.rbegin(), idle_.rend(), [](const Idle& i) {
        return !i.session.selected_mailbox().has_value();
      });
      // A reverse iterator's base() points one element further on, so it is advanced once first to
      // land on the session that was found.
      if (newest != idle_.rend()) it = std::next(newest).base();
    } else if (!idle_.empty()) {
      it = pick == Pick::Newest ? std::prev(idle_.end()) : idle_.begin();
    }
    if (it != idle_.end()) {
      found.emplace(std::move(*it));
      idle_.erase(it);
    }
  }
  sign_out(std::move(expired));
  return found;
}

std::optional<SessionPool::Idle> SessionPool::take_selected(std::string_view mailbox) {
  std::lock_guard guard(lock_);
  const auto now = clock_->steady_now();
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    const auto& selected = it->session.selected_mailbox();
    // Sessions past their time are skipped but left in the list, for take() or the closer to sign
    // out.
    if (!selected || selected->name != mailbox || now - it->since >= settings_.close_after) continue;
    Idle found = std::move(*it);
    idle_.erase(std::next(it).base());
    return found;
  }
  return std::nullopt;
}

void SessionPool::lend(ImapSession& session) {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    // The session carries this number back to take_back(). If it was lent under 0 and reset() has
    // since moved to 1, it is signed out instead of kept.
    generation = generation_;
  }
  session.lend_from(weak_from_this(), generation);
}

void SessionPool::reset() {
  std::vector<ImapSession> all;
  {
    std::lock_guard guard(lock_);
    ++generation_;
    refused_at_ = SIZE_MAX;
    for (auto& i : idle_) all.push_back(std::move(i.session));
    idle_.clear();
  }
  sign_out(std::move(all));
}

std::size_t SessionPool::idle_count() const {
  std::lock_guard guard(lock_);
  return idle_.size();
}

bool SessionPool::room_for_another() const {
  std::lock_guard guard(lock_);
  // With idle_kept 3 and a refusal noted at 2, there is room only while fewer than two sessions
  // are idle.
  return idle_.size() < std::min(settings_.idle_kept, refused_at_);
}

void SessionPool::another_refused(std::size_t idle) {
  std::lock_guard guard(lock_);
  // The minimum makes sure a later refusal at a higher count cannot loosen the limit; only reset()
  // lifts it.
  refused_at_ = std::min(refused_at_, idle);
}

void SessionPool::take_back(ImapSession session, std::uint64_t generation) {
  std::vector<ImapSession> extra;
  bool start = false;
  // Read before the session is moved into a list, as it may be needed afterwards to start the
  // closer.
  asio::any_io_executor executor = session.executor();
  {
    std::lock_guard guard(lock_);
    if (generation != generation_ || settings_.idle_kept == 0) {
      extra.push_back(std::move(session));
    } else {
      // Appending with the current time keeps the list ordered from oldest to newest, which take()
      // and the trimming below rely on.
      idle_.push_back(Idle{std::move(session), clock_->steady_now()});
      while (idle_.size() > settings_.idle_kept) {
        extra.push_back(std::move(idle_.front().session));
        idle_.erase(idle_.begin());
      }
      // The flag is tested and set under the lock, so two sessions returning at once cannot start
      // two closers.
      if (!closer_running_ && !idle_.empty()) {
        closer_running_ = true;
        start = true;
      }
    }
  }
  sign_out(std::move(extra));
  if (start) asio::co_spawn(executor, close_idle_sessions(weak_from_this()), asio::detached);
}

asio::awaitable<void> close_idle_sessions(std::weak_ptr<SessionPool> weak) {
  for (;;) {
    Clock* clock = nullptr;
    Clock::SteadyTime next{};
    {
      // The strong reference ends with this block, before the sleep, so a waiting closer does not
      // keep the pool alive. The clock is then used through a plain pointer and must outlive that
      // sleep.
      auto pool = weak.lock();
      if (!pool) co_return;
      auto next_expiry = pool->close_expired();
      if (!next_expiry) co_return;
      next = *next_expiry;
      clock = &pool->clock();
    }
    auto slept = co_await clock->sleep_until(next);
    if (!slept) co_return;
  }
}

std::optional<Clock::SteadyTime> SessionPool::close_expired() {
  std::vector<ImapSession> expired;
  std::optional<Clock::SteadyTime> next;
  {
    std::lock_guard guard(lock_);
    const auto now = clock_->steady_now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= settings_.close_after) {
        expired.push_back(std::move(it->session));
        it = idle_.erase(it);
      } else {
        const auto due = it->since + settings_.close_after;
        // Keeps the earliest due time. With a close_after of 60 s, sessions idle since 10 s and 25
        // s give 70 s.
        if (!next || due < *next) next = due;
        ++it;
      }
    }
    // Cleared under the same lock that found nothing idle, so a session coming back right
    // afterwards sees the flag down and starts a new closer.
    if (!next) closer_running_ = false;
  }
  sign_out(std::move(expired));
  return next;
}

}  // namespace quillpost_imap
