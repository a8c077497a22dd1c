// The local AI's catalogue rules, its state file and the choice operations.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "ai_test_support.hpp"

namespace quillpost_core::ai {
namespace {

using testing::AiFixture;
using testing::read_text;
using testing::write_text;

// Every case alters one field of an entry that is otherwise valid, so the verdict rests on that
// field alone.
TEST(AiCatalogue, ModelEntriesAreCheckedForSafety) {
  const ModelHub hub{.main_domain = "hub.test", .content_domain = "hubcontent.test"};
  const Model good{.id = "m",
                   .role = "language",
                   .filename = "m.gguf",
                   .url = "https://hub.test/o/m.gguf",
                   .size_bytes = 1,
                   .sha256 = std::string(64, 'a')};
  struct Case {
    const char* what;
    std::function<void(Model&)> change;
    bool valid;
  };
  // The digest must be 64 hexadecimal digits in either case, whereas the extension counts in small
  // letters only. The bare name "gguf" fails because it has no dot and nothing before it.
  const std::vector<Case> cases = {
      {"as given", [](Model&) {}, true},
      {"capital digest", [](Model& m) { m.sha256 = std::string(64, 'A'); }, true},
      {"path into the parent", [](Model& m) { m.filename = "../m.gguf"; }, false},
      {"backslash", [](Model& m) { m.filename = "a\\m.gguf"; }, false},
      {"capital extension", [](Model& m) { m.filename = "m.GGUF"; }, false},
      {"extension only", [](Model& m) { m.filename = "gguf"; }, false},
      {"line feed in the name", [](Model& m) { m.filename = "m\n.gguf"; }, true},
      {"plain http", [](Model& m) { m.url = "http://hub.test/o/m.gguf"; }, false},
      {"host glued to the domain", [](Model& m) { m.url = "https://hub.test.evil/o/m.gguf"; }, false},
      {"short digest", [](Model& m) { m.sha256 = std::string(63, 'a'); }, false},
      {"non-hex digest", [](Model& m) { m.sha256 = std::string(63, 'a') + "g"; }, false},
      {"empty file", [](Model& m) { m.size_bytes = 0; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    Model model = good;
    c.change(model);
    EXPECT_EQ(is_valid_model_entry(model, hub), c.valid) << c.what;
  }
}

// Host names are compared without regard to case and at a dot boundary: "evilhub.test" ends with
// the letters of "hub.test" but is no subdomain of it.
TEST(AiCatalogue, DownloadHostsAreTheHubsOnly) {
  const ModelHub hub{.main_domain = "hub.test", .content_domain = "hubcontent.test"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://hub.test/a", true},
      {"https://HUB.test/a", true},
      {"https://cdn.hub.test/a", true},
      {"https://dl.hubcontent.test/a", true},
      {"https://hubcontent.test/a", false},  // only subdomains of the content domain
      {"https://evilhub.test/a", false},
      {"https://hub.test.evil/a", false},
      {"http://hub.test/a", false},
      {"https://127.0.0.1/a", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_model_url(c.url, hub), c.allowed) << c.url;

  // Holds the addresses requested so far, the first one included, and its length is what limits
  // the redirects.
  std::vector<std::string> requested = {"https://hub.test/1"};
  // Follows five redirects, the list growing from one address to six. With six in it the next
  // redirect is stopped, though its target is an allowed host.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(model_redirect_policy("https://dl.hubcontent.test/x", requested, hub), RedirectDecision::Follow)
        << i;
    requested.push_back("https://dl.hubcontent.test/x");
  }
  EXPECT_EQ(model_redirect_policy("https://dl.hubcontent.test/x", requested, hub), RedirectDecision::Stop);
  // Only one address has been requested here, so it is the plain http target that stops the
  // redirect, not the count.
  EXPECT_EQ(model_redirect_policy("http://hub.test/x", {"https://hub.test/1"}, hub), RedirectDecision::Stop);
}

TEST(AiCatalogue, MemoryDecidesTheTier) {
  struct Case {
    std::string meminfo;
    std::optional<std::uint64_t> bytes;
    const char* tier;
  };
  // Sizes are in units of 1024 bytes: 8388608 kB is 8589934592 bytes and just reaches tier "B",
  // and one kB less falls to "C". Lines with "-4" or "x" are passed over until one reads, which
  // gives 12 * 1024 = 12288. Without a readable line there is no size, and the tier is "A".
  const std::vector<Case> cases = {
      {"MemTotal:        8388608 kB\n", 8589934592ull, "B"},
      {"MemTotal:        8388607 kB\n", 8589933568ull, "C"},
      {"MemTotal:       16777216 kB\r\n", 17179869184ull, "A"},
      {"MemFree: 1 kB\nMemTotal: +4 kB\n", 4096, "C"},
      {"MemTotal: -4 kB\nMemTotal: x\nMemTotal: 12 kB\n", 12288, "C"},
      {"MemFree: 1 kB\n", std::nullopt, "A"},
      {"", std::nullopt, "A"},
  };
  for (const auto& c : cases) {
    const auto bytes = read_mem_total(c.meminfo);
    EXPECT_EQ(bytes, c.bytes) << c.meminfo;
    EXPECT_EQ(tier_for_memory(bytes), c.tier) << c.meminfo;
  }
}

// A control group's processor quota caps the processors the model server is sized for, in either version
// of the control-group files, the smallest quota of the group and its parents deciding.
TEST(AiCatalogue, ProcessorsStayWithinTheControlGroupQuota) {
  struct Case {
    const char* name;
    std::string groups;                                      // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    std::optional<std::size_t> limit;
  };
  // Quota divided by period is rounded up: 150000 / 100000 gives 2, and 50000 / 100000 gives 1, so
  // a limit never becomes 0. With 4 for the group and 1 for its parent, the parent's 1 counts.
  // Both "max" and -1 mean that no quota is set.
  const std::vector<Case> cases = {
      {"version 2, own quota", "0::/app/job\n", {{"app/job/cpu.max", "150000 100000\n"}}, 2},
      {"version 2, a parent's smaller quota",
       "0::/app/job\n",
       {{"app/job/cpu.max", "400000 100000\n"}, {"app/cpu.max", "100000 100000\n"}},
       1},
      {"version 2, no quota", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"version 1",
       "4:cpu,cpuacct:/job\n1:cpuset:/\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       1},
      {"version 1, no quota",
       "4:cpu:/job\n",
       {{"cpu/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no files", "0::/\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own profile directory, so quota files of an earlier case cannot be found
    // by a later one.
    AiFixture fixture;
    const auto root = fixture.profile_dir() / "cgroup";
    std::filesystem::create_directories(root);
    for (const auto& [file, text] : c.files) {
      std::filesystem::create_directories((root / file).parent_path());
      write_text(root / file, text);
    }
    write_text(fixture.profile_dir() / "groups", c.groups);
    EXPECT_EQ(cgroup_cpu_limit(root, fixture.profile_dir() / "groups"), c.limit) << c.name;
    // A limit of one gives the same core count on whatever machine runs the test. A limit of 2
    // could not be checked like this, since a machine with one processor would report 1.
    if (c.limit == std::size_t{1}) {
      const auto hardware = probe_hardware(fixture.profile_dir(), fixture.profile_dir() / "meminfo", root,
                                           fixture.profile_dir() / "groups");
      EXPECT_EQ(hardware.cpu_cores, 1u) << c.name;
    }
  }
}

// The messages tell the stages apart: a text that does not read as a manifest, a selection that
// does not hold, and a model entry that fails its checks. A change that reorders these checks
// shows up here as a wrong message.
TEST(AiCatalogue, ManifestFaultsHaveTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    const char* message;
  };
  // Version 3 is refused with the message for the selection, while 256 gets the same message as
  // text that is not JSON.
  const std::vector<Case> cases = {
      {"schema 3",
       [](std::string& t) { testing::replace(t, R"("schema_version":2)", R"("schema_version":3)"); },
       "AI model selection manifest is invalid"},
      {"schema 256",
       [](std::string& t) { testing::replace(t, R"("schema_version":2)", R"("schema_version":256)"); },
       "AI model manifest is invalid"},
      {"not json", [](std::string& t) { t = "{"; }, "AI model manifest is invalid"},
      // The document, the selection and each model are objects; an array of their values is refused.
      {"selection as values",
       [](std::string& t) {
         // The values stay the same and in order, and only the object around them becomes an
         // array, so the refusal is due to the shape.
         testing::replace(t,
                          R"({"standard_language_model_id":"big","low_memory_language_model_id":"small",)"
                          R"("slow_fallback_language_model_id":"small"})",
                          R"(["big","small","small"])");
       },
       "AI model manifest is invalid"},
      {"model as values",
       [](std::string& t) {
         // Takes the model's object from its opening brace to the next closing one, strips the
         // keys and swaps the braces for brackets. It relies on a model entry having no nested
         // object.
         const auto start = t.find(R"({"id":"big")");
         const auto end = t.find('}', start);
         std::string values = t.substr(start, end + 1 - start);
         for (const char* key : {"id", "role", "filename", "url", "size_bytes", "sha256", "license"})
           testing::replace(values, std::string("\"") + key + "\":", "");
         testing::replace(values, R"(,"test")", "");
         values.front() = '[';
         values.back() = ']';
         t.replace(start, end + 1 - start, values);
       },
       "AI model manifest is invalid"},
      {"document as values",
       [](std::string& t) {
         // Rewrites the start, the middle and the last character. The last step relies on the
         // manifest text ending with its closing brace, without a line feed after it.
         testing::replace(t, R"({"schema_version":2,"selection":)", "[2,");
         testing::replace(t, R"(,"models":[)", ",[");
         t.back() = ']';
       },
       "AI model manifest is invalid"},
      {"language model over http",
       [](std::string& t) { testing::replace(t, "https://hub.test/org/big", "http://hub.test/org/big"); },
       "AI model selection manifest is invalid"},
      {"embedding model over http",
       [](std::string& t) { testing::replace(t, "https://hub.test/org/embed", "http://hub.test/org/embed"); },
       "AI model manifest is incomplete or unsafe"},
      {"standard equals fallback",
       [](std::string& t) {
         // The fallback has to be a different model from the standard one.
         testing::replace(t, R"("slow_fallback_language_model_id":"small")",
                          R"("slow_fallback_language_model_id":"big")");
       },
       "AI model selection manifest is invalid"},
  };
  for (const auto& c : cases) {
    AiFixture fixture;
    std::string manifest = fixture.manifest_text();
    c.change(manifest);
    auto settings = fixture.settings();
    settings.manifest_text = manifest;
    auto opened = load_model_catalogue(fixture.profile_dir(), settings, &fixture.runtime());
    // An assertion that ends the test, because the next line reads the error, which exists only
    // when opening failed.
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().message, c.message) << c.what;
  }
}

TEST(AiCatalogue, BuiltInManifestOpens) {
  AiFixture fixture;
  auto settings = fixture.settings();
  // An empty manifest text selects the built-in manifest. The hub is reset along with it, because
  // the fixture's test domains would not match the built-in addresses.
  settings.manifest_text.clear();
  settings.hub = {};
  auto opened = load_model_catalogue(fixture.profile_dir(), settings, &fixture.runtime());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const auto status = status_snapshot(**opened);
  // Must hold before the second download is indexed below.
  ASSERT_EQ(status.downloads.size(), 2u);
  EXPECT_EQ(status.downloads[1].id, "embeddinggemma-300m-q8-0");
}

// One fault in the record discards all of it: most of these texts say "enabled" with accepted
// terms, yet neither survives. A measurement with unusable values in a well-formed record is
// treated more mildly, as the next test shows.
TEST(AiState, FirstStartAndUnusableFilesOpenUndecided) {
  // The faults include a missing key, an unknown word, a key given twice, an array in place of an
  // object, and a rate stored as a string.
  const std::vector<std::string> stored = {
      "",  // no file
      "{",
      R"({"embedding_terms_accepted":true})",
      R"({"choice":"enabled"})",
      R"({"choice":"sometimes","embedding_terms_accepted":true})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"choice":"never"})",
      // Only an object is the record, and a stored measurement carries all five keys.
      R"(["enabled",true,null,[],null,false])",
      R"({"choice":"enabled","embedding_terms_accepted":true,"benchmarks":[["big","x",128,9.5,"t"]]})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"benchmarks":[)"
      R"({"model_id":"big","model_sha256":"x","generated_tokens":128,"measured_at":"t"}]})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"benchmarks":[)"
      R"({"model_id":"big","model_sha256":"x","generated_tokens":128,"tokens_per_second":"9","measured_at":"t"}]})",
      // The reminder's date-time is in UTC and ends in "Z".
      R"({"choice":"enabled","embedding_terms_accepted":true,"reminder_started_at":"2026-12-01T10:00:00+01:00"})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"reminder_started_at":"2026-12-01T10:00:00+00:00"})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"reminder_started_at":"2026-12-01T10:00:00 UTC"})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"reminder_started_at":"2026-12-01 10:00:00Z"})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"reminder_started_at":"2026-12-01t10:00:00Z"})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"reminder_started_at":"2026-12-01T10:00:00z"})",
      R"({"choice":"enabled","embedding_terms_accepted":true,"reminder_started_at":"2026-12-01T10:00:00.Z"})",
  };
  for (const auto& text : stored) {
    AiFixture fixture;
    // The empty entry stands for a first start, so no file is written for it.
    if (!text.empty()) write_text(fixture.models_dir() / "state.json", text);
    auto state = fixture.open();
    const auto status = status_snapshot(*state);
    EXPECT_EQ(status.choice, AiChoice::Undecided) << text;
    EXPECT_EQ(status.phase, AiPhase::Disabled) << text;
    EXPECT_FALSE(state->embedding_terms_accepted.load()) << text;
    // Without a usable record the selection falls back to the manifest's standard model.
    EXPECT_EQ(status.language_model_id, "big") << text;
    ASSERT_EQ(status.downloads.size(), 2u);
    EXPECT_EQ(status.downloads[0].id, "big");
    EXPECT_EQ(status.downloads[1].id, "embed");
  }
}

// Here the record itself reads, so unusable parts are dropped one by one and the choice is kept.
// An unknown key does no harm.
TEST(AiState, OpeningKeepsWhatIsValidAndDropsTheRest) {
  AiFixture fixture;
  const std::string big_sha = fixture.file("big").sha256;
  // Of the five measurements the first alone stays. The others fail by a token count of 127, a
  // rate of 0, a rate of null and a digest that is not the one of the model.
  write_text(
      fixture.models_dir() / "state.json",
      R"({"choice":"enabled","embedding_terms_accepted":true,"selected_model_id":"embed","benchmarks":[)"
      R"({"model_id":"big","model_sha256":")" +
          big_sha +
          R"(","generated_tokens":128,"tokens_per_second":9.5,"measured_at":"t"},)"
          R"({"model_id":"big","model_sha256":")" +
          big_sha +
          R"(","generated_tokens":127,"tokens_per_second":9.5,"measured_at":"t"},)"
          R"({"model_id":"big","model_sha256":")" +
          big_sha +
          R"(","generated_tokens":128,"tokens_per_second":0,"measured_at":"t"},)"
          R"({"model_id":"big","model_sha256":")" +
          big_sha +
          R"(","generated_tokens":128,"tokens_per_second":null,"measured_at":"t"},)"
          R"({"model_id":"big","model_sha256":")" +
          std::string(64, 'f') +
          R"(","generated_tokens":128,"tokens_per_second":9,"measured_at":"t"}],)"
          R"("unknown":1})");
  // Files already on disk count: a final file of the right size, a part file longer than the manifest.
  write_text(fixture.models_dir() / "big.gguf", fixture.file("big").bytes);
  // The part file is five bytes too long, and the status must still report no more than the size
  // in the manifest.
  write_text(fixture.models_dir() / "embed.gguf.part", fixture.file("embed").bytes + "extra");
  auto state = fixture.open();
  const auto status = status_snapshot(*state);
  EXPECT_EQ(status.choice, AiChoice::Enabled);
  // Opening with local AI enabled does not resume the download by itself; the phase stays at
  // paused.
  EXPECT_EQ(status.phase, AiPhase::Paused);
  EXPECT_EQ(status.language_model_id, "big");  // "embed" is not a selectable language model
  ASSERT_EQ(status.benchmarks.size(), 1u);
  EXPECT_EQ(status.benchmarks[0].tokens_per_second, 9.5);
  EXPECT_EQ(status.downloads[0].bytes, fixture.file("big").bytes.size());
  EXPECT_EQ(status.downloads[1].bytes, fixture.file("embed").bytes.size());
  // The right size on disk counts as progress but not as proof of the content.
  EXPECT_FALSE(status.downloads[0].verified);
}

