// The local model server as a child process (the stand-in program in its place): start, reuse,
// restart, failure limit, the owner check of its port, the chat exchange and the speed measurement.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai_test_support.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/rewriting.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_core::ai {
namespace {

using testing::AiFixture;
using testing::read_text;
using testing::write_text;

/// Sets an environment switch of the stand-in for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, for `unsetenv` in the destructor, so the name must outlive the
  // object. The tests pass string literals.
  const char* name_;
};

class ModelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_dir_ = fixture_.profile_dir() / "ai-runtime";
    std::filesystem::create_directories(runtime_dir_ / "linux-x64-cpu");
    std::filesystem::create_symlink(QP_MODEL_SERVER_STANDIN, runtime_dir_ / "linux-x64-cpu" / "llama-server");
    model_ = fixture_.models_dir() / "big.gguf";
    write_text(model_, "model bytes");
    other_model_ = fixture_.models_dir() / "small.gguf";
    write_text(other_model_, "other model bytes");
    log_ = fixture_.profile_dir() / "server.log";
  }

  // The options are taken by value and both directories are overwritten, so a test sets only what
  // it wants to vary, such as the ready limit or the port. Each call makes a separate runtime with
  // its own server slot and failure count.
  AiRuntimePtr make_runtime(AiRuntimeOptions options = {}) {
    options.runtime_dir = runtime_dir_;
    options.data_dir = fixture_.profile_dir();
    auto made = AiRuntime::create(fixture_.runtime(), std::move(options));
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  // Blocks the test thread until the start has succeeded or failed. The tier has a default, so two
  // calls that name only the model ask for the same server.
  std::expected<ServerEndpoint, CoreError> ensure(const AiRuntimePtr& runtime,
                                                  const std::filesystem::path& model,
                                                  const std::string& tier = "A") {
    return fixture_.runtime().block_on(ensure_server_running(runtime, model, tier));
  }

  std::expected<std::string, CoreError> rewrite(const AiRuntimePtr& runtime, const std::string& user) {
    // `QP_TRY` returns from `rewrite` with the error when the start fails. A test therefore sees a
    // start error and a chat error through the same result, and no request is sent without an
    // endpoint.
    auto endpoint = QP_TRY(ensure(runtime, model_));
    return fixture_.runtime().block_on(
        exchange_chat_completion(runtime, endpoint, "system", user, text_answer_schema(), 0.15, 1024));
  }

  std::vector<nlohmann::json> logged() const {
    std::vector<nlohmann::json> lines;
    std::istringstream text(read_text(log_));
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  AiFixture fixture_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path model_;
  std::filesystem::path other_model_;
  std::filesystem::path log_;
};

TEST(ModelServerCommandLine, ContextSizeFollowsTheTier) {
  struct Case {
    const char* tier;
    const char* context;
  };
  // The tier must match as a whole: "AB" begins with a known letter and still gets 4096, as the
  // empty tier does. An unknown tier thus ends at the smallest context rather than at an error.
  for (const auto& c :
       std::vector<Case>{{"A", "16384"}, {"B", "8192"}, {"C", "4096"}, {"", "4096"}, {"AB", "4096"}}) {
    // Only the argument list is built here, and no process starts. The whole vector is compared,
    // so a change in the order or an added switch fails the test as much as a wrong value.
    const auto args = model_server_arguments("/m/x.gguf", 4242, "/p/ai-key-4242.tmp", c.tier);
    const std::vector<std::string> expected = {"--model",
                                               "/m/x.gguf",
                                               "--host",
                                               "127.0.0.1",
                                               "--port",
                                               "4242",
                                               "--api-key-file",
                                               "/p/ai-key-4242.tmp",
                                               "--ctx-size",
                                               c.context,
                                               "--sleep-idle-seconds",
                                               "600",
                                               "--reasoning",
                                               "off",
                                               "--no-ui",
                                               "--no-agent"};
    EXPECT_EQ(args, expected) << c.tier;
  }
}

TEST_F(ModelServerTest, StartsReusesAndReplacesTheServer) {
  auto runtime = make_runtime();
  auto first = ensure(runtime, model_);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const pid_t pid = *runtime->server_pid();
  const auto key_file = fixture_.profile_dir() / ("ai-key-" + std::to_string(first->port) + ".tmp");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the key and a newline, while the endpoint holds the key alone. Whoever compares
  // the two must add or strip that newline.
  EXPECT_EQ(read_text(key_file), first->api_key + "\n");
  // 64 hexadecimal digits write out 32 bytes. The next check allows lower-case digits only.
  EXPECT_EQ(first->api_key.size(), 64u);
  EXPECT_EQ(first->api_key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The same model and tier again: an unchanged process id and key show that the running server
  // was reused and not replaced by an equal one.
  auto again = ensure(runtime, model_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*runtime->server_pid(), pid);
  EXPECT_EQ(again->api_key, first->api_key);

  // A server holds one model, so asking for another ends the first process, deletes its key file
  // and draws a new key. The key file path above still names the first port, which is what the
  // check of its removal needs.
  auto other = ensure(runtime, other_model_);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*runtime->server_pid(), pid);
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_NE(other->api_key, first->api_key);

  // The file name is built anew from `other->port`, since the second server has a key file of its
  // own. The stop must empty the slot and remove that file too.
  fixture_.runtime().block_on(stop_runtime(runtime));
  EXPECT_FALSE(runtime->server_pid().has_value());
  EXPECT_FALSE(
      std::filesystem::exists(fixture_.profile_dir() / ("ai-key-" + std::to_string(other->port) + ".tmp")));
}

TEST_F(ModelServerTest, ExitEndsTheServerAfterTheRuntimeStopped) {
  auto runtime = make_runtime();
  auto started = ensure(runtime, model_);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const pid_t pid = *runtime->server_pid();
  const auto key_file = fixture_.profile_dir() / ("ai-key-" + std::to_string(started->port) + ".tmp");
  fixture_.runtime().stop();  // as at the end of the program: no io thread runs any more
  // Called directly and not through `block_on`: the runtime has been stopped on the line before,
  // so nothing is left to drive a coroutine. This path has to end the process, reap it and delete
  // the key file on the calling thread.
  stop_runtime_on_exit(runtime);
  EXPECT_FALSE(runtime->server_pid().has_value());
  // Signal 0 delivers nothing and only asks whether the process exists. A process that ended but
  // was not reaped would still be found and give 0, so -1 shows that it was also waited for.
  EXPECT_EQ(::kill(pid, 0), -1) << "the server process is gone (and reaped)";
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

// A program that is killed, or crashes, runs no code of its own to stop its server: the server must end
// with it all the same. A test parent (a process without threads) starts the stand-in and is killed; this
// process takes in the orphan, so that it can see how the orphan ended.
TEST(ModelServerProcess, TheServerEndsWithTheProcessThatStartedIt) {
  testing::AiFixture fixture;
  const auto model = fixture.models_dir() / "big.gguf";
  write_text(model, "model bytes");
  // The server is a grandchild of this process. As a subreaper this process becomes its new parent
  // once the middle process dies, which is what lets `waitpid` below report its end. Otherwise the
  // orphan would go to another process and the wait would fail.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // After the fork the two processes share no variables, so the child sends the process id of the
  // server back through this pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The child stays inside this branch until it is killed. It must not return from the test body,
  // or a second copy of the test program would go on running tests and destroy the fixture's
  // files.
  if (parent == 0) {
    ::close(report[0]);
    auto started =
        spawn_model_server(QP_MODEL_SERVER_STANDIN, model, "C", fixture.profile_dir(), std::nullopt);
    // -1 stands for a failed start. It is sent all the same, so that the reading side gets an
    // answer instead of waiting.
    const pid_t pid = started ? started->pid : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();  // killed here, with its server still in its hands
  }
  ::close(report[1]);
  pid_t server = -1;
  // Waits until the child has tried its start. A process id is far below the size up to which pipe
  // writes are atomic, so one read takes it whole, and a shorter result means the child ended
  // without reporting.
  ASSERT_EQ(::read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(report[0]);
  // This check must come before the signals below: for `kill`, a process id of -1 means every
  // process the caller may signal, not one process.
  ASSERT_GT(server, 0) << "the test parent could not start the server";
  EXPECT_EQ(::kill(server, 0), 0) << "the server runs while its parent lives";

  ::kill(parent, SIGKILL);
  // Reaping the middle process makes sure that it is dead and the server orphaned before the
  // polling starts.
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  int status = 0;
  pid_t ended = 0;
  // `WNOHANG` gives 0 while the server runs, its process id once it has ended and -1 on an error.
  // The loop allows about 10 seconds (1000 times 10 ms). An error ends it at once and fails the
  // comparison below, since -1 is not the server's id.
  for (int attempt = 0; attempt < 1000 && ended == 0; ++attempt) {
    ended = ::waitpid(server, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleaning up comes before the assertion, because `ASSERT_EQ` leaves the function when it fails
  // and would skip both the kill and the reset of the subreaper setting, which later tests in this
  // process would inherit.
  if (ended == 0) {  // left running: end it here, and fail
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(ended, server) << "the server outlived the process that started it";
  // `WTERMSIG` has a meaning only when `WIFSIGNALED` holds, hence the order. A normal exit of the
  // server fails here as well: it must have been killed.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The slot belongs to whoever holds its lock: a stop at exit that cannot take the lock at once leaves it
// to that holder rather than changing it under its feet.
TEST_F(ModelServerTest, ExitLeavesAServerWhoseLockIsHeldToItsHolder) {
  auto runtime = make_runtime();
  auto started = ensure(runtime, model_);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const pid_t pid = *runtime->server_pid();
  {
    // The lock is kept by this object until the block ends. The call below runs on the same
    // thread, so it can only return if it gives up at once: waiting for the lock here would block
    // for good.
    auto held = runtime->server_mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    stop_runtime_on_exit(runtime);
    EXPECT_EQ(runtime->server_pid(), pid) << "the slot was changed without its lock";
  }
  // The same call with the lock free. It shows that the first one left the slot in a state from
  // which the server can still be ended.
  stop_runtime_on_exit(runtime);
  EXPECT_FALSE(runtime->server_pid().has_value());
  EXPECT_EQ(::kill(pid, 0), -1) << "the server process is gone (and reaped)";
}

// A wait for the server lock that is cancelled touches nothing: a start ends as a stopped queue does, and a
// stop leaves the server to the holder of the lock; once the lock is free, a stop ends it.
TEST_F(ModelServerTest, ACancelledWaitForTheServerLockLeavesTheServerAlone) {
  auto runtime = make_runtime();
  auto started = ensure(runtime, model_);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const pid_t pid = *runtime->server_pid();
  // Returns a thread that cancels the token as soon as someone is queued for the server lock.
  // Waiting for the queue first puts the cancellation into the wait itself. A cancellation sent
  // earlier would only test a call that had not begun.
  const auto cancel_once_waiting = [&runtime](quillpost_platform::CancellationToken token) {
    return std::thread([&runtime, token] {
      while (runtime->server_mutex.waiter_count() == 0) std::this_thread::yield();
      token.cancel();
    });
  };
  {
    auto held = runtime->server_mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    quillpost_platform::CancellationToken start_token;
    auto canceller = cancel_once_waiting(start_token);
    // The thread must run before this call, which blocks the test thread while the test itself
    // holds the lock. The result has two layers: the outer one is empty if the cancellation cut
    // the call off, and the inner one is the answer of the start.
    auto start = fixture_.runtime().block_on(
        quillpost_platform::with_cancellation(start_token, ensure_server_running(runtime, model_, "A")));
    // A thread has to be joined before its variable is assigned again below: assigning to one that
    // is still joinable ends the program.
    canceller.join();
    if (start) {  // the cancelled wait answered before the cut took effect
      ASSERT_FALSE(start->has_value());
      EXPECT_EQ(start->error().message, "Local AI queue stopped");
    }
    // The first token is already cancelled, so the stop needs a fresh one. With the old one it
    // would be cancelled before it reached the lock.
    quillpost_platform::CancellationToken stop_token;
    canceller = cancel_once_waiting(stop_token);
    (void)fixture_.runtime().block_on(
        quillpost_platform::with_cancellation(stop_token, stop_runtime(runtime)));
    canceller.join();
    EXPECT_EQ(runtime->server_pid(), pid) << "the slot was changed without its lock";
  }
  fixture_.runtime().block_on(stop_runtime(runtime));
  EXPECT_FALSE(runtime->server_pid().has_value());
}

// A server that ended on its own is a failure, even after it served: it is started again twice, and after
// the third end no server is started any more, whatever started well in between; a stop changes nothing.
TEST_F(ModelServerTest, AServerThatEndsCountsAsAFailureEveryTime) {
  auto runtime = make_runtime();
  // A death is counted by the next request, not when it happens. Round 0 sees 0 failures. The
  // request of round 1 finds the server killed in round 0, counts 1 and starts another, and round
  // 2 does the same with 2.
  for (int round = 0; round < 3; ++round) {
    auto text = rewrite(runtime, "Hello there");
    ASSERT_TRUE(text.has_value()) << round << ": " << text.error().message;
    EXPECT_EQ(*text, R"({"text":"Hello there"})");
    EXPECT_EQ(runtime->failures, round);
    // Killed from outside, and gone before the next request (the test reaps it itself).
    const pid_t pid = *runtime->server_pid();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // This request finds the third dead server, raises the count from 2 to 3 and is refused instead
  // of starting a fourth.
  auto stopped = rewrite(runtime, "Hello there");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "The local AI runtime stopped repeatedly");
  EXPECT_EQ(runtime->failures, 3);
  // A stop does not set the count back, so the next start is refused with the same text.
  fixture_.runtime().block_on(stop_runtime(runtime));
  auto still = ensure(runtime, model_);
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error().message, "The local AI runtime stopped repeatedly");
}

TEST_F(ModelServerTest, ServerThatNeverStartsStopsAfterThreeTries) {
  ScopedEnv refuse("QP_STANDIN_MODE", "refuse-start");
  auto runtime = make_runtime();
  // Each of the three tries reports its own fault. Only the fourth call gets the text about
  // repeated stops, as the limit is checked before a new process is started.
  for (int i = 0; i < 3; ++i) {
    auto failed = ensure(runtime, model_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The local AI runtime could not load the model") << i;
  }
  auto stopped = ensure(runtime, model_);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "The local AI runtime stopped repeatedly");
  // Nothing is left behind: no server, no key file.
  EXPECT_FALSE(runtime->server_pid().has_value());
  // Each try writes a key file for its port before the server can read it, so a failed try has to
  // delete it again. The name is matched by its beginning because the ports are not known here.
  for (const auto& entry : std::filesystem::directory_iterator(fixture_.profile_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ai-key-")) << entry.path();
  }
  // Not even a model downloaded again is tried: the count holds until the program starts again.
  std::filesystem::remove(model_);
  write_text(model_, "model bytes downloaded again");
  auto again = ensure(runtime, model_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "The local AI runtime stopped repeatedly");
}

/// A GGUF file of one 1000-float tensor whose data ends after `data_bytes` bytes.
std::string gguf_with_tensor_data(std::size_t data_bytes) {
  // The four letters open the file, and the header fields follow without gaps. Their order and
  // widths are those of the format, so no line below can be moved.
  std::string bytes = "GGUF";
  // Appends the bytes of a value as they lie in memory. The type of the argument sets the width of
  // the field, so every call names its integer type. The byte order is that of the machine, which
  // fits GGUF on a little-endian one.
  const auto put = [&bytes](auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  put(std::uint32_t{3});  // version
  put(std::uint64_t{1});  // tensors
  put(std::uint64_t{0});  // key-value pairs
  // Strings in GGUF are a 64-bit length followed by the bytes, without a terminator. This is the
  // length of the tensor name added next.
  put(std::uint64_t{4});
  bytes += "blk0";
  put(std::uint32_t{1});     // dimensions
  put(std::uint64_t{1000});  // elements
  put(std::uint32_t{0});     // 32-bit floats
  put(std::uint64_t{0});     // offset in the data
  // Tensor data begins at a multiple of 32. The fields above take 60 bytes, and (60 + 31) / 32 *
  // 32 gives 64, so four zero bytes are added. A size that is already a multiple stays as it is.
  bytes.resize((bytes.size() + 31) / 32 * 32, '\0');
  // 1000 floats of 4 bytes need 4000 bytes. The callers pass 4000 for a whole file and 100 for one
  // whose header promises more than the file holds.
  bytes.append(data_bytes, '\0');
  return bytes;
}

// A server that stops on its model and a missing program both answer that the model could not be loaded;
// how the server ended (its exit status) goes to the program's standard error, not to the user.
TEST_F(ModelServerTest, AServerThatCannotLoadItsModelIsToldFromAMissingOne) {
  struct Case {
    const char* what;
    std::string model;
    const char* answer;
    const char* logged;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {"truncated model", gguf_with_tensor_data(100), "The local AI runtime could not load the model",
       "The local model server exited with status 1 before it was ready"},
      {"whole model", gguf_with_tensor_data(4000), "", ""},
  };
  for (const auto& c : cases) {
    write_text(model_, c.model);
    // A new runtime for each case, so that the failure of the truncated model does not count
    // against the whole one.
    auto runtime = make_runtime();
    ::testing::internal::CaptureStderr();
    auto started = ensure(runtime, model_);
    // The capture ends before the first check, so the text holds what was written during the start
    // and nothing of what the test framework prints.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (std::string(c.answer).empty()) {
      EXPECT_TRUE(started.has_value()) << c.what << ": " << started.error().message;
    } else {
      ASSERT_FALSE(started.has_value()) << c.what;
      EXPECT_EQ(started.error().message, c.answer) << c.what;
    }
    // The comparison is exact: one line with its newline for the failed start, and no output at
    // all for the successful one.
    EXPECT_EQ(logged, std::string(c.logged).empty() ? "" : std::string(c.logged) + "\n") << c.what;
    fixture_.runtime().block_on(stop_runtime(runtime));
  }
  std::filesystem::remove(runtime_dir_ / "linux-x64-cpu" / "llama-server");
  auto runtime = make_runtime();
  auto missing = ensure(runtime, model_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "The local AI runtime could not load the model");
}

TEST_F(ModelServerTest, StartFaultsHaveTheirTexts) {
  {
    ScopedEnv never("QP_STANDIN_MODE", "never-ready");
    // The process runs but does not report itself ready. With a check every 100 ms and a limit of
    // 1500 ms the start gives up after some 15 checks, which keeps the test short.
    auto runtime = make_runtime(
        {.ready_limit = std::chrono::milliseconds(1500), .health_interval = std::chrono::milliseconds(100)});
    auto failed = ensure(runtime, model_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The local AI runtime could not load the model");
  }
  {
    // A fixed port makes the name of the key file predictable, so the file can be put in the way
    // before the start.
    auto runtime = make_runtime({.port_override = [] { return std::optional<std::uint16_t>(45321); }});
    write_text(fixture_.profile_dir() / "ai-key-45321.tmp", "left over");
    auto failed = ensure(runtime, model_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Local AI key could not be saved");
    // No server was started, so this does not count towards the limit of three. The unusable
    // program in the next block does count.
    EXPECT_EQ(runtime->failures, 0);
  }
  {
    std::filesystem::remove(runtime_dir_ / "linux-x64-cpu" / "llama-server");
    // A directory in place of the program: the path exists but cannot be run. This differs from a
    // missing file and must still end in the same text, with one failure counted.
    std::filesystem::create_directory(runtime_dir_ / "linux-x64-cpu" / "llama-server");
    auto runtime = make_runtime();
    auto failed = ensure(runtime, model_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The local AI runtime could not load the model");
    EXPECT_EQ(runtime->failures, 1);
  }
}

/// A process of its own listening on a port before the server can take it: it answers every request
/// with 200 and records what reached it.
class Squatter {
 public:
  Squatter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at `bind`, and `getsockname` below tells
    // which. Binding to loopback puts the listener on the address the server is told to use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the port is known, because the thread uses the
    // members from its first moment.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: `accept` fails once the destructor has shut the socket down.
        if (client < 0) return;
        char buffer[4096];
        // One read is enough: the test asks whether anything arrived at all, not for the complete
        // request.
        const ssize_t n = ::read(client, buffer, sizeof(buffer));
        if (n > 0) {
          // The thread writes the text while the test may read it through `received`, so both take
          // the mutex.
          std::lock_guard lock(mutex_);
          received_.append(buffer, static_cast<std::size_t>(n));
        }
        // A 200 with a valid JSON body, so a readiness check that looked at the answer alone would
        // take this process for the server.
        const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(client, answer, std::strlen(answer), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // The shutdown wakes the thread that is blocked in `accept`, which closing alone would not do on
  // Linux. The join then has to finish before the members the thread uses are destroyed.
  ~Squatter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string received_;
};

// A key file of the port the start draws, left from an earlier run in the form this program writes or in
// any other, stops that start: nothing is started, nothing counted, and the file stays as it was.
TEST_F(ModelServerTest, AKeyFileLeftOnThePortStopsTheStart) {
  const std::uint16_t port = 45322;
  const auto key_file = fixture_.profile_dir() / ("ai-key-" + std::to_string(port) + ".tmp");
  // The first text has the exact form of a real key file, 64 hexadecimal digits and a newline, and
  // the mode is set to match. The start must not take it over as its own: that the file exists is
  // enough to refuse.
  for (const std::string& left : {std::string(64, 'a') + "\n", std::string("left over")}) {
    write_text(key_file, left);
    ::chmod(key_file.c_str(), 0600);
    auto runtime = make_runtime({.port_override = [port] { return std::optional<std::uint16_t>(port); }});
    auto started = ensure(runtime, model_);
    ASSERT_FALSE(started.has_value()) << left;
    EXPECT_EQ(started.error().message, "Local AI key could not be saved");
    EXPECT_FALSE(runtime->server_pid().has_value());
    EXPECT_EQ(runtime->failures, 0);
    EXPECT_EQ(read_text(key_file), left);
    std::filesystem::remove(key_file);
  }
}

TEST_F(ModelServerTest, NoKeyOrPromptGoesToAPortTheServerDoesNotOwn) {
  Squatter squatter;
  const auto port = squatter.port();
  // The override makes the start draw the port that is already taken. The limit of 3 seconds
  // bounds the test if the start keeps waiting for a server that cannot get its port.
  auto runtime = make_runtime({.ready_limit = std::chrono::seconds(3),
                               .health_interval = std::chrono::milliseconds(100),
                               .port_override = [port] { return std::optional<std::uint16_t>(port); }});
  auto failed = rewrite(runtime, "My secret draft");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "The local AI runtime could not load the model");
  // Empty means that not one byte came, neither a key nor a prompt nor a health check. The owner
  // of the port is therefore checked before the first request.
  EXPECT_EQ(squatter.received(), "");
}

TEST_F(ModelServerTest, ChatAnswersAreCheckedBeforeUse) {
  struct Case {
    const char* what;
    std::string raw_body;
    const char* error;  // empty: accepted
    const char* text;
  };
  // An answer is JSON within JSON. A fault in the outer document gives "invalid data", and one in
  // the document inside `content` gives "invalid structured output". An empty `choices` or a
  // missing or null `content` counts as no text, but a choice without `message` is invalid data.
  // Unknown keys are ignored, and of two choices the first is used.
  const std::vector<Case> cases = {
      {"extra keys everywhere",
       R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"{\"text\":\"ok\",\"more\":1}"}},)"
       R"({"message":{"content":"second"}}],"usage":{}})",
       "", "ok"},
      {"no choices", R"({"choices":[]})", "The local AI runtime returned no text", ""},
      {"null content", R"({"choices":[{"message":{"content":null}}]})",
       "The local AI runtime returned no text", ""},
      {"no content", R"({"choices":[{"message":{}}]})", "The local AI runtime returned no text", ""},
      {"no message", R"({"choices":[{}]})", "The local AI runtime returned invalid data", ""},
      // Each record is an object; an array of its values is a value of the wrong type.
      {"answer as values", R"([[{"message":{"content":"{\"text\":\"x\"}"}}]])",
       "The local AI runtime returned invalid data", ""},
      {"choice as values", R"({"choices":[[{"content":"{\"text\":\"x\"}"}]]})",
       "The local AI runtime returned invalid data", ""},
      {"message as values", R"({"choices":[{"message":["{\"text\":\"x\"}"]}]})",
       "The local AI runtime returned invalid data", ""},
      {"structured answer as values", R"({"choices":[{"message":{"content":"[\"hello\"]"}}]})",
       "The local AI runtime returned invalid structured output", ""},
      {"duplicate key", R"({"choices":[],"choices":[{"message":{"content":"{\"text\":\"x\"}"}}]})",
       "The local AI runtime returned invalid data", ""},
      {"trailing bytes", R"({"choices":[]} x)", "The local AI runtime returned invalid data", ""},
      {"not json", "<html>", "The local AI runtime returned invalid data", ""},
      {"prose", R"({"choices":[{"message":{"content":"Sure! Here it is."}}]})",
       "The local AI runtime returned invalid structured output", ""},
      {"text a number", R"({"choices":[{"message":{"content":"{\"text\":5}"}}]})",
       "The local AI runtime returned invalid structured output", ""},
      {"text given twice", R"({"choices":[{"message":{"content":"{\"text\":\"a\",\"text\":\"b\"}"}}]})",
       "The local AI runtime returned invalid structured output", ""},
      {"oversize", R"({"choices":[{"message":{"content":")" + std::string(5 * 1024 * 1024, 'a') + R"("}}]})",
       "The local AI runtime returned invalid data", ""},
  };
  const auto body_file = fixture_.profile_dir() / "raw-body";
  // The path is set once, before the server starts, while the file is written anew for each case.
  // One server thus serves every case.
  ScopedEnv raw("QP_STANDIN_RAW_BODY", body_file.string());
  auto runtime = make_runtime();
  // Far more than three cases fail here on one runtime. If a bad answer counted as a failure of
  // the server, the later cases would get the text about repeated stops.
  for (const auto& c : cases) {
    write_text(body_file, c.raw_body);
    auto content = rewrite(runtime, "x");
    // Joins the two steps: an error of the exchange is passed on, and only content that arrived is
    // read as the structured answer.
    std::expected<std::string, CoreError> text =
        content ? read_rewrite_text(*content)
                : std::expected<std::string, CoreError>(std::unexpected(content.error()));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(text.has_value()) << c.what << ": " << text.error().message;
      EXPECT_EQ(*text, c.text) << c.what;
    } else {
      ASSERT_FALSE(text.has_value()) << c.what;
      EXPECT_EQ(text.error().message, c.error) << c.what;
    }
  }
}

