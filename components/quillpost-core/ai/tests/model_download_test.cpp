// Model downloads from the fake model hub: resume, redirects, stalls, pause and cancel, and the check of
// each file against the manifest.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>

#include "ai_test_support.hpp"

namespace quillpost_core::ai {
namespace {

using quillpost_test_support::FakeModelHub;
using testing::AiFixture;
using testing::read_text;
using testing::write_text;

std::vector<std::string> ranges_asked(const FakeModelHub& hub, const std::string& path) {
  std::vector<std::string> ranges;
  for (const auto& r : hub.requests()) {
    if (r.path.starts_with(path)) ranges.push_back(r.header("Range").value_or(""));
  }
  return ranges;
}

/// Activates and waits for the worker to end; the measurement step then fails, as no model server is
/// installed, which leaves every file downloaded and verified.
AiStatus run_downloads(const AiStatePtr& state) {
  const auto ended = state->worker_runs_ended;
  auto started = activate(state, true);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
  EXPECT_TRUE(AiFixture::wait_for_runs(*state, ended + 1));
  return status_snapshot(*state);
}

/// A state whose activation is fetching the big file, which the hub stalls after 10000 bytes under a
/// stall limit that only a pause or a cancel ends; answered once those bytes arrived, with the number of
/// worker runs ended before the activation.
struct StalledDownload {
  AiStatePtr state;
  std::uint64_t ended = 0;
};
StalledDownload start_stalled_download(AiFixture& fixture) {
  fixture.hub().set_faults(fixture.file("big").path, {.stall_after = 10000});
  StalledDownload d{fixture.open()};
  d.state->settings.download_stall_timeout = std::chrono::minutes(10);
  d.ended = d.state->worker_runs_ended;
  EXPECT_TRUE(activate(d.state, true).has_value());
  EXPECT_TRUE(AiFixture::wait_for(*d.state, [](const AiStatus& s) { return s.downloads[0].bytes >= 10000; }));
  return d;
}

TEST(ModelDownload, FetchesVerifiesAndResumesFromThePartFile) {
  AiFixture fixture;
  auto& hub = fixture.hub();
  const auto& big = fixture.file("big");
  write_text(fixture.models_dir() / "big.gguf.part", big.bytes.substr(0, 1000));
  auto state = fixture.open();
  const auto status = run_downloads(state);
  EXPECT_EQ(status.phase, AiPhase::Error);
  EXPECT_EQ(status.error, "The local AI runtime is not available");
  for (const auto& d : status.downloads) {
    EXPECT_TRUE(d.verified) << d.id;
    EXPECT_EQ(d.bytes, d.total) << d.id;
    EXPECT_EQ(d.verified_bytes, d.total) << d.id;
  }
  EXPECT_EQ(read_text(fixture.models_dir() / "big.gguf"), big.bytes);
  EXPECT_EQ(read_text(fixture.models_dir() / "embed.gguf"), fixture.file("embed").bytes);
  EXPECT_FALSE(std::filesystem::exists(fixture.models_dir() / "big.gguf.part"));
  EXPECT_EQ(ranges_asked(hub, big.path), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(ranges_asked(hub, fixture.file("embed").path), std::vector<std::string>{"bytes=0-"});
}

// A digest the build does not carry (the placeholder of 64 zeros) or one that no download could match
// (capital letters: the check compares lowercase text): activation switches local AI on, and its worker
// stops in words before any byte is asked for.
TEST(ModelDownload, ADigestNoDownloadCanMatchFailsAsAMismatch) {
  struct Case {
    const char* id;
    bool upper_case;
  };
  for (const auto& c : std::vector<Case>{{"big", false}, {"embed", false}, {"big", true}}) {
    const std::string what = std::string(c.id) + (c.upper_case ? " in capitals" : " of zeros");
    AiFixture fixture;
    std::string digest(64, '0');
    if (c.upper_case) {
      digest = fixture.file(c.id).sha256;
      for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    fixture.set_sha256(c.id, digest);
    auto& hub = fixture.hub();
    auto state = fixture.open();
    ASSERT_NE(state, nullptr) << what;
    const auto ended = state->worker_runs_ended;
    auto activated = activate(state, true);
    ASSERT_TRUE(activated.has_value()) << what << ": " << activated.error().message;
    EXPECT_EQ(activated->choice, AiChoice::Enabled) << what;
    ASSERT_TRUE(AiFixture::wait_for_runs(*state, ended + 1)) << what;
    const auto status = status_snapshot(*state);
    EXPECT_EQ(status.phase, AiPhase::Error) << what;
    EXPECT_EQ(status.error, "AI model checksum or size did not match the manifest") << what;
    // The file is fetched whole on each of the three attempts; each copy fails its check.
    EXPECT_EQ(ranges_asked(hub, fixture.file(c.id).path),
              (std::vector<std::string>{"bytes=0-", "bytes=0-", "bytes=0-"}))
        << what;
  }
}

TEST(ModelDownload, AnswerFaultsFailWithTheirTexts) {
  struct Case {
    const char* what;
    std::size_t part_bytes;
    FakeModelHub::Faults faults;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"wrong first byte",
       1000,
       {.content_range = "bytes 999-98303/98304"},
       "AI model server returned the wrong byte range"},
      {"refused resume", 1000, {.status = 416}, "AI model server did not support resume"},
      {"refused download", 0, {.status = 403}, "AI model server rejected the download"},
      {"corrupted file",
       0,
       {.served_bytes = std::string(96 * 1024, 'x')},
       "AI model checksum or size did not match the manifest"},
      {"too many bytes",
       0,
       {.served_bytes = std::string(96 * 1024 + 1, 'x')},
       "AI model size exceeds manifest"},
      {"redirect elsewhere",
       0,
       {.redirect_host = std::string(FakeModelHub::kUntrustedHost)},
       "AI model server rejected the download"},
      {"sixth redirect", 0, {.redirect_chain = 6}, "AI model server rejected the download"},
      {"stalled body", 0, {.stall_after = 4096}, "AI model download interrupted"},
  };
  for (const auto& c : cases) {
    AiFixture fixture;
    auto& hub = fixture.hub();
    hub.set_faults(fixture.file("big").path, c.faults);
    if (c.part_bytes > 0) {
      write_text(fixture.models_dir() / "big.gguf.part", fixture.file("big").bytes.substr(0, c.part_bytes));
    }
    auto state = fixture.open();
    const auto status = run_downloads(state);
    EXPECT_EQ(status.phase, AiPhase::Error) << c.what;
    EXPECT_EQ(status.error, c.error) << c.what;
    EXPECT_FALSE(status.downloads[0].verified) << c.what;
    // A failing file is tried three times, and no later file is tried.
    EXPECT_EQ(ranges_asked(hub, fixture.file("embed").path).size(), 0u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(fixture.models_dir() / "big.gguf")) << c.what;
  }
}

TEST(ModelDownload, RedirectsWithinTheHubAreFollowed) {
  struct Case {
    const char* what;
    FakeModelHub::Faults faults;
  };
  const std::vector<Case> cases = {
      {"content domain", {.redirect_host = std::string(FakeModelHub::kContentHost)}},
      {"five redirects", {.redirect_chain = 5}},
      {"whole file for a range", {.ignore_range = true}},
  };
  for (const auto& c : cases) {
    AiFixture fixture;
    auto& hub = fixture.hub();
    hub.set_faults(fixture.file("big").path, c.faults);
    write_text(fixture.models_dir() / "big.gguf.part", fixture.file("big").bytes.substr(0, 500));
    auto state = fixture.open();
    const auto status = run_downloads(state);
    EXPECT_TRUE(status.downloads[0].verified) << c.what;
    EXPECT_EQ(read_text(fixture.models_dir() / "big.gguf"), fixture.file("big").bytes) << c.what;
  }
}

// A file large enough that the part file is hashed while the rest streams in: the digest must be that of
// the bytes on disk, the part already there included, and a server that ignores the range must not leave
// the bytes it replaced in the digest.
TEST(ModelDownload, TheDigestTakenWhileDownloadingIsThatOfThePartFileOnDisk) {
  constexpr std::size_t kSize = 24u * 1024 * 1024;
  constexpr std::size_t kPart = 12u * 1024 * 1024;
  const std::string resume_range = "bytes=" + std::to_string(kPart) + "-";
  struct Case {
    const char* what;
    bool corrupt_part;
    FakeModelHub::Faults faults;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"resumed", false, {}, {resume_range}},
      // The first attempt fails its check and deletes the part file; the second fetches it all.
      {"corrupted part file", true, {}, {resume_range, "bytes=0-"}},
      {"whole file for a range over a corrupted part", true, {.ignore_range = true}, {resume_range}},
  };
  for (const auto& c : cases) {
    AiFixture fixture(kSize);
    auto& hub = fixture.hub();
    const auto& big = fixture.file("big");
    hub.set_faults(big.path, c.faults);
    write_text(fixture.models_dir() / "big.gguf.part",
               c.corrupt_part ? std::string(kPart, 'x') : big.bytes.substr(0, kPart));
    auto state = fixture.open();
    const auto status = run_downloads(state);
    EXPECT_TRUE(status.downloads[0].verified) << c.what;
    EXPECT_EQ(status.downloads[0].verified_bytes, kSize) << c.what;
    EXPECT_TRUE(read_text(fixture.models_dir() / "big.gguf") == big.bytes) << c.what;
    EXPECT_EQ(ranges_asked(hub, big.path), c.ranges) << c.what;
  }
}

TEST(ModelDownload, PauseDuringAStalledDownloadStopsAtOnceAndResumeContinues) {
  AiFixture fixture;
  auto& hub = fixture.hub();
  const auto& big = fixture.file("big");
  hub.set_faults(big.path, {.stall_after = 10000});
  auto settings_state = fixture.open();
  auto state = settings_state;
  // A long stall limit: only the pause can end this download.
  state->settings.download_stall_timeout = std::chrono::minutes(10);
  const auto ended = state->worker_runs_ended;
  ASSERT_TRUE(activate(state, true).has_value());
  ASSERT_TRUE(AiFixture::wait_for(*state, [](const AiStatus& s) { return s.downloads[0].bytes >= 10000; }));
  auto paused = pause_download(state);
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->phase, AiPhase::Paused);
  ASSERT_TRUE(AiFixture::wait_for_runs(*state, ended + 1));
  const auto status = status_snapshot(*state);
  EXPECT_EQ(status.phase, AiPhase::Paused);
  EXPECT_FALSE(status.error.has_value());
  EXPECT_EQ(status.downloads[0].bytes, 10000u);
  EXPECT_EQ(read_text(fixture.models_dir() / "big.gguf.part"), big.bytes.substr(0, 10000));

