/*
 * Loads the remote pictures of one message into the local store and returns the message's detail
 * with them. load_message_images tests the policy, extracts the picture sources from the stored
 * body, and lets one caller at a time per message run load_remote_images. That downloads each
 * missing picture, has a separate program identify it, and caches it under message, body and
 * source hash. Blocking work such as parsing, checking and storage runs as tasks away from the
 * coroutine. Pictures stored before a failure or timeout stay, so a later call only fetches the
 * rest.
 */
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_platform/result.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/resources.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/settings_store.hpp"

extern char** environ;

namespace quillpost_core::images {

namespace {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

// A cheap filter ahead of the checking program. substr(0, n) shortens itself on small input, so a
// short body simply compares unequal.
bool known_signature(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  return starts(std::string_view("\x89PNG\r\n\x1a\n", 8)) || starts(std::string_view("\xFF\xD8\xFF", 3)) ||
         starts("GIF87a") || starts("GIF89a") ||
         (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP");
}

/// The checking program, in the program's resource directory; empty when that directory is unknown (the
/// check then fails as a missing program does).
std::string image_check_program() {
  auto resources = quillpost_platform::resources::directory();
  return resources ? (*resources / kImageCheckProgram).string() : std::string();
}

/// Sends the bytes to the checking program and reads its one-line answer. A socket (not a pipe) carries
/// both directions, so that a checker that dies early gives EPIPE instead of a SIGPIPE to this process.
std::optional<std::string> run_checker(std::string_view bytes) {
  int sockets[2];
  // Close-on-exec keeps both original descriptors out of the checker. If it inherited `ours`, it
  // would itself hold the other end open and never see the end of its input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return std::nullopt;
  const int ours = sockets[0];
  const int theirs = sockets[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The same socket end becomes standard input and standard output; the copies made by dup2 do not
  // carry the close-on-exec flag.
  posix_spawn_file_actions_adddup2(&actions, theirs, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs, 1);
  std::string program = image_check_program();
  char* argv[] = {program.data(), nullptr};
  // The checker starts with an empty environment and inherits no variables from this process.
  char* no_environment[] = {nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, no_environment);
  // This process must also give up its copy of `theirs`: while it stayed open, the read loop below
  // would not see the end of the stream when the checker exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(theirs);
  if (spawned != 0) {
    ::close(ours);
    return std::nullopt;
  }
  bool sent = true;
  // send() may take only part: of 100000 bytes it might accept 65536, and the next round offers
  // the remaining 34464. An interrupted call is repeated; any other failure ends the sending.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(ours, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sent = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(ours, SHUT_WR);
  // The sending side was shut down just above, which gives the checker its end of input while the
  // other direction stays open for the answer.
  std::string answer;
  char buffer[64];
  // Bounds a talkative checker: reading ends once 64 bytes are there, so at most 63 + 64 = 127
  // bytes are ever collected. After a failed send the answer is not read at all.
  while (sent && answer.size() < 64) {
    const ssize_t n = ::read(ours, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ours);
  int status = 0;
  // Runs after every successful spawn, also when sending failed, so that no zombie process is
  // left. The socket is closed first, so a checker still blocked on it gets an end or an error
  // instead of both sides waiting.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // An answer counts only from a checker that got all bytes and exited with 0; death by a signal
  // makes WIFEXITED false.
  if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

// Automatic loading is off unless the preference is exactly the boolean true. A missing key,
// another type or preferences that are no object all give Forbidden.
std::expected<void, CoreError> read_policy(const quillpost_contracts::model::JsonValue& preferences) {
  using Json = quillpost_contracts::model::JsonValue;
  const auto* object = std::get_if<Json::Object>(&preferences.value);
  if (object != nullptr) {
    auto found = object->find("mail.download_external_images");
    if (found != object->end()) {
      const bool* flag = std::get_if<bool>(&found->second.value);
      if (flag != nullptr && *flag) return {};
    }
  }
  return std::unexpected(core_error("Forbidden", kAutomaticOff, false));
}

std::array<std::uint8_t, 32> key_bytes(const Fingerprint& f) { return f.bytes; }

}  // namespace

// Marked retryable, which is what makes load_remote_images try again. That function also
// recognises a rejected picture by this code and message, so the two must change together.
CoreError image_download_error() { return core_error("ImageDownload", kImageDownloadFailed, true); }

// Returns the media type named by the checker; the server's Content-Type is not consulted. It
// blocks on a child process, so it belongs on the blocking pool.
std::expected<std::string, CoreError> decode_image_checked(std::string_view bytes) {
  if (!known_signature(bytes)) return std::unexpected(image_download_error());
  auto answer = run_checker(bytes);
  if (!answer) return std::unexpected(image_download_error());
  for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    // The whole answer must match: "image/png\n" is accepted, while a missing newline or further
    // output is not.
    if (*answer == std::string(type) + "\n") return std::string(type);
  }
  return std::unexpected(image_download_error());
}

RemoteImageLoader::RemoteImageLoader(std::shared_ptr<http::ImageTransport> transport)
    : transport_(std::move(transport)) {}

// The map holds weak pointers and the callers hold the shared ones, so an entry lives just as long
// as some call is using it. Expired entries are swept out on each visit.
std::shared_ptr<RemoteImageLoader::Entry> RemoteImageLoader::entry_for(const Key& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(in_flight_, [](const auto& item) { return item.second.expired(); });
  if (auto found = in_flight_.find(key); found != in_flight_.end()) {
    // Can still fail after the sweep, because a caller drops its last reference without taking
    // mutex_. A fresh entry then replaces the dead one.
    if (auto live = found->second.lock()) return live;
  }
  auto entry = std::make_shared<Entry>();
  in_flight_[key] = entry;
  return entry;
}

boost::asio::awaitable<std::expected<void, CoreError>> image_load_policy(Core core, ImageLoadMode mode) {
  // A one-time load does not depend on the stored preference, so it is not read.
  if (mode == ImageLoadMode::Once) co_return std::expected<void, CoreError>{};
  auto work = [](const quillpost_store::Store& store) { return quillpost_store::load_ui_preferences(store); };
  QP_CO_LET(auto preferences, run_storage_task(core, work));
  co_return read_policy(preferences);
}

std::expected<std::pair<Fingerprint, std::vector<RemoteImageSource>>, CoreError> prepare_image_sources(
    const quillpost_store::Store& store, LocalId message_id) {
  const std::int64_t id = message_id.value();
  auto message = quillpost_store::load_message_record(store, id);
  if (!message) return std::unexpected(storage_error_to_core(message.error()));
  const Fingerprint body_hash = message->blob_ref;
  // Only a failure matters here; the list itself is read again for each source in
  // load_remote_images.
  if (auto checked = quillpost_store::list_message_images(store, id, body_hash); !checked)
    return std::unexpected(storage_error_to_core(checked.error()));
  auto raw = quillpost_store::blobs::read_blob(store, body_hash);
  if (!raw) return std::unexpected(storage_error_to_core(raw.error()));
  auto folder = quillpost_store::get_folder(store, message->folder_id.value());
  if (!folder) return std::unexpected(storage_error_to_core(folder.error()));
  quillpost_mime::MessageMeta meta;
  meta.received_at = message->received_at;
  auto parsed = quillpost_mime::parse_message(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), folder->remote, meta);
  if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));
  std::vector<RemoteImageSource> sources;
  // A message without HTML has no sources, and load_message_images then goes straight to the
  // detail.
  if (parsed->html) {
    auto display = quillpost_mime::images::render_display_html(*parsed->html, {}, {});
    for (auto& source : display.remote_sources) sources.push_back({std::move(source.url), source.digest});
  }
  return std::pair{body_hash, std::move(sources)};
}

// Works through the sources one after another. A picture that fails is noted and skipped; a
// refused policy, a storage error or a failing worker ends the whole load.
boost::asio::awaitable<std::expected<void, CoreError>> load_remote_images(
    Core core, std::vector<RemoteImageSource> sources, LocalId message_id, Fingerprint body_hash,
    ImageLoadMode mode) {
  RemoteImageLoader& loader = core.image_loader();
  const std::int64_t id = message_id.value();
  bool partly_failed = false;
  for (const RemoteImageSource& source : sources) {
    auto list = [id, &body_hash](const quillpost_store::Store& store) {
      return quillpost_store::list_message_images(store, id, body_hash);
    };
    // Read anew for each source, so a picture that occurs twice in the message is downloaded once:
    // the second time its hash is already stored.
    QP_CO_LET(auto stored, run_storage_task(core, list));
    const bool have = std::any_of(stored.begin(), stored.end(),
                                  [&](const auto& image) { return image.source_hash == source.source_hash; });
    if (have) continue;
    // Asked again before each download, so switching the preference off during a long load stops
    // it at the next picture.
    QP_CO_AWAIT_CHECK(image_load_policy(core, mode));

    // Held across all attempts, the pauses between them and the check, so the permits bound
    // pictures in progress and not just open connections.
    auto permit = co_await loader.download_permits().acquire();
    if (!permit) co_return std::unexpected(image_download_error());

    std::optional<std::string> bytes;
    for (int attempt = 0; attempt < kImageAttempts; ++attempt) {
      auto outcome = co_await quillpost_platform::with_timeout(
          core.clock(), kImageAttemptTimeout, http::download_image(&loader.transport(), source.url));
      // An attempt that ran out of time becomes the retryable download error and is treated like a
      // failed transfer.
      std::expected<std::string, CoreError> result =
          outcome ? std::move(*outcome)
                  : std::expected<std::string, CoreError>(std::unexpected(image_download_error()));
      if (result) {
        bytes = std::move(*result);
        break;
      }
      // The last attempt leaves without a pause. With three attempts and two delays, the pauses
      // follow attempts 0 and 1; an attempt without a delay of its own waits 0 ms.
      if (!result.error().retryable || attempt + 1 == kImageAttempts) break;
      const auto delay = static_cast<std::size_t>(attempt) < loader.retry_delays.size()
                             ? loader.retry_delays[static_cast<std::size_t>(attempt)]
                             : std::chrono::milliseconds(0);
      (void)co_await core.clock().sleep_for(delay);
    }
    if (!bytes) {
      partly_failed = true;
      continue;
    }

    // The check owns the permit until it ends.
    const std::string* picture = &*bytes;
    auto check = [picture]() { return decode_image_checked(*picture); };
    auto media = co_await run_blocking_task(core.blocking_pool(), kImageDownloadFailed, check);
    // Given back before storing, so that another download need not wait for this picture's
    // database work.
    permit->release();
    if (!media) {
      // Only the exact error of decode_image_checked means a bad picture. Anything else came from
      // running the task, and the remaining pictures are not tried.
      if (media.error().code != ErrorCode::ImageDownload || media.error().message != kImageDownloadFailed)
        co_return std::unexpected(image_download_error());
      partly_failed = true;
      continue;
    }

    const std::string media_type = *media;
    auto store_picture =
        [&](const quillpost_store::Store& store) -> std::expected<void, quillpost_store::StoreError> {
      const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(picture->data()),
                                               picture->size());
      // Room is made before the write and in the same storage task; if that fails, the picture is
      // not written.
      QP_CHECK(quillpost_store::content_cache::make_room_for(store, data, id));
      return quillpost_store::cache_message_image(store, id, body_hash, source.source_hash, media_type, data);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, store_picture));
  }
  // Reported even when other pictures were stored; those are skipped on the next call.
  if (partly_failed) co_return std::unexpected(image_download_error());
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<views::MessageDetail, CoreError>> load_message_images(
    Core core, LocalId message_id, ImageLoadMode mode) {
  QP_CO_AWAIT_CHECK(image_load_policy(core, mode));
  const quillpost_store::Store* store_ref = &core.store();
  auto prepare = [store_ref, message_id]() {
    const quillpost_store::Store store = *store_ref;
    return prepare_image_sources(store, message_id);
  };
  QP_CO_LET(auto prepared,
            run_blocking_task(core.blocking_pool(), quillpost_core::texts::kStorageWorkerStopped, prepare));
  auto [body_hash, sources] = std::move(prepared);
  // Too many sources refuse the message as a whole, before any download, rather than loading the
  // first few.
  if (sources.size() > kMaxExternalImageSources) co_return std::unexpected(protocol_error(kTooManySources));

  if (!sources.empty()) {
    // The body hash is part of the key, so calls for the same message and body share one entry,
    // while a changed body gets its own.
    auto entry = core.image_loader().entry_for({message_id.value(), key_bytes(body_hash)});
    auto guard = co_await entry->lock.lock();
    if (!guard) co_return std::unexpected(image_download_error());
    // The first caller to get the lock does the load. Those waiting behind it find `done` set and
    // take over its outcome, a failure included. Once all of them have returned the entry expires,
    // so a later call tries again.
    if (!entry->done) {
      // A stalled load gives the lock up in time; what it stored before stays stored.
      auto timed = co_await quillpost_platform::with_timeout(
          core.clock(), kImageLoadTimeout,
          load_remote_images(core, std::move(sources), message_id, body_hash, mode));
      entry->outcome = timed ? std::move(*timed) : std::unexpected(image_download_error());
      entry->done = true;
    }
    if (!entry->outcome) co_return std::unexpected(entry->outcome.error());
  }
  // Read after the load, so the detail can include the pictures just stored.
  auto detail = co_await views::message_detail(core, message_id);
  co_return detail;
}

}  // namespace quillpost_core::images
