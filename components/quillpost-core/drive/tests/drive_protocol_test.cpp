// The drive's addresses, item identifiers, request URLs, answer records and refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_core/drive/drive_protocol.hpp"
#include "quillpost_core/drive/drive_records.hpp"

namespace quillpost_core::drive {
namespace {

TEST(DriveAddress, IsAnHttpsUrlWithoutSignInDetailsQueryOrTrailingSlash) {
  struct Case {
    std::string address;
    std::string result;  // the normalised address, or the error message
    bool ok;
  };
  const std::string invalid = "Enter a valid Drive HTTPS URL";
  const std::string refused = "Enter a Drive HTTPS URL without sign-in details or a query";
  const std::vector<Case> cases{
      {"https://Drive.Example.COM:443/base//", "https://drive.example.com/base", true},
      {"https://drive.example.com", "https://drive.example.com", true},
      {"https://drive.example.com/a/../b/", "https://drive.example.com/b", true},
      {"not a url", invalid, false},
      {"http://drive.example.com", refused, false},
      {"https://user@drive.example.com", refused, false},
      {"https://user:secret@drive.example.com", refused, false},
      {"https://drive.example.com/?", refused, false},
      {"https://drive.example.com/#", refused, false},
  };
  for (const auto& c : cases) {
    auto checked = validate_drive_url(c.address);
    ASSERT_EQ(checked.has_value(), c.ok) << c.address;
    EXPECT_EQ(c.ok ? *checked : checked.error().message, c.result) << c.address;
  }
}

TEST(DriveAddress, RequestsGoUnderOneApiRoot) {
  EXPECT_EQ(drive_api_url("https://drive.example.com", "/spaces").value(),
            "https://drive.example.com/api/v1/spaces");
  EXPECT_EQ(drive_api_url("https://drive.example.com/api/v1/", "/spaces").value(),
            "https://drive.example.com/api/v1/spaces");
  EXPECT_EQ(drive_api_url("https://drive.example.com/API/V1", "/spaces").value(),
            "https://drive.example.com/API/V1/api/v1/spaces");
  EXPECT_EQ(drive_api_url("https://drive.example.com", "/mail-imports?parent_id=abc").value(),
            "https://drive.example.com/api/v1/mail-imports?parent_id=abc");
  EXPECT_EQ(drive_api_url("ftp://drive.example.com", "/spaces").error().message,
            "Enter a Drive HTTPS URL without sign-in details or a query");
}

TEST(DriveItem, IdentifiersAreThirtySixHexDigitsOrHyphens) {
  for (const std::string& id : {std::string(36, '-'), std::string("123e4567-E89B-12d3-a456-426614174000")}) {
    EXPECT_EQ(validate_item_id(id).value(), id);
  }
  for (const std::string& id :
       {std::string(35, 'a'), std::string(37, 'a'), std::string(35, 'a') + "g",
        std::string(34, 'a') + "\xc3\xa9", std::string("../../spaces/") + std::string(23, 'a')}) {
    auto checked = validate_item_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error(), protocol_error("Invalid Drive item"));
  }
}

TEST(DriveRefusal, StatusAndErrorCodeChooseTheError) {
  struct Case {
    std::uint16_t status;
    std::string body;
    quillpost_core::ErrorCode code;
    bool retryable;
  };
  const std::vector<Case> cases{
      {401, "", "AuthRequired", false},
      {403, R"({"error":{"code":"READ_ONLY_SPACE"}})", "ReadOnly", false},
      {403, R"({"error":{"code":"read_only_space"}})", "NoAccess", false},
      {403, R"({"error":{"code":7}})", "NoAccess", false},
      {403, "READ_ONLY_SPACE", "NoAccess", false},
      {404, "", "NotFound", false},
      {413, "", "FileTooLarge", false},
      {422, "", "InvalidMail", false},
      {423, "", "LegalHold", false},
      {429, "", "Temporary", true},
      {500, "", "Temporary", true},
      {503, "", "Temporary", true},
      {599, "", "Temporary", true},
      {507, "", "QuotaExceeded", false},
      {400, "", "DriveError", false},
      {402, "", "DriveError", false},
      {418, "", "DriveError", false},
      {302, "", "DriveError", false},
  };
  for (const auto& c : cases) {
    const CoreError error = map_drive_error(c.status, c.body);
    EXPECT_EQ(error.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(error.retryable, c.retryable) << c.status;
  }
  EXPECT_EQ(map_drive_error(507, "").message, "Drive is full");
}

TEST(DriveAnswer, NodesReadFromObjectsInAnyOrderOrFromArrays) {
  const std::string unreadable = "Invalid Drive answer";
  auto node = read_drive_answer<DriveNode>(
      R"({"size_bytes":12,"kind":"file","name":"a.eml","space_id":"s","id":"n","extra":[1,2]})", unreadable);
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->id, "n");
  EXPECT_EQ(node->size_bytes, 12u);
  EXPECT_FALSE(node->parent_id);
  auto listed = read_drive_answer<DriveNode>(R"(["n","s",null,"a.eml","file",12])", unreadable);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, *node);
  for (const char* body : {R"(["n","s",null,"a.eml","file"])",
                           R"({"id":"n","id":"m","space_id":"s","name":"a","kind":"file","size_bytes":1})",
                           R"({"id":"n","space_id":"s","name":"a","kind":"file"})",
                           R"({"id":"n","space_id":"s","name":"a","kind":"file","size_bytes":-1})",
                           R"({"id":"n","space_id":"s","name":"a","kind":"file","size_bytes":1.5})"}) {
    auto read = read_drive_answer<DriveNode>(body, unreadable);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error(), protocol_error(unreadable));
  }
}

}  // namespace
}  // namespace quillpost_core::drive
