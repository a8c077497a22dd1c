// libFuzzer target: the readers that the mail operations apply to parsed server answers (FETCH items,
// INTERNALDATE, SEARCH, LIST, UID sets of COPYUID/APPENDUID codes) on whatever the response parser makes
// of arbitrary bytes. Every reading must end without a crash and within its bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mail_text_internal.hpp"
#include "quillpost_imap/wire/response_parser.hpp"

using namespace quillpost_imap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto data = std::as_bytes(std::span(bytes, size));
  std::vector<wire::Response> responses;
  wire::ResponseParserState state;
  state.limits.max_line = 4096;
  state.limits.max_literal = 8192;
  state.limits.max_response = 16384;
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto step = wire::parse_response(data.subspan(pos), state);
    if (!step || std::holds_alternative<wire::NeedMore>(*step)) break;
    auto& parsed = std::get<wire::Parsed>(*step);
    pos += parsed.consumed;
    state = wire::ResponseParserState{state.limits};
    responses.push_back(std::move(parsed.response));
  }
  for (const auto& r : responses) {
    (void)mail::fetch_uid(r);
    (void)mail::fetch_size(r);
    (void)mail::fetch_body(r);
    (void)mail::fetch_header(r);
    (void)mail::fetch_internal_date(r);
    if (r.status && r.status->code) {
      auto uids = mail::parse_uid_sequence(r.status->code->arguments, 4096);
      if (uids && (uids->empty() || uids->size() > 4096)) std::abort();
    }
  }
  const auto uids = mail::search_uids(responses);
  for (auto uid : uids)
    if (uid == 0) std::abort();
  for (const auto& e : mail::list_entries(responses)) {
    (void)mail::shared_mailbox_owner(e.name);
  }
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  if (auto t = mail::parse_internal_date(text);
      t && t->unix_seconds >= 0 && t->unix_seconds < 253'402'214'400) {
    // What reads as a date writes as one that reads back to the same instant.
    if (mail::parse_internal_date(mail::format_internal_date(*t)) != t) std::abort();
  }
  (void)mail::valid_keyword(text);
  return 0;
}
