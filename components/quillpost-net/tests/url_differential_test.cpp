// Our URL reader next to Node's WHATWG URL on a table of inputs (tests/data/url/differential.json):
// the schemes the program reads (web links, mail links, mail endpoints, DAV references against a base)
// and the awkward spellings of each. Node prints its view; every field must agree, except for the few
// documented cases in kKnownDifferences.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quillpost_net/url/url.hpp"

namespace {

using quillpost_net::url::Url;

struct NodeView {
  std::string input;
  std::optional<std::string> base;
  bool ok = false;
  std::string href, host, port, pathname, search, hash;
};

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Runs node over the table; fails the test (not skips) when node is missing.
std::optional<std::vector<NodeView>> run_node() {
  const std::string dir = std::string(QP_NET_TEST_DATA) + "/url/";
  const std::string command = "node '" + dir + "node_url.js' '" + dir + "differential.json' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 4096> chunk{};
  while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) output.append(chunk.data(), n);
  const int status = pclose(pipe.release());
  if (status != 0) {
    ADD_FAILURE() << "node failed (exit " << status << "); is nodejs installed? Output:\n" << output;
    return std::nullopt;
  }
  std::vector<NodeView> views;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto f = split_tabs(line);
    if (f.size() != 9) {
      ADD_FAILURE() << "unexpected line from node: " << line;
      return std::nullopt;
    }
    NodeView v;
    v.input = unhex(f[0]);
    if (f[1] != "-") v.base = unhex(f[1]);
    v.ok = f[2] == "ok";
    v.href = f[3];
    v.host = f[4];
    v.port = f[5];
    v.pathname = f[6];
    v.search = f[7];
    v.hash = f[8];
    views.push_back(std::move(v));
  }
  return views;
}

// Cases where we knowingly differ from Node, with our result (nullopt: we refuse the text).
struct KnownDifference {
  std::string_view input;
  std::optional<std::string_view> base;
  std::optional<std::string_view> our_href;
  std::string_view why;
};
const KnownDifference kKnownDifferences[] = {
    // libidn2 applies IDNA 2008's table of permitted code points after the UTS #46 mapping; Node's
    // UTS #46 table also admits symbols such as U+2603, whether written as such or as an A-label.
    {"http://xn--n3h.net/", std::nullopt, std::nullopt, "IDNA 2008 refuses U+2603"},
    {"http://XN--N3H.NET/", std::nullopt, std::nullopt, "IDNA 2008 refuses U+2603"},
    {"http://\u2603.net/", std::nullopt, std::nullopt, "IDNA 2008 refuses U+2603"},
    // libidn2 always checks hyphens at label ends of internationalised labels; the URL rules do not.
    // ASCII-only domains never reach libidn2, so "-a-.com" still reads as Node reads it.
    {"http://\u00dc-.de/", std::nullopt, std::nullopt, "IDNA 2008 hyphen rule for a non-ASCII label"},
};

const KnownDifference* known_difference(const NodeView& v) {
  for (const auto& k : kKnownDifferences) {
    if (k.input == v.input && k.base == v.base) return &k;
  }
  return nullptr;
}

TEST(UrlDifferential, AgreesWithNodeOnTheTable) {
  auto views = run_node();
  ASSERT_TRUE(views.has_value());
  ASSERT_GT(views->size(), 100u);
  for (const NodeView& node : *views) {
    SCOPED_TRACE("input [" + node.input + "]" + (node.base ? " base [" + *node.base + "]" : std::string()));
    std::expected<Url, quillpost_net::url::UrlError> ours =
        std::unexpected(quillpost_net::url::UrlError::MissingScheme);
    if (node.base) {
      auto base = quillpost_net::url::parse(*node.base);
      ASSERT_TRUE(base.has_value());
      ours = quillpost_net::url::resolve(*base, node.input);
    } else {
      ours = quillpost_net::url::parse(node.input);
    }
    if (const KnownDifference* k = known_difference(node)) {
      EXPECT_EQ(ours.has_value(), k->our_href.has_value()) << k->why;
      if (ours && k->our_href) {
        EXPECT_EQ(ours->href(), *k->our_href) << k->why;
      }
      continue;
    }
    EXPECT_EQ(ours.has_value(), node.ok)
        << (ours ? "we read " + ours->href() : "we refuse it") << "; node: " << node.href;
    if (!node.ok || !ours) continue;
    EXPECT_EQ(ours->href(), node.href);
    EXPECT_EQ(ours->host_and_port(), node.host);
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", node.port);
    EXPECT_EQ(ours->path, node.pathname);
    EXPECT_EQ(ours->query && !ours->query->empty() ? "?" + *ours->query : "", node.search);
    EXPECT_EQ(ours->fragment && !ours->fragment->empty() ? "#" + *ours->fragment : "", node.hash);
  }
}

}  // namespace
