#pragma once
// A Core over a throw-away store whose job starter only records the jobs it is asked to start, so that
// each test runs its jobs itself and awaits every run; and the local ids of store rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mail_fixture.hpp"

namespace quillpost_core::testing {

class JobFixture : public MailFixture {
 protected:
  void SetUp() override {
    CoreOptions options;
    options.spawn_job = [this](const Core&, quillpost_contracts::identity::LocalId job) {
      spawned.push_back(job.value());
    };
    options.clock = core_clock;
    auto opened = open_core(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
  }

  /// The jobs whose start was asked for, in order.
  std::vector<std::int64_t> spawned;
  /// The Core's clock, when a test sets one before SetUp (none: the system clock).
  std::shared_ptr<quillpost_platform::Clock> core_clock;
};

/// The local ids of store rows, in the order given.
inline std::vector<quillpost_contracts::identity::LocalId> local_ids(const std::vector<std::int64_t>& ids) {
  std::vector<quillpost_contracts::identity::LocalId> out;
  for (auto id : ids) out.push_back(quillpost_contracts::identity::LocalId::from_row(id));
  return out;
}

}  // namespace quillpost_core::testing
