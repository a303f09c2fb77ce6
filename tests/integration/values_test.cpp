// Values a metric cannot hold, over the wire against the running server: the cases
// are refused with InvalidValue after the measures before them, and what was stored lists
// back as sent, also after a restart.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "server_harness.h"

namespace itest {
namespace {

TEST(Values, UnholdableValuesAreRefusedAfterThePrefixAndTheRestListsAsSent) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Err();
  {
    WireClient c(server.Port());
    ASSERT_EQ(c.Status(AddMetric(1, kInstant, 2)), 0);
    ASSERT_EQ(c.Status(AddMetric(2, kInstant, 0)), 0);
    ASSERT_EQ(c.Status(AddMetric(3, kCumulative, 7)), 0);
    ASSERT_EQ(c.Status(AddMetric(4, kInstant, 1)), 0);

    // Stored as other numbers before: 1e20 at 2 digits, and 5.0 after it in the same page.
    EXPECT_EQ(c.Append(1, {{10, 1.25}, {20, 99999999999999999999.0}, {30, 5.0}}),
              (WireClient::Appended{1, kErrInvalidValue, 0}));
    EXPECT_EQ(c.Append(1, {{30, 5.0}}), (WireClient::Appended{1, 0, 0}));
    EXPECT_EQ(c.Append(2, {{10, 9223372036854775807.0}}),
              (WireClient::Appended{0, kErrInvalidValue, 0}));
    EXPECT_EQ(c.Append(2, {{10, 1e300}}), (WireClient::Appended{0, kErrInvalidValue, 0}));
    EXPECT_EQ(c.Append(2, {{10, std::nan("")}, {20, 1}}),
              (WireClient::Appended{0, kErrInvalidValue, 0}));
    // A counter of 1e12 at 7 digits is 10^19 units; 2e12 would pass 2^64.
    EXPECT_EQ(c.Append(3, {{10, 1000000000000.0}, {20, 2000000000000.0}}),
              (WireClient::Appended{1, kErrInvalidValue, 0}));
    // An offset past the signed range from the page's base.
    EXPECT_EQ(c.Append(4, {{10, -9e17}, {20, 9e17}}),
              (WireClient::Appended{1, kErrInvalidValue, 0}));
  }
  auto check = [&] {
    WireClient c(server.Port());
    // Newest first.
    EXPECT_EQ(c.ListAllInstant(1), (std::vector<Measure>{{30, 5.0}, {10, 1.25}}));
    EXPECT_EQ(c.ListAllInstant(2), std::vector<Measure>{});
    EXPECT_EQ(c.ListAllCumulative(3), (std::vector<CumulativeMeasure>{{10, 1e12, 0}}));
    EXPECT_EQ(c.ListAllInstant(4), (std::vector<Measure>{{10, -9e17}}));
  };
  check();
  ASSERT_EQ(server.Stop(), 0) << server.Err();
  ASSERT_TRUE(server.Start()) << server.Err();
  check();
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

}  // namespace
}  // namespace itest
