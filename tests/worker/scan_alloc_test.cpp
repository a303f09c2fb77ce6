// A scan of the measures a metric holds in memory allocates nothing: the worker reads its
// head page through stream readers it keeps on its stack. This binary replaces the global
// allocation functions to add up what one scan allocates.

#include <gtest/gtest.h>

#include "support/alloc_counter.h"
#include "support/files.h"
#include "support/scripted_worker.h"

namespace zolt::worker {
namespace {

// Adds up what it is fed, keeping nothing.
class Sum final : public atree::WorkerMeasureConsumer {
 public:
  void FeedNoSend(uint32_t ts, double value) override {
    ++count;
    sum += ts + value;
  }
  int count = 0;
  double sum = 0;
};

TEST(ScanMemoryTest, AScanOfTheHeadPageAllocatesNothing) {
  testsupport::TempDir dir;
  testsupport::ScriptedWorker h(dir.Path(), "db", 0);
  ASSERT_EQ(h.AddCommitted(1, Instant, 2), Succeed);
  ASSERT_EQ(h.AppendCommitted(1, testsupport::Series(1000, 10, 500, 1, 0.25)).ResultCode, Succeed);

  // Each kind of scan once first, so that the inbox and the answer list have their room.
  struct Case {
    const char* name;
    bool range;
  };
  for (const Case& c : {Case{"full", false}, Case{"range", true}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      Sum fed;
      auto fullCh = inbox::NewResultCh<FullScanResult>();
      auto rangeCh = inbox::NewResultCh<RangeScanResult>();
      testsupport::StartCountingAllocations();
      if (c.range)
        h.inbox.Push(RangeScanReq{1, 1500, 5000, Instant, &fed, rangeCh});
      else
        h.inbox.Push(FullScanReq{1, Instant, &fed, fullCh});
      h.Serve();
      const size_t total = testsupport::StopCountingAllocations().total;
      EXPECT_EQ(c.range ? rangeCh->Receive().ResultCode : fullCh->Receive().ResultCode, QueryDone);
      EXPECT_EQ(fed.count, c.range ? 351 : 500);
      if (round == 1) {
        EXPECT_EQ(total, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace zolt::worker
