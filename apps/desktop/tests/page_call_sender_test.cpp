#include <gtest/gtest.h>

#include "quillpost_desktop/page_call.hpp"

namespace quillpost_desktop {
namespace {

struct SenderCase {
  const char* message;
  bool accepted;
};

// Only a call the relay stamped as sent from the top frame of an app page reaches the commands: a call
// from a frame inside the page (the message body's, about:srcdoc or an opaque origin), from another
// origin, or without a well-formed stamp is refused.
TEST(PageCallSender, OnlyTheTopFrameOfAnAppPageIsAccepted) {
  const SenderCase cases[] = {
      {R"({"cmd":"accounts.list","args":{},"from":{"top":true,"url":"quillpost-app://app/index.html"}})",
       true},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"quillpost-app://app/index.html?window=message-4#x"}})",
       true},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"quillpost-app://app"}})", true},
      // The message body's frame and frames it could open.
      {R"({"cmd":"accounts.list","from":{"top":false,"url":"about:srcdoc"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":false,"url":"quillpost-app://app/index.html"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"about:blank"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"data:text/html,x"}})", false},
      // Addresses that only look like the app's.
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"quillpost-app://app.example/"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"quillpost-app://app:81/"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"QUILLPOST-APP://evil/"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":"https://quillpost-app://app/"}})", false},
      // No stamp, or one of another shape.
      {R"({"cmd":"accounts.list","args":{}})", false},
      {R"({"cmd":"accounts.list","from":null})", false},
      {R"({"cmd":"accounts.list","from":"top"})", false},
      {R"({"cmd":"accounts.list","from":{"top":"true","url":"quillpost-app://app/"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":1,"url":"quillpost-app://app/"}})", false},
      {R"({"cmd":"accounts.list","from":{"top":true}})", false},
      {R"({"cmd":"accounts.list","from":{"top":true,"url":["quillpost-app://app/"]}})", false},
      {R"(["accounts.list"])", false},
      {"not json", false},
      {"", false},
  };
  for (const SenderCase& c : cases) {
    EXPECT_EQ(from_app_top_frame(c.message), c.accepted) << c.message;
  }
}

TEST(PageCallSender, TheStampIsReadAsSentAndLeavesTheCallAlone) {
  const std::string message =
      R"({"cmd":"shell.emit_to","args":{"label":"main"},"from":{"top":false,"url":"about:srcdoc"}})";
  const auto sender = page_call_sender(message);
  ASSERT_TRUE(sender.has_value());
  EXPECT_FALSE(sender->top);
  EXPECT_EQ(sender->url, "about:srcdoc");
  // The stamp is not part of the call the commands see.
  const auto call = parse_page_call(message);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "shell.emit_to");
  EXPECT_EQ(call->args_json, R"({"label":"main"})");
}

}  // namespace
}  // namespace quillpost_desktop
