#include "quillpost_desktop/window_size.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"

namespace quillpost_desktop {

bool is_valid_size(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= kMinWidth && width <= kMaxWidth &&
         height >= kMinHeight && height <= kMaxHeight;
}

std::optional<SavedSize> parse_saved_size(std::string_view text) {
  // The library keeps the last of repeated keys; a repeated "width" or "height" makes the file invalid,
  // so the keys of the top-level object are counted while parsing.
  std::multiset<std::string> top_keys;
  auto watch = [&top_keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      top_keys.insert(parsed.get<std::string>());
    }
    return true;
  };
  nlohmann::json value = quillpost_contracts::json::parse_limited_or_discarded(text, watch);
  if (!value.is_object() || top_keys.count("width") != 1 || top_keys.count("height") != 1)
    return std::nullopt;
  const auto& width = value["width"];
  const auto& height = value["height"];
  if (!width.is_number() || !height.is_number()) return std::nullopt;
  return SavedSize{width.get<double>(), height.get<double>()};
}

std::string saved_size_json(SavedSize size) {
  nlohmann::ordered_json out;
  out["width"] = size.width;
  out["height"] = size.height;
  return out.dump();
}

std::optional<SavedSize> size_to_restore(std::optional<SavedSize> saved, std::optional<SavedSize> monitor) {
  if (!saved || !is_valid_size(saved->width, saved->height)) return std::nullopt;
  SavedSize fitted = *saved;
  if (monitor) {
    fitted.width = std::min(fitted.width, monitor->width);
    fitted.height = std::min(fitted.height, monitor->height);
  }
  if (fitted.width < kMinWidth || fitted.height < kMinHeight) return std::nullopt;
  return fitted;
}

std::expected<void, std::string> write_window_size_file(const std::filesystem::path& path, double width,
                                                        double height) {
  if (!is_valid_size(width, height)) return {};
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  const std::string text = saved_size_json({width, height});
  auto temporary = path;
  temporary.replace_extension("json.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot create " + temporary.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return std::unexpected("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return std::unexpected("cannot replace " + path.string());
  }
  return {};
}

std::optional<SavedSize> read_window_size_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  auto size = parse_saved_size(text);
  if (!size || !is_valid_size(size->width, size->height)) return std::nullopt;
  return size;
}

WindowSizeState::WindowSizeState(std::filesystem::path path, SavedSize initial)
    : path_(std::move(path)), last_(initial) {}

void WindowSizeState::record(double width, double height) {
  if (!is_valid_size(width, height)) return;
  const std::lock_guard lock(mutex_);
  last_ = {width, height};
}

SavedSize WindowSizeState::last() const {
  const std::lock_guard lock(mutex_);
  return last_;
}

std::expected<void, std::string> WindowSizeState::save() const {
  // The lock is held through the write so that two writes never interleave.
  const std::lock_guard lock(mutex_);
  auto written = write_window_size_file(path_, last_.width, last_.height);
  if (!written) std::cerr << "Could not save Quillpost window size: " << written.error() << '\n';
  return written;
}

}  // namespace quillpost_desktop
