#include <gtest/gtest.h>

#include <thread>

#include "fake_shell_bridge.hpp"
#include "quillpost_desktop/page_call_router.hpp"

namespace quillpost_desktop {
namespace {

class Router : public ::testing::Test {
 protected:
  Router() {
    bridge_.add("accounts.list", [](std::string_view) {
      return quillpost_ipc::Reply{true, R"([{"id":"1"}])"};
    });
    bridge_.add("messages.get", [](std::string_view) {
      return quillpost_ipc::Reply{false,
                                  R"({"code":"NotFound","message":"Item not found","retryable":false})"};
    });
    bridge_.add("echo", [](std::string_view args) { return quillpost_ipc::Reply{true, std::string(args)}; });
    bridge_.add_deferred("slow");
  }

  PageCallRouter::Answer collect() {
    return [this](std::string reply) { replies_.push_back(std::move(reply)); };
  }

  testing::FakeShellBridge bridge_;
  std::vector<std::string> replies_;
  std::vector<std::string> shell_calls_;
  PageCallRouter router_{[this](const PageCall& call, PageCallRouter::Answer answer) {
    shell_calls_.push_back(call.command + " " + call.args_json);
    answer(ok_reply("null"));
  }};
};

TEST_F(Router, AnswersCommandsInTheWireShape) {
  router_.attach(bridge_);
  router_.route("main", R"({"cmd":"accounts.list","args":{}})", collect());
  router_.route("main", R"({"cmd":"messages.get","args":{"id":"9"}})", collect());
  router_.route("main", R"({"cmd":"echo","args":{"x":"a\"b"}})", collect());
  router_.route("main", R"({"cmd":"no.such","args":{}})", collect());
  router_.route("main", R"({"cmd":"reminder_fallback_enabled","args":{"ignored":1}})", collect());
  router_.route("main", R"({"nope":1})", collect());
  EXPECT_EQ(replies_,
            (std::vector<std::string>{
                R"({"ok":true,"result":[{"id":"1"}]})",
                R"({"ok":false,"error":{"code":"NotFound","message":"Item not found","retryable":false}})",
                R"({"ok":true,"result":{"x":"a\"b"}})",
                R"({"ok":false,"error":"Command no.such not found"})",
                R"({"ok":true,"result":false})",
                R"({"ok":false,"error":"Malformed command call"})",
            }));
  // The desktop-only command never reaches the command side; an unknown one is asked for and refused.
  ASSERT_EQ(bridge_.calls.size(), 4u);
  EXPECT_EQ(bridge_.calls[3].first, "no.such");
}

TEST_F(Router, ShellOperationsStayInTheShell) {
  router_.attach(bridge_);
  router_.route("main", R"({"cmd":"shell.emit_to","args":{"label":"main","event":"e","payload":1}})",
                collect());
  EXPECT_EQ(shell_calls_,
            (std::vector<std::string>{R"(shell.emit_to {"event":"e","label":"main","payload":1})"}));
  EXPECT_TRUE(bridge_.calls.empty());
  EXPECT_EQ(replies_, (std::vector<std::string>{R"({"ok":true,"result":null})"}));
}

TEST_F(Router, CallsWaitForTheCommandSideInOrder) {
  router_.route("main", R"({"cmd":"echo","args":{"n":1}})", collect());
  router_.route("main", R"({"cmd":"reminder_fallback_enabled"})", collect());  // answered at once
  router_.route("main", R"({"cmd":"echo","args":{"n":2}})", collect());
  EXPECT_EQ(router_.waiting(), 2u);
  EXPECT_EQ(replies_.size(), 1u);
  router_.attach(bridge_);
  EXPECT_EQ(router_.waiting(), 0u);
  EXPECT_EQ(replies_,
            (std::vector<std::string>{R"({"ok":true,"result":false})", R"({"ok":true,"result":{"n":1}})",
                                      R"({"ok":true,"result":{"n":2}})"}));
}

// The command side learns which window a call came from from the shell alone, also for calls that waited
// for it; a label written into the message changes nothing.
TEST_F(Router, EachCallCarriesTheLabelOfItsWindow) {
  router_.route("settings", R"({"cmd":"echo","args":{"n":1}})", collect());
  router_.route("main", R"({"cmd":"echo","args":{"n":2},"window":"settings"})", collect());
  router_.attach(bridge_);
  router_.route("compose-7", R"({"cmd":"echo","args":{},"window":"settings"})", collect());
  router_.route("settings", R"({"cmd":"accounts.list"})", collect());
  EXPECT_EQ(bridge_.windows, (std::vector<std::string>{"settings", "main", "compose-7", "settings"}));
}

TEST_F(Router, AFailedStartAnswersEveryWaitingAndLaterCall) {
  router_.route("main", R"({"cmd":"echo","args":{}})", collect());
  router_.fail("The store could not be opened");
  router_.route("main", R"({"cmd":"accounts.list"})", collect());
  const std::string failed = R"({"ok":false,"error":"The store could not be opened"})";
  EXPECT_EQ(replies_, (std::vector<std::string>{failed, failed}));
  EXPECT_TRUE(bridge_.calls.empty());
}

TEST_F(Router, LateAnswersFromOtherThreadsArriveOnceEach) {
  router_.attach(bridge_);
  std::mutex mutex;
  std::vector<std::string> late;
  for (int i = 0; i < 3; ++i) {
    router_.route("main", R"({"cmd":"slow","args":{}})", [&](std::string reply) {
      const std::lock_guard lock(mutex);
      late.push_back(std::move(reply));
    });
  }
  ASSERT_EQ(bridge_.deferred.size(), 3u);
  std::vector<std::thread> threads;
  for (auto& resolve : bridge_.deferred) {
    threads.emplace_back([&resolve] {
      resolve(quillpost_ipc::Reply{true, "7"});
      resolve(quillpost_ipc::Reply{true, "8"});  // a second answer never reaches the page
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(late, (std::vector<std::string>(3, R"({"ok":true,"result":7})")));
}

}  // namespace
}  // namespace quillpost_desktop
