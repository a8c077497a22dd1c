// The xdg-open stand-in: records what it is asked to open, and plays the browser for a loopback
// sign-in redirect through the fake HTTPS kit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quillpost_test_support/fake_https.hpp"

namespace {

namespace fs = std::filesystem;
using quillpost_test_support::fake_https::FakeHttpsServer;
using quillpost_test_support::fake_https::Response;
using quillpost_test_support::fake_https::TestCa;

// A file that does not exist reads as an empty string, so a log that was never written shows up as
// a failed comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a directory of its own and points the launched program at it through environment
// variables. std::system passes the environment on to the child, so a variable has to be set
// before open() is called.
class XdgOpenStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel from sharing a log.
    dir = fs::temp_directory_path() / ("qp-xdg-open-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    TestCa::shared().export_to_environment();
    ::setenv("QP_XDG_OPEN_LOG", (dir / "opened.txt").c_str(), 1);
    ::setenv("QP_XDG_OPEN_RESULT", (dir / "result.txt").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Returns the wait status from std::system, where 0 means the command ran and exited with 0. The
  // single quotes keep the shell from acting on & and ? in the URL, so a URL passed here must not
  // contain a single quote itself.
  int open(const std::string& url) {
    std::string cmd = std::string(QP_FAKE_XDG_OPEN_DIR) + "/xdg-open '" + url + "'";
    return std::system(cmd.c_str());
  }

  fs::path dir;
};

TEST_F(XdgOpenStandIn, RecordsEachUrlWithoutOpeningIt) {
  FakeHttpsServer server;
  ::unsetenv("QP_XDG_OPEN_BROWSE");
  EXPECT_EQ(open(server.url("/a?x=1&y=2")), 0);
  EXPECT_EQ(open("mailto:someone@example.org"), 0);
  EXPECT_EQ(read_file(dir / "opened.txt"), server.url("/a?x=1&y=2") + "\nmailto:someone@example.org\n");
  // With browsing unset the URL is only logged, so the server must not have seen a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(XdgOpenStandIn, FollowsTheSignInPageToTheLoopbackRedirect) {
  // The sign-in page of a "real" host, served by the kit through a connect override, sends the browser
  // on to the program's loopback listener with the code.
  FakeHttpsServer listener({.hosts = {"127.0.0.1"}, .tls = false});
  listener.on("GET", "/callback", Response::text(200, "signed in"));
  FakeHttpsServer idp({.hosts = {"accounts.quillpost.test"}});
  // The redirect target contains the listener's port, which is known only once the listener has
  // been constructed.
  idp.on("GET", "/authorize", Response::redirect(302, listener.url("/callback?code=abc&state=s1")));

  ::setenv("QP_XDG_OPEN_BROWSE", "wait", 1);
  ::setenv("QP_XDG_OPEN_CONNECT_TO",
           ("accounts.quillpost.test:443:127.0.0.1:" + std::to_string(idp.port())).c_str(), 1);
  // The checks below run straight after this call, so they rely on the redirect having been
  // followed by the time it returns.
  EXPECT_EQ(open("https://accounts.quillpost.test/authorize?client_id=q&redirect_uri=x"), 0);

  // ASSERT, not EXPECT, because the next line indexes the first element and must not run on an
  // empty list.
  ASSERT_EQ(idp.requests().size(), 1u);
  EXPECT_EQ(idp.requests()[0].target, "/authorize?client_id=q&redirect_uri=x");
  ASSERT_EQ(listener.requests().size(), 1u);
  EXPECT_EQ(listener.requests()[0].target, "/callback?code=abc&state=s1");
  // The result names the last response, the listener's 200, and not the 302 that led there.
  EXPECT_EQ(read_file(dir / "result.txt"), "200 " + listener.url("/callback?code=abc&state=s1") + "\n");
  ::unsetenv("QP_XDG_OPEN_CONNECT_TO");
  ::unsetenv("QP_XDG_OPEN_BROWSE");
}

TEST_F(XdgOpenStandIn, HandsADeepLinkRedirectToTheProgramOfItsScheme) {
  // The sign-in page answers with a link into the application; the browser hands it to the desktop,
  // which starts the program registered for the scheme with the link.
  const fs::path handler = dir / "handler";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(handler);
    // Writes the argument count, a colon and the first argument, so the "1:" expected below proves
    // that the link arrived as one argument.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >>'" << (dir / "handed.txt").string() << "'\n";
  }
  fs::permissions(handler, fs::perms::owner_all);
  FakeHttpsServer idp;
  // The %2B shows whether the link is passed on as sent: decoding it anywhere on the way would
  // break the comparisons below.
  const std::string link = "org.quillpost.Test:/oauth?code=abc&state=s%2B1";
  idp.on("GET", "/login", Response::redirect(302, link));

  ::setenv("QP_XDG_OPEN_BROWSE", "wait", 1);
  ::setenv("QP_XDG_OPEN_HANDLERS", ("other.scheme=/bin/false,org.quillpost.Test=" + handler.string()).c_str(),
           1);
  EXPECT_EQ(open(idp.url("/login?state=s%2B1")), 0);
  ::unsetenv("QP_XDG_OPEN_HANDLERS");
  ::unsetenv("QP_XDG_OPEN_BROWSE");

  EXPECT_EQ(read_file(dir / "handed.txt"), "1:" + link + "\n");
  EXPECT_EQ(read_file(dir / "opened.txt"), idp.url("/login?state=s%2B1") + "\n" + link + "\n");
  // The status stays 302 because the link is handed over and not fetched, so no later response
  // replaces it.
  EXPECT_EQ(read_file(dir / "result.txt"), "302 " + link + "\n");
}

TEST_F(XdgOpenStandIn, LeavesALinkOfASchemeWithoutProgramAlone) {
  FakeHttpsServer idp;
  idp.on("GET", "/login", Response::redirect(302, "org.quillpost.Test:/oauth?code=abc"));
  ::setenv("QP_XDG_OPEN_BROWSE", "wait", 1);
  ::setenv("QP_XDG_OPEN_HANDLERS", "other.scheme=/bin/false", 1);
  EXPECT_EQ(open(idp.url("/login")), 0);
  // A link opened directly, with no redirect before it, must also succeed when its scheme has no
  // handler.
  EXPECT_EQ(open("org.quillpost.Test:/oauth?code=def"), 0);
  ::unsetenv("QP_XDG_OPEN_HANDLERS");
  ::unsetenv("QP_XDG_OPEN_BROWSE");
  EXPECT_EQ(read_file(dir / "opened.txt"),
            idp.url("/login") + "\norg.quillpost.Test:/oauth?code=abc\norg.quillpost.Test:/oauth?code=def\n");
  // Only the page that was fetched leaves a result; the link opened directly adds no line.
  EXPECT_EQ(read_file(dir / "result.txt"), "302 org.quillpost.Test:/oauth?code=abc\n");
}

}  // namespace
