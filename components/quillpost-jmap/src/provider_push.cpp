// The JMAP account provider's push: the server's event stream, read as notices of changed mail.

#include "provider_class.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "push_reader.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/mpsc.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::jmap_provider {

namespace {

// The server's event stream, read by push::EventStreamReader: each change signal is a notice.
// An event stream is only what says so: exactly "text/event-stream" before any parameters. A server that
// cannot push (Cyrus without WebSockets answers 204 No Content) must not pass for an open channel.
bool event_stream_type(const quillpost_net::http::HttpResponseHead& head) {
  auto value = head.headers.first("Content-Type");
  if (!value) return false;
  if (!std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) return false;
  return std::string_view(*value).substr(0, value->find(';')) == "text/event-stream";
}

class JmapPushStream final : public PushStream {
 public:
  using Item = std::expected<std::optional<PushNotice>, ProviderError>;
  // A wake-up of the stream's reader: something new is held for it.
  struct Wake {};
  struct Shared {
    explicit Shared(std::set<std::string> accounts) : reader(std::move(accounts)) {}

    // Wakes the reader; at most one wake-up waits, since the reader takes everything held when it wakes.
    std::optional<quillpost_platform::MpscSender<Wake>> waker;
    // Whether the channel opened: told once, when the response's head has been judged or the request
    // failed before it.
    std::optional<quillpost_platform::MpscSender<std::expected<void, ProviderError>>> opening;
    boost::asio::cancellation_signal cancel;
    push::EventStreamReader reader;
    // The response's head came: a failure from here on interrupts an open channel.
    bool opened = false;
    bool failed = false;

    // What the reader has not taken yet: every change signal is handed out, however many arrive unread (a
    // count, so memory stays the same), then the failure that ended the channel.
    std::mutex held_mutex;
    std::uint64_t signals = 0;
    std::optional<ProviderError> failure;

    void wake() {
      if (waker) (void)waker->try_send(Wake{});
    }
    void signal(std::size_t count) {
      if (count == 0) return;
      {
        std::lock_guard lock(held_mutex);
        signals += count;
      }
      wake();
    }
    void fail(ProviderError error) {
      {
        std::lock_guard lock(held_mutex);
        if (failure) return;
        failure = std::move(error);
      }
      wake();
    }
    // The next item held: a signal while there are any, then the failure; none when nothing is held.
    std::optional<Item> take() {
      std::lock_guard lock(held_mutex);
      if (signals > 0) {
        --signals;
        return Item(std::optional<PushNotice>(PushNotice{}));
      }
      if (failure) return Item(std::unexpected(*std::exchange(failure, std::nullopt)));
      return std::nullopt;
    }
    void open_with(std::expected<void, ProviderError> outcome) {
      if (opening) (void)opening->try_send(std::move(outcome));
      opening.reset();
    }
    // Reads the stream as it comes; false stops the transfer.
    bool feed(std::string_view data) {
      auto read = reader.feed(data);
      signal(read.signals);
      if (!read.failure) return true;
      failed = true;
      fail(std::move(*read.failure));
      return false;
    }
  };

  JmapPushStream(std::shared_ptr<Shared> shared, quillpost_platform::MpscReceiver<Wake> woken,
                 boost::asio::strand<boost::asio::any_io_executor> strand)
      : shared_(std::move(shared)), woken_(std::move(woken)), strand_(std::move(strand)) {}

  ~JmapPushStream() override {
    boost::asio::post(strand_,
                      [shared = shared_] { shared->cancel.emit(boost::asio::cancellation_type::all); });
  }