  hub.set_faults(big.path, {});
  ASSERT_TRUE(resume_download(state).has_value());
  ASSERT_TRUE(AiFixture::wait_for_runs(*state, ended + 2));
  EXPECT_TRUE(status_snapshot(*state).downloads[0].verified);
  EXPECT_EQ(ranges_asked(hub, big.path), (std::vector<std::string>{"bytes=0-", "bytes=10000-"}));
}

// Retry of a stalled download is a pause and a resume at once, while the paused worker is still winding
// down: that worker ends as paused, keeping its part file, and the next run asks for the rest.
TEST(ModelDownload, RetryOfAStalledDownloadAsksForTheRestAgain) {
  AiFixture fixture;
  auto& hub = fixture.hub();
  const auto& big = fixture.file("big");
  const auto [state, ended] = start_stalled_download(fixture);
  hub.set_faults(big.path, {});
  ASSERT_TRUE(pause_download(state).has_value());
  auto resumed = resume_download(state);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->phase, AiPhase::Downloading);
  ASSERT_TRUE(AiFixture::wait_for_runs(*state, ended + 2));
  const auto status = status_snapshot(*state);
  for (const auto& d : status.downloads) EXPECT_TRUE(d.verified) << d.id;
  EXPECT_EQ(status.error, "The local AI runtime is not available")
      << "the downloads finished, then the measurement";
  EXPECT_EQ(read_text(fixture.models_dir() / "big.gguf"), big.bytes);
  EXPECT_EQ(ranges_asked(hub, big.path), (std::vector<std::string>{"bytes=0-", "bytes=10000-"}));
}

