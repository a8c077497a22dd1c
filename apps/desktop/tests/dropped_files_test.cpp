#include "quillpost_desktop/dropped_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillpost_desktop {
namespace {

struct UriCase {
  const char* uri;
  const char* path;  // nullptr: not a local file
};

class LocalFilesOf : public testing::TestWithParam<UriCase> {};

TEST_P(LocalFilesOf, AcceptsOnlyAbsoluteLocalFiles) {
  const std::vector<std::string> uris{GetParam().uri};
  const auto paths = local_files_of(uris);
  if (GetParam().path == nullptr) {
    EXPECT_TRUE(paths.empty()) << paths.front();
  } else {
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths.front(), std::filesystem::path(GetParam().path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Uris, LocalFilesOf,
    testing::Values(
        UriCase{"file:///home/alice/Mail/note.eml", "/home/alice/Mail/note.eml"},
        UriCase{"file://localhost/tmp/a.eml", "/tmp/a.eml"},
        UriCase{"FILE://LocalHost/tmp/a.eml", "/tmp/a.eml"}, UriCase{"file:/tmp/a.eml", "/tmp/a.eml"},
        UriCase{"file:///tmp/Plans%20for%20the%20week%E2%80%94draft.eml",
                "/tmp/Plans for the week\u2014draft.eml"},
        UriCase{"file:///tmp/100%25.pdf", "/tmp/100%.pdf"}, UriCase{"file:///tmp/sub/../a.eml", "/tmp/a.eml"},
        // Not a file on this computer, or not a well-formed name of one.
        UriCase{"https://example.com/a.eml", nullptr}, UriCase{"file://server/share/a.eml", nullptr},
        UriCase{"file://localhost.evil/a.eml", nullptr}, UriCase{"file://localhost", nullptr},
        UriCase{"file:relative/a.eml", nullptr}, UriCase{"file:///tmp/a%00.eml", nullptr},
        UriCase{"file:///tmp/a%2", nullptr}, UriCase{"file:///tmp/a%zz", nullptr},
        UriCase{"file:///tmp/a.eml?x=1", nullptr}, UriCase{"", nullptr}));

TEST(LocalFilesOf, KeepsOrderAndDropsRepeats) {
  const std::vector<std::string> uris{"file:///b.eml", "mailto:bob@example.test", "file:///a.eml",
                                      "file://localhost/b.eml"};
  EXPECT_EQ(local_files_of(uris), (std::vector<std::filesystem::path>{"/b.eml", "/a.eml"}));
}

TEST(FilesDroppedPayload, CarriesPathsAndPointAsJson) {
  const auto payload = nlohmann::json::parse(
      files_dropped_payload({"/tmp/a \"quoted\".eml", std::string("/tmp/bad\xff.eml")}, 120, -4));
  EXPECT_EQ(payload["x"], 120);
  EXPECT_EQ(payload["y"], -4);
  ASSERT_EQ(payload["paths"].size(), 2u);
  EXPECT_EQ(payload["paths"][0], "/tmp/a \"quoted\".eml");
  // A name that is not UTF-8 still yields valid JSON; the page cannot turn it into another granted file.
  EXPECT_EQ(payload["paths"][1], "/tmp/bad\xEF\xBF\xBD.eml");
}

}  // namespace
}  // namespace quillpost_desktop
