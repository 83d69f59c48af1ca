// What a call refused before anything is enqueued must do, and what a call at
// a documented limit must do, for any of the handlers' valid calls
// (valid_calls.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/device.h"
#include "xla_standin.h"

// Refused: give the code and message, record no work, leave every result as
// it was and every guard zone intact.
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

// At a limit: pass every check of the handler, which shows in the outcome:
// success with right results, or, where the call keeps the work at the limit
// from running, the code and message of a later step's refusal (a check
// refusing the limit would give code 3 and its own message); and leave every
// guard zone intact.
template <typename ValidCall>
void expect_accepted(const ValidCall& c, int code, const std::string& message) {
  const xla_standin::Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, code);
  EXPECT_EQ(outcome.message, message);
  if (code == 0) {
    EXPECT_EQ(c.mismatch(), "");
  }
  EXPECT_TRUE(c.guards_intact());
}
