// Remote pictures: the decoding check, the address and URL policy, one download with its redirects and
// limits, and the loads of a message's pictures into the store.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "mail_fixture.hpp"
#include "media_support.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/resources.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_core::testing {
namespace {

namespace img = quillpost_core::images;
namespace http = quillpost_core::images::http;
using Transport = ScriptedImageTransport;

// The checker is given the bytes alone, with no declared type or file name, so the type it returns
// comes from the content.
TEST(DecodeImageChecked, AcceptsOnlyCompleteSupportedPicturesWithinTheLimits) {
  struct Case {
    std::string what;
    std::string bytes;
    std::optional<std::string> type;
  };
  // The uncut bytes serve as the accepted case, and the same bytes less the last 20 as a refused
  // one, so the cut is the single difference between the two.
  const std::string png = png_picture(4, 3);
  // The limit holds for each side and not for the area: 2048 by 2048 passes, while 2049 by 1, with
  // far fewer pixels, is refused. The cut pictures keep a valid signature and header, so a check
  // that read only the start of the file would wrongly accept them. The RIFF case shares its first
  // four bytes with WebP and must be told apart by what follows. Byte strings that hold zeros are
  // built with an explicit length, since a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {"png", png, "image/png"},
      {"png of the largest size", png_picture(2048, 2048), "image/png"},
      {"png too wide", png_picture(2049, 1), std::nullopt},
      {"png too high", png_picture(1, 2049), std::nullopt},
      {"png cut in its image data", png.substr(0, png.size() - 20), std::nullopt},
      {"jpeg", jpeg_picture(16, 9), "image/jpeg"},
      {"jpeg too wide", jpeg_picture(2049, 2), std::nullopt},
      {"jpeg cut off", jpeg_picture(64, 64).substr(0, 300), std::nullopt},
      {"gif", gif_picture(), "image/gif"},
      {"gif without its trailer and frame", gif_picture().substr(0, 20), std::nullopt},
      {"webp", webp_picture(10, 7), "image/webp"},
      {"webp too high", webp_picture(3, 2049), std::nullopt},
      {"riff audio", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), std::nullopt},
      {"bmp", std::string("BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14), std::nullopt},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"empty", "", std::nullopt},
      {"png signature and garbage", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x01'),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = img::decode_image_checked(c.bytes);
    if (c.type) {
      EXPECT_EQ(checked, *c.type) << c.what;
    } else {
      // Oversized, cut, unsupported and empty input all give the same error record, so a caller
      // cannot learn the reason from it.
      EXPECT_EQ(checked, std::unexpected(img::image_download_error())) << c.what;
    }
  }
}

// A program whose resource directory holds no picture checker refuses every picture with the one error
// record, whose text the interface shows, rather than keeping it unchecked or looking for the checker
// elsewhere.
TEST(DecodeImageChecked, RefusesEveryPictureWhereTheCheckerIsMissing) {
  // The resource directory is a setting of the whole process. It is kept here because later tests
  // in the same process need the checker again.
  const auto resources = quillpost_platform::resources::directory();
  ASSERT_TRUE(resources.has_value()) << resources.error();
  // The process id in the name keeps two test processes that run at the same time from sharing,
  // and removing, one directory.
  const auto empty =
      std::filesystem::temp_directory_path() / ("quillpost-no-checker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  quillpost_platform::resources::use_directory(empty);
  // Both results are taken while the empty directory is in force and compared after the old one is
  // back, so the checks themselves run with the setting restored.
  const auto png = img::decode_image_checked(png_picture(4, 3));
  const auto jpeg = img::decode_image_checked(jpeg_picture(16, 9));
  quillpost_platform::resources::use_directory(*resources);
  std::filesystem::remove_all(empty);
  EXPECT_EQ(png, std::unexpected(img::image_download_error()));
  EXPECT_EQ(jpeg, std::unexpected(img::image_download_error()));
  // The same PNG passes once the directory is restored. This shows that the missing checker caused
  // the refusals, and that the failure is not remembered for later calls.
  EXPECT_EQ(img::decode_image_checked(png_picture(4, 3)), "image/png");
}

TEST(IsPublicAddress, RefusesEveryLocalPrivateAndSpecialRange) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"93.184.216.34", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
      {"2001:0:1::1", false},
      {"2001:200::1", true},
      {"2002:c000:0204::1", false},
      {"3fff:fff::1", false},
      {"3fff:1000::1", true},
      {"2a00:1450:0:0:1:5efe:c0a8:1", true},
      {"2a00:1450::5efe:c0a8:1", false},
  };
  // make_address throws on text that is no address, so a slip in the table fails the test and
  // cannot pass for a refusal.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(http::is_public_address(boost::asio::ip::make_address(text)), expected) << text;
}

TEST(CheckImageUrl, AcceptsOnlyHttpsOnTheStandardPortWithoutCredentials) {
  // Port 443 is accepted whether written out or implied. A password without a user name counts as
  // credentials just as a user name alone does. The last URL has 24 characters before its 8200
  // letters, 8224 in all, and is refused for its length.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://img.example.com/a.png", true},
      {"https://img.example.com:443/a.png", true},
      {"https://img.example.com:8443/a.png", false},
      {"http://img.example.com/a.png", false},
      {"https://user@img.example.com/a.png", false},
      {"https://:pw@img.example.com/a.png", false},
      {"ftp://img.example.com/a.png", false},
      {"https://img.example.com/" + std::string(8200, 'a'), false},
  };
  for (const auto& [text, ok] : cases) {
    auto parsed = quillpost_net::url::parse(text);
    // Every URL here has to parse, so that a refusal below comes from the policy and not from the
    // parser.
    ASSERT_TRUE(parsed) << text;
    auto checked = http::check_image_url(*parsed);
    if (ok) {
      EXPECT_TRUE(checked) << text;
    } else {
      // The message shows 60 characters at most, which keeps the 8224 character URL out of the
      // test output.
      EXPECT_EQ(checked, std::unexpected(protocol_error(http::kUrlRefused))) << text.substr(0, 60);
    }
  }
}

