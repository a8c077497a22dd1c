#pragma once
// The inside of a MailStream, shared by the transport and the protocol sessions of this component.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "quillpost_connection/transport.hpp"

namespace quillpost_connection {

struct MailStream::Impl {
  boost::asio::any_io_executor strand;
  std::optional<boost::asio::ip::tcp::socket> plain;
  std::shared_ptr<MailTlsConfig> tls_config;  // keeps the SSL context alive as long as the stream
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  std::uint64_t plain_received = 0;  // bytes read before any TLS layer
  std::uint64_t receive_budget = 0;  // TransportLimits::receive_budget of the TLS layer
  void close();
};

}  // namespace quillpost_connection