// After a restart the stored choice opens as "paused"; the worker the program starts then fetches, and a
// stall in that download must not show as a pause nobody asked for.
TEST(ModelDownload, AWorkerStartedAfterARestartShowsItsDownload) {
  AiFixture fixture;
  auto& hub = fixture.hub();
  hub.set_faults(fixture.file("big").path, {.stall_after = 10000});
  write_text(fixture.models_dir() / "state.json", R"({"choice":"enabled","embedding_terms_accepted":true})");
  auto state = fixture.open();
  state->settings.download_stall_timeout = std::chrono::minutes(10);
  EXPECT_EQ(status_snapshot(*state).phase, AiPhase::Paused);
  const auto ended = state->worker_runs_ended;
  start_model_worker(state);
  ASSERT_TRUE(AiFixture::wait_for(*state, [](const AiStatus& s) { return s.downloads[0].bytes >= 10000; }));
  EXPECT_EQ(status_snapshot(*state).phase, AiPhase::Downloading);
  auto paused = pause_download(state);
  ASSERT_TRUE(paused.has_value());
  ASSERT_TRUE(AiFixture::wait_for_runs(*state, ended + 1));
  EXPECT_EQ(status_snapshot(*state).phase, AiPhase::Paused);
}

TEST(ModelDownload, CancelDiscardsThePartFile) {
  AiFixture fixture;
  const auto [state, ended] = start_stalled_download(fixture);
  EXPECT_EQ(cancel_download(state).phase, AiPhase::Paused);
  ASSERT_TRUE(AiFixture::wait_for_runs(*state, ended + 1));
  EXPECT_FALSE(std::filesystem::exists(fixture.models_dir() / "big.gguf.part"));
  EXPECT_EQ(status_snapshot(*state).downloads[0].bytes, 0u);
  EXPECT_FALSE(status_snapshot(*state).error.has_value());
}

