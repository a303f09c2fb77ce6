// The head page grows in memory with its streams, but what leaves the worker must be what a
// whole page from the start gives: the same log bytes for every append, the same sealed
// page, the same snapshot bytes and the same lists, at every size the buffer passes through,
// after a deletion of the measures and after a restart from a snapshot or from the log.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "recovery/recovery.h"
#include "snapshot/snapshot.h"
#include "storage/head_page.h"
#include "support/files.h"
#include "support/metric_shape.h"
#include "support/scripted_worker.h"
#include "worker/worker.h"
#include "zolt/filenames.h"

namespace zolt::worker {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::Collect;
using testsupport::Fed;

Bytes BytesOf(std::span<const uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

// The head page as it was kept before it grew: a whole page from the first measure on. It
// says what each one-measure append must log and which page it must seal.
class WholePage {
 public:
  WholePage(MetricType t, uint8_t digits) : type(t), digits(digits) { reset(); }

  // What appending one measure logs: the bytes after the rewinds, or the sealed page and
  // the new head page's streams.
  struct Logged {
    int tRewind = 0, vRewind = 0;
    Bytes ts, vs;
    std::optional<Bytes> sealed;
  };
  Logged Append(const proto::Measure& m) {
    Logged out;
    uint8_t tmp[enc::tmpTimeSize + enc::tmpValueSize];
    const std::span<uint8_t> tTmp(tmp, enc::tmpTimeSize);
    const std::span<uint8_t> vTmp(tmp + enc::tmpTimeSize, enc::tmpValueSize);
    TimeEvaluationReport tr = ts->Evaluate(tTmp, m.Timestamp);
    ValueEvaluationReport vr = vs->Evaluate(vTmp, m.Value);
    if (tr.TotalSpace + vr.TotalSpace > storage::DataPagePayloadSize) {
      ts->ReplaceSinceWithUntil();
      out.sealed = *page;
      reset();
      tr = ts->Evaluate(tTmp, m.Timestamp);
      vr = vs->Evaluate(vTmp, m.Value);
    }
    ts->Append(tr.RewindOffset, tTmp.first(tr.ChangeSize), m.Timestamp);
    vs->Append(vr.RewindOffset, vTmp.first(vr.ChangeSize), m.Value, vr.Delta);
    out.tRewind = tr.RewindOffset;
    out.vRewind = vr.RewindOffset;
    out.ts = BytesOf(ts->Tail(out.sealed ? 0 : tr.Offset));
    out.vs = BytesOf(vs->Tail(out.sealed ? 0 : vr.Offset));
    return out;
  }
  void reset() {
    page = std::make_unique<Bytes>(storage::DataPageSize, 0);
    const std::span<uint8_t> payload(page->data(), storage::DataPagePayloadSize);
    ts.emplace(payload);
    vs.emplace(type, digits, payload);
  }
  Bytes Timestamps() const { return BytesOf(ts->Tail(0)); }
  Bytes Values() const { return BytesOf(vs->Tail(0)); }
  int Size() const { return ts->Size() + vs->Size(); }

 private:
  const MetricType type;
  const uint8_t digits;
  std::unique_ptr<Bytes> page;
  std::optional<enc::TimeDeltaCompressor> ts;
  std::optional<enc::ValueDeltaCompressor> vs;
};

// Measures whose deltas and values vary enough to pass every literal and run form.
std::vector<proto::Measure> Measures(MetricType t, size_t n) {
  std::vector<proto::Measure> out;
  uint32_t ts = 1000;
  double v = 0;
  for (size_t i = 0; i < n; ++i) {
    ts += (i % 5 < 3) ? 60 : 1 + static_cast<uint32_t>((i * 7919) % 5000);
    const double step = static_cast<double>((i * 104729) % 100003);
    v = t == Cumulative ? v + step : ((i % 3 == 0) ? -step : step);
    out.push_back({ts, v});
  }
  return out;
}

// The metric's snapshot file as the worker's record writes it, and the metrics read back:
// by the snapshot reader alone, or by a start-up recovery from the snapshot (which reads the
// head streams whole once, so that the worker resumes them without reading them again).
struct Snapshot {
  Bytes file;
  storage::ReplayMetrics metrics;
};
Snapshot SnapshotOf(const snapshot::MetricRecord& rec, bool recover) {
  testsupport::TempDir dir;
  const std::string path = GetSnapshotFilePath(dir.Path(), "db", 1);
  snapshot::RecordList list(std::span(&rec, 1));
  snapshot::WriteSnapshotIn in;
  in.Metrics = &list;
  EXPECT_TRUE(snapshot::writeSnapshot(path, in).has_value());
  Snapshot out{testsupport::ReadBytes(path), {}};
  if (recover) {
    auto r = recovery::Recovery(dir.Path(), "db");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (r) out.metrics = std::move(r->ReplayMetrics);
    return out;
  }
  auto back = snapshot::ReadSnapshot(path);
  EXPECT_TRUE(back.has_value());
  if (back) out.metrics = std::move(back->Metrics);
  return out;
}

struct Case {
  const char* name;
  MetricType type;
  uint8_t digits;
};

class HeadGrowthTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fresh({});
    ASSERT_EQ(w->AddCommitted(1, GetParam().type, GetParam().digits), Succeed);
  }
  void fresh(storage::ReplayMetrics metrics) {
    w = std::make_unique<testsupport::ScriptedWorker>("/nonexistent", "test", 0,
                                                      std::move(metrics));
  }
  const Metric& metric() const { return *w->w->FindMetric(1); }
  std::vector<Fed> list() {
    Collect c;
    auto ch = inbox::NewResultCh<FullScanResult>();
    w->inbox.Push(FullScanReq{1, GetParam().type, &c, ch});
    w->Serve();
    (void)ch->Receive();
    return c.got;
  }
  // Appends one measure, checks what it logs against the whole page, commits it.
  void appendAndCompare(const proto::Measure& m, WholePage& want) {
    const WholePage::Logged logged = want.Append(m);
    auto ch = w->Append(1, {m});
    w->Serve();
    auto items = w->TakeItems();
    ASSERT_EQ(items.size(), 1u);
    if (logged.sealed) {
      auto* g = std::get_if<storage::MeasuresAppendWithGrow>(&items[0]);
      ASSERT_NE(g, nullptr);
      ASSERT_EQ(g->DataPages.size(), 1u);
      EXPECT_EQ(*g->DataPages[0].Content, *logged.sealed);
      EXPECT_EQ(BytesOf(g->TailTimestamps), logged.ts);
      EXPECT_EQ(BytesOf(g->TailValues), logged.vs);
      ++sealed;
    } else {
      auto* a = std::get_if<storage::MeasuresAppend>(&items[0]);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->TimestampsRewindOffset, logged.tRewind);
      EXPECT_EQ(a->ValuesRewindOffset, logged.vRewind);
      EXPECT_EQ(BytesOf(a->Timestamps), logged.ts);
      EXPECT_EQ(BytesOf(a->Values), logged.vs);
      // The log's record replayed over the metric recovery rebuilds.
      if (replayed) {
        ASSERT_TRUE(replayed->MeasuresAppend(
            storage::MeasuresAppendRecord{1, a->TimestampsRewindOffset, BytesOf(a->Timestamps),
                                          a->ValuesRewindOffset, BytesOf(a->Values)}));
      }
    }
    w->Commit(std::move(items));
    ASSERT_EQ(ch->Receive().WrittenCount, 1);
    if (logged.sealed) replayed.reset();
  }
  // The streams, the snapshot bytes and the list of the head page against the whole page's;
  // then the worker starts again from the snapshot.
  void compareAndRestart(const WholePage& want, std::span<const proto::Measure> head) {
    const testsupport::Shape got = testsupport::ShapeOf(metric());
    EXPECT_EQ(got.timestamps, want.Timestamps());
    EXPECT_EQ(got.values, want.Values());
    if (replayed) {
      EXPECT_EQ(testsupport::ShapeOf(*replayed).timestamps, want.Timestamps());
      EXPECT_EQ(testsupport::ShapeOf(*replayed).values, want.Values());
    }
    const Bytes ts = want.Timestamps(), vs = want.Values();
    const Snapshot whole = SnapshotOf(
        snapshot::MetricRecord{
            1, GetParam().type, GetParam().digits, metric().LastPageNo(), ts, vs, {}},
        false);
    std::vector<uint8_t> scratch;
    // Every other restart goes through the whole recovery.
    Snapshot mine = SnapshotOf(metric().SnapshotRecord(1, scratch), ++restarts % 2 == 0);
    EXPECT_EQ(mine.file, whole.file);

    std::vector<Fed> wantList;
    for (auto it = head.rbegin(); it != head.rend(); ++it)
      wantList.push_back({it->Timestamp, it->Value});
    EXPECT_EQ(list(), wantList);

    ASSERT_EQ(mine.metrics.count(1), 1u);
    replayed = mine.metrics.at(1);
    const uint32_t nextPageNo = w->nextPageNo;
    fresh(std::move(mine.metrics));
    w->nextPageNo = nextPageNo;
    EXPECT_EQ(list(), wantList);
  }

  std::unique_ptr<testsupport::ScriptedWorker> w;
  // The metric as recovery would rebuild it from the last restart's snapshot and the log
  // after it, until a page is sealed.
  std::optional<storage::ReplayMetric> replayed;
  int sealed = 0;
  int restarts = 0;
};

