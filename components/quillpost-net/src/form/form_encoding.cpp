/*
 * Turns name/value pairs into form-encoded text and back. Encoding escapes each name and value
 * before joining them with "=" and "&", so those separators stay unambiguous. Decoding splits on
 * the raw separators first and unescapes each piece afterwards, so an escaped "%26" stays data.
 */
#include "quillpost_net/form/form_encoding.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace quillpost_net::form {
namespace {

namespace grammar = boost::urls::grammar;

// The bytes the form serialiser leaves as they are; everything else is escaped (a space as "+").
constexpr grammar::lut_chars kFormSafe =
    grammar::lut_chars(grammar::alnum_chars) + grammar::lut_chars("*-._");

// Gives -1 for a non-hex character, which decode_piece tests before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_piece(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the byte "J".
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      // A malformed or cut-off escape, as in "100%", is kept literally rather than rejected.
      out += in[i];
    }
  }
  return out;
}

}  // namespace

std::string encode_component(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(boost::core::string_view(text.data(), text.size()), kFormSafe, opts);
}

std::string encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair has written "=", so only the first pair finds this empty.
    if (!out.empty()) out += '&';
    out += encode_component(name);
    out += '=';
    out += encode_component(value);
  }
  return out;
}

Pairs decode(std::string_view text) {
  Pairs out;
  std::size_t start = 0;
  // At start == size the piece is empty and skipped; the next start ends the loop.
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(decode_piece(piece), std::string());
      } else {
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
        out.emplace_back(decode_piece(piece.substr(0, eq)), decode_piece(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace quillpost_net::form
