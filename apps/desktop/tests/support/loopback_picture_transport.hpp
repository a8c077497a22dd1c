#pragma once
// Test builds only: a picture transport that reaches a picture server on loopback, so that the desktop
// end-to-end tests can load the remote pictures of a message. The program's own transport refuses every
// loopback and private address; this one is compiled into the program only when tests are built
// (QP_TEST_HOOKS) and is chosen only by the environment the test harness starts the program with, never by
// a setting or a command the page could use.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillpost_core/mail/images/http.hpp"

namespace quillpost_desktop::testing {

class LoopbackPictureTransport final : public quillpost_core::images::http::ImageTransport {
 public:
  explicit LoopbackPictureTransport(std::uint16_t port) : port_(port) {}

  /// Every host is the loopback server.
  boost::asio::awaitable<
      std::expected<std::vector<quillpost_core::images::http::SocketAddress>, quillpost_core::CoreError>>
  resolve(std::string, std::uint16_t port) override {
    co_return std::vector<quillpost_core::images::http::SocketAddress>{
        {boost::asio::ip::make_address("127.0.0.1"), port}};
  }

  boost::asio::awaitable<
      std::expected<quillpost_core::images::http::ImageResponse, quillpost_core::CoreError>>
  fetch(std::string url, std::vector<quillpost_core::images::http::SocketAddress> addresses) override {
    quillpost_core::images::http::FetchSettings settings;
    settings.connect_port = port_;
    auto response =
        co_await quillpost_core::images::http::fetch_image(std::move(url), std::move(addresses), settings);
    co_return response;
  }

  bool address_allowed(const quillpost_core::images::http::SocketAddress& address) const override {
    return address.port == quillpost_core::images::http::kImagePort && address.address.is_loopback();
  }

 private:
  std::uint16_t port_;
};

}  // namespace quillpost_desktop::testing
