/*
 * Gives the media tests control over three things outside the code under test: which xdg-open a
 * launch finds, how picture downloads are answered, and the bytes of the pictures. FakeXdgOpen
 * acts through environment variables of the process, so its effect reaches child processes and
 * lasts until its destructor runs. ScriptedImageTransport has its tables filled before the code
 * under test runs, and its records are read afterwards. The encoders return whole picture files as
 * byte strings, ready to be the body of a scripted response.
 */
#pragma once
// Stand-ins for the media tests: the recording xdg-open, a scripted picture transport, and encoders of
// real JPEG, WebP and GIF pictures.

#include <gtest/gtest.h>

// jpeglib.h needs FILE declared first.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <webp/encode.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_core/mail/images/http.hpp"

namespace quillpost_core::testing {

/// Puts the recording xdg-open stand-in first in PATH for the life of the object; `exit_with` swaps in
/// one that fails with a status, `remove` leaves no xdg-open at all.
class FakeXdgOpen {
 public:
  // An unset PATH is saved as empty text, because a std::string must not be built from a null
  // pointer. The saved value is kept apart from the changed one, since exit_with and the
  // destructor both start from it again.
  FakeXdgOpen() : saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    log_ = dir_.path() / "opened.log";
    ::setenv("QP_XDG_OPEN_LOG", log_.c_str(), 1);
    ::setenv("PATH", (std::string(QP_FAKE_BIN_DIR) + ":" + saved_path_).c_str(), 1);
  }
  ~FakeXdgOpen() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QP_XDG_OPEN_LOG");
  }
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

  // Reads the log anew at each call. If nothing was launched there is no log file, the stream
  // fails to open and the list comes back empty.
  std::vector<std::string> opened() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void exit_with(int status) {
    const auto bin = dir_.path() / "failing";
    std::filesystem::create_directories(bin);
    // The stream is a temporary, closed at the end of this statement. That flushes the script and
    // lets it be run; Linux refuses to execute a file that is still open for writing.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>\"$QP_XDG_OPEN_LOG\"\nexit "
                                    << status << "\n";
    // A newly created file has no execute permission, and without it a PATH search would pass over
    // the script and go on to the saved directories.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }

  // The saved directories are left out on purpose here: PATH names one empty directory, so no
  // other program is found by bare name either, until exit_with or the destructor sets PATH again.
  void remove() {
    const auto empty = dir_.path() / "empty";
    std::filesystem::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  std::string saved_path_;
};

/// A picture transport that answers from tables: host name -> addresses, URL -> responses (in turn;
/// the last one repeats). Records every lookup and request.
class ScriptedImageTransport final : public images::http::ImageTransport {
 public:
  using Response = std::expected<images::http::ImageResponse, CoreError>;

  boost::asio::awaitable<std::expected<std::vector<images::http::SocketAddress>, CoreError>> resolve(
      std::string host, std::uint16_t port) override {
    // Holding the lock through the whole coroutine works because the body never awaits anything.
    // The host is recorded before it is looked up, so failed lookups are listed too.
    std::lock_guard lock(mutex);
    lookups.push_back(host);
    auto found = hosts.find(host);
    if (found == hosts.end()) co_return std::unexpected(image_error());
    std::vector<images::http::SocketAddress> out;
    for (const auto& a : found->second) out.push_back({boost::asio::ip::make_address(a), port});
    co_return out;
  }

  boost::asio::awaitable<std::expected<images::http::ImageResponse, CoreError>> fetch(
      std::string url, std::vector<images::http::SocketAddress> addresses) override {
    std::function<void()> hook;
    // Failure is the starting value, so a URL with no entry, or with an empty list, answers
    // image_error().
    Response answer = std::unexpected(image_error());
    {
      std::lock_guard lock(mutex);
      requests.push_back(url);
      last_addresses = addresses;
      // The hook is copied under the lock but called after it is released, so it may lock the
      // mutex or change the tables itself. The answer is already chosen by then; such changes show
      // from the next request on.
      hook = before_answer;
      auto found = responses.find(url);
      if (found != responses.end() && !found->second.empty()) {
        answer = found->second.front();
        // With a redirect and then an ok in the list, the first request gets the redirect, and the
        // second and all later ones get the ok.
        if (found->second.size() > 1) found->second.erase(found->second.begin());
      }
    }
    if (hook) hook();
    co_return answer;
  }

  static CoreError image_error() {
    return core_error("ImageDownload",
                      "Some images could not be downloaded. Check your connection and try again. Only "
                      "supported public HTTPS "
                      "images within the size limits can be loaded.",
                      true);
  }

  static images::http::ImageResponse ok(std::string body,
                                        std::vector<quillpost_net::http::HttpHeader> headers = {}) {
    images::http::ImageResponse r;
    r.status = 200;
    // Only the given headers are added; a test that needs a content type must pass it.
    for (auto& h : headers) r.headers.add(h.name, h.value);
    r.body = std::move(body);
    return r;
  }
  static images::http::ImageResponse redirect(std::string location, int status = 302) {
    images::http::ImageResponse r;
    r.status = status;
    r.headers.add("Location", std::move(location));
    return r;
  }

  // Guards the tables and the records while requests run.
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, std::vector<Response>> responses;
  std::vector<std::string> lookups;
  std::vector<std::string> requests;
  std::vector<images::http::SocketAddress> last_addresses;
  std::function<void()> before_answer;
};

/// A baseline JPEG of the given size.
inline std::string jpeg_picture(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // The error handler must be in place before the compressor is created, as creation can already
  // report an error. The standard handler ends the process on a fatal error, so an impossible size
  // such as zero does not return from here.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The library allocates the buffer and sets the pointer and size for good only in
  // jpeg_finish_compress, so they are read after that and the buffer is released with free.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs the input colour space set above, from which it chooses the colour space of the file.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3, 200);
  // Every row is the same buffer, giving an even light grey. Writing a row advances next_scanline,
  // which is what ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

/// A lossless WebP of the given size.
inline std::string webp_picture(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0x80);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  // The buffer comes from the WebP library's allocator and has to go back through its own
  // function.
  WebPFree(out);
  return bytes;
}

/// The well-known one-pixel GIF.
inline std::string gif_picture() {
  // The length is given because the data holds zero bytes; without it the string would end after
  // the seventh byte.
  return std::string(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
      "\x00\x00\x00\x00"
      "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
      43);
}

}  // namespace quillpost_core::testing