// The exact text is compared, so key order and the absence of spaces are fixed as well. The half
// second given as ".5" is written with three digits, ".500".
TEST(AiState, SavedStateReadsBackAndIsWrittenCompactly) {
  AiFixture fixture;
  fixture.set_now("2026-12-01T10:00:00.5Z");
  auto state = fixture.open();
  ASSERT_TRUE(set_choice(state, AiChoice::Later).has_value());
  EXPECT_EQ(read_text(fixture.models_dir() / "state.json"),
            R"({"choice":"later","embedding_terms_accepted":false,"selected_model_id":"big","benchmarks":[],)"
            R"("reminder_started_at":"2026-12-01T10:00:00.500Z","reminder_claimed":false})");
  // The new text goes into this file first, and a successful save leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(fixture.models_dir() / "state.json.tmp"));

  auto reopened = fixture.open();
  EXPECT_EQ(status_snapshot(*reopened).choice, AiChoice::Later);
  EXPECT_EQ(status_snapshot(*reopened).phase, AiPhase::Disabled);
}

// Opening alone fills in and saves the start time, with no call to set_choice. The reminder needs
// that time to count its days from.
TEST(AiState, StoredLaterWithoutStartTimeGetsOneAtOpening) {
  AiFixture fixture;
  fixture.set_now("2026-12-01T10:00:00Z");
  write_text(fixture.models_dir() / "state.json", R"({"choice":"later","embedding_terms_accepted":false})");
  auto state = fixture.open();
  EXPECT_NE(
      read_text(fixture.models_dir() / "state.json").find(R"("reminder_started_at":"2026-12-01T10:00:00Z")"),
      std::string::npos);
}