  boost::asio::awaitable<Item> next() override {
    if (ended_) co_return std::optional<PushNotice>();
    for (;;) {
      if (auto item = shared_->take()) {
        if (!*item) ended_ = true;
        co_return std::move(*item);
      }
      // Closed once the channel's request is over, after its last item was held.
      if (!co_await woken_.recv()) {
        if (auto item = shared_->take()) {
          if (!*item) ended_ = true;
          co_return std::move(*item);
        }
        ended_ = true;
        co_return std::optional<PushNotice>();
      }
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  quillpost_platform::MpscReceiver<Wake> woken_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  bool ended_ = false;
};

// The event stream's one request, until it ends; its end or failure is delivered to the stream's reader.
boost::asio::awaitable<void> run_push_channel(std::shared_ptr<quillpost_net::http::HttpClient> client,
                                              quillpost_net::http::HttpRequest request,
                                              std::shared_ptr<JmapPushStream::Shared> shared) {
  auto done = co_await client->send(std::move(request));
  if (!shared->opened) {
    shared->open_with(std::unexpected(ProviderError::network("Cannot open mail push connection")));
  } else if (!shared->failed) {
    if (done) {
      // The channel never ends quietly: its end is a failure the caller retries after a pause.
      shared->fail(ProviderError::network("Mail push connection closed"));
    } else if (done.error().kind != quillpost_net::http::HttpErrorKind::Cancelled) {
      shared->fail(ProviderError::network("Mail push connection interrupted"));
    }
  }
  shared->waker.reset();
}

// Ends the channel's request unless the stream took it over.
struct ChannelGuard {
  std::shared_ptr<JmapPushStream::Shared> shared;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  bool kept = false;
  ChannelGuard(std::shared_ptr<JmapPushStream::Shared> s,
               boost::asio::strand<boost::asio::any_io_executor> st)
      : shared(std::move(s)), strand(std::move(st)) {}
  ChannelGuard(const ChannelGuard&) = delete;
  ChannelGuard& operator=(const ChannelGuard&) = delete;
  ~ChannelGuard() {
    if (!kept)
      boost::asio::post(strand,
                        [shared = shared] { shared->cancel.emit(boost::asio::cancellation_type::all); });
  }
};

// The head of the channel's response: the stream exists only once it came with a good status and the
// event-stream type.
std::function<bool(const quillpost_net::http::HttpResponseHead&)> judge_head(
    std::shared_ptr<JmapPushStream::Shared> shared) {
  return [shared](const quillpost_net::http::HttpResponseHead& head) {
    shared->opened = true;
    if (auto ok = transport::check_http_status(head); !ok) {
      shared->failed = true;
      shared->open_with(std::unexpected(std::move(ok.error())));
      return false;
    }
    if (!event_stream_type(head)) {
      shared->failed = true;
      shared->open_with(std::unexpected(protocol("Mail push endpoint returned an unexpected content type")));
      return false;
    }
    shared->open_with({});
    return true;
  };
}

}  // namespace

ProviderFuture<std::unique_ptr<PushStream>> JmapProvider::watch_push(std::vector<RemoteRef> folders) {
  for (const auto& folder : folders) {
    QP_CO_CHECK(validate(folder));
  }
  auto session = QP_CO_TRY(current_session());
  auto url = QP_CO_TRY(transport::event_source_url(*session));
  quillpost_net::http::HttpRequest request;
  request.url = url.href();
  request.headers.set("Accept", "text/event-stream");
  request.timeout = push_request_timeout_;
  // Sent once: a request the server took on a connection that then died is not sent again by the client.
  request.repeatable = false;
  QP_CO_CHECK(transport::apply_credentials(request, session->credentials, session->trusted_origins));
  auto [waker, woken] = quillpost_platform::mpsc_channel<JmapPushStream::Wake>(1);
  std::set<std::string> accounts;
  for (const auto& account : session->accounts) accounts.insert(account.id);
  auto shared = std::make_shared<JmapPushStream::Shared>(std::move(accounts));
  shared->waker = std::move(waker);
  auto [opening, opened] = quillpost_platform::mpsc_channel<std::expected<void, ProviderError>>(1);
  shared->opening = std::move(opening);
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  quillpost_net::http::BodySink sink;
  sink.on_head = judge_head(shared);
  sink.on_data = [shared](std::string_view data) { return shared->feed(data); };
  request.sink = std::move(sink);
  ChannelGuard guard{shared, strand};
  boost::asio::co_spawn(strand, run_push_channel(session->client, std::move(request), shared),
                        boost::asio::bind_cancellation_slot(shared->cancel.slot(), boost::asio::detached));
  // The channel opens when its answer's head came, or fails with its request.
  auto outcome = co_await opened.recv();
  if (!outcome) co_return std::unexpected(ProviderError::network("Cannot open mail push connection"));
  QP_CO_CHECK(std::move(*outcome));
  guard.kept = true;
  co_return std::make_unique<JmapPushStream>(shared, std::move(woken), strand);
}

}  // namespace quillpost_jmap::jmap_provider
