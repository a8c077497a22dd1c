#pragma once
// The checks that take the domain out of an e-mail address, and the host-name rule they share.
//
// Several readers of addresses use the same building blocks with different limits (discovery keeps the
// domain's case, the Google check lower-cases it and wants a dot, the Exchange source limits the domain
// to 253 bytes): EmailDomainRules holds the choices, each reader names its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_net::form {

/// A DNS host name in ASCII form: 1 to `max_bytes` bytes, dot-separated labels of 1 to 63 ASCII letters,
/// digits or "-", none beginning or ending with "-". A leading, trailing or doubled dot fails.
/// Internationalised names pass only in their ASCII form; IPv4 address texts pass.
bool is_valid_host_name(std::string_view text, std::size_t max_bytes = 253);

/// Whether `text` holds a control character (U+0000 to U+001F, U+007F to U+009F) or Unicode white
/// space; text that is not UTF-8 counts as holding one.
bool has_space_or_control(std::string_view text);

struct EmailDomainRules {
  std::size_t max_address_bytes = 320;   // 0: no limit
  bool require_local_part = true;        // at least one byte before the at sign
  bool refuse_space_and_control = true;  // anywhere in the address (see has_space_or_control)
  std::size_t max_domain_bytes = 0;      // 0: only the labels are checked
  bool require_dot = false;              // the domain holds at least one "."
  bool lower_case = false;               // give the domain with ASCII letters lower-cased
  bool trim_white_space = false;         // ASCII white space at both ends is taken off before the split
  bool refuse_control = false;           // a control character anywhere in the untrimmed address
};

/// The Google checks' reading (Google's consumer mail domains, its mail exchangers): the address trimmed,
/// a local part before the one at sign, no control character anywhere in what was given, a dotted domain
/// of at most 253 bytes, given lower-cased.
inline constexpr EmailDomainRules kGoogleDomainRules{.max_address_bytes = 0,
                                                     .require_local_part = true,
                                                     .refuse_space_and_control = false,
                                                     .max_domain_bytes = 253,
                                                     .require_dot = true,
                                                     .lower_case = true,
                                                     .trim_white_space = true,
                                                     .refuse_control = true};

/// The domain of an address holding exactly one "@", when the address and the domain pass `rules` and
/// the domain's labels pass the host-name label rule; nothing otherwise.
std::optional<std::string> email_domain(std::string_view address, const EmailDomainRules& rules = {});

}  // namespace quillpost_net::form
