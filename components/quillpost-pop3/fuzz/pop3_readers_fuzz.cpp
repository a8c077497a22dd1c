// Any bytes as the server's side of a POP3 inventory: the UIDL answer's data, a NUL, the LIST answer's data
// (the same bytes for both when there is no NUL). Each goes through the multi-line framing in pieces of
// varying size (the sizes drawn from the bytes), which must read exactly as the whole bytes at once; the
// data of both, when complete, through the inventory reader, the inventory's signature and the reader of a
// header block's Received: time. The inventory's budget is small, so that its refusals are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pop3_lines.hpp"
#include "quillpost_pop3/pop3_inventory.hpp"

namespace {

// The data of one answer, or none when the framing refused it or it never ended.
std::optional<std::string> frame(std::string_view bytes, std::size_t budget, std::uint32_t seed) {
  quillpost_pop3::lines::MultilineReader pieces(budget);
  std::size_t at = 0;
  bool refused = false;
  while (!pieces.done() && at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 64, bytes.size() - at);
    auto used = pieces.take(bytes.substr(at, n));
    if (!used) {
      refused = true;
      break;
    }
    at += *used;
    if (*used < n && !pieces.done()) std::abort();  // only the terminating line stops a piece short
  }
  quillpost_pop3::lines::MultilineReader whole(budget);
  auto all = whole.take(bytes);
  if (refused != !all.has_value()) std::abort();
  if (refused) return std::nullopt;
  if (whole.done() != pieces.done() || (pieces.done() && (*all != at || whole.data() != pieces.data())))
    std::abort();
  if (!pieces.done()) return std::nullopt;
  return std::move(pieces.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view uidl = input.substr(0, nul);
  const std::string_view list = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const auto seed = static_cast<std::uint32_t>(size);
  (void)quillpost_pop3::received_time_from_headers(uidl);
  for (const std::size_t budget : {std::size_t{64}, quillpost_pop3::kInventoryBudget}) {
    auto uidl_data = frame(uidl, budget, seed);
    auto list_data = frame(list, budget, seed + 1);
    if (!uidl_data || !list_data) continue;
    auto inventory = quillpost_pop3::parse_inventory(*uidl_data, *list_data);
    if (!inventory) continue;
    if (inventory->size() > quillpost_pop3::kMaxInventoryEntries) std::abort();
    if (quillpost_pop3::inventory_signature(*inventory).size() != 64) std::abort();
  }
  return 0;
}
