/*
 * Checks the rules for the program's windows: which labels are valid, which windows automation may
 * drive, which addresses count as the program's own, and what a request to open a window may
 * contain. Most tests set accepted strings against near misses that differ by a character or a
 * prefix, so that a loose comparison would fail. The last two tests check the finished window
 * descriptions, built from a JSON request or directly from an id or a kind, including their
 * addresses and sizes.
 */
#include <gtest/gtest.h>
#include <array>

#include "quillpost_desktop/window_set.hpp"

namespace quillpost_desktop {
namespace {

TEST(WindowSet, Labels) {
  // The long message number is the largest signed 64-bit value, so the full range of such ids has
  // to fit.
  for (const char* label : {"main", "accounts", "settings", "message-1", "message-9223372036854775807",
                            "compose-0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_TRUE(is_valid_window_label(label)) << label;
  }
  // A message number with a leading zero is refused, which leaves one spelling for each id. The
  // long compose label is one digit short of the valid one above.
  for (const char* label : {"", "Main", "message-", "message-01", "message-1x", "compose-", "compose-123",
                            "compose-0f8fad5b-d9cb-469f-a165-70867728950", "other", "settings2"}) {
    EXPECT_FALSE(is_valid_window_label(label)) << label;
  }
}

TEST(WindowSet, AutomationDrivesTheMainAndTheSettingsWindowOnly) {
  for (const char* label : {"main", "settings"}) EXPECT_TRUE(is_automation_driven_window(label)) << label;
  // A valid label is not enough here: "accounts" and the message and compose labels pass the label
  // check and are still refused. The match is exact, down to case and a trailing space.
  for (const char* label : {"accounts", "message-1", "compose-0f8fad5b-d9cb-469f-a165-70867728950e", "",
                            "Settings", "settings2", "main "}) {
    EXPECT_FALSE(is_automation_driven_window(label)) << label;
  }
}

TEST(WindowSet, AppOriginIsExact) {
  for (const char* uri :
       {"quillpost-app://app", "quillpost-app://app/", "quillpost-app://app/index.html?view=x"}) {
    EXPECT_TRUE(is_app_uri(uri)) << uri;
  }
  // Some of these start with the same characters as the real origin and go on to name another host
  // or a port, and one puts a user name before the right host. A check of the prefix alone would
  // let them through.
  for (const char* uri :
       {"quillpost-app://app.evil.org/", "quillpost-app://app:1/", "quillpost-app://application/",
        "https://app/", "about:blank", "quillpost-app://evil@app/", "file:///index.html"}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
  // A query or a fragment may follow the blank page's name, but a slash or a further letter makes
  // it another address, as the refused list shows.
  for (const char* uri :
       {"about:blank", "about:srcdoc", "about:srcdoc#section", "about:blank?x", "about:blank#x"}) {
    EXPECT_TRUE(is_inert_frame_uri(uri)) << uri;
  }
  for (const char* uri :
       {"about:blankx", "about:config", "about://blank", "about:", "xabout:blank", "about:blank/x"}) {
    EXPECT_FALSE(is_inert_frame_uri(uri)) << uri;
  }
}

TEST(WindowSet, OpenWindowRequests) {
  const auto spec = parse_window_request(
      R"({"label":"message-12","url":"index.html?view=message&id=12&theme=dark","title":"Message, Quillpost",)"
      R"("width":840,"height":720,"minWidth":480,"minHeight":420})");
  // Stops the test before the result is dereferenced, and prints the parser's error if there is
  // one.
  ASSERT_TRUE(spec) << spec.error();
  // The request gives a relative address, and the result has the program's origin put in front
  // with the query unchanged.
  EXPECT_EQ(spec->url, "quillpost-app://app/index.html?view=message&id=12&theme=dark");
  EXPECT_EQ(spec->width, 840);
  EXPECT_EQ(spec->min_height, 420);

  // The title and the sizes are shared by the refused requests below, so what varies between them
  // is the label and the address.
  const char* base = R"("title":"t","width":800,"height":700,"minWidth":600,"minHeight":500)";
  // "main" is a valid label according to the first test, yet it cannot be opened by a request. The
  // entry without a label checks that the field is required.
  for (const std::string fields : {
           R"("label":"settings","url":"https://evil.org/index.html")",
           R"("label":"settings","url":"quillpost-app://app.evil/index.html")",
           R"("label":"settings","url":"//evil.org/index.html")",
           R"x("label":"settings","url":"javascript:alert(1)")x",
           R"("label":"settings","url":"other.html")",
           R"("label":"settings","url":"index.html?x=<script>")",
           R"("label":"main","url":"index.html")",
           R"("label":"nope","url":"index.html")",
           R"("url":"index.html")",
       }) {
    EXPECT_FALSE(parse_window_request("{" + fields + "," + base + "}")) << fields;
  }
  // The smallest width, 900, is larger than the width of 800.
  EXPECT_FALSE(parse_window_request(
      R"({"label":"settings","url":"index.html","title":"t","width":800,"height":700,"minWidth":900,"minHeight":500})"));
  // 1e9 is a proper JSON number, so this one is refused for its size and not for its form.
  EXPECT_FALSE(parse_window_request(
      R"({"label":"settings","url":"index.html","title":"t","width":1e9,"height":700,"minWidth":600,"minHeight":500})"));
}

TEST(WindowSet, MessageAndToolWindows) {
  const auto message = message_window_spec("42", "Message, Quillpost", "dark");
  EXPECT_EQ(message.label, "message-42");
  EXPECT_EQ(message.url, "quillpost-app://app/index.html?view=message&id=42&theme=dark");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::array{message.width, message.height, message.min_width, message.min_height}),
            (std::array{840, 720, 480, 420}));
  // A stored theme cannot add parameters to the page's address.
  EXPECT_EQ(message_window_spec("42", "t", "dark&view=compose#x").url,
            "quillpost-app://app/index.html?view=message&id=42&theme=dark%26view%3Dcompose%23x");
  // Without a theme the address says "system". In the check above, the "&", "=" and "#" of the
  // given theme arrive as %26, %3D and %23, so they stay part of the theme's value.
  EXPECT_EQ(message_window_spec("7", "t").url,
            "quillpost-app://app/index.html?view=message&id=7&theme=system");

  // The flag picks the window: false gives the settings and true the accounts. Neither address
  // carries a theme.
  const auto settings = tool_window_spec(false, "Settings, Quillpost");
  EXPECT_EQ(settings.label, "settings");
  EXPECT_EQ(settings.url, "quillpost-app://app/index.html?view=settings");
  EXPECT_EQ((std::array{settings.width, settings.height, settings.min_width, settings.min_height}),
            (std::array{960, 760, 680, 560}));
  const auto accounts = tool_window_spec(true, "Accounts, Quillpost");
  EXPECT_EQ(accounts.label, "accounts");
  EXPECT_EQ(accounts.url, "quillpost-app://app/index.html?view=accounts");
  EXPECT_EQ((std::array{accounts.width, accounts.height, accounts.min_width, accounts.min_height}),
            (std::array{860, 700, 660, 500}));
  // Labels built by the program have to pass the same check as labels that come from outside.
  for (const auto& spec : {message, settings, accounts}) EXPECT_TRUE(is_valid_window_label(spec.label));
}

}  // namespace
}  // namespace quillpost_desktop