// Runs one download at a time against scripted hosts and answers. The transport records lookups,
// requests and the last addresses it was given, so a test can check what was asked for as well as
// what came back.
class DownloadImageTest : public ::testing::Test {
 protected:
  // Blocks until the whole download, with its redirects, has ended; the transport's records can be
  // read directly afterwards.
  std::expected<std::string, CoreError> download(const std::string& url) {
    return runtime.block_on(http::download_image(&transport, url));
  }
  // Replaces the answers kept for the URL and does not add to them. The redirect test relies on
  // this when it gives /r3 a second meaning.
  void serve(const std::string& url, std::vector<Transport::Response> answers) {
    transport.responses[url] = std::move(answers);
  }
  quillpost_platform::Runtime runtime;
  Transport transport;
  // The three errors tell apart where a download stopped: a general failure, an address that is
  // not allowed, and a URL that the policy refuses.
  const CoreError download_error = img::image_download_error();
  const CoreError blocked = protocol_error(http::kAddressRefused);
  const CoreError refused = protocol_error(http::kUrlRefused);
};

TEST_F(DownloadImageTest, PlainHttpIsFetchedOverHttpsOnTheStandardPort) {
  transport.hosts["img.example.com"] = {"93.184.216.34"};
  // An answer exists for the https URL without a port alone, so receiving the picture proves that
  // scheme and port were replaced and that the query was kept.
  serve("https://img.example.com/a.png?x=1", {Transport::ok("picture")});
  EXPECT_EQ(download("http://img.example.com:8080/a.png?x=1"), "picture");
  EXPECT_EQ(transport.lookups, std::vector<std::string>{"img.example.com"});
  // The port is checked on the address handed to the transport as well, since 8080 could have been
  // dropped from the URL and still be used to connect.
  ASSERT_EQ(transport.last_addresses.size(), 1u);
  EXPECT_EQ(transport.last_addresses[0].port, 443);
}

