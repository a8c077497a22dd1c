// The small checks of the agent tool-call path: request identifier characters, the audit entry's targets,
// the destination folder of the archive and trash tools, and the numbers of the arguments as an agent's
// message writes them.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/drafting.hpp"
#include "quillpost_agents/tools/mail_organising.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents {
namespace {

using nlohmann::json;
using quillpost_contracts::model::Folder;
using quillpost_contracts::model::FolderRole;
using tools::find_target_folder;

// Three separate checks that need no running service: which characters a request identifier may
// hold, which arguments end up as audit targets, and which folder an archive or trash call would
// be sent to.
TEST(AgentToolCall, RequestIdCharactersTargetsAndDestinationFolders) {
  EXPECT_TRUE(valid_request_id_chars("Ab1-._:xyz09"));
  // An empty identifier passes because this check judges characters alone and puts no lower bound
  // on the length.
  EXPECT_TRUE(valid_request_id_chars(""));
  EXPECT_FALSE(valid_request_id_chars("abc defg"));
  EXPECT_FALSE(valid_request_id_chars("abc/defg"));

  // The targets come out with id before folder_id although the message has them the other way
  // round. "0042" is read as a number and written back as 42, and the member x gives no target.
  EXPECT_EQ(collect_call_targets(json::parse(R"({"folder_id":"7","id":"0042","x":"1"})")),
            (std::vector<std::string>{"id:42", "folder_id:7"}));
  // Each of these gives no target and no failure: zero, a plus or minus sign, a sign without
  // digits, a JSON number where a string is expected, 2^63 (one more than a signed 64-bit row
  // number can hold), and an array in place of an object.
  const char* nothing[] = {R"({"id":"0"})",  R"({"id":"+5"})", R"({"id":"+"})",
                           R"({"id":"-5"})", R"({"id":42})",   R"({"id":"9223372036854775808"})",
                           R"(["id"])"};
  for (const char* input : nothing) EXPECT_TRUE(collect_call_targets(json::parse(input)).empty()) << input;

  // The first archive folder is virtual, so the search has to pass over it and take "second". The
  // single trash folder is virtual too, so a role that matches is not enough and the answer is
  // null.
  std::vector<Folder> folders(3);
  folders[0].role = FolderRole::Archive;
  folders[0].is_virtual = true;
  folders[1].role = FolderRole::Archive;
  folders[1].name = "second";
  folders[2].role = FolderRole::Trash;
  folders[2].is_virtual = true;
  ASSERT_NE(find_target_folder(folders, FolderRole::Archive), nullptr);
  EXPECT_EQ(find_target_folder(folders, FolderRole::Archive)->name, "second");
  EXPECT_EQ(find_target_folder(folders, FolderRole::Trash), nullptr);
}

// An integer of the arguments is a whole number written without sign, fraction or exponent, however large:
// "-0" is not one, and one beyond 64 bits is above every limit.
TEST(AgentToolCall, ArgumentNumbersAreReadAsTheMessageWritesThem) {
  using Answer = std::expected<std::uint64_t, quillpost_core::CoreError>;
  using Read = std::function<Answer(const json&)>;
  // Brings the readers' results to one 64-bit type, so that one table can hold them. The braces
  // refuse a narrowing conversion at compile time.
  const auto widened = [](const auto& read) -> Answer { return std::uint64_t{QP_TRY(read)}; };
  const Read limit = [&](const json& a) { return widened(tools::page_limit(a)); };
  const Read offset = [&](const json& a) { return widened(tools::page_offset(a)); };
  const Read bound = [](const json& a) { return tools::preparation_bound(a, "max_messages", 10, 25); };
  const Read revision = [&](const json& a) { return widened(tools::read_draft_revision(a)); };
  struct Case {
    const char* arguments;
    Read read;
    // Either the number read or the exact message of the refusal.
    std::expected<std::uint64_t, std::string> want;
  };
  const auto refused = [](std::string_view text) { return std::unexpected(std::string(text)); };
  // Form and size are refused with different messages. 1e1 equals 10, which lies between 1 and
  // 100, yet it is invalid because of its exponent. 18446744073709551616 is 2^64: it is well
  // formed, so it gets the range message.
  const Case cases[] = {
      {R"({"limit":7})", limit, 7},
      {R"({"limit":-0})", limit, refused("Invalid limit")},
      {R"({"limit":1e1})", limit, refused("Invalid limit")},
      {R"({"limit":18446744073709551616})", limit, refused("limit must be between 1 and 100")},
      {R"({"offset":-0})", offset, refused("Invalid offset")},
      {R"({"offset":100000000000000000000})", offset, refused("Offset exceeds its limit")},
      {R"({"offset":0})", offset, 0},
      {R"({"max_messages":-0})", bound, refused("Invalid preparation bound")},
      {R"({"max_messages":99999999999999999999})", bound, refused("Preparation bound exceeds its limit")},
      {R"({"revision":-0})", revision, refused("Current draft revision is required")},
      {R"({"revision":99999999999999999999})", revision, refused("Invalid draft revision")},
      {R"({"revision":3})", revision, 3},
  };
  for (const Case& c : cases) {
    // The arguments are pasted in as text and go through the message parser, since a json value
    // built here would already have lost their spelling: an ordinary parse turns -0 into the
    // integer 0 and a number beyond 64 bits into a double.
    const std::string text =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":)") +
        c.arguments + "}}";
    auto message = transport::parse_message(text);
    // Stops the test here, because the next statement dereferences the message.
    ASSERT_TRUE(message) << text;
    auto read = c.read((*message)["params"]["arguments"]);
    if (c.want) {
      ASSERT_TRUE(read) << c.arguments << ": " << read.error().message;
      EXPECT_EQ(*read, *c.want) << c.arguments;
    } else {
      ASSERT_FALSE(read) << c.arguments;
      EXPECT_EQ(read.error().message, c.want.error()) << c.arguments;
    }
  }
  // Outside the tool's arguments the message keeps its numbers as they were read.
  auto elsewhere = transport::parse_message(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})");
  ASSERT_TRUE(elsewhere);
  // 2^64 does not fit an unsigned 64-bit integer, so the JSON library holds it as a double.
  EXPECT_TRUE((*elsewhere)["id"].is_number_float());
  // A NaN would also count as a float, so the type check above does not by itself show that the
  // number was kept.
  EXPECT_FALSE(std::isnan((*elsewhere)["id"].get<double>()));
}

}  // namespace
}  // namespace quillpost_agents
