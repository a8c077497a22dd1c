#pragma once
// The very large message the message-view benchmarks open: a newsletter-like HTML body of a given size,
// with pictures and links in every item.

#include <cstddef>
#include <string>

namespace bench {

// A newsletter-like HTML body of `size` bytes, as a whole message (with or without a text part).
inline std::string large_message(std::size_t size, bool with_text) {
  std::string html = "<html><head><style>p{color:#333}.c{font-weight:bold}</style></head><body>";
  for (int i = 0; html.size() < size; ++i) {
    html += "<div class=\"c\"><p>Item " + std::to_string(i) + ": <a href=\"https://shop.example.com/i/" +
            std::to_string(i) + "\">offer</a> <img src=\"https://img.example.com/" + std::to_string(i % 500) +
            ".png\" alt=\"\"> caf\xC3\xA9 &amp; more text in a table cell</p></div>\n";
  }
  html += "</body></html>";
  std::string message =
      "From: Shop <news@shop.example.com>\r\nTo: me@example.org\r\nSubject: Everything on sale\r\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMIME-Version: 1.0\r\n";
  if (with_text) {
    message +=
        "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nEverything on sale.\r\n--b\r\n";
  }
  message +=
      "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html + "\r\n";
  if (with_text) message += "--b--\r\n";
  return message;
}

}  // namespace bench