TEST_F(DownloadImageTest, RefusedUrlsAndAddressesMakeNoRequest) {
  // One private address among public ones refuses the host as a whole; the public one is not
  // picked out and used.
  transport.hosts["mixed.example.com"] = {"93.184.216.34", "10.0.0.7"};
  transport.hosts["local.example.com"] = {"127.0.0.1"};
  // All 17 addresses are public, so the refusal can come only from their number. A host with no
  // address gets the same error.
  transport.hosts["many.example.com"] = std::vector<std::string>(17, "93.184.216.34");
  transport.hosts["none.example.com"] = {};
  EXPECT_EQ(download("https://img.example.com:8443/a.png"), std::unexpected(refused));
  EXPECT_EQ(download("https://user@img.example.com/a.png"), std::unexpected(refused));
  EXPECT_TRUE(transport.lookups.empty()) << "no lookup for a refused URL";
  EXPECT_EQ(download("https://mixed.example.com/a.png"), std::unexpected(blocked));
  EXPECT_EQ(download("https://local.example.com/a.png"), std::unexpected(blocked));
  EXPECT_EQ(download("https://many.example.com/a.png"), std::unexpected(blocked));
  EXPECT_EQ(download("https://none.example.com/a.png"), std::unexpected(blocked));
  // The count is taken after the four named hosts, so the comparison below concerns just the three
  // URLs that contain an address.
  const auto lookups = transport.lookups.size();
  EXPECT_EQ(download("https://192.168.1.20/a.png"), std::unexpected(blocked));
  EXPECT_EQ(download("https://[::1]/a.png"), std::unexpected(blocked));
  // The change from http to https on the standard port does not get a URL past the address check.
  EXPECT_EQ(download("http://127.0.0.1:8000/a.png"), std::unexpected(blocked));
  EXPECT_EQ(transport.lookups.size(), lookups) << "an address written in the URL is not looked up";
  EXPECT_TRUE(transport.requests.empty());
  // Text that does not parse gives the general error and not the URL refusal, which is kept for
  // URLs that could be read.
  EXPECT_EQ(download("not a url"), std::unexpected(download_error));
}

TEST_F(DownloadImageTest, EveryRedirectHopIsCheckedAgain) {
  transport.hosts["a.example.com"] = {"93.184.216.34"};
  transport.hosts["b.example.com"] = {"93.184.216.35"};
  transport.hosts["intranet.example.com"] = {"192.168.0.10"};
  serve("https://a.example.com/start", {Transport::redirect("http://b.example.com/next")});
  // The relative target belongs to the host that sent it: /final is looked for on b.example.com,
  // not on a.example.com where the download began.
  serve("https://b.example.com/next", {Transport::redirect("/final", 308)});
  serve("https://b.example.com/final", {Transport::ok("done")});
  EXPECT_EQ(download("https://a.example.com/start"), "done") << "a plain-http target is fetched over https";

  serve("https://a.example.com/inside", {Transport::redirect("https://intranet.example.com/x.png")});
  EXPECT_EQ(download("https://a.example.com/inside"), std::unexpected(blocked));

  // Three redirects, from /r0 over /r1 and /r2 to /r3, are the most that a download follows.
  serve("https://a.example.com/r0", {Transport::redirect("/r1")});
  serve("https://a.example.com/r1", {Transport::redirect("/r2")});
  serve("https://a.example.com/r2", {Transport::redirect("/r3")});
  serve("https://a.example.com/r3", {Transport::ok("three hops")});
  EXPECT_EQ(download("https://a.example.com/r0"), "three hops");
  // Turning /r3 into a redirect makes a fourth hop. The download fails although /r4 would answer
  // with a body.
  serve("https://a.example.com/r3", {Transport::redirect("/r4")});
  serve("https://a.example.com/r4", {Transport::ok("four hops")});
  EXPECT_EQ(download("https://a.example.com/r0"), std::unexpected(download_error));

  // A redirect status without a Location has nowhere to go and ends in the general error.
  images::http::ImageResponse no_location;
  no_location.status = 302;
  serve("https://a.example.com/bare", {no_location});
  EXPECT_EQ(download("https://a.example.com/bare"), std::unexpected(download_error));
  // The control character makes the target unusable, and the download fails instead of cleaning
  // the value up.
  serve("https://a.example.com/bad", {Transport::redirect("/x\x01y")});
  EXPECT_EQ(download("https://a.example.com/bad"), std::unexpected(download_error));
}