// The choice changes in memory before the save, so after a failure memory says Never while the
// file still says Later.
TEST(AiState, FailedSaveKeepsTheOldFileAndTheChoiceInMemory) {
  AiFixture fixture;
  auto state = fixture.open();
  ASSERT_TRUE(set_choice(state, AiChoice::Later).has_value());
  const std::string before = read_text(fixture.models_dir() / "state.json");
  // A directory in the temporary file's place cannot be written, whoever runs the test.
  std::filesystem::create_directory(fixture.models_dir() / "state.json.tmp");
  // The blocking directory is removed before the first check, so that the later save can succeed
  // even though checks stand in between.
  auto failed = set_choice(state, AiChoice::Never);
  std::filesystem::remove(fixture.models_dir() / "state.json.tmp");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "AI model files could not be accessed");
  EXPECT_EQ(status_snapshot(*state).choice, AiChoice::Never);
  EXPECT_EQ(read_text(fixture.models_dir() / "state.json"), before);
  // Repeating the choice that memory already holds must still write the file. Skipping it as
  // unchanged would leave the old choice on disk.
  ASSERT_TRUE(set_choice(state, AiChoice::Never).has_value());
  EXPECT_NE(read_text(fixture.models_dir() / "state.json").find(R"("choice":"never")"), std::string::npos);
}

