/*
 * Keeps a bounded set of open databases and lends them out as PooledConnection handles, which give
 * their database back when reset or destroyed. The pool starts with one connection, from build or
 * adopt; get reuses the most recently returned one, opens another if there is room, or waits until
 * its deadline. A background thread runs housekeep to close old or long-idle connections and top
 * the pool up. The counters, the idle queue and the holder map share mutex_, which is released
 * while databases are opened, tested or closed.
 */
#include "quillpost_store/parts/connection_pool.hpp"

#include "quillpost_store/parts/connection_setup.hpp"
#include "raw_sql_internal.hpp"

#include <vector>

namespace quillpost_store {

namespace {

using Clock = std::chrono::steady_clock;

// Pause between attempts to open a connection after a failure.
constexpr std::chrono::milliseconds retry_pause{50};

}  // namespace

// ---- PooledConnection -------------------------------------------------------------------------

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      db_(std::move(other.db_)),
      created_(other.created_),
      holder_(other.holder_) {
  // Moving from an optional leaves it engaged, so it is cleared here to keep the source from
  // looking like it still holds a database.
  other.db_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    db_ = std::move(other.db_);
    other.db_.reset();
    created_ = other.created_;
    holder_ = other.holder_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { reset(); }

void PooledConnection::reset() {
  if (db_ && pool_) {
    // The handle may be the last owner of the pool, so this local keeps the pool alive until
    // give_back has finished and released its lock.
    auto pool = std::move(pool_);
    Database db = std::move(*db_);
    db_.reset();
    pool->give_back(std::move(db), created_, holder_);
  }
  db_.reset();
  pool_.reset();
}

// ---- ConnectionPool ---------------------------------------------------------------------------

std::expected<std::shared_ptr<ConnectionPool>, StoreError> ConnectionPool::build(std::filesystem::path path,
                                                                                 PoolSettings settings,
                                                                                 ConnectionSetup setup) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(path), settings, std::move(setup)));
  auto deadline = Clock::now() + settings.connection_timeout;
  for (;;) {
    auto db = pool->open_one();
    if (db) {
      pool->start(std::move(*db));
      return pool;
    }
    {
      std::lock_guard lock(pool->mutex_);
      pool->last_failure_ = db.error();
    }
    // Gives up when the next attempt would start at or past the deadline. With a 120 ms timeout
    // and instant failures, attempts run at about 0, 50 and 100 ms, then the error is returned.
    if (Clock::now() + retry_pause >= deadline) {
      return std::unexpected(StoreError::pool(pool->last_error()));
    }
    std::this_thread::sleep_for(retry_pause);
  }
}

std::shared_ptr<ConnectionPool> ConnectionPool::adopt(std::filesystem::path path, PoolSettings settings,
                                                      ConnectionSetup setup, Database first) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(path), settings, std::move(setup)));
  pool->start(std::move(first));
  return pool;
}

void ConnectionPool::start(Database first) {
  {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(first), now, now});
    open_ = 1;
  }
  if (!settings_.housekeeping) return;
  // The thread captures a plain pointer: a shared_ptr here would keep the pool alive for as long
  // as its own thread runs. The destructor joins the thread before any member goes away.
  housekeeper_ = std::jthread([this](std::stop_token stop) { housekeeping_loop(stop); });
}

ConnectionPool::~ConnectionPool() {
  if (housekeeper_.joinable()) {
    housekeeper_.request_stop();
    stop_cv_.notify_all();
    housekeeper_.join();
  }
}

// Callers must not hold mutex_, as opening and setup can be slow. Several threads may be in here
// at once, so setup_ has to tolerate concurrent calls.
std::expected<Database, std::string> ConnectionPool::open_one() {
  auto db = Database::open(path_);
  if (!db) return std::unexpected(db.error().debug_string());
  if (setup_) {
    if (auto prepared = setup_(*db); !prepared) {
      return std::unexpected(prepared.error().debug_string());
    }
  }
  return std::move(*db);
}