TEST_F(DownloadImageTest, StatusEncodingAndBodyLimits) {
  transport.hosts["a.example.com"] = {"93.184.216.34"};
  // A body of exactly the limit is accepted and one byte more is refused, which the table tests
  // with this string and with one further letter.
  const std::string largest(http::kMaxImageBytes, 'p');
  // 304 lies among the redirect statuses but names no target and brings no picture, so it has to
  // fail like any other unusable answer.
  images::http::ImageResponse not_modified;
  not_modified.status = 304;
  // The body is small and only the announced length is over the limit, so the refusal here rests
  // on the announcement and not on the bytes received.
  images::http::ImageResponse announced = Transport::ok("small");
  announced.content_length = http::kMaxImageBytes + 1;
  struct Case {
    std::string what;
    Transport::Response answer;
    std::expected<std::string, CoreError> expected;
  };
  // An empty body fails even with status 200. Compressed content is refused and not unpacked.
  const std::vector<Case> cases = {
      {"304", not_modified, std::unexpected(download_error)},
      {"empty 200", Transport::ok(""), std::unexpected(download_error)},
      {"announced too long", announced, std::unexpected(download_error)},
      {"largest body", Transport::ok(largest), largest},
      {"body too long", Transport::ok(largest + "p"), std::unexpected(download_error)},
      {"gzip", Transport::ok("z", {{"Content-Encoding", "gzip"}}), std::unexpected(download_error)},
      {"Identity", Transport::ok("z", {{"Content-Encoding", "Identity"}}), std::unexpected(download_error)},
      {"identity", Transport::ok("z", {{"Content-Encoding", "identity"}}), std::string("z")},
  };
  for (const auto& c : cases) {
    // All cases share one URL; serve replaces the previous answer, so the cases do not affect each
    // other.
    serve("https://a.example.com/p", {c.answer});
    EXPECT_EQ(download("https://a.example.com/p"), c.expected) << c.what;
  }
}

// One request over HTTPS on loopback: a redirect is answered from its head alone, so neither a long body nor
// a slow one behind it stops the next hop; a picture's body is read up to the limit.
TEST(FetchImage, ARedirectIsAnsweredFromItsHead) {
  namespace fake = quillpost_test_support::fake_https;
  // The certificate name has to match the host of the URLs requested below, because the requests
  // go over real TLS.
  fake::FakeHttpsServer server(fake::FakeHttpsServer::Options{{"pictures.test"}});
  const std::string largest(http::kMaxImageBytes, 'p');
  // Waiting for this body would take 8 seconds or more, while the status and the Location are
  // known from the head.
  fake::Response slow = fake::Response::redirect(302, "/next");
  slow.chunks = {"a", "b"};
  slow.chunk_delay = std::chrono::milliseconds(8000);
  fake::Response long_redirect = fake::Response::redirect(301, "/next");
  // Three times the limit would give the download error if a redirect's body were read and counted
  // like a picture's.
  long_redirect.body = std::string(3 * http::kMaxImageBytes, 'r');
  // Sent without a length, so that only the bytes read can tell.
  fake::Response too_long = fake::Response::text(200, "", "image/png");
  // The two chunks together are one byte over the limit, so the reader must keep its count across
  // chunks.
  too_long.chunks = {largest, "p"};
  struct Case {
    std::string path;
    fake::Response answer;
    int status;  // 0: the download error
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/long-redirect", long_redirect, 301, ""},
      {"/slow-redirect", slow, 302, ""},
      {"/largest", fake::Response::text(200, largest, "image/png"), 200, largest},
      {"/too-long", too_long, 0, ""},
  };
  quillpost_platform::Runtime runtime;
  // The settings carry the fake server's own port and the certificate authority to accept, which
  // lets the request reach a server that does not listen on 443.
  http::FetchSettings settings{server.port(), fake::TestCa::shared().ca_file()};
  // The addresses are passed in ready made, so pictures.test needs no name lookup.
  const std::vector<http::SocketAddress> loopback{{boost::asio::ip::make_address("127.0.0.1"), 443}};
  for (const Case& c : cases) {
    server.on("GET", c.path, c.answer);
    auto answer = runtime.block_on(http::fetch_image("https://pictures.test" + c.path, loopback, settings));
    // The failing case ends here, because the answer holds no status, body or headers to compare.
    if (c.status == 0) {
      EXPECT_EQ(answer, std::unexpected(img::image_download_error())) << c.path;
      continue;
    }
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.path;
    // For the two redirects the expected body is empty although the server sends one: what follows
    // the head is not passed on.
    EXPECT_EQ(answer->body, c.body) << c.path;
    if (c.status != 200) {
      // The Location is handed over as the server wrote it. Joining it to the URL is left to the
      // caller that follows redirects.
      EXPECT_EQ(answer->headers.first("Location"), std::optional<std::string_view>("/next")) << c.path;
    }
  }
}

