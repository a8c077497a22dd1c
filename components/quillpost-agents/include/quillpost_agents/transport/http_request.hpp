#pragma once
// The small HTTP/1.1 subset of the agent endpoint: a request reader over bytes (bounded head and body, no
// transfer encodings) and the response writer. The reader sees no socket: the connection feeds it what
// arrives, and the bytes it leaves unconsumed belong to the next request.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillpost_agents::transport {

inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxRequestBodyBytes = 8'388'608;
inline constexpr std::size_t kMaxResponseBodyBytes = 16'777'216;

namespace http_texts {
inline constexpr std::string_view kOverSize = "Agent message exceeds the size limit";
inline constexpr std::string_view kMissingRequest = "Missing HTTP request";
inline constexpr std::string_view kInvalidRequest = "Invalid HTTP request";
inline constexpr std::string_view kIncompleteHeaders = "Incomplete HTTP headers";
inline constexpr std::string_view kInvalidHeaders = "Invalid HTTP headers";
inline constexpr std::string_view kInvalidHeader = "Invalid HTTP header";
inline constexpr std::string_view kInvalidHeaderName = "Invalid HTTP header name";
inline constexpr std::string_view kInvalidOrRepeatedHeader = "Invalid or repeated HTTP header";
inline constexpr std::string_view kTransferEncoding = "Transfer encoding is not supported";
inline constexpr std::string_view kInvalidContentLength = "Invalid content length";
inline constexpr std::string_view kRequestTooLarge = "Agent request exceeds the size limit";
// A body cut short fails as the connection's own end of input does (the text of boost's eof error).
inline constexpr std::string_view kBodyCut = "End of file";
}  // namespace http_texts

struct HttpRequest {
  std::string method;
  std::string target;
  /// Lower-cased names, trimmed values; each name once.
  std::map<std::string, std::string> headers;
  std::string body;

  /// The header's value, or none.
  const std::string* header(std::string_view name) const;
};

/// Reads one request from the bytes fed to it, in any split.
class HttpRequestReader {
 public:
  enum class State { NeedMore, Done, Failed };

  /// Takes bytes from the front of `bytes` and answers how many it used; once the state is Done or Failed
  /// it uses no more (the rest is the next request's).
  std::size_t feed(std::string_view bytes);
  /// The input ended: a request still incomplete fails ("Missing HTTP request" before any byte,
  /// "Incomplete HTTP headers" inside the head, the body text inside the body).
  void finish();

  State state() const { return state_; }
  /// The failure text (state Failed).
  const std::string& error() const { return error_; }
  /// The request (state Done).
  HttpRequest& request() { return request_; }

 private:
  enum class Part { RequestLine, Headers, Body };
  bool take_line(std::string_view line);
  bool request_line(std::string_view line);
  bool header_line(std::string_view line);
  bool end_of_head();
  void fail(std::string_view text);

  State state_ = State::NeedMore;
  Part part_ = Part::RequestLine;
  std::string line_;
  std::size_t head_used_ = 0;
  std::size_t body_length_ = 0;
  bool any_byte_ = false;
  std::string error_;
  HttpRequest request_;
};

/// The whole answer: status line, Content-Type application/json, Content-Length, Connection (keep-alive or
/// close), Cache-Control no-store, the empty line and the compact JSON body. A body over 16 MiB is replaced
/// by 413 {"error":"Agent response exceeds the size limit"}.
std::string http_response_text(std::uint16_t status, const nlohmann::json& body, bool keep_alive);

}  // namespace quillpost_agents::transport
