// Replays recorded exchanges of the folder moves (prepare, rename, delete into Trash, apply) and of the
// permanent deletion and Trash emptying. Each operation opens several sessions one after another; the
// transcripts of tests/transcripts/folders/ hold them in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "support/imap_test_support.hpp"
#include "support/session_script.hpp"

namespace {

using quillpost_connection::testing::ScriptedServer;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_imap::testing::describe;
using quillpost_imap::testing::ref;
using quillpost_imap::testing::SessionScript;
namespace conn = quillpost_connection;

std::vector<std::string> split_bars(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto bar = text.find('|', start);
    out.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// The random part of a Trash marker name, replaced so that the outcome can be compared.
std::string without_marker_digits(std::string text) {
  static const std::regex kDigits("_quillpost_[0-9a-f]{32}");
  return std::regex_replace(text, kDigits, "_quillpost_<hex>");
}

std::string pairs(const std::vector<quillpost_contracts::support::RemappedRef>& list) {
  std::string out;
  for (const auto& r : list) {
    if (!out.empty()) out += " | ";
    out += r.from.remote_id + " -> " + r.to.remote_id;
    if (r.to.remote_rev) out += " (with revision)";
  }
  return out;
}

boost::asio::awaitable<std::string> run_call(quillpost_imap::ImapProvider* p,
                                             quillpost_connection::testing::Transcript t) {
  const std::string call = t.setting("call");
  std::optional<std::string> plan;
  if (!t.setting("plan").empty()) plan = t.setting("plan");
  RemoteRef folder = ref(t.setting("folder"), plan);
  if (call == "prepare_trash" || call == "prepare_rename") {
    std::expected<RemoteRef, ProviderError> r;
    if (call == "prepare_trash") {
      r = co_await p->prepare_folder_trash(folder);
    } else {
      std::string name = t.setting("name");
      r = co_await p->prepare_folder_rename(folder, std::move(name));
    }
    if (!r) co_return describe(r.error());
    if (r->remote_id != folder.remote_id || r->account_id != folder.account_id) co_return "reference changed";
    co_return without_marker_digits(r->remote_rev.value_or("no revision"));
  }
  if (call == "rename") {
    auto r = co_await p->rename_folder(folder, t.setting("name"));
    co_return r ? std::string("ok") : describe(r.error());
  }
  if (call == "delete") {
    auto r = co_await p->delete_folder(folder);
    co_return r ? std::string("ok") : describe(r.error());
  }
  if (call == "apply") {
    std::vector<RemoteRef> folders;
    for (auto& id : split_bars(t.setting("folders"))) folders.push_back(ref(id, "old-rev"));
    std::vector<RemoteRef> messages;
    for (auto& id : split_bars(t.setting("messages"))) messages.push_back(ref(id));
    auto r = co_await p->apply_folder_plan(folder, folders, messages);
    if (!r) co_return describe(r.error());
    if (!*r) co_return "no outcome";
    for (std::size_t i = 0; i < folders.size(); ++i)
      if ((*r)->folders.at(i).from != folders[i]) co_return "folder input not kept";
    co_return "folders: " + pairs((*r)->folders) + "; messages: " + pairs((*r)->messages);
  }
  if (call == "delete_permanently") {
    auto r = co_await p->delete_folder_permanently(folder);
    co_return r ? std::string("ok") : describe(r.error());
  }
  if (call == "empty_trash") {
    auto r = co_await p->empty_trash_recursively(folder);
    co_return r ? std::string("ok") : describe(r.error());
  }
  co_return "unknown call " + call;
}

boost::asio::awaitable<std::string> run_folder_actions(quillpost_connection::testing::Transcript t,
                                                       std::uint16_t port) {
  quillpost_imap::ImapProvider provider(LocalId::from_row(1), conn::TrustAnchors::built_in());
  provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", port, port,
                                      conn::ConnectionType::Plain, conn::ConnectionType::Plain});
  co_return co_await run_call(&provider, t);
}

std::vector<std::filesystem::path> transcripts() {
  std::vector<std::filesystem::path> out;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(QP_IMAP_TRANSCRIPTS) / "folders"))
    if (e.path().extension() == ".txt") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class FolderActionTranscript : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(FolderActionTranscript, ReplaysSessionBySession) {
  const SessionScript script = SessionScript::load(GetParam().string());
  ASSERT_FALSE(script.head.expected.empty()) << "transcript without expected result";
  quillpost_platform::Runtime rt;
  const std::uint32_t first_seed = std::random_device{}();
  for (std::uint32_t round = 0; round < 2; ++round) {
    const std::uint32_t seed = first_seed + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScriptedServer server(script.sessions, seed);
    EXPECT_EQ(rt.block_on(run_folder_actions(script.head, server.port())), script.head.expected);
    for (const auto& problem : server.problems()) ADD_FAILURE() << problem;
    for (const auto& problem : server.unplayed()) ADD_FAILURE() << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, FolderActionTranscript, ::testing::ValuesIn(transcripts()),
                         [](const auto& info) {
                           std::string name = info.param.stem().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