/// A core whose picture transport is scripted, and messages whose HTML names remote pictures.
class LoadImagesTest : public MailFixture {
 protected:
  // The base class's SetUp is not called, since the core has to be opened here with the scripted
  // transport among its options. The test and the core share that transport, so answers can be
  // changed while the core is open.
  void SetUp() override {
    transport = std::make_shared<Transport>();
    CoreOptions options;
    options.image_transport = transport;
    auto opened = open_core(options);
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = std::move(*opened);
    // Two delays stand for two retries, thus three attempts at a source. One millisecond keeps the
    // failing cases quick.
    core().image_loader().retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    account_ = add_account("me@example.org");
    inbox_ = add_folders(account_, {{"INBOX"}})["INBOX"];
    // One host is public and one private, so a test chooses between fetching and refusal by the
    // host in its picture's URL.
    transport->hosts["img.example.com"] = {"93.184.216.34"};
    transport->hosts["intranet.example.com"] = {"10.0.0.5"};
  }

  // Stores a message that has only an HTML part and returns its row id. The sources go into the
  // attribute as they are, so they must not contain a double quote.
  std::int64_t html_message(const std::string& remote_id, const std::vector<std::string>& sources) {
    MailSpec spec;
    spec.text.reset();
    std::string html = "<p>Pictures</p>";
    for (const auto& src : sources) html += "<img src=\"" + src + "\">";
    spec.html = html;
    return add_message(account_, inbox_, remote_id, build_mail(spec));
  }
  std::expected<views::MessageDetail, CoreError> load(std::int64_t id,
                                                      img::ImageLoadMode mode = img::ImageLoadMode::Once) {
    return run(img::load_message_images(core(), LocalId::from_row(id), mode));
  }
  // The transport's records are read under its mutex, because loads may add to them from another
  // thread.
  std::size_t requests() {
    std::lock_guard lock(transport->mutex);
    return transport->requests.size();
  }

  std::shared_ptr<Transport> transport;
  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
};

TEST_F(LoadImagesTest, StoresEachPictureOnceAndShowsItInTheMessage) {
  // The four sources come to two pictures. The fragment is dropped, and both the form without a
  // scheme and the http form become https, so the first three name a.png and the last names j.jpg.
  const auto id = html_message("1", {"https://img.example.com/a.png", "https://img.example.com/a.png#top",
                                     "//img.example.com/a.png", "http://img.example.com/j.jpg"});
  transport->responses["https://img.example.com/a.png"] = {Transport::ok(png_picture(3, 3))};
  // A server that calls a JPEG a PNG: the decoded type counts.
  transport->responses["https://img.example.com/j.jpg"] = {
      Transport::ok(jpeg_picture(5, 5), {{"Content-Type", "image/png"}})};

  // Showing the message reports its pictures as blocked and fetches nothing: the count of 2
  // requests further down leaves no room for one made here.
  auto before = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->remote_content_blocked);
  EXPECT_EQ(before->image_summary.total, 2u) << "fragments and protocol-relative forms are one source";

  auto loaded = load(id);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(loaded->remote_content_blocked);
  EXPECT_EQ(loaded->image_summary.cached, 2u);
  ASSERT_TRUE(loaded->body_html_sanitised);
  // The data URL says image/jpeg although the server's header said image/png, so the stored type
  // is the one found by decoding.
  EXPECT_NE(loaded->body_html_sanitised->find("data:image/jpeg;base64,"), std::string::npos);
  // No link to the host is left in the HTML, so displaying it cannot cause a request of its own.
  EXPECT_EQ(loaded->body_html_sanitised->find("img.example.com"), std::string::npos);
  EXPECT_EQ(requests(), 2u);

  ASSERT_TRUE(load(id)) << "loading again";
  EXPECT_EQ(requests(), 2u) << "stored pictures are not fetched again";
}