// Every size from empty to past the first sealed page, one measure at a time; at each step
// of the buffer (and empty, one measure, full and just sealed) the state is compared and the
// worker restarted from a snapshot. Then the measures are deleted and the page starts over.
TEST_P(HeadGrowthTest, EveryStepLogsSealsAndSnapshotsWhatAWholePageDoes) {
  const auto ms = Measures(GetParam().type, 6000);
  WholePage want(GetParam().type, GetParam().digits);
  size_t headFrom = 0;
  int checks = 0;
  compareAndRestart(want, {});
  size_t step = 0;
  for (size_t i = 0; i < ms.size() && sealed < 2; ++i) {
    const int sealedBefore = sealed;
    ASSERT_NO_FATAL_FAILURE(appendAndCompare(ms[i], want));
    const bool justSealed = sealed > sealedBefore;
    if (justSealed) headFrom = i;  // the new head page starts with this measure
    // The first measure, each crossing of a buffer step, the last measures before a seal
    // and the first after one.
    bool check = i == 0 || justSealed;
    while (step < std::size(storage::headBufferSteps) - 1 &&
           want.Size() > storage::headBufferSteps[step]) {
      check = true;
      ++step;
    }
    if (justSealed) step = 0;
    const bool lastBeforeSeal =
        i + 1 < ms.size() && want.Size() + 18 > storage::DataPagePayloadSize;
    if (check || lastBeforeSeal) {
      SCOPED_TRACE(testing::Message()
                   << "after measure " << i << ", " << want.Size() << " stream bytes");
      ASSERT_NO_FATAL_FAILURE(
          compareAndRestart(want, std::span(ms).subspan(headFrom, i + 1 - headFrom)));
      ++checks;
    }
  }
  EXPECT_EQ(sealed, 2);
  EXPECT_GE(checks, 2 * static_cast<int>(std::size(storage::headBufferSteps)));

  // Deleting the measures empties the head page; the next measure starts a page as a whole
  // empty page does.
  auto del = inbox::NewResultCh<DeleteMeasuresResult>();
  w->inbox.Push(DeleteMeasuresReq{1, 0, del});
  w->Serve();
  w->CommitAll();
  (void)del->Receive();
  if (replayed) replayed->MeasuresDelete();
  WholePage afresh(GetParam().type, GetParam().digits);
  compareAndRestart(afresh, {});
  const proto::Measure one{10, 5};
  ASSERT_NO_FATAL_FAILURE(appendAndCompare(one, afresh));
  compareAndRestart(afresh, std::span(&one, 1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeadGrowthTest,
                         ::testing::Values(Case{"instant", Instant, 0},
                                           Case{"cumulative", Cumulative, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolt::worker