std::expected<PooledConnection, ConnectionPool::CheckoutError> ConnectionPool::get(
    std::chrono::milliseconds timeout) {
  const auto holder = std::this_thread::get_id();
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Refuses at once instead of waiting, since a thread blocked here could not return the
  // connection it already holds.
  if (settings_.one_per_thread) {
    auto it = holders_.find(holder);
    if (it != holders_.end() && it->second > 0) {
      return std::unexpected(
          CheckoutError{CheckoutFailure::NestedCheckout,
                        PoolError{"A thread may hold only one connection of this pool at a time"}});
    }
  }
  for (;;) {
    // The deadline is checked only after this and the opening step, so a zero timeout can still
    // yield a connection.
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      // Count the connection as held while it is tested outside the lock.
      ++holders_[holder];
      lock.unlock();
      bool usable = Clock::now() - entry.created < settings_.max_lifetime &&
                    test_pooled_connection(entry.db).has_value();
      if (usable) {
        return PooledConnection(shared_from_this(), std::move(entry.db), entry.created, holder);
      }
      entry.db = Database();  // close outside the lock
      lock.lock();
      if (--holders_[holder] == 0) holders_.erase(holder);
      --open_;
      continue;
    }
    if (open_ + opening_ < settings_.max_size) {
      // Reserves a slot before unlocking. With max_size 4 and three open, a second caller now sees
      // 3 + 1 and waits instead of opening a fifth.
      ++opening_;
      lock.unlock();
      auto db = open_one();
      lock.lock();
      --opening_;
      if (db) {
        ++open_;
        ++holders_[holder];
        lock.unlock();
        return PooledConnection(shared_from_this(), std::move(*db), Clock::now(), holder);
      }
      last_failure_ = db.error();
      // The failed attempt gave up its reserved slot, so waiters are woken to check for room
      // again.
      returned_.notify_all();
      if (Clock::now() >= deadline) {
        return std::unexpected(CheckoutError{CheckoutFailure::TimedOut, PoolError{last_failure_}});
      }
      ++waiting_;
      // Wakes early if a connection comes back, otherwise retries opening after the pause.
      returned_.wait_until(lock, std::min(deadline, Clock::now() + retry_pause));
      --waiting_;
      continue;
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(CheckoutError{CheckoutFailure::TimedOut, PoolError{last_failure_}});
    }
    ++waiting_;
    returned_.wait_until(lock, deadline);
    --waiting_;
  }
}

// The holder is the thread that checked the connection out, which need not be the one returning
// it, so the right count goes down.
void ConnectionPool::give_back(Database db, Clock::time_point created, std::thread::id holder) {
  // Whatever the caller did, the connection goes back outside any transaction.
  if (db.is_open() && !db.is_autocommit()) (void)raw_sql(db).execute_batch("ROLLBACK");
  std::lock_guard lock(mutex_);
  auto it = holders_.find(holder);
  if (it != holders_.end() && --it->second == 0) holders_.erase(it);
  if (db.is_open()) {
    idle_.push_back(Idle{std::move(db), created, Clock::now()});
  } else if (open_ > 0) {
    // A closed database is not queued; lowering the count frees its slot for a new one.
    --open_;
  }
  returned_.notify_one();
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t ConnectionPool::waiting_callers() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

PoolError ConnectionPool::last_error() const {
  std::lock_guard lock(mutex_);
  return PoolError{last_failure_};
}

void ConnectionPool::housekeep(Clock::time_point now) {
  // Collects expired databases so that they are closed after the lock is released.
  std::vector<Database> closing;
  std::size_t to_open = 0;
  {
    std::lock_guard lock(mutex_);
    std::deque<Idle> kept;
    // Oldest-idle first, so the most recently used connections are the ones kept.
    for (auto& entry : idle_) {
      bool too_old = now - entry.created >= settings_.max_lifetime;
      if (too_old) {
        closing.push_back(std::move(entry.db));
        continue;
      }
      kept.push_back(std::move(entry));
    }
    std::deque<Idle> survivors;
    std::size_t idle_left = kept.size();
    for (auto& entry : kept) {
      bool idle_too_long = now - entry.idle_since >= settings_.idle_timeout;
      // The queue runs from longest idle to most recent. With min_idle 2 and four expired entries,
      // the first two close, idle_left drops to 2 and the last two stay.
      if (idle_too_long && idle_left > settings_.min_idle) {
        closing.push_back(std::move(entry.db));
        --idle_left;
        continue;
      }
      survivors.push_back(std::move(entry));
    }
    idle_ = std::move(survivors);
    open_ -= closing.size();
    // Connections in use count here too: with min_idle 3, one open and none opening, two are
    // opened.
    if (open_ + opening_ < settings_.min_idle) {
      to_open = settings_.min_idle - (open_ + opening_);
      opening_ += to_open;
    }
  }
  closing.clear();
  for (std::size_t i = 0; i < to_open; ++i) {
    auto db = open_one();
    std::lock_guard lock(mutex_);
    // Each attempt releases its own reservation, whether or not it succeeded.
    --opening_;
    if (db) {
      auto opened = Clock::now();
      idle_.push_back(Idle{std::move(*db), opened, opened});
      ++open_;
      returned_.notify_one();
    } else {
      last_failure_ = db.error();
    }
  }
}

void ConnectionPool::housekeeping_loop(std::stop_token stop) {
  std::unique_lock lock(stop_mutex_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so only the interval or a stop request ends the wait, not a
    // spurious wakeup.
    stop_cv_.wait_for(lock, stop, settings_.housekeeping_interval, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    housekeep(Clock::now());
    lock.lock();
  }
}

}  // namespace quillpost_store
