// The page's view of an account of the test-only kind, added and synchronised through the core (fixture:
// test_kind_core_fixture.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_ipc/command_bridge.hpp"
#include "quillpost_ipc/page_kinds.hpp"
#include "test_kind_core_fixture.hpp"
#include "test_kind_record.hpp"

namespace quillpost_test_kind::testing {
namespace {

namespace qc = quillpost_contracts;
using qc::identity::LocalId;

class NoEvents final : public quillpost_ipc::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// The page's tests render the kind's account from a file of what the back end sends for it and of the
// kind's entry in the page's table: the command the page lists accounts with must answer exactly that for
// an account added and synchronised here, and the entry must be what the kind's record gives the page.
TEST_F(TestKindCoreTest, ThePageReceivesTheAccountItsTestsRender) {
  const std::int64_t account = add_account();
  ASSERT_GT(account, 0);
  sync_and_wait(account);

  quillpost_ipc::CommandBridge bridge(runtime, std::make_shared<NoEvents>());
  bridge.install_core(core());
  std::promise<quillpost_ipc::Reply> answered;
  auto reply = answered.get_future();
  ASSERT_TRUE(bridge.invoke("main", "accounts.list", "{}",
                            [&answered](quillpost_ipc::Reply r) { answered.set_value(std::move(r)); }));
  const auto listed = reply.get();
  ASSERT_TRUE(listed.ok) << listed.json;
  const auto accounts = nlohmann::json::parse(listed.json);
  const auto mine = std::find_if(accounts.begin(), accounts.end(),
                                 [&](const auto& a) { return a.at("id") == std::to_string(account); });
  ASSERT_NE(mine, accounts.end()) << listed.json;

  std::ifstream in(std::filesystem::path(QP_TEST_KIND_DIR) / "web/test_kind_account.json");
  ASSERT_TRUE(in);
  const auto fixture = nlohmann::json::parse(in);
  for (const char* field : {"kind", "capabilities"}) EXPECT_EQ(mine->at(field), fixture.at(field)) << field;
  EXPECT_FALSE(mine->contains("behaviour")) << "the page takes it from its table of kinds";
  const auto kind = quillpost_test_kind::test_account_kind();
  EXPECT_EQ(
      nlohmann::json::parse(quillpost_contracts::json::to_json_text(quillpost_ipc::page_behaviour(kind))),
      fixture.at("behaviour"));
}

}  // namespace
}  // namespace quillpost_test_kind::testing