TEST(AiChoiceOperations, ChoiceAndReminderFollowTheirRules) {
  AiFixture fixture;
  fixture.set_now("2026-12-01T10:00:00Z");
  auto state = fixture.open();
  // Neither value can be set this way; set_choice takes Later and Never alone.
  for (const auto choice : {AiChoice::Undecided, AiChoice::Enabled}) {
    auto refused = set_choice(state, choice);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Choose Later or Never");
  }
  ASSERT_TRUE(set_choice(state, AiChoice::Later).has_value());
  struct Step {
    const char* now;
    bool remind;
  };
  // The steps share one state, so their order matters. Counted from 2026-12-01T10:00:00Z the
  // reminder is due after seven days: one second earlier gives false, the exact second gives true.
  // A clock before the start must not pass for a long wait.
  const std::vector<Step> steps = {
      {"2026-12-08T09:59:59Z", false},
      {"2026-11-01T00:00:00Z", false},  // a clock set back
      {"2026-12-08T10:00:00Z", true},
      {"2026-12-20T10:00:00Z", false},  // claimed once only
  };
  for (const auto& step : steps) {
    fixture.set_now(step.now);
    auto claimed = claim_reminder(state);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(*claimed, step.remind) << step.now;
  }
  // The claim survives a restart.
  auto reopened = fixture.open();
  // The clock still stands at 20 December, well past the due time, so only the stored claim can
  // hold the reminder back.
  EXPECT_FALSE(*claim_reminder(reopened));
  ASSERT_TRUE(set_choice(reopened, AiChoice::Never).has_value());
  fixture.set_now("2027-06-01T00:00:00Z");
  EXPECT_FALSE(*claim_reminder(reopened));
}

