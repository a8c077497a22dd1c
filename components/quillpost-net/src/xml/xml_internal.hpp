#pragma once
// Shared inside the XML module: libxml2 set-up and the guard that keeps its generic diagnostics quiet.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillpost_net::xml::detail {

// True for the characters XML 1.0 allows: TAB, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF.
bool allowed_code_point(std::uint32_t cp);

// Decodes one UTF-8 character at `s[i]` into `cp`. Returns its length, or 0 when the bytes there are not
// a valid encoding (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp);

// True when `s` is valid UTF-8 made only of characters XML 1.0 allows.
bool is_xml_text(std::string_view s);

// CR LF and a lone CR become LF, as XML 1.0 requires of every parsed line end.
void normalise_line_ends(std::string& s);

// Initialises libxml2 once per process (its parser tables must not be set up by two threads at once).
void init_libxml();

// While alive, libxml2 messages that do not go through a reader's own handler are dropped on this thread
// instead of reaching stderr; the thread's previous handler is restored afterwards.
class QuietLibxml {
 public:
  QuietLibxml();
  ~QuietLibxml();
  QuietLibxml(const QuietLibxml&) = delete;
  QuietLibxml& operator=(const QuietLibxml&) = delete;

 private:
  void* saved_func_;
  void* saved_ctx_;
};

}  // namespace quillpost_net::xml::detail
