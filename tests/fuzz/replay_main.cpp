// Runs a fuzz target's entry point once on every input it is given: each file named on the command line,
// and each file under each folder named there, in the order of their paths. The test run builds every fuzz
// target this way with the test configuration's compiler and sanitizers, so that each seed (the inputs that
// once made a target fail among them) is tried again on every run without a fuzzing engine. Exits 1 when no
// input was found, so that a seed folder that went missing does not pass as an empty run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::ranges::sort(out);
  } else if (std::filesystem::is_regular_file(path, error)) {
    out.push_back(path);
  } else {
    std::fprintf(stderr, "fuzz replay: no such input: %s\n", path.c_str());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& input : inputs_of(argv[i])) {
      std::ifstream file(input, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (!file.eof() && file.fail()) {
        std::fprintf(stderr, "fuzz replay: cannot read %s\n", input.c_str());
        return 1;
      }
      // An input that makes the target fail stops the run under the sanitizers; its name is printed first.
      std::fprintf(stderr, "fuzz replay: %s\n", input.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::printf("fuzz replay: %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}