TEST(AiChoiceOperations, ActivationNeedsTermsAndSpace) {
  AiFixture fixture;
  auto state = fixture.open();
  auto refused = activate(state, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Accept the EmbeddingGemma terms before downloading");

  // The space needed is the size of both models plus a reserve of 512 MiB.
  const std::uint64_t missing = fixture.file("big").bytes.size() + fixture.file("embed").bytes.size();
  {
    // The status is shared, so it is changed under its mutex. The inner block ends the lock before
    // activate is called.
    std::lock_guard lock(state->status_mutex);
    // One byte short of the requirement, which tests the exact boundary.
    state->status.hardware.free_disk_bytes = 512ull * 1024 * 1024 + missing - 1;
  }
  auto full = activate(state, true);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "There is not enough free space for the AI models");
  // The terms were accepted in the call, but a refused activation must not record that.
  EXPECT_FALSE(state->embedding_terms_accepted.load());
}

TEST(AiChoiceOperations, PauseAndResumeNeedLocalAiOn) {
  AiFixture fixture;
  auto state = fixture.open();
  // Both operations have the same signature, so one loop can run them through pointers. The state
  // is freshly opened and undecided, which counts as not active.
  for (auto* op : {&pause_download, &resume_download}) {
    auto refused = op(state);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "AI is not active");
  }
}

