#include "embedded_assets.hpp"

#include <map>
#include <mutex>

#include <gio/gio.h>

extern "C" GResource* quillpost_assets_get_resource(void);

namespace quillpost_desktop {

namespace {

constexpr std::string_view kDistPrefix = "/org/quillpost/Quillpost/dist";
constexpr std::string_view kLocalesPrefix = "/org/quillpost/Quillpost/locales/";

GBytes* lookup(const std::string& name) {
  return g_resource_lookup_data(quillpost_assets_get_resource(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                nullptr);
}

}  // namespace

std::optional<std::span<const std::byte>> embedded_asset(std::string_view path) {
  static std::mutex mutex;
  static std::map<std::string, GBytes*, std::less<>> cache;
  const std::lock_guard lock(mutex);
  auto it = cache.find(path);
  if (it == cache.end()) {
    GBytes* bytes = lookup(std::string(kDistPrefix) + std::string(path));
    if (bytes == nullptr) return std::nullopt;
    // Kept for the process's life: the answers point into it.
    it = cache.emplace(std::string(path), bytes).first;
  }
  gsize size = 0;
  const auto* data = static_cast<const std::byte*>(g_bytes_get_data(it->second, &size));
  return std::span<const std::byte>(data, size);
}

std::optional<std::string> embedded_catalogue(std::string_view code) {
  GBytes* bytes = lookup(std::string(kLocalesPrefix) + std::string(code) + ".json");
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace quillpost_desktop
