/*
 * Checks that TScopeExit runs its action once on every way out of a scope (normal return, early
 * return, exception) and never after Dismiss. It also checks that an exception thrown by the
 * action propagates when the scope ends normally, but is only logged when the scope is already
 * unwinding from another exception. LogCapture points gLogged at its own vector and registers
 * Capture with the error log for its lifetime, so each logged entry arrives as one
 * "class|summary|details" line.
 */
#include "core/scope_exit.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/error_log.h"
#include "core/exceptions.h"

namespace olvarn {
namespace {

std::vector<String>* gLogged = nullptr;

void Capture(const String& entryClass, const String& summary, const String& details,
             const std::vector<RawByteString>&) {
  if (gLogged) gLogged->push_back(entryClass + u"|" + summary + u"|" + details);
}

struct LogCapture {
  std::vector<String> lines;
  LogCapture() {
    gLogged = &lines;
    RegisterLogRequestProcedure(Capture);
  }
  ~LogCapture() {
    UnregisterLogRequestProcedure(Capture);
    gLogged = nullptr;
  }
};

TEST(ScopeExit, RunsOnceOnEveryRoadOutUnlessDismissed) {
  int runs = 0;
  auto early = [&](bool leave) {
    TScopeExit release([&] { ++runs; });
    if (leave) return 1;
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(early(false), 2);
  EXPECT_EQ(runs, 2);
  EXPECT_THROW(
      {
        TScopeExit release([&] { ++runs; });
        throw Exception(u"work failed");
      },
      Exception);
  EXPECT_EQ(runs, 3);
  {
    TScopeExit release([&] { ++runs; });
    release.Dismiss();
  }
  EXPECT_EQ(runs, 3);
}

TEST(ScopeExit, ReleaseErrorGoesOnNormallyAndIsLoggedBehindAFirstException) {
  LogCapture log;
  try {
    TScopeExit release([] { throw Exception(u"release failed"); });
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"release failed");
  }
  // With no exception in flight, the release error reached the catch above and nothing was logged.
  EXPECT_TRUE(log.lines.empty());

  try {
    TScopeExit release([] { throw Exception(u"release failed"); });
    throw Exception(u"work failed");
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"work failed");
  }
  // Exactly one entry: the release error, logged while the work error was propagating.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(u"release failed"), String::npos);
  EXPECT_NE(log.lines[0].find(u"release during unwinding"), String::npos);
}

}  // namespace
}  // namespace olvarn