// The status comes before the body: a refusal is a refusal whatever its body, and a body that breaks off
// after a good status is bad data, not a server that did not answer. A plan's answer is held to 128 KiB.
TEST_F(ModelServerTest, TheStatusIsReadBeforeTheBody) {
  const std::string good = R"({"choices":[{"message":{"content":"plan"}}]})";
  // JSON allows blanks after the document, so the padding changes the size and nothing else.
  // `size` must not be below the length of `good`, as the subtraction is unsigned.
  const auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  // An empty `length` leaves the `Content-Length` line out, and the end of the body is then marked
  // by the closed connection. The reader has to count bytes itself in that case.
  const auto head = [](const std::string& status_line, const std::string& length) {
    return status_line + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
           (length.empty() ? std::string() : "Content-Length: " + length + "\r\n") + "\r\n";
  };
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    const char* error;  // empty: the content is answered
  };
  // The limit is 131072 bytes, and that very size is accepted while 131073 is refused. The refusal
  // with 200000 bytes is over the limit too and must still be told as a refusal. The 503 announces
  // a body that does not come, so the answer must not depend on reading it.
  const std::vector<Case> cases = {
      {"refusal with a large body", head("HTTP/1.1 500 Internal Server Error", "200000"),
       std::string(200000, 'x'), "The local AI runtime rejected the request"},
      {"refusal announcing a larger body", head("HTTP/1.1 503 Service Unavailable", "999999999"), "",
       "The local AI runtime rejected the request"},
      {"body cut short", head("HTTP/1.1 200 OK", "1000"), good, "The local AI runtime returned invalid data"},
      {"exactly the limit", head("HTTP/1.1 200 OK", "131072"), padded(131072), ""},
      {"a byte over the limit", head("HTTP/1.1 200 OK", "131073"), padded(131073),
       "The local AI response is too large"},
      {"over the limit without a length", head("HTTP/1.1 200 OK", ""), padded(131073),
       "The local AI response is too large"},
  };
  const auto head_file = fixture_.profile_dir() / "raw-head";
  const auto body_file = fixture_.profile_dir() / "raw-body";
  ScopedEnv raw_head("QP_STANDIN_RAW_HEAD", head_file.string());
  ScopedEnv raw_body("QP_STANDIN_RAW_BODY", body_file.string());
  auto runtime = make_runtime();
  auto endpoint = ensure(runtime, model_);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  for (const auto& c : cases) {
    write_text(head_file, c.head);
    write_text(body_file, c.body);
    // Built inside the loop because it is moved into the call.
    ChatExchangeForm form;
    form.format_type = "json_object";
    form.max_body_bytes = 131072;
    form.too_large = "The local AI response is too large";
    auto content = fixture_.runtime().block_on(exchange_chat_completion_as(
        runtime, *endpoint, "system", "user", text_answer_schema(), 0.2, 2200, std::move(form)));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(content.has_value()) << c.what << ": " << content.error().message;
      // The content comes back as it is. "plan" is no JSON object, so reading its structure is
      // left to the caller of the exchange.
      EXPECT_EQ(*content, "plan") << c.what;
    } else {
      ASSERT_FALSE(content.has_value()) << c.what;
      EXPECT_EQ(content.error().message, c.error) << c.what;
    }
  }
  // The speed test reads its answer the same way, in its own words.
  const std::vector<Case> speed = {
      {"refusal", head("HTTP/1.1 500 Internal Server Error", "200000"), std::string(200000, 'x'),
       "The local AI speed test was rejected"},
      {"body cut short", head("HTTP/1.1 200 OK", "1000"),
       R"({"timings":{"predicted_n":128,"predicted_ms":1000}})",
       "The local AI speed test returned invalid data"},
  };
  // In the second case the JSON is complete and its timings are valid, but it is shorter than the
  // 1000 bytes announced. It must be refused for the broken body and not measured.
  for (const auto& c : speed) {
    write_text(head_file, c.head);
    write_text(body_file, c.body);
    auto measured = fixture_.runtime().block_on(measure_speed(runtime, model_, "C"));
    ASSERT_FALSE(measured.has_value()) << c.what;
    EXPECT_EQ(measured.error().message, c.error) << c.what;
  }
}

