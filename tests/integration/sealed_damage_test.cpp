// Damaged sealed pages against the real server: a list that meets one answers with an error
// when nothing of it has been sent yet, and otherwise ends without the end of the stream, so
// that a client never takes a cut answer for a whole one. The server logs the damage and
// goes on serving everything the damage does not touch.

#include <gtest/gtest.h>

#include "sealed_fixture.h"
#include "server_harness.h"

namespace itest {
namespace {

using zolt::proto::Measure;

constexpr uint32_t kID = 3;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One metric alone, so that its pages are numbered in chain order from 1.
class Damage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.Err();
    c = Connect(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->AddMetric({kID, zolt::Instant, 2}));
    ms = Irregular(200000, 9, false, 2);
    ASSERT_TRUE(AppendAll(*c, kID, ms));
    pages = ReadStoredPages(DataPath());
    ASSERT_GT(pages.size(), 130u);
    for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages[i].PrevPageNo, i);
  }

  // Every test damages a page: the check of the stopped server's directory finds it (or,
  // once a deletion dropped the damaged pages, only the pages the deletion could not reach).
  void TearDown() override {
    if (HasFailure()) return;
    EXPECT_EQ(server.Stop(), 0);
    const testsupport::ProgramRun run =
        testsupport::RunProgram(testsupport::ProgramPath("database"), {"-check", server.DataDir()});
    EXPECT_EQ(run.status, checkStatus) << run.out << run.err;
    EXPECT_NE(run.out.find(checkFinds), std::string::npos) << run.out;
  }
  std::string checkFinds = "fault: metric 3: ";
  int checkStatus = 1;

  std::string DataPath() const { return server.DataDir() + "/test.data"; }
  std::string IndexPath() const { return server.DataDir() + "/test.index"; }
  // The range [since, until) of exactly the measures of sealed page no (from 2; the head page
  // for the number after the last).
  zolt::proto::ListInstantMeasuresReq Inside(uint32_t no) const {
    auto oldest = std::upper_bound(ms.begin(), ms.end(), pages[no - 2].Newest,
                                   [](uint32_t t, const Measure& m) { return t < m.Timestamp; });
    return {kID, oldest->Timestamp, no > pages.size() ? UINT32_MAX : pages[no - 1].Newest + 1};
  }
  uint16_t ServerCode(const zolt::client::CallError& e) const {
    return e.ServerError() ? e.ServerError()->Code : 0;
  }

  Server server;
  std::unique_ptr<zolt::client::Connection> c;
  std::vector<Measure> ms;
  std::vector<StoredPage> pages;
};

TEST_F(Damage, AStreamThatHasBegunIsCutAndEverythingElseIsServed) {
  ASSERT_TRUE(FlipBit(DataPath(), 100));  // page 1, the oldest
  auto all = c->ListAllInstantMeasures(kID);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().ServerError(), nullptr) << "not an error reply: " << all.error().Text();
  const std::string out = server.Out();
  EXPECT_EQ(Count(out, "read stored pages of metric 3: " + DataPath() + ": page 1: checksum"), 1u)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);

  // On the wire: whole records of the newest measures in their chunks, then the end of the
  // connection where the end byte would have come.
  {
    WireClient raw(server.Port());
    const WireClient::Stream cut = raw.Call(ListAllInstant(kID), kInstantRecord);
    EXPECT_EQ(cut.end, WireClient::End::Cut);
    EXPECT_FALSE(raw.TimedOut()) << "the server neither ended the stream nor the connection";
    EXPECT_GT(cut.chunks, 0u);
    const std::vector<InstantMeasure> want = InstantAnswer(ms, 0, UINT64_MAX);
    ASSERT_LT(cut.records.size(), want.size());
    for (size_t i = 0; i < cut.records.size(); ++i) {
      const testsupport::wire::Measure m = InstantOf(cut.records[i]);
      ASSERT_EQ(InstantMeasure(m.Timestamp, m.Value), want[i]) << "record " << i;
    }
  }

  // The server goes on: another connection lists the undamaged pages whole.
  c = Connect(server.Port());
  ASSERT_TRUE(c);
  for (uint32_t no : {2u, 60u, static_cast<uint32_t>(pages.size())}) {
    const auto req = Inside(no);
    auto r = c->ListInstantMeasures(req);
    ASSERT_TRUE(r) << no << ": " << r.error().Text();
    EXPECT_FALSE(r->empty());
    EXPECT_EQ(Difference(*r, InstantAnswer(ms, req.Since, req.Until)), "") << no;
  }
  auto get = c->GetMetric(kID);
  ASSERT_TRUE(get && get->has_value());
}

