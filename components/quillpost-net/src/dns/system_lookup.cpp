#include "quillpost_net/dns/system_lookup.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_platform/runtime.hpp"

namespace quillpost_net::dns {

namespace asio = boost::asio;

namespace {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using Result = std::expected<Endpoints, DnsError>;

// The waiters of the lookups of one execution context. A waiter is completed at most once: by its lookup's
// answer, by a cancellation, or by the context's shutdown, which drops it unresumed. The completion posts to
// the waiter's executor while `mutex` is held, and the shutdown takes `mutex` first, so a lookup that ends
// late never posts to a context that is gone.
struct Registry {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::move_only_function<void(Result)>> waiting;

  void complete(std::uint64_t id, Result result) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(id);
    if (it == waiting.end()) return;  // cancelled, or the context shut down: the answer goes nowhere
    auto done = std::move(it->second);
    waiting.erase(it);
    done(std::move(result));
  }
};

class LookupService : public asio::execution_context::service {
 public:
  using key_type = LookupService;
  static inline asio::execution_context::id id;

  explicit LookupService(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<Registry>()) {}

  const std::shared_ptr<Registry> registry;

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::move_only_function<void(Result)>> dropped;
    {
      std::lock_guard lock(registry->mutex);
      dropped.swap(registry->waiting);
    }
  }
};

Result lookup_now(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); status != 0) {
    const bool absent = status == EAI_NONAME || status == EAI_NODATA;
    return std::unexpected(
        DnsError{absent ? DnsErrorKind::NotFound : DnsErrorKind::Failed, gai_strerror(status)});
  }
  Endpoints out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    out.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return out;
}

struct Job {
  std::shared_ptr<Registry> registry;
  std::uint64_t id = 0;
  std::string host;
  std::uint16_t port = 0;
};

void* run_job(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  auto result = lookup_now(job->host, job->port);
  job->registry->complete(job->id, std::move(result));
  return nullptr;
}

// Starts `job` on a detached thread of its own, for executors that belong to no runtime. False when no thread
// could be made.
bool start_thread(std::unique_ptr<Job> job) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, &run_job, job.get()) == 0;
  pthread_attr_destroy(&attributes);
  if (started) (void)job.release();
  return started;
}

}  // namespace

asio::awaitable<std::expected<Endpoints, DnsError>> lookup_system_host(std::string host, std::uint16_t port) {
  // Not a coroutine itself: the awaitable that async_initiate returns runs the initiation when awaited.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [host = std::move(host), port](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto registry = asio::use_service<LookupService>(asio::query(ex, asio::execution::context)).registry;
        auto work = asio::make_work_guard(ex);
        std::uint64_t id = 0;
        {
          std::lock_guard lock(registry->mutex);
          id = registry->next++;
          registry->waiting.emplace(
              id, [h = std::move(handler), ex, slot, work = std::move(work)](Result result) mutable {
                asio::post(ex, [h = std::move(h), slot, r = std::move(result)]() mutable {
                  if (slot.is_connected()) slot.clear();
                  std::move(h)(std::move(r));
                });
                work.reset();
              });
        }
        if (slot.is_connected()) {
          slot.assign([registry, id](asio::cancellation_type) {
            registry->complete(id, std::unexpected(DnsError{DnsErrorKind::Cancelled, "lookup cancelled"}));
          });
        }
        auto job = std::make_unique<Job>(Job{registry, id, std::move(host), port});
        if (auto* pool = quillpost_platform::blocking_pool_of(ex)) {
          pool->submit([job = std::move(job)]() mutable { (void)run_job(job.release()); });
        } else if (!start_thread(std::move(job))) {
          registry->complete(id, std::unexpected(DnsError{DnsErrorKind::Failed, "no thread for the lookup"}));
        }
      },
      asio::use_awaitable);
}

}  // namespace quillpost_net::dns
