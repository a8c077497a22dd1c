#include "pop3_lines.hpp"

#include <algorithm>

namespace quillpost_pop3::lines {

std::size_t MultilineReader::line_limit() const {
  return std::max<std::size_t>(budget_ > data_.size() ? budget_ - data_.size() : 0, 3);
}

Pop3Result<std::size_t> MultilineReader::take(std::string_view available) {
  std::size_t used = 0;
  while (!done_ && used < available.size()) {
    auto n = line_.take(available.substr(used));
    // A line past its own limit (what was left of the budget, or 3) is refused with that limit.
    if (!n) return std::unexpected(ProviderError::too_large(line_limit()));
    used += *n;
    if (!line_.complete()) break;
    std::string& line = line_.line();
    if (line == ".\n" || line == ".\r\n") {
      done_ = true;
      break;
    }
    // Dot-stuffing: a line the server began with an extra dot loses it.
    const std::string_view data = line.starts_with("..") ? std::string_view(line).substr(1) : line;
    if (data_.size() + data.size() > budget_) return std::unexpected(ProviderError::too_large(budget_));
    data_.append(data);
    line_ = LineReader(line_limit());
  }
  return used;
}

}  // namespace quillpost_pop3::lines
