#pragma once
// A stateful workspace DAV server on the fake HTTPS kit, written from RFC 4918 (PROPFIND, multistatus,
// DAV:getetag, DAV:current-user-privilege-set from RFC 3744), RFC 5397 (current-user-principal), RFC 6764
// (well-known entry points), RFC 6352 (addressbook-home-set, addressbook-query), RFC 4791
// (calendar-home-set, supported-calendar-component-set, calendar-query) and RFC 7232 (If-Match,
// If-None-Match "*", 412 Precondition Failed, strong entity tags).
//
// Layout: "/.well-known/carddav" and "/.well-known/caldav" answer 404 unless a test sets them; "/dav/" names
// the principal "/dav/principals/alice/", whose home sets are "/dav/books/" and "/dav/calendars/". The book
// home holds "people/" (writable) and "archive/" (read only, no display name); the calendar home holds
// "events/" (VEVENT only), "todo/" (VEVENT and VTODO, privilege "all") and "plain/" (a calendar that names
// no components). Resources live in "people/" and "todo/".

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_jmap_test {

namespace fake_https = quillpost_test_support::fake_https;

class FakeWorkspaceDav {
 public:
  FakeWorkspaceDav() {
    server_.otherwise([this](const fake_https::Request& r) { return answer(r); });
  }

  std::string session_url() const { return server_.url("/jmap/session"); }
  std::string url(const std::string& path) const { return server_.url(path); }
  fake_https::FakeHttpsServer& server() { return server_; }

  // Stores a resource as another client would; answers its new tag.
  std::string put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    return store(path, std::move(body));
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    items_.erase(path);
  }
  std::optional<std::string> body(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(path);
    if (it == items_.end()) return std::nullopt;
    return it->second.body;
  }
  // A fixed answer to the REPORT of a collection instead of the listing of what it holds.
  void set_report(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    report_ = std::move(body);
  }
  // A fixed answer for one path, whatever the method.
  void set_answer(const std::string& path, fake_https::Response response) {
    std::lock_guard lock(mutex_);
    fixed_[path] = std::move(response);
  }
  // Requests of one method, in order.
  std::vector<fake_https::Request> requests(const std::string& method) const {
    std::vector<fake_https::Request> out;
    for (auto& r : server_.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  static std::string multistatus(const std::string& responses) {
    return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
           R"(xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:a="urn:ietf:params:xml:ns:carddav">)" +
           responses + "</d:multistatus>";
  }
  static std::string ok_response(const std::string& href, const std::string& props) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  }

 private:
  struct Item {
    std::string etag;
    std::string body;
  };

  std::string store(const std::string& path, std::string body) {
    std::string etag = "\"e" + std::to_string(++counter_) + "\"";
    items_[path] = Item{etag, std::move(body)};
    return etag;
  }

  static fake_https::Response xml(std::string body) {
    return fake_https::Response::text(207, std::move(body), "application/xml; charset=utf-8");
  }

  static std::string collection(const std::string& href, const std::string& type, const std::string& extra) {
    return ok_response(href, "<d:resourcetype><d:collection/>" + type + "</d:resourcetype>" + extra);
  }

  fake_https::Response propfind(const fake_https::Request& r) {
    if (r.path == "/dav/")
      return xml(multistatus(ok_response(
          "/dav/",
          "<d:current-user-principal><d:href>/dav/principals/alice/</d:href></d:current-user-principal>")));
    if (r.path == "/dav/principals/alice/")
      return xml(multistatus(
          ok_response("/dav/principals/alice/",
                      "<a:addressbook-home-set><d:href>/dav/books/</d:href></a:addressbook-home-set>"
                      "<c:calendar-home-set><d:href>/dav/calendars/</d:href></c:calendar-home-set>")));
    const std::string write =
        "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege><d:privilege><d:write/>"
        "</d:privilege></d:current-user-privilege-set>";
    if (r.path == "/dav/books/")
      return xml(multistatus(collection("/dav/books/", "", "<d:displayname>Books</d:displayname>") +
                             collection("/dav/books/people/", "<a:addressbook/>",
                                        "<d:displayname> People </d:displayname>" + write) +
                             collection("/dav/books/archive/", "<a:addressbook/>",
                                        "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege>"
                                        "</d:current-user-privilege-set>")));
    if (r.path == "/dav/calendars/")
      return xml(multistatus(
          collection("/dav/calendars/events/", "<c:calendar/>",
                     "<d:displayname>Events</d:displayname><c:supported-calendar-component-set>"
                     "<c:comp name=\"VEVENT\"/></c:supported-calendar-component-set>" +
                         write) +
          collection("/dav/calendars/todo/", "<c:calendar/>",
                     "<d:displayname>Todo</d:displayname><c:supported-calendar-component-set>"
                     "<c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/></c:supported-calendar-component-set>"
                     "<d:current-user-privilege-set><d:privilege><d:all/></d:privilege>"
                     "</d:current-user-privilege-set>") +
          collection("/dav/calendars/plain/", "<c:calendar/>",
                     "<d:displayname>Plain</d:displayname>" + write)));
    return fake_https::Response::text(404, "");
  }

  fake_https::Response report(const fake_https::Request& r) {
    if (report_) return xml(*report_);
    std::string responses;
    for (const auto& [path, item] : items_)
      if (path.starts_with(r.path) && path != r.path)
        responses += ok_response(path, "<d:getetag>" + item.etag + "</d:getetag>");
    return xml(multistatus(responses));
  }

  fake_https::Response answer(const fake_https::Request& r) {
    std::lock_guard lock(mutex_);
    if (auto it = fixed_.find(r.path); it != fixed_.end()) return it->second;
    if (r.method == "PROPFIND") return propfind(r);
    if (r.method == "REPORT") return report(r);
    auto it = items_.find(r.path);
    auto if_match = r.header("If-Match");
    if (if_match && (it == items_.end() || it->second.etag != *if_match))
      return fake_https::Response::text(412, "");
    if (r.method == "GET") {
      if (it == items_.end()) return fake_https::Response::text(404, "");
      return fake_https::Response::text(200, it->second.body, "text/vcard").header("ETag", it->second.etag);
    }
    if (r.method == "PUT") {
      if (r.header("If-None-Match") == "*" && it != items_.end()) return fake_https::Response::text(412, "");
      std::string etag = store(r.path, r.body);
      return fake_https::Response::text(201, "").header("ETag", etag);
    }
    if (r.method == "DELETE") {
      if (it == items_.end()) return fake_https::Response::text(404, "");
      items_.erase(it);
      return fake_https::Response::text(204, "");
    }
    return fake_https::Response::text(405, "");
  }

  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;
  std::map<std::string, fake_https::Response> fixed_;
  std::optional<std::string> report_;
  int counter_ = 0;
  fake_https::FakeHttpsServer server_;
};

}  // namespace quillpost_jmap_test