TEST_F(LoadImagesTest, AFailedSourceDoesNotStopTheOthersAndIsFetchedAgainLater) {
  const auto id = html_message("1", {"https://img.example.com/1.png", "https://img.example.com/2.png",
                                     "https://img.example.com/3.png"});
  // 2.png has no answer in the script and fails on every attempt. 3.png holds a GIF, which is
  // accepted since the name in the URL does not count.
  transport->responses["https://img.example.com/1.png"] = {Transport::ok(png_picture(1, 1))};
  transport->responses["https://img.example.com/3.png"] = {Transport::ok(gif_picture())};
  EXPECT_EQ(load(id), std::unexpected(img::image_download_error()));
  // One request each for 1.png and 3.png and three for 2.png make 5. The load reports an error,
  // yet the two pictures that arrived stay stored.
  EXPECT_EQ(requests(), 5u) << "the unreachable source is tried three times";
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->image_summary.cached, 2u);

  transport->responses["https://img.example.com/2.png"] = {Transport::ok(webp_picture(2, 2))};
  auto again = load(id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->image_summary.cached, 3u);
  // The 5 earlier requests and one for 2.png make 6.
  EXPECT_EQ(requests(), 6u) << "only the missing picture is fetched";
}

TEST_F(LoadImagesTest, AStalledLoadEndsAfterThreeMinutesAndFreesTheMessage) {
  auto clock = std::make_shared<quillpost_platform::ManualClock>();
  // The core that SetUp opened runs on another clock, so it is closed and a new one opened with
  // the manual clock. The account and folder ids from SetUp are still valid in the new core.
  core_.reset();
  CoreOptions options;
  options.image_transport = transport;
  options.clock = clock;
  auto opened = open_core(options);
  ASSERT_TRUE(opened) << opened.error().message;
  core_ = std::move(*opened);
  // With no delay between attempts, the minutes below come from the attempts alone.
  core().image_loader().retry_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  const auto id = html_message("1", {"https://img.example.com/1.png", "https://img.example.com/2.png",
                                     "https://img.example.com/3.png"});
  // Every attempt takes a minute to fail: the third attempt at the first source passes the three minutes.
  bool stalled = true;
  // The clock stands at 61, 122 and 183 seconds after the three attempts, and 183 is past the
  // limit of 180. Clearing the flag later lets the same callback answer without moving the clock.
  transport->before_answer = [&] {
    if (stalled) clock->advance(std::chrono::seconds(61));
  };
  EXPECT_EQ(load(id), std::unexpected(img::image_download_error()));
  // All three requests went to the first source; the other two sources were not reached.
  EXPECT_EQ(requests(), 3u) << "no source after the limit is tried";

  // The next load of the message is not held up, and loads what answers now.
  stalled = false;
  for (const char* s :
       {"https://img.example.com/1.png", "https://img.example.com/2.png", "https://img.example.com/3.png"})
    transport->responses[s] = {Transport::ok(png_picture(1, 1))};
  auto again = load(id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->image_summary.cached, 3u);
}

TEST_F(LoadImagesTest, PicturesPastTheShownPartOfALargeBodyAreLoadedToo) {
  MailSpec spec;
  spec.text.reset();
  // The 1,100,000 letters push the second picture beyond the part of the body that is shown, so
  // sources must be collected from the full HTML and not from the shortened view.
  spec.html = "<img src=\"https://img.example.com/first.png\"><p>" + std::string(1'100'000, 'x') +
              "</p><img src=\"https://img.example.com/last.png\">";
  const auto id = add_message(account_, inbox_, "big", build_mail(spec));
  // This step only collects the sources, so the test needs no answers from the transport.
  auto prepared = img::prepare_image_sources(core().store(), LocalId::from_row(id));
  ASSERT_TRUE(prepared) << prepared.error().message;
  std::vector<std::string> urls;
  for (const auto& source : prepared->second) urls.push_back(source.url);
  // The order of the sources is no part of what is promised here, so they are sorted before the
  // comparison.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://img.example.com/first.png",
                                            "https://img.example.com/last.png"}));
}

TEST_F(LoadImagesTest, PolicyRefusalsAreNotRetriedAndBadPicturesAreNotStored) {
  const auto id =
      html_message("1", {"https://intranet.example.com/a.png", "https://img.example.com/evil.svg"});
  transport->responses["https://img.example.com/evil.svg"] = {Transport::ok("<svg/>")};
  EXPECT_EQ(load(id), std::unexpected(img::image_download_error()));
  // A retry of either refusal would raise the count: the private host adds 0 and the SVG 1, where
  // a failed connection would have been tried three times.
  EXPECT_EQ(requests(), 1u) << "the private host is never contacted; the SVG is fetched once and refused";
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->image_summary.cached, 0u);
}