// A cancel does not look at the choice: with local AI off it still pauses and discards the partial files.
TEST(AiChoiceOperations, CancelWithLocalAiOffPausesAndDiscards) {
  AiFixture fixture;
  // Written before the state opens, so that opening can already count these bytes as progress.
  write_text(fixture.models_dir() / "big.gguf.part", "partial");
  auto state = fixture.open();
  ASSERT_TRUE(set_choice(state, AiChoice::Never).has_value());
  // Returns the status directly rather than a result that could hold an error, so there is nothing
  // to check first.
  const auto status = cancel_download(state);
  EXPECT_EQ(status.choice, AiChoice::Never);
  EXPECT_EQ(status.phase, AiPhase::Paused);
  EXPECT_FALSE(std::filesystem::exists(fixture.models_dir() / "big.gguf.part"));
  // The reported progress has to drop together with the deleted file.
  EXPECT_EQ(status.downloads[0].bytes, 0u);
}

// Covers both forms of switching off: without removal the model files stay on disk, with removal
// the finished and partial files, the measurements and the byte counts all go.
TEST(AiChoiceOperations, DeactivateWithRemovalForgetsTheModels) {
  AiFixture fixture;
  write_text(fixture.models_dir() / "big.gguf", fixture.file("big").bytes);
  write_text(fixture.models_dir() / "embed.gguf.part", "x");
  auto state = fixture.open();
  {
    std::lock_guard lock(state->status_mutex);
    // Put straight into the shared status under its lock, which spares the test a real
    // measurement. The digest is the one of the model, as for a valid entry.
    state->status.benchmarks.push_back({"big", fixture.file("big").sha256, 128, 3.0, "t"});
  }
  auto kept = deactivate(state, false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(std::filesystem::exists(fixture.models_dir() / "big.gguf"));
  // Runs on a state that is already switched off, so removal must also work as a later second
  // step.
  auto removed = deactivate(state, true);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->choice, AiChoice::Never);
  EXPECT_TRUE(removed->benchmarks.empty());
  EXPECT_FALSE(std::filesystem::exists(fixture.models_dir() / "big.gguf"));
  EXPECT_FALSE(std::filesystem::exists(fixture.models_dir() / "embed.gguf.part"));
  for (const auto& d : removed->downloads) EXPECT_EQ(d.bytes, 0u) << d.id;
}

}  // namespace
}  // namespace quillpost_core::ai
