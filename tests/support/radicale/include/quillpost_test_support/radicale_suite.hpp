#pragma once
// The fixture of a suite that shares one private Radicale: the server starts before the suite's first case
// and stops after its last, so each suite begins with alice's collections as they were made.

#include <gtest/gtest.h>

#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/radicale.hpp"

namespace quillpost_test_support::radicale {

/// `Base` is the suite's own fixture where it has one.
template <class Base = ::testing::Test>
class RadicaleSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    fake_https::TestCa::shared().export_to_environment();
    server_ = new Radicale(/*log_requests=*/true);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  /// For a case's first assertion: the server is there to talk to.
  static ::testing::AssertionResult radicale_started() {
    if (server_ != nullptr && server_->running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Radicale did not start (scripts/install-deps test installs it)";
  }

  inline static Radicale* server_ = nullptr;
};

}  // namespace quillpost_test_support::radicale
