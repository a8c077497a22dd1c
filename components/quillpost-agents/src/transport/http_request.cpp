/*
 * Parses one HTTP/1.1 request from chunks of any size and builds the JSON responses. Fed bytes
 * gather into a line until its line feed arrives; the first line gives method and target, the
 * following ones headers, and the empty line decides whether a body follows. The reader stays in
 * NeedMore until it reaches Done or Failed, after which it takes no more bytes. When the stream
 * ends, finish turns an incomplete request into the error that fits the part it stopped in.
 */
#include "quillpost_agents/transport/http_request.hpp"

#include <algorithm>
#include <charconv>

#include "../white_space.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_agents::transport {

namespace {

namespace unicode = quillpost_platform::unicode;

bool ends_with_crlf(std::string_view line) {
  return line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n';
}

// A status without a case still gets a valid line: 404 is sent as "HTTP/1.1 404 Error".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 413:
      return "Payload Too Large";
    default:
      return "Error";
  }
}

std::string head_text(std::uint16_t status, std::size_t length, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Cache-Control: no-store\r\n\r\n";
  return out;
}

}  // namespace

// Header names are stored in lower case, so ask for them that way, as end_of_head does. The
// pointer refers into the map and is null when the header is absent.
const std::string* HttpRequest::header(std::string_view name) const {
  const auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

void HttpRequestReader::fail(std::string_view text) {
  state_ = State::Failed;
  error_ = std::string(text);
}

// Returns how many bytes were taken. Once the request is complete the loop stops, so a smaller
// count than was passed in leaves the caller the bytes that follow the request.
std::size_t HttpRequestReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (state_ == State::NeedMore && used < bytes.size()) {
    any_byte_ = true;
    const std::string_view rest = bytes.substr(used);
    if (part_ == Part::Body) {
      // At least one byte is missing here, because end_of_head finishes a request of body length 0
      // itself; each pass therefore makes progress.
      const std::size_t n = std::min(rest.size(), body_length_ - request_.body.size());
      request_.body.append(rest.substr(0, n));
      used += n;
      if (request_.body.size() == body_length_) state_ = State::Done;
      continue;
    }
    // Request line and headers share one budget. The subtraction cannot wrap, since no line is
    // admitted that is longer than what remained.
    const std::size_t limit = part_ == Part::RequestLine ? kMaxHeadBytes : kMaxHeadBytes - head_used_;
    const std::size_t feed_at = rest.find('\n');
    const std::size_t n = feed_at == std::string_view::npos ? rest.size() : feed_at + 1;
    // Checked on every chunk, before copying, so an endless line is refused as soon as it passes the budget.
    if (line_.size() + n > limit) {
      fail(http_texts::kOverSize);
      return used;
    }
    line_.append(rest.substr(0, n));
    used += n;
    if (feed_at != std::string_view::npos) {
      std::string line = std::move(line_);
      line_.clear();
      head_used_ += line.size();
      if (!take_line(line)) return used;
    }
  }
  return used;
}

void HttpRequestReader::finish() {
  if (state_ != State::NeedMore) return;
  if (part_ == Part::Body) {
    fail(http_texts::kBodyCut);
    return;
  }
  // A connection that closed without sending a byte is told apart from one that broke off inside
  // its request line.
  if (part_ == Part::RequestLine && !any_byte_) {
    fail(http_texts::kMissingRequest);
    return;
  }
  // A last line without a line feed is examined as it is: it can never be a valid head line.
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    if (!take_line(line)) return;
    if (state_ != State::NeedMore) return;
  }
  fail(part_ == Part::RequestLine ? http_texts::kInvalidRequest : http_texts::kIncompleteHeaders);
}

bool HttpRequestReader::take_line(std::string_view line) {
  if (part_ == Part::RequestLine) return request_line(line);
  return header_line(line);
}

bool HttpRequestReader::request_line(std::string_view line) {
  if (!unicode::is_utf8(line) || !ends_with_crlf(line)) {
    fail(http_texts::kInvalidRequest);
    return false;
  }
  line.remove_suffix(2);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are allowed. In "GET /a HTTP/1.1" they stand at 3 and 6, so the target
  // starts at 4 and has 6 - 3 - 1 = 2 characters.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
      line.substr(second + 1) != "HTTP/1.1") {
    fail(http_texts::kInvalidRequest);
    return false;
  }
  request_.method = std::string(line.substr(0, first));
  request_.target = std::string(line.substr(first + 1, second - first - 1));
  part_ = Part::Headers;
  return true;
}

bool HttpRequestReader::header_line(std::string_view line) {
  if (line == "\r\n") return end_of_head();
  if (!unicode::is_utf8(line) || !ends_with_crlf(line)) {
    fail(http_texts::kInvalidHeaders);
    return false;
  }
  line.remove_suffix(2);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    fail(http_texts::kInvalidHeader);
    return false;
  }
  std::string name(line.substr(0, colon));
  const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!name_ok) {
    fail(http_texts::kInvalidHeaderName);
    return false;
  }
  const std::string_view value = detail::trim_white_space(line.substr(colon + 1));
  const bool value_ok = std::all_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
    // signed, and would fail the test for 32.
    const auto b = static_cast<unsigned char>(c);
    return b >= 32 && b != 127;
  });
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // emplace does not replace an existing entry, so a repeated name shows as false. This relies on
  // the lower-casing above: "Host" and "host" count as the same header.
  if (!value_ok || !request_.headers.emplace(std::move(name), std::string(value)).second) {
    fail(http_texts::kInvalidOrRepeatedHeader);
    return false;
  }
  return true;
}

bool HttpRequestReader::end_of_head() {
  if (request_.headers.contains("transfer-encoding")) {
    fail(http_texts::kTransferEncoding);
    return false;
  }
  if (const std::string* length = request_.header("content-length")) {
    std::uint64_t value = 0;
    const bool digits = !length->empty() && std::all_of(length->begin(), length->end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
    const auto parsed = std::from_chars(length->data(), length->data() + length->size(), value);
    // The end pointer must reach the last character and the error code catches overflow, so "12a"
    // and a number beyond 64 bits are both refused.
    if (!digits || parsed.ec != std::errc() || parsed.ptr != length->data() + length->size()) {
      fail(http_texts::kInvalidContentLength);
      return false;
    }
    if (value > kMaxRequestBodyBytes) {
      fail(http_texts::kRequestTooLarge);
      return false;
    }
    body_length_ = static_cast<std::size_t>(value);
  }
  // Entering the body part with nothing to read would leave the reader waiting for a byte that
  // need not come.
  if (body_length_ == 0) {
    state_ = State::Done;
    return true;
  }
  request_.body.reserve(body_length_);
  part_ = Part::Body;
  return true;
}

// Invalid UTF-8 in the body is replaced instead of making dump throw. An oversized body gives way
// to a short error with status 413, whatever status was passed, before the length is measured for
// the head.
std::string http_response_text(std::uint16_t status, const nlohmann::json& body, bool keep_alive) {
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxResponseBodyBytes) {
    status = 413;
    text = R"({"error":"Agent response exceeds the size limit"})";
  }
  return head_text(status, text.size(), keep_alive) + text;
}

}  // namespace quillpost_agents::transport