TEST_F(LoadImagesTest, SourceLimitAndAutomaticPolicyComeBeforeAnyRequest) {
  std::vector<std::string> sources;
  // 33 sources are one over the limit. Removing the last one below gives the largest number
  // allowed, so both sides of the limit are tested.
  for (int i = 0; i < 33; ++i) sources.push_back("https://img.example.com/" + std::to_string(i) + ".png");
  const auto many = html_message("1", sources);
  EXPECT_EQ(load(many), std::unexpected(protocol_error(img::kTooManySources)));
  sources.pop_back();
  const auto enough = html_message("2", sources);
  for (const auto& s : sources) transport->responses[s] = {Transport::ok(png_picture(1, 1))};
  // The message with too many sources was refused as a whole; its first 32 were not fetched
  // either.
  EXPECT_EQ(requests(), 0u);

  const CoreError off = core_error("Forbidden", img::kAutomaticOff, false);
  // No preference has been saved at this point, so automatic loading is off until it is turned on.
  EXPECT_EQ(load(enough, img::ImageLoadMode::Automatic), std::unexpected(off));
  using Json = quillpost_contracts::model::JsonValue;
  // A stored false is tested apart from the missing preference above, as the two could take
  // different ways through the code.
  Json::Object turned_off{{"mail.download_external_images", Json{false}}};
  ASSERT_TRUE(run(save_ui_preferences(core(), Json{turned_off})));
  EXPECT_EQ(load(enough, img::ImageLoadMode::Automatic), std::unexpected(off));
  EXPECT_EQ(requests(), 0u);
  Json::Object on{{"mail.download_external_images", Json{true}}};
  ASSERT_TRUE(run(save_ui_preferences(core(), Json{on})));
  // The same message and mode now succeed, so the saved preference alone made the difference.
  auto loaded = load(enough, img::ImageLoadMode::Automatic);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->image_summary.cached, 32u) << "exactly 32 sources load";
}

TEST_F(LoadImagesTest, ConcurrentLoadsOfOneMessageShareOneSetOfRequests) {
  const auto id = html_message("1", {"https://img.example.com/slow.png"});
  transport->responses["https://img.example.com/slow.png"] = {Transport::ok(png_picture(2, 2))};
  auto prepared = img::prepare_image_sources(core().store(), LocalId::from_row(id));
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The key joins the message's row id with the bytes from its prepared sources. It has to equal
  // the key the loader uses, or the waiter counted below would belong to some other entry.
  const img::RemoteImageLoader::Key key{id, prepared->first.bytes};
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> entered{0};
  // The request is answered once the other load waits for this one's outcome.
  transport->before_answer = [&] {
    ++entered;
    auto entry = core().image_loader().entry_for(key);
    // Holding the answer back until the second load is waiting makes the overlap certain;
    // otherwise the first might finish early and the second simply find the picture stored. The 10
    // seconds keep a failure from hanging the test.
    quillpost_test_support::wait_until([&] { return entry->lock.waiter_count() == 1; },
                                       std::chrono::seconds(10));
  };
  // The core and the id are parameters and not captures, so they live in the coroutine's own frame
  // and do not depend on the lambda object.
  auto both = run([](Core core, std::int64_t message) -> boost::asio::awaitable<std::pair<bool, bool>> {
    auto [first, second] = co_await quillpost_platform::when_all(
        img::load_message_images(core, LocalId::from_row(message), img::ImageLoadMode::Once),
        img::load_message_images(core, LocalId::from_row(message), img::ImageLoadMode::Once));
    co_return std::pair{first.has_value(), second.has_value()};
  }(core(), id));
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  // Both loads succeed with one request between them: the second takes over the first one's
  // outcome.
  EXPECT_EQ(entered.load(), 1);
}

TEST_F(LoadImagesTest, AMessageWithoutRemotePicturesMakesNoRequest) {
  const auto plain = add_message(account_, inbox_, "1", build_mail(MailSpec{}));
  auto detail = load(plain);
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->remote_content_blocked);
  EXPECT_EQ(detail->image_summary.total, 0u);
  EXPECT_EQ(requests(), 0u);
  // A load without sources ends before any name is looked up, not merely before the request.
  EXPECT_TRUE(transport->lookups.empty());
}

}  // namespace
}  // namespace quillpost_core::testing
