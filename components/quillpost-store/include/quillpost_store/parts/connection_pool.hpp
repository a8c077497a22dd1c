#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Limits of one connection pool.
struct PoolSettings {
  std::size_t max_size = 1;
  std::size_t min_idle = 1;
  /// Longest wait for the first connection when the pool is built, and the default wait.
  std::chrono::milliseconds connection_timeout{5000};
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds housekeeping_interval{30 * 1000};
  /// When set, a thread that already holds a connection of this pool is refused a second one
  /// at once instead of waiting: with every connection held by such threads, waiting would
  /// never end.
  bool one_per_thread = false;
  /// When cleared, the pool starts no housekeeping thread: its connections stay open until it
  /// closes, as a short-lived reader wants.
  bool housekeeping = true;
};

/// Per-connection set-up, run on every connection the pool opens.
using ConnectionSetup = std::function<std::expected<void, StoreError>(Database&)>;

class ConnectionPool;

/// A connection checked out of a pool; dropping it hands it back (outside any transaction).
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  [[nodiscard]] Database& db() { return *db_; }
  Database* operator->() { return &*db_; }
  Database& operator*() { return *db_; }
  [[nodiscard]] explicit operator bool() const { return db_.has_value(); }

  /// Hands the connection back now.
  void reset();

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, Database db,
                   std::chrono::steady_clock::time_point created, std::thread::id holder)
      : pool_(std::move(pool)), db_(std::move(db)), created_(created), holder_(holder) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::optional<Database> db_;
  std::chrono::steady_clock::time_point created_{};
  std::thread::id holder_{};
};

/// A fixed-size pool of prepared SQLite connections over one file, with idle and lifetime
/// limits kept by a housekeeping thread of its own.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  enum class CheckoutFailure : std::uint8_t {
    TimedOut,        ///< no connection came back within the wait
    NestedCheckout,  ///< the calling thread already holds one (`one_per_thread`)
  };
  struct CheckoutError {
    CheckoutFailure reason = CheckoutFailure::TimedOut;
    PoolError error;
  };

  /// Opens and prepares the first connection, waiting at most `connection_timeout` for it.
  /// Errors: `Pool` with the text of the last failure to open a connection.
  static std::expected<std::shared_ptr<ConnectionPool>, StoreError> build(std::filesystem::path path,
                                                                          PoolSettings settings,
                                                                          ConnectionSetup setup);
  /// A pool whose first connection is `first`, opened and prepared by the caller; `setup`
  /// prepares the connections it opens later.
  static std::shared_ptr<ConnectionPool> adopt(std::filesystem::path path, PoolSettings settings,
                                               ConnectionSetup setup, Database first);

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  /// Hands out an idle connection that passes "SELECT 1;", or opens a new one below the
  /// maximum, waiting at most `timeout` for either.
  std::expected<PooledConnection, CheckoutError> get(std::chrono::milliseconds timeout);
  std::expected<PooledConnection, CheckoutError> get() { return get(settings_.connection_timeout); }

  /// Connections open, in use or idle (read under the pool's lock).
  [[nodiscard]] std::size_t open_connections() const;
  [[nodiscard]] std::size_t idle_connections() const;
  /// Threads currently waiting in `get`.
  [[nodiscard]] std::size_t waiting_callers() const;
  [[nodiscard]] PoolError last_error() const;
  [[nodiscard]] const PoolSettings& settings() const { return settings_; }

  /// One housekeeping pass as of `now`: closes idle connections past the lifetime, and idle
  /// ones beyond `min_idle` idle longer than `idle_timeout`, then reopens up to `min_idle`.
  /// The pool's own thread calls it every `housekeeping_interval`.
  void housekeep(std::chrono::steady_clock::time_point now);

 private:
  struct Idle {
    Database db;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };

  ConnectionPool(std::filesystem::path path, PoolSettings settings, ConnectionSetup setup)
      : path_(std::move(path)), settings_(settings), setup_(std::move(setup)) {}

  friend class PooledConnection;
  std::expected<Database, std::string> open_one();
  // Takes `first` as the pool's one open connection and starts the housekeeping thread if asked.
  void start(Database first);
  void give_back(Database db, std::chrono::steady_clock::time_point created, std::thread::id holder);
  void housekeeping_loop(std::stop_token stop);

  const std::filesystem::path path_;
  const PoolSettings settings_;
  const ConnectionSetup setup_;

  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;
  std::size_t opening_ = 0;
  std::size_t waiting_ = 0;
  std::optional<std::string> last_failure_;
  std::map<std::thread::id, std::size_t> holders_;

  std::mutex stop_mutex_;
  std::condition_variable_any stop_cv_;
  std::jthread housekeeper_;
};

}  // namespace quillpost_store
