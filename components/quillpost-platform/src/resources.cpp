#include "quillpost_platform/resources.hpp"

#include <mutex>
#include <system_error>
#include <utility>

namespace quillpost_platform::resources {

namespace {

struct Named {
  std::mutex mutex;
  std::optional<std::filesystem::path> dir;
};

Named& named() {
  static Named value;
  return value;
}

}  // namespace

std::expected<std::filesystem::path, std::string> directory_of(
    const std::optional<std::filesystem::path>& program) {
  if (!program || !program->is_absolute()) return std::unexpected(std::string(kNoProgramLocation));
  return (program->parent_path() / kFromProgramDirectory).lexically_normal();
}

std::expected<std::filesystem::path, std::string> directory() {
  {
    Named& n = named();
    const std::lock_guard lock(n.mutex);
    if (n.dir) return *n.dir;
  }
  static const std::expected<std::filesystem::path, std::string> found = [] {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return directory_of(error ? std::nullopt : std::optional<std::filesystem::path>(std::move(program)));
  }();
  return found;
}

void use_directory(std::filesystem::path dir) {
  Named& n = named();
  const std::lock_guard lock(n.mutex);
  n.dir = std::move(dir);
}

}  // namespace quillpost_platform::resources