TEST_F(ModelServerTest, RequestBodyIsCompactWithSortedKeys) {
  ScopedEnv log("QP_STANDIN_LOG", log_.string());
  auto runtime = make_runtime();
  ASSERT_TRUE(rewrite(runtime, "Hello").has_value());
  const auto lines = logged();
  // A health check comes before the chat request, so there are at least two lines, and the chat is
  // the last. The number of health checks depends on how soon the server is ready.
  ASSERT_GE(lines.size(), 2u);
  const auto& chat = lines.back();
  EXPECT_EQ(chat["path"], "/v1/chat/completions");
  // The body is compared as text and not as parsed JSON, since only that shows the order of the
  // keys and the absence of blanks.
  EXPECT_EQ(
      chat["body"],
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1024,"messages":[{"content":"system",)"
      R"("role":"system"},{"content":"Hello","role":"user"}],"reasoning_effort":"none","response_format":)"
      R"({"schema":{"additionalProperties":false,"properties":{"text":{"type":"string"}},"required":["text"],)"
      R"("type":"object"},"type":"json_schema"},"stream":false,"temperature":0.15})");
  for (const auto& line : lines) {
    if (line["path"] == "/health") {
      EXPECT_EQ(line["authorization"], "") << "the health check carries no key";
    }
  }
}

TEST(SpeedTimings, OnlyExactly128TimedTokensCount) {
  struct Case {
    const char* answer;
    std::optional<double> speed;
  };
  // The speed is tokens per second: 128 tokens in 16000 ms give 128 / 16 = 8. The count must be
  // the integer 128, so 128.0 is refused, while the time may be a fraction. A time of zero or
  // below gives no speed and is refused as well.
  const std::vector<Case> cases = {
      {R"({"timings":{"predicted_n":128,"predicted_ms":16000}})", 8.0},
      {R"({"timings":{"predicted_n":128,"predicted_ms":1000.0}})", 128.0},
      {R"({"timings":{"predicted_n":127,"predicted_ms":1000}})", std::nullopt},
      {R"({"timings":{"predicted_n":129,"predicted_ms":1000}})", std::nullopt},
      {R"({"timings":{"predicted_n":128.0,"predicted_ms":1000}})", std::nullopt},
      {R"({"timings":{"predicted_n":128,"predicted_ms":0}})", std::nullopt},
      {R"({"timings":{"predicted_n":128,"predicted_ms":-5}})", std::nullopt},
      {R"({"timings":{"predicted_n":128}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto speed = read_speed_timings(nlohmann::json::parse(c.answer));
    if (c.speed) {
      ASSERT_TRUE(speed.has_value()) << c.answer;
      EXPECT_DOUBLE_EQ(*speed, *c.speed) << c.answer;
    } else {
      ASSERT_FALSE(speed.has_value()) << c.answer;
      EXPECT_EQ(speed.error().message, "The local AI speed test did not generate 128 timed tokens");
    }
  }
}

/// The whole set-up: downloads, the speed test on the stand-in, and the fallback when too slow.
TEST(ModelJob, MeasuresAndFallsBackToTheSmallerModelWhenSlow) {
  struct Case {
    const char* predicted_ms;
    const char* model;
    std::size_t benchmarks;
    bool big_file_kept;
  };
  for (const auto& c : std::vector<Case>{{"1000", "big", 1, true}, {"16001", "small", 2, false}}) {
    AiFixture fixture;
    fixture.hub();
    const auto runtime_dir = fixture.profile_dir() / "ai-runtime";
    std::filesystem::create_directories(runtime_dir / "linux-x64-cpu");
    std::filesystem::create_symlink(QP_MODEL_SERVER_STANDIN, runtime_dir / "linux-x64-cpu" / "llama-server");
    ScopedEnv speed("QP_STANDIN_PREDICTED_MS", c.predicted_ms);
    auto state = fixture.open();
    auto runtime =
        AiRuntime::create(fixture.runtime(), {.runtime_dir = runtime_dir, .data_dir = fixture.profile_dir()});
    ASSERT_TRUE(runtime.has_value());
    // The runtime has to be installed before the activation, because the job that follows uses it
    // for the speed test.
    install_runtime(*state, *runtime);
    ASSERT_TRUE(activate(state, true).has_value());
    // The job goes on after `activate` has returned. The status and the files are final only when
    // its run has ended.
    ASSERT_TRUE(AiFixture::wait_for_runs(*state, 1));
    const auto status = status_snapshot(*state);
    EXPECT_EQ(status.phase, AiPhase::ModelsReady) << c.predicted_ms << " " << status.error.value_or("");
    EXPECT_EQ(status.language_model_id, c.model) << c.predicted_ms;
    EXPECT_EQ(status.benchmarks.size(), c.benchmarks) << c.predicted_ms;
    EXPECT_EQ(std::filesystem::exists(fixture.models_dir() / "big.gguf"), c.big_file_kept) << c.predicted_ms;
    // The choice must also be on disk, not only in the status. The search text is compact JSON, so
    // a blank after the colon in the file would fail it.
    EXPECT_NE(read_text(fixture.models_dir() / "state.json")
                  .find(std::string(R"("selected_model_id":")") + c.model),
              std::string::npos);
    fixture.runtime().block_on(stop_runtime(*runtime));
  }
}

}  // namespace
}  // namespace quillpost_core::ai

namespace quillpost_core::ai {
namespace {

TEST_F(ModelServerTest, RewriteReachesTheEditorOnlyWhenItsFactsAndNamesHold) {
  auto state = fixture_.open();
  {
    // Puts the state where a finished set-up would leave it, without downloading anything. The
    // lock ends with the block, before the first rewrite.
    std::lock_guard lock(state->status_mutex);
    state->status.choice = AiChoice::Enabled;
    state->status.phase = AiPhase::ModelsReady;
    for (auto& d : state->status.downloads) d.verified = true;
  }
  auto runtime = make_runtime();
  const auto answers = fixture_.profile_dir() / "answers";
  struct Case {
    const char* answer;
    const char* error;
    bool changed;
  };
  // The selection holds a name and a time. Another time is an unsupported fact, and leaving the
  // time out drops a required one. With 10:45 both are true, and the new fact is the one reported.
  // An answer equal to the selection succeeds with `changed` false, and an added name is accepted.
  const std::vector<Case> cases = {
      {R"({"text":"Could you call Ann at 9:45?"})", "", true},
      {R"({"text":"Could you call Ann at 9:45? "})", "", true},
      {R"({"text":"Please call Ann at 9:45."})", "", false},
      {R"({"text":"Please call Ann and Bob at 9:45."})", "", true},
      {R"({"text":"Please call Ann at 10:45."})", "Local AI introduced an unsupported fact", false},
      {R"({"text":"Please call Ann."})", "Local AI dropped a required fact", false},
      {R"(Sure, here you go)", "The local AI runtime returned invalid structured output", false},
  };
  ScopedEnv scripted("QP_STANDIN_ANSWERS", answers.string());
  for (const auto& c : cases) {
    write_text(answers, std::string(c.answer) + "\n");
    // Each case thus gets a new server that reads its own script. In the first round there is
    // nothing to stop, which is no error. These stops are not failures, or the limit of three
    // would end the test early.
    fixture_.runtime().block_on(stop_runtime(runtime));  // the stand-in reads its script at start
    const ai_runtime::RewriteInput input{
        .selection = "Please call Ann at 9:45.", .surrounding = "", .language = "EN", .preset = "friendlier"};
    auto result = fixture_.runtime().block_on(ai_runtime::rewrite_selection(runtime, state, input));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(result.has_value()) << c.answer << ": " << result.error().message;
      EXPECT_EQ(result->changed, c.changed) << c.answer;
    } else {
      ASSERT_FALSE(result.has_value()) << c.answer;
      EXPECT_EQ(result.error().message, c.error) << c.answer;
    }
  }
  {
    std::lock_guard lock(state->status_mutex);
    // Only the phase changes: the choice is still enabled and the downloads are still marked as
    // verified. The phase alone must be enough to refuse the rewrite.
    state->status.phase = AiPhase::Downloading;
  }
  auto early = fixture_.runtime().block_on(ai_runtime::rewrite_selection(
      runtime, state, {.selection = "Hi", .surrounding = "", .language = "EN", .preset = "shorter"}));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "Activate AI and finish the verified model download first");
}

}  // namespace
}  // namespace quillpost_core::ai
