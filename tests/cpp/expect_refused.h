// What a call refused before anything is enqueued must do, for any of the
// handlers' valid calls (valid_calls.h): give the code and message, record no
// work, leave every result as it was and every guard zone intact.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/device.h"
#include "xla_standin.h"

template <typename ValidCall>
void expect_refused(const ValidCall& c, int code, const std::string& message) {
  const auto before = c.results();
  kessor_cpu::clear_recorded_work();
  const xla_standin::Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, code);
  EXPECT_EQ(outcome.message, message);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  EXPECT_TRUE(c.results() == before) << "a refused call changed a result";
  EXPECT_TRUE(c.guards_intact());
}
