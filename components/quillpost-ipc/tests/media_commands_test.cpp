// The link checks and "app.open_external" through the recording xdg-open stand-in, and the wiring of the
// part and picture commands (their behaviour is tested in the core's media tests).

#include <cstdlib>
#include <fstream>

#include "bridge_fixture.hpp"
#include "quillpost_ipc/external_links.hpp"

namespace quillpost_ipc::testing {
namespace {

TEST(CheckExternalLink, AcceptsWebLinksAndMailAddressesOnly) {
  // The refusal is read only when there is no opened link, so accepted cases leave it out.
  struct Case {
    std::string text;
    std::optional<std::string> opened;  // the normalised link, or none when refused
    std::string_view refusal = {};
  };
  // Accepted links come back normalised: the host in lower case, "/a/../agenda" as "/agenda", and
  // an empty path as "/". Text that is no absolute link, or that holds blanks or control
  // characters, is invalid; the no-break space shows that the check goes beyond ASCII. A
  // well-formed link with another scheme, a user name or no mail address is refused with the other
  // message. Attachment parameters are dropped whatever their case, together with the "?" when
  // nothing else follows.
  const std::vector<Case> cases = {
      {"https://Example.ORG/a/../agenda?x=1#top", "https://example.org/agenda?x=1#top"},
      {"http://example.org", "http://example.org/"},
      {"mailto:alice@example.org", "mailto:alice@example.org"},
      {"mailto:alice@example.org?subject=Hi&body=Hello", "mailto:alice@example.org?subject=Hi&body=Hello"},
      // The mail program may not be asked to attach a local file.
      {"mailto:alice@example.org?attach=/home/me/.ssh/id_ed25519&subject=Hi",
       "mailto:alice@example.org?subject=Hi"},
      {"mailto:alice@example.org?Attachment=%2Fetc%2Fpasswd", "mailto:alice@example.org"},
      {" https://example.org/", std::nullopt, kInvalidExternalLink},
      {"https://example.org/ x", std::nullopt, kInvalidExternalLink},
      {"https://example.org/\u00A0", std::nullopt, kInvalidExternalLink},
      {"https://example.org/\x01", std::nullopt, kInvalidExternalLink},
      {"", std::nullopt, kInvalidExternalLink},
      {"not a link", std::nullopt, kInvalidExternalLink},
      {"/relative", std::nullopt, kInvalidExternalLink},
      {"file:///etc/passwd", std::nullopt, kExternalLinkRefused},
      {"javascript:alert(1)", std::nullopt, kExternalLinkRefused},
      {"ftp://example.org/x", std::nullopt, kExternalLinkRefused},
      {"quillpost-app://app/index.html", std::nullopt, kExternalLinkRefused},
      {"mailto:", std::nullopt, kExternalLinkRefused},
      {"https://user:pw@example.org/", std::nullopt, kExternalLinkRefused},
      {"https://user@example.org/", std::nullopt, kExternalLinkRefused},
  };
  for (const auto& c : cases) {
    auto checked = check_external_link(c.text);
    if (c.opened) {
      // Fatal, because the next line reads the link out of the result.
      ASSERT_TRUE(checked) << c.text;
      EXPECT_EQ(checked->href(), *c.opened) << c.text;
    } else {
      // Equal only when the result holds an error and the whole error matches, not just its
      // message.
      EXPECT_EQ(checked, std::unexpected(quillpost_core::protocol_error(c.refusal))) << c.text;
    }
  }
}

/// Puts the recording xdg-open first in PATH (or a failing one, or none) for one test.
class MediaCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override {
    // PATH is saved before it is changed. An unset PATH is kept as empty text, because a string
    // cannot be built from a null pointer.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    log_ = dir.path() / "opened.log";
    ::setenv("QP_XDG_OPEN_LOG", log_.c_str(), 1);
    ::setenv("PATH", (std::string(QP_FAKE_BIN_DIR) + ":" + saved_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so without this the tests that run later would
  // find the replaced xdg-open.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QP_XDG_OPEN_LOG");
  }
  // A log that does not exist yet gives an empty list, which is how the tests see that nothing was
  // opened.
  std::vector<std::string> opened() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // PATH becomes this one folder, so the recording xdg-open can no longer be found. The script
  // still runs, because its shell is named by an absolute path and exit is built into the shell.
  void use_failing_opener() {
    const auto bin = dir.path() / "failing-bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 4\n";
    // A newly written file has no execute permission and could not be started without this.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
  }
  // For the refusals with the code Protocol that are not retryable; other codes are written out in
  // the tests. The message is not escaped.
  static std::string record(std::string_view message) {
    return R"({"code":"Protocol","message":")" + std::string(message) + R"(","retryable":false})";
  }

  std::string saved_path_;
  std::filesystem::path log_;
};

TEST_F(MediaCommandsTest, OpenExternalHandsTheNormalisedLinkToTheDesktopHandler) {
  // The command needs no core.
  auto answer = call("app.open_external", R"({"url":"https://Example.ORG/agenda"})");
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/agenda"});

  auto refused = call("app.open_external", R"({"url":"file:///etc/passwd"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, record(kExternalLinkRefused));
  // The log is not cleared between calls, so a size of 1 means that just the first link is in it.
  EXPECT_EQ(opened().size(), 1u) << "a refused link never reaches the handler";

  use_failing_opener();
  // The handler starts but exits with 4, which is reported differently from the next case, where
  // PATH names a missing folder and no handler can be started.
  EXPECT_EQ(call("app.open_external", R"({"url":"mailto:bob@example.org"})").json, record(kBrowserFailed));
  ::setenv("PATH", (dir.path() / "nothing-here").c_str(), 1);
  EXPECT_EQ(call("app.open_external", R"({"url":"mailto:bob@example.org"})").json,
            record(kBrowserNotStarted));
}

TEST_F(MediaCommandsTest, PartAndPictureCommandsReachTheCore) {
  // The store has no message 4242, so NotFound shows that a command got as far as looking for it.
  // The other answers show which checks come earlier.
  install_core();
  EXPECT_EQ(call("messages.part", R"({"id":"4242","partId":"2"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  EXPECT_EQ(call("messages.open_part", R"({"id":"4242","partId":"2"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  // The folder is checked before the message: the id is unknown here too, but the answer is about
  // the relative path.
  EXPECT_EQ(call("messages.save_parts", R"({"id":"4242","partIds":["2"],"dir":"relative"})").json,
            record("Choose an existing folder, not a link"));
  EXPECT_EQ(
      call("messages.save_parts", R"({"id":"4242","partIds":[],"dir":")" + dir.path().string() + R"("})")
          .json,
      record("Select between 1 and 256 attachments"));
  // The mode is case-sensitive and fails while the arguments are read, so the answer is plain text
  // and not an error record.
  EXPECT_EQ(call("messages.load_images", R"({"id":"4242","mode":"Once"})").json,
            text_answer("invalid args `mode` for command `\"messages.load_images\"`: unknown variant `Once`, "
                        "expected `once` or `automatic`"));
  // The setting is checked before the message is looked up; with "once" the same id gives
  // NotFound.
  EXPECT_EQ(call("messages.load_images", R"({"id":"4242","mode":"automatic"})").json,
            R"({"code":"Forbidden","message":"Automatic image downloads are turned off","retryable":false})");
  EXPECT_EQ(call("messages.load_images", R"({"id":"4242","mode":"once"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  // "messages.open_part" failed before anything was handed to the desktop handler.
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace quillpost_ipc::testing
