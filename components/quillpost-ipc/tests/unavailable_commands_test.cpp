// Which commands the interface calls that the back end still answers with "… is not available in Phase 0".
// The interface reaches the back end only through the generated bindings (`backend.<name>(…)`, or
// `call('<command>', …)`); the back end's answer is the command table's. The list of such commands is kept
// in unavailable_commands.txt and may only shrink: a newly called command that is not built fails here,
// and so does a listed command that is built (or no longer called) until it leaves the list.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "command_table.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The typed functions of the generated bindings: `messagesSearch: (…) => invoke('messages.search', …)`.
std::map<std::string, std::string> typed_functions(const std::string& bindings) {
  std::map<std::string, std::string> out;
  static const std::regex line(R"(\n\s*([A-Za-z0-9_]+): \([^\n]*\) => invoke\('([a-z_.]+)')");
  for (std::sregex_iterator it(bindings.begin(), bindings.end(), line), end; it != end; ++it) {
    out[(*it)[1].str()] = (*it)[2].str();
  }
  return out;
}

bool is_page_source(const fs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".ts" && path.extension() != ".tsx") return false;
  if (name.find(".test.") != std::string::npos) return false;
  // The bindings declare every command; the fake back end answers them for tests and the browser demo.
  if (name == "bindings.ts" || name == "fake_bridge.ts") return false;
  for (const auto& part : path) {
    if (part == "test" || part == "node_modules") return false;
  }
  return true;
}

// Every command the page's own code calls.
std::set<std::string> called_commands(const fs::path& web_src,
                                      const std::map<std::string, std::string>& typed) {
  std::set<std::string> out;
  static const std::regex typed_call(R"(\bbackend\.([A-Za-z0-9_]+)\b)");
  static const std::regex named_call(R"(\bcall\(\s*'([a-z_.]+)')");
  for (const auto& entry : fs::recursive_directory_iterator(web_src)) {
    if (!entry.is_regular_file() || !is_page_source(entry.path())) continue;
    const std::string text = read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), typed_call), end; it != end; ++it) {
      auto found = typed.find((*it)[1].str());
      EXPECT_NE(found, typed.end()) << entry.path() << " calls backend." << (*it)[1].str()
                                    << ", which the bindings do not declare";
      if (found != typed.end()) out.insert(found->second);
    }
    for (std::sregex_iterator it(text.begin(), text.end(), named_call), end; it != end; ++it) {
      out.insert((*it)[1].str());
    }
  }
  return out;
}

std::set<std::string> expected_list(const fs::path& path) {
  std::set<std::string> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    out.insert(line);
  }
  return out;
}

TEST(UnavailableCommands, OnlyTheListedOnesAndTheListOnlyShrinks) {
  const fs::path root = QP_SOURCE_DIR;
  const auto typed = typed_functions(read_file(root / "web/src/bindings.ts"));
  ASSERT_GT(typed.size(), 100u) << "the bindings' typed functions were not found";
  const auto called = called_commands(root / "web/src", typed);
  ASSERT_FALSE(called.empty());

  std::set<std::string> unavailable;
  for (const auto& name : called) {
    const auto* entry = commands::find_command(name);
    if (!entry) {
      ADD_FAILURE() << "the page calls " << name << ", which the command table does not have";
      continue;
    }
    if (!entry->available) unavailable.insert(name);
  }
  const auto listed = expected_list(root / "components/quillpost-ipc/tests/unavailable_commands.txt");
  for (const auto& name : unavailable) {
    EXPECT_TRUE(listed.contains(name)) << name
                                       << " is called by the page and answered as not available: build it "
                                          "(the list may only shrink)";
  }
  for (const auto& name : listed) {
    EXPECT_TRUE(unavailable.contains(name))
        << name << " is built or no longer called: remove it from the list";
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
