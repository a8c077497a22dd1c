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
#include "quillpost_platform/timeout.hpp"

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
  struct Shared {
    explicit Shared(std::set<std::string> accounts) : reader(std::move(accounts)) {}

    std::optional<quillpost_platform::MpscSender<std::expected<std::optional<PushNotice>, ProviderError>>>
        sender;
    // Whether the channel opened: told once, when the response's head has been judged or the request
    // failed before it.
    std::optional<quillpost_platform::MpscSender<std::expected<void, ProviderError>>> opening;
    boost::asio::cancellation_signal cancel;
    push::EventStreamReader reader;
    // The response's head came: a failure from here on interrupts an open channel.
    bool opened = false;
    bool failed = false;

    // A failure that found the queue full of unread signals: handed out once they are read, so that the
    // stream never ends without its failure.
    std::mutex held_mutex;
    std::optional<ProviderError> held_failure;

    void deliver(std::expected<std::optional<PushNotice>, ProviderError> item) {
      if (!sender) return;
      auto sent = sender->try_send(std::move(item));
      if (sent || sent.error().kind != quillpost_platform::SendError<Item>::Kind::Full ||
          sent.error().value.has_value())
        return;
      std::lock_guard lock(held_mutex);
      if (!held_failure) held_failure = std::move(sent.error().value.error());
    }
    std::optional<ProviderError> take_held_failure() {
      std::lock_guard lock(held_mutex);
      return std::exchange(held_failure, std::nullopt);
    }
    void open_with(std::expected<void, ProviderError> outcome) {
      if (opening) (void)opening->try_send(std::move(outcome));
      opening.reset();
    }
    // Reads the stream as it comes; false stops the transfer.
    bool feed(std::string_view data) {
      auto read = reader.feed(data);
      for (std::size_t i = 0; i < read.signals; ++i) deliver(std::optional<PushNotice>(PushNotice{}));
      if (!read.failure) return true;
      failed = true;
      deliver(std::unexpected(std::move(*read.failure)));
      return false;
    }
  };

  JmapPushStream(
      std::shared_ptr<Shared> shared,
      quillpost_platform::MpscReceiver<std::expected<std::optional<PushNotice>, ProviderError>> receiver,
      boost::asio::strand<boost::asio::any_io_executor> strand)
      : shared_(std::move(shared)), receiver_(std::move(receiver)), strand_(std::move(strand)) {}

  ~JmapPushStream() override {
    boost::asio::post(strand_,
                      [shared = shared_] { shared->cancel.emit(boost::asio::cancellation_type::all); });
  }

  boost::asio::awaitable<std::expected<std::optional<PushNotice>, ProviderError>> next() override {
    if (ended_) co_return std::optional<PushNotice>();
    auto item = co_await receiver_.recv();
    if (!item) {
      ended_ = true;
      if (auto failure = shared_->take_held_failure()) co_return std::unexpected(std::move(*failure));
      co_return std::optional<PushNotice>();
    }
    if (!*item || !**item) ended_ = true;
    co_return std::move(*item);
  }

 private:
  std::shared_ptr<Shared> shared_;
  quillpost_platform::MpscReceiver<std::expected<std::optional<PushNotice>, ProviderError>> receiver_;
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
      shared->deliver(std::unexpected(ProviderError::network("Mail push connection closed")));
    } else if (done.error().kind != quillpost_net::http::HttpErrorKind::Cancelled) {
      shared->deliver(std::unexpected(ProviderError::network("Mail push connection interrupted")));
    }
  }
  shared->sender.reset();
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
  request.timeout = std::chrono::seconds(3600);
  QP_CO_CHECK(transport::apply_credentials(request, session->credentials, session->trusted_origins));
  auto [sender, receiver] =
      quillpost_platform::mpsc_channel<std::expected<std::optional<PushNotice>, ProviderError>>(256);
  std::set<std::string> accounts;
  for (const auto& account : session->accounts) accounts.insert(account.id);
  auto shared = std::make_shared<JmapPushStream::Shared>(std::move(accounts));
  shared->sender = std::move(sender);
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
  auto outcome = co_await quillpost_platform::with_timeout(quillpost_platform::SystemClock::instance(),
                                                           push_open_limit_, opened.recv());
  if (!outcome || !*outcome)
    co_return std::unexpected(ProviderError::network("Cannot open mail push connection"));
  QP_CO_CHECK(std::move(**outcome));
  guard.kept = true;
  co_return std::make_unique<JmapPushStream>(shared, std::move(receiver), strand);
}

}  // namespace quillpost_jmap::jmap_provider
