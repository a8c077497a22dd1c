#pragma once
// A Graph provider of account 7 for user "user-1" against the fake Graph, with a mailbox of the usual
// folders (Inbox with a child Projects, Drafts, Sent Items, Deleted Items).

#include <gtest/gtest.h>

#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_graph.hpp"

namespace quillpost_graph::testing {

class GraphProviderTest : public ::testing::Test {
 protected:
  GraphProviderTest() {
    graph_.add_folder({"inbox-id", "Inbox", "", "inbox"});
    graph_.add_folder({"drafts-id", "Drafts", "", "drafts"});
    graph_.add_folder({"sent-id", "Sent Items", "", "sentitems"});
    graph_.add_folder({"deleted-id", "Deleted Items", "", "deleteditems"});
    graph_.add_folder({"projects-id", "Projects", "inbox-id", ""});
  }

  std::shared_ptr<GraphProvider> full() {
    GraphOptions options;
    options.service_root = graph_.root();
    return GraphProvider::create_full_access(runtime_.executor(), account_, "user-1", tokens_, state_,
                                             options)
        .value();
  }
  std::shared_ptr<GraphProvider> read_only() {
    GraphOptions options;
    options.service_root = graph_.root();
    return GraphProvider::create_read_only(runtime_.executor(), account_, "user-1", tokens_, options).value();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  RemoteRef ref(std::string id) const { return RemoteRef{account_, std::move(id), std::nullopt}; }
  // Requests other than the fixed ones, as "METHOD path".
  std::vector<std::string> calls() { return graph_.calls(); }

  quillpost_platform::Runtime runtime_;
  FakeGraph graph_;
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
  LocalId account_ = LocalId::from_row(7);
};

}  // namespace quillpost_graph::testing
