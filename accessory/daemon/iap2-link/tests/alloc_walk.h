#pragma once
// Each allocation of a phone's run failing in turn (hu::test::
// walk_failing_allocations), every row with its own log capture: a row
// must end "served" or "refused"; memory back, the link's next allocation
// ends the run of failures, so each row logs its own; check(n, failed,
// outcome, log) then looks at what the row logged.
#include <gtest/gtest.h>
#include <hu/allocspare.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <iap2link/iAP2Packet.h>

#include <optional>
#include <string>

namespace iap2test {

template <typename Run, typename Check>
long walk_phone_allocations(const std::string& what, Run run, Check check, long max_n = 20000,
                            hu::test::WalkSteps steps = hu::test::WalkSteps()) {
  std::optional<hu::LogCapture> log;
  return hu::test::walk_failing_allocations(
      what,
      [&] {
        {
          hu::AllocSpare spare;
          log.emplace();
        }
        return run();
      },
      [&](long n, bool failed, const std::string& outcome) {
        EXPECT_TRUE(outcome == "served" || outcome == "refused") << "allocation " << n << ": " << outcome;
        iAP2BuffPoolReturn(nullptr, iAP2BuffPoolGet(nullptr, 1));
        check(n, failed, outcome, *log);
        log.reset();
      },
      max_n, steps);
}

}  // namespace iap2test