TEST(ModelVerification, ChecksLengthAndDigest) {
  AiFixture fixture(32 * 1024 * 1024);
  auto state = fixture.open();
  const auto& big = fixture.file("big");
  const Model model = *find_manifest_model(state->manifest, "big");
  const auto path = fixture.models_dir() / "big.gguf";
  state->stop_request.store(0);
  struct Case {
    const char* what;
    std::string bytes;
    std::string sha256;
    ModelFileCheck result;
    std::uint64_t verified_bytes;
  };
  const std::vector<Case> cases = {
      {"right file", big.bytes, big.sha256, ModelFileCheck::Verified, big.bytes.size()},
      {"a byte short", big.bytes.substr(1), big.sha256, ModelFileCheck::Mismatch, 0},
      {"a byte over", big.bytes + "x", big.sha256, ModelFileCheck::Mismatch, 0},
      {"capital digest", big.bytes,
       [&] {
         std::string upper = big.sha256;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       ModelFileCheck::Mismatch, big.bytes.size()},
  };
  for (const auto& c : cases) {
    write_text(path, c.bytes);
    Model checked = model;
    checked.sha256 = c.sha256;
    begin_verifying(*state, "big");
    auto result = hash_model_file(path, checked, *state);
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(*result, c.result) << c.what;
    EXPECT_EQ(status_snapshot(*state).downloads[0].verified_bytes, c.verified_bytes) << c.what;
  }
  state->stop_request.store(1);
  write_text(path, big.bytes);
  EXPECT_EQ(hash_model_file(path, model, *state), ModelFileCheck::Stopped);
  std::filesystem::remove(path);
  EXPECT_FALSE(hash_model_file(path, model, *state).has_value());
}

// Every check reads the file: one that verified and was then damaged in place (same size, same inode)
// is a mismatch at the next check, and each pass is shown from its start.
TEST(ModelVerification, EveryCheckReadsTheFileAgain) {
  AiFixture fixture;
  auto state = fixture.open();
  const auto& big = fixture.file("big");
  const Model model = *find_manifest_model(state->manifest, "big");
  const auto path = fixture.models_dir() / "big.gguf";
  write_text(path, big.bytes);
  state->stop_request.store(0);
  ASSERT_EQ(fixture.runtime().block_on(verify_model_file(path, model, state)), ModelFileCheck::Verified);

  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(7);
    file.put(static_cast<char>(big.bytes[7] ^ 1));
  }
  // The damage keeps the size and the modification time of the verified file.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(fixture.runtime().block_on(verify_model_file(path, model, state)), ModelFileCheck::Mismatch);
}

}  // namespace
}  // namespace quillpost_core::ai
