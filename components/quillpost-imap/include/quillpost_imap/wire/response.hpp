#pragma once
// Typed IMAP server responses (RFC 3501 section 7), as the response parser produces them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillpost_imap::wire {

/// One data item of an untagged response: an atom (flags, keywords, section names such as
/// "BODY[HEADER.FIELDS (FROM)]" are kept whole), a number, a string (quoted or literal, bytes as
/// sent), NIL, or a parenthesised list.
struct Value {
  enum class Kind : std::uint8_t { Atom, Number, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string text;          // Atom, String; the digits of a Number
  std::uint64_t number = 0;  // Number
  std::vector<Value> items;  // List

  friend bool operator==(const Value&, const Value&) = default;
};

enum class Status : std::uint8_t { Ok, No, Bad, Preauth, Bye };

/// The bracketed code of a status response: "[CAPABILITY IMAP4rev1 ...]", "[UIDVALIDITY 7]".
struct ResponseCode {
  std::string name;       // upper-cased atom
  std::string arguments;  // the text after the name, up to "]"
  friend bool operator==(const ResponseCode&, const ResponseCode&) = default;
};

struct StatusResponse {
  Status status = Status::Ok;
  std::optional<ResponseCode> code;
  std::string text;
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct Response {
  enum class Kind : std::uint8_t { Continuation, Tagged, Untagged };
  Kind kind = Kind::Untagged;
  std::string tag;                       // Tagged
  std::optional<StatusResponse> status;  // Tagged; Untagged OK/NO/BAD/PREAUTH/BYE
  std::optional<std::uint32_t> number;   // Untagged "* 12 FETCH ..." / "* 3 EXISTS"
  std::string keyword;                   // Untagged data: upper-cased ("CAPABILITY", "FETCH", "LIST")
  std::vector<Value> data;               // Untagged data after the keyword
  std::string text;                      // Continuation text

  friend bool operator==(const Response&, const Response&) = default;
};

/// The capability names of a "* CAPABILITY ..." response or a "[CAPABILITY ...]" code, as listed.
std::vector<std::string> capabilities_of(const Response& response);

}  // namespace quillpost_imap::wire
