#pragma once
// A small stateful mail service on the fake HTTPS kit: the server of the test-only account kind. It
// models no published service; its exchange, JSON over HTTPS, is this:
//
//   Every request carries "Authorization: Basic base64(user:password)" (RFC 7617); any other answers 401.
//   GET  /session                    -> {"account": user, "token": "<n>"}
//   GET  /folders                    -> {"folders": [{"id", "name", "role": "inbox"|"archive"|"trash"|null}]}
//   GET  /folders/{id}/changes[?since=<n>]
//        -> {"added": [header...], "changed": [{"id", "rev", "flags"}], "removed": [id...], "token": "<n>"}
//        Without `since`: every message of the folder as added. With it: the messages that entered the
//        folder after change <n> as added, those already in it whose flags changed after <n> as changed,
//        and those that left it (moved away or destroyed) after <n> as removed. 400 for a token that is
//        not a number or lies ahead of the server; 404 for an unknown folder.
//   POST /folders/{id}/headers {"ids": [...]}  -> {"messages": [header...]}: those of the ids the folder
//   holds GET  /messages/{id}              -> its header, 404 when it is gone GET  /messages/{id}/raw -> the
//   message's bytes (message/rfc822), 404 when it is gone POST /messages/flags  {"ids": [...], "set":
//   {"seen": bool, ...}} -> {"updated": [{"id", "rev"}], "notFound": [...]} POST /messages/move   {"ids":
//   [...], "to": folder} -> {"moved": [id...], "notFound": [...]}; 404 for an
//        unknown folder. Ids stay the same; moving a message into the folder it is in changes nothing.
//   POST /messages/destroy {"ids": [...]} -> {"destroyed": [id...], "notFound": [...]}
//
//   A header is {"id", "rev", "folder", "subject", "from": [{"name", "email"}], "to": [...], "messageId",
//   "receivedAt" (Unix seconds), "size" (bytes of the raw message), "flags": {"seen", "flagged",
//   "answered", "forwarded", "draft", "deleted", "junk"}}. Every change (a new message, a flag change, a
//   move, a destruction) takes the next number of one counter; "token" is the counter now, and a message's
//   "rev" is the number of its last change. A body that is not the JSON described answers 400.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_test_kind {

/// The seven flags of a message as the service keeps them.
struct ServiceFlags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool forwarded = false;
  bool draft = false;
  bool deleted = false;
  bool junk = false;
  friend bool operator==(const ServiceFlags&, const ServiceFlags&) = default;
};

class FakeMailService {
 public:
  using Flags = ServiceFlags;

  /// What the server holds of one message.
  struct Held {
    std::string folder;
    Flags flags;
    std::uint64_t rev = 0;
  };

  /// A service for `user` signing in with `password`, with the folders "inbox" (Inbox, role inbox),
  /// "archive" (Archive, role archive) and "trash" (Trash, role trash).
  FakeMailService(std::string user, std::string password);

  /// "https://localhost:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  quillpost_test_support::fake_https::FakeHttpsServer& server() { return server_; }

  /// Adds a message to `folder`; answers its id ("m1", "m2", ...). Its raw bytes carry `subject` and
  /// come from "Bob <bob@example.test>".
  std::string add_message(const std::string& folder, const std::string& subject, Flags flags = {});
  /// Flags a message as another device would.
  void set_flags(const std::string& id, Flags flags);
  /// Moves a message to another folder as another device would.
  void move(const std::string& id, const std::string& folder);

  /// The message as the server holds it; none once destroyed.
  std::optional<Held> message(const std::string& id) const;
  /// The ids of the messages of `folder`, in id order.
  std::vector<std::string> ids_in(const std::string& folder) const;
  /// The counter of changes now.
  std::uint64_t token() const;

 private:
  struct Message {
    std::string folder;
    Flags flags;
    std::uint64_t rev = 0;
    std::string subject;
    std::string raw;
    std::int64_t received_at = 0;
  };
  struct Folder {
    std::string name;
    std::optional<std::string> role;
    // When each message entered the folder, and when each that left it did so.
    std::map<std::string, std::uint64_t> entered;
    std::map<std::string, std::uint64_t> left;
  };

  quillpost_test_support::fake_https::Response handle(
      const quillpost_test_support::fake_https::Request& request);
  quillpost_test_support::fake_https::Response changes(
      const std::string& folder, const quillpost_test_support::fake_https::Request& request) const;
  /// POST /messages/{flags,move,destroy}.
  quillpost_test_support::fake_https::Response change_messages(const std::string& action,
                                                               const std::string& body);
  nlohmann::json header_json(const std::string& id) const;
  void enter(const std::string& id, const std::string& folder);
  void leave(const std::string& id);

  std::string user_;
  std::string password_;
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::string, Folder> folders_;
  std::map<std::string, Message> messages_;
  quillpost_test_support::fake_https::FakeHttpsServer server_;
};

}  // namespace quillpost_test_kind
