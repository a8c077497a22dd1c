#include "quillpost_net/http/http_types.hpp"

#include <algorithm>

#include "quillpost_net/http/http_error.hpp"

namespace quillpost_net::http {

namespace {

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool repeatable_by_default(std::string_view method) noexcept {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PROPFIND" ||
         method == "REPORT";
}

void HttpHeaders::add(std::string name, std::string value, bool sensitive) {
  lines_.push_back({std::move(name), std::move(value), sensitive});
}

void HttpHeaders::set(std::string name, std::string value, bool sensitive) {
  remove(name);
  add(std::move(name), std::move(value), sensitive);
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(lines_, [&](const HttpHeader& h) { return header_name_equals(h.name, name); });
}

bool HttpHeaders::contains(std::string_view name) const { return first(name).has_value(); }

std::optional<std::string_view> HttpHeaders::first(std::string_view name) const {
  for (const auto& h : lines_) {
    if (header_name_equals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : lines_) {
    if (header_name_equals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::string_view to_string(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::Network:
      return "Network";
    case HttpErrorKind::Protocol:
      return "Protocol";
    case HttpErrorKind::TooLarge:
      return "TooLarge";
    case HttpErrorKind::Cancelled:
      return "Cancelled";
    case HttpErrorKind::RedirectRefused:
      return "RedirectRefused";
    case HttpErrorKind::InvalidRequest:
      return "InvalidRequest";
  }
  return "Network";
}

}  // namespace quillpost_net::http
