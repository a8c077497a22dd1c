// Linked into every test program: the resources its code runs (the picture checker) are the build tree's,
// which the test program's own location does not lead to.

#include <filesystem>

#include "quillpost_platform/resources.hpp"

namespace {

[[maybe_unused]] const bool kUsesBuildTreeResources = [] {
  quillpost_platform::resources::use_directory(std::filesystem::path(QP_BUILD_RESOURCE_DIR));
  return true;
}();

}  // namespace