TEST_F(Damage, ANothingSentYetIsAnErrorReplyAndTheConnectionGoesOn) {
  const uint32_t last = static_cast<uint32_t>(pages.size());
  ASSERT_TRUE(FlipBit(DataPath(), int64_t{last - 1} * 8192 + 8185));  // its trailer
  ASSERT_TRUE(FlipBit(DataPath(), int64_t{39} * 8192 + 4000));        // page 40

  // The full list reaches the newest sealed page before any chunk is full: the head page's
  // measures were only buffered, and the reply takes the place of the stream.
  auto all = c->ListAllInstantMeasures(kID);
  ASSERT_FALSE(all);
  EXPECT_EQ(ServerCode(all.error()), zolt::proto::ErrUnexpected) << all.error().Text();
  // A range that lies in page 40 alone, found through the index.
  auto old = c->ListInstantMeasures(Inside(40));
  ASSERT_FALSE(old);
  EXPECT_EQ(ServerCode(old.error()), zolt::proto::ErrUnexpected) << old.error().Text();
  auto cum = c->ListCumulativeMeasures({kID, 0, 100});
  ASSERT_FALSE(cum);
  EXPECT_EQ(ServerCode(cum.error()), zolt::proto::ErrWrongMetricType);

  // The same connection is still in step; undamaged ranges and the head page are served.
  for (uint32_t no : {39u, 41u}) {
    const auto req = Inside(no);
    auto r = c->ListInstantMeasures(req);
    ASSERT_TRUE(r) << no << ": " << r.error().Text();
    EXPECT_EQ(Difference(*r, InstantAnswer(ms, req.Since, req.Until)), "") << no;
  }
  // From the head page's oldest measure on, nothing stored is needed.
  const uint32_t headOldest = Inside(last + 1).Since;
  auto head = c->ListInstantMeasures({kID, headOldest, UINT32_MAX});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(Difference(*head, InstantAnswer(ms, headOldest, UINT32_MAX)), "");
  EXPECT_FALSE(head->empty());

  const std::string out = server.Out();
  EXPECT_EQ(Count(out, DataPath() + ": page " + std::to_string(last) + ": checksum"), 1u) << out;
  EXPECT_EQ(Count(out, DataPath() + ": page 40: checksum"), 1u) << out;
}

TEST_F(Damage, ADamagedIndexPageRefusesTheRangesBelowItOnly) {
  ASSERT_TRUE(FlipBit(IndexPath(), 500));  // the first level-0 page: data pages 1 to 127
  auto old = c->ListInstantMeasures(Inside(50));
  ASSERT_FALSE(old);
  EXPECT_EQ(ServerCode(old.error()), zolt::proto::ErrUnexpected) << old.error().Text();
  EXPECT_EQ(Count(server.Out(), IndexPath() + ": page 1: checksum"), 1u) << server.Out();

  // Ranges found through the level-0 tail, and the full list (which walks the chain), do not
  // read it.
  const auto recent = Inside(static_cast<uint32_t>(pages.size()) - 1);
  auto r = c->ListInstantMeasures(recent);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Difference(*r, InstantAnswer(ms, recent.Since, recent.Until)), "");
  auto all = c->ListAllInstantMeasures(kID);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), ms.size());

  // A deletion that cannot read the index still deletes the metric; the pages below the
  // damage stay allocated, and the log says so.
  ASSERT_TRUE(c->DeleteMetric(kID));
  auto get = c->GetMetric(kID);
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->has_value());
  EXPECT_EQ(Count(server.Out(), "deleteMetric: metric 3: " + IndexPath() + ": page 1: checksum"),
            1u)
      << server.Out();
  checkFinds = "note: data pages neither in use nor free: 127 (first 1), lost space";
  checkStatus = 0;
}

}  // namespace
}  // namespace itest
