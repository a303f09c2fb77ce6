// The event front against the real server: requests sent back to back on one connection and
// cut anywhere are answered in order as if sent one by one; hundreds of connections are served
// by a fixed set of threads; a client that stops reading its lists holds up no one else and
// makes the server keep no more than one answer of its.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server_harness.h"

namespace itest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // its allocator keeps freed memory: sizes say little
#else
constexpr bool kSanitized = false;
#endif

Server::Config frontConfig(int eventThreads, int blockingThreads) {
  Server::Config cfg;
  cfg.extra = "requestLog = off\neventThreads = " + std::to_string(eventThreads) +
              "\nblockingThreads = " + std::to_string(blockingThreads) + "\n";
  return cfg;
}

// The reply to a request of kind `type`, read off c and written out as text.
std::string readReply(WireClient& c, uint8_t type) {
  std::ostringstream s;
  switch (type) {
    case kAppendMeasures:
      s << c.ReadAppended();
      break;
    case kGetMetric: {
      auto first = c.Read(1);
      if (!first) return "cut";
      auto rest = c.Read((*first)[0] == kValue ? 6 : 2);
      if (!rest) return "cut";
      s << int{(*first)[0]};
      for (uint8_t b : *rest) s << ' ' << int{b};
      break;
    }
    case kListAllInstantMeasures:
    case kListInstantMeasures:
    case kListCurrentValues: {
      const size_t size = type == kListCurrentValues ? kCurrentValueRecord : kInstantRecord;
      const WireClient::Stream st = c.ReadStream(size);
      s << st.end << " error " << st.error << ":";
      for (const Bytes& r : st.records) {
        if (type == kListCurrentValues)
          s << ' ' << CurrentValueOf(r);
        else
          s << ' ' << InstantOf(r);
      }
      break;
    }
    default:
      s << "status " << c.ReadStatus();
  }
  return s.str();
}

// Requests of every way the front serves them (appends by its event tasks, lists and metric
// changes by its blocking tasks, refusals of both), ending as the metric began: absent.
std::vector<Bytes> pipeline(uint32_t id) {
  return {
      AddMetric(id, kInstant, 2),
      AppendMeasures(id, {{100, 1.5}, {160, 2.5}}),
      ListAllInstant(id),
      AppendMeasures(id, {{220, 3}}),
      GetMetric(id),
      ListCurrentValues({id, 999}),
      AddMetric(id, kInstant, 2),
      AppendMeasures(999, {{1, 1}}),
      AppendMeasures(id, {{220, 4}, {280, 5}}),
      ListInstant(id, 0, 200),
      DeleteMetric(id),
      GetMetric(id),
  };
}

TEST(EventFront, BackToBackRequestsAreAnsweredInOrderWhereverTheirBytesAreCut) {
  Server server(frontConfig(2, 2));
  ASSERT_TRUE(server.Start()) << server.Err();
  const uint32_t id = 7;
  const std::vector<Bytes> reqs = pipeline(id);
  Bytes all;
  for (const Bytes& r : reqs) all.insert(all.end(), r.begin(), r.end());

  // The answers one at a time: each request sent once the answer before it has come.
  std::vector<std::string> want;
  {
    WireClient c(server.Port());
    for (const Bytes& r : reqs) {
      ASSERT_TRUE(c.Send(r));
      want.push_back(readReply(c, r[0]));
    }
  }
  ASSERT_EQ(want[1], "{Written 2, ErrorByte 0, ErrorCode 0}") << "the reference run itself";

  // The same bytes in one send, in two sends cut at every byte, and a byte per send.
  struct Case {
    std::string name;
    std::vector<size_t> cuts;
  };
  std::vector<Case> cases = {{"one send", {}}};
  for (size_t cut = 1; cut < all.size(); ++cut)
    cases.push_back({"cut at " + std::to_string(cut), {cut}});
  Case bytewise{"a byte per send", {}};
  for (size_t cut = 1; cut < all.size(); ++cut) bytewise.cuts.push_back(cut);
  cases.push_back(bytewise);

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WireClient c(server.Port());
    size_t from = 0;
    for (size_t cut : k.cuts) {
      ASSERT_TRUE(c.Send(std::span(all).subspan(from, cut - from)));
      from = cut;
    }
    ASSERT_TRUE(c.Send(std::span(all).subspan(from)));
    for (size_t i = 0; i < reqs.size(); ++i)
      ASSERT_EQ(readReply(c, reqs[i][0]), want[i]) << "answer " << i;
  }
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

// The threads of a process, from /proc.
int threadsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

TEST(EventFront, HundredsOfConnectionsAreServedByAFixedSetOfThreads) {
  Server server(frontConfig(2, 2));
  ASSERT_TRUE(server.Start()) << server.Err();
  constexpr int kConns = 400;
  constexpr int kDrivers = 8;  // test threads, each driving its share of the connections
  constexpr int kRounds = 5;
  {
    WireClient first(server.Port());
    ASSERT_EQ(first.Status(GetMetric(1)), kErrNoMetric);
  }
  const int threadsBefore = threadsOf(server.Pid());
  ASSERT_GT(threadsBefore, 0);

  std::vector<std::unique_ptr<WireClient>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<WireClient>(server.Port()));
    ASSERT_TRUE(conns.back()->Open()) << "connection " << i;
  }
  // Every connection asks before any reads: all of them are open and waiting at once.
  for (int i = 0; i < kConns; ++i)
    ASSERT_TRUE(conns[i]->Send(AddMetric(static_cast<uint32_t>(1000 + i), kInstant, 1)));
  for (int i = 0; i < kConns; ++i) ASSERT_EQ(conns[i]->ReadStatus(), 0) << "connection " << i;
  EXPECT_EQ(threadsOf(server.Pid()), threadsBefore);

  // Appends from all of them at once, each to its own metric, answered on its own connection.
  std::atomic<int> wrong{0};
  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&, d] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = d; i < kConns; i += kDrivers) {
          const uint32_t ts = static_cast<uint32_t>(100 + 60 * (2 * r));
          const Bytes req = AppendMeasures(static_cast<uint32_t>(1000 + i),
                                           {{ts, double(i)}, {ts + 60, double(r)}});
          if (!conns[i]->Send(req)) ++wrong;
        }
        for (int i = d; i < kConns; i += kDrivers)
          if (conns[i]->ReadAppended() != WireClient::Appended{2, 0, 0}) ++wrong;
      }
    });
  }
  for (std::thread& t : drivers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(threadsOf(server.Pid()), threadsBefore);

  for (int i = 0; i < kConns; i += 37) {
    auto got = conns[i]->ListAllInstant(static_cast<uint32_t>(1000 + i));
    ASSERT_TRUE(got.has_value()) << "connection " << i;
    ASSERT_EQ(got->size(), size_t{2 * kRounds});
    EXPECT_EQ(got->front(),
              (Measure{static_cast<uint32_t>(100 + 60 * (2 * kRounds - 1)), double(kRounds - 1)}));
    EXPECT_EQ(got->back(), (Measure{100, double(i)}));
  }
  conns.clear();
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

// The resident size of a process in KiB, from /proc.
int64_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

TEST(EventFront, AClientThatStopsReadingItsListsHoldsUpNoOneElse) {
  // Two blocking tasks: the stalled client's list holds one of them, and the other clients'
  // lists are served by the other.
  Server server(frontConfig(2, 2));
  ASSERT_TRUE(server.Start()) << server.Err();
  constexpr uint32_t kLong = 1;
  constexpr int kMeasures = 40000;  // a list of some 480 KB
  constexpr int kLists = 40;        // asked for at once: 19 MB if the server kept them all
  {
    WireClient c(server.Port());
    ASSERT_EQ(c.Status(AddMetric(kLong, kInstant, 0)), 0);
    for (int from = 0; from < kMeasures; from += 10000) {
      std::vector<Measure> ms;
      for (int i = from; i < from + 10000; ++i)
        ms.push_back({static_cast<uint32_t>(1000 + 60 * i), double(i % 1000)});
      ASSERT_EQ(c.Append(kLong, ms), (WireClient::Appended{10000, 0, 0}));
    }
  }
  const int64_t before = rssKiB(server.Pid());

  // A client with a tiny receive buffer asks for many lists and reads none of them.
  WireClient stalled(server.Port(), 4096);
  Bytes asks;
  for (int i = 0; i < kLists; ++i) {
    const Bytes one = ListAllInstant(kLong);
    asks.insert(asks.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(stalled.Send(asks));

  // Meanwhile the others are served: appends, lists and metric changes.
  WireClient other(server.Port());
  ASSERT_EQ(other.Status(AddMetric(2, kInstant, 1)), 0);
  for (uint32_t t = 1; t <= 20; ++t)
    ASSERT_EQ(other.Append(2, {{t, 0.5}}), (WireClient::Appended{1, 0, 0}));
  auto list = other.ListAllInstant(2);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 20u);
  auto head = other.Call(ListInstant(kLong, 1000, 1000 + 60 * 10), kInstantRecord);
  EXPECT_EQ(head.end, WireClient::End::EndByte);
  EXPECT_EQ(head.records.size(), 10u);

  const int64_t during = rssKiB(server.Pid());
  std::printf("server resident: %lld KiB before, %lld KiB while the client stalls\n",
              static_cast<long long>(before), static_cast<long long>(during));
  if (!kSanitized) {
    EXPECT_LT(during - before, 8 * 1024) << "the stalled client's lists piled up";
  }

  // Every list the stalled client asked for comes whole once it reads.
  for (int i = 0; i < kLists; ++i) {
    const WireClient::Stream st = stalled.ReadStream(kInstantRecord);
    ASSERT_EQ(st.end, WireClient::End::EndByte) << "list " << i;
    ASSERT_EQ(st.records.size(), size_t{kMeasures}) << "list " << i;
  }
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

// A metric with `count` measures a minute apart, most of them on sealed pages: its full list
// is read from the stored pages by a blocking task.
void fillLong(WireClient& c, uint32_t id, int count) {
  ASSERT_EQ(c.Status(AddMetric(id, kInstant, 0)), 0);
  for (int from = 0; from < count; from += 10000) {
    std::vector<Measure> ms;
    for (int i = from; i < std::min(count, from + 10000); ++i)
      ms.push_back({static_cast<uint32_t>(1000 + 60 * i), double(i % 1000)});
    ASSERT_EQ(c.Append(id, ms), (WireClient::Appended{static_cast<int>(ms.size()), 0, 0}));
  }
}

TEST(EventFront, ClientsThatStopReadingLongListsHoldNoBlockingTask) {
  // One blocking task for forty stalled clients: a stalled answer that held its task would
  // hold up every other client's list and metric change until its send timed out.
  Server server(frontConfig(2, 1));
  ASSERT_TRUE(server.Start()) << server.Err();
  constexpr uint32_t kLong = 1;
  constexpr int kMeasures = 170000;  // a list of some 2 MB
  // Three lists each, more than the system's socket buffers take: 80 MB if the server kept
  // what they leave whole.
  constexpr int kStalled = 40, kLists = 3;
  {
    WireClient c(server.Port());
    fillLong(c, kLong, kMeasures);
  }
  const int64_t before = rssKiB(server.Pid());
  std::vector<std::unique_ptr<WireClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<WireClient>(server.Port(), 4096));
    for (int k = 0; k < kLists; ++k) ASSERT_TRUE(stalled.back()->Send(ListAllInstant(kLong)));
  }
  // Each answer has begun: its server side is now stuck on a full socket.
  for (int i = 0; i < kStalled; ++i) ASSERT_TRUE(stalled[i]->Prefetch(1)) << "client " << i;

  WireClient other(server.Port());
  for (uint32_t id = 2; id <= 4; ++id) {
    ASSERT_EQ(other.Status(AddMetric(id, kInstant, 1)), 0);
    ASSERT_EQ(other.Append(id, {{10, 0.5}, {20, 1.5}}), (WireClient::Appended{2, 0, 0}));
    auto list = other.ListAllInstant(id);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<Measure>{{20, 1.5}, {10, 0.5}}));
    ASSERT_EQ(other.Status(DeleteMetric(id)), 0);
  }
  // A list of the stalled clients' metric too, from its stored pages.
  auto part = other.Call(ListInstant(kLong, 1000, 1000 + 60 * 5000), kInstantRecord);
  EXPECT_EQ(part.end, WireClient::End::EndByte);
  EXPECT_EQ(part.records.size(), 5000u);

  const int64_t during = rssKiB(server.Pid());
  std::printf("server resident: %lld KiB before, %lld KiB while %d clients stall\n",
              static_cast<long long>(before), static_cast<long long>(during), kStalled);
  if (!kSanitized) {
    // Each stalled answer keeps its bounded outgoing buffer, its record writer's chunk and
    // its request's stack.
    EXPECT_LT(during - before, kStalled * 1024) << "the stalled answers piled up";
  }

  // Most of them go, by a reset or a close: their requests, set aside mid-stream, end at
  // once. The lists of the others come whole once they read.
  for (int i = 0; i < kStalled; ++i) {
    if (i % 10 == 1) continue;
    if (i % 2)
      stalled[i]->Close();
    else
      stalled[i]->Reset();
  }
  for (int i = 1; i < kStalled; i += 10) {
    for (int k = 0; k < kLists; ++k) {
      const WireClient::Stream st = stalled[i]->ReadStream(kInstantRecord);
      ASSERT_EQ(st.end, WireClient::End::EndByte) << "client " << i << " list " << k;
      ASSERT_EQ(st.records.size(), size_t{kMeasures}) << "client " << i << " list " << k;
      ASSERT_EQ(InstantOf(st.records.front()),
                (Measure{static_cast<uint32_t>(1000 + 60 * (kMeasures - 1)),
                         double((kMeasures - 1) % 1000)}));
      ASSERT_EQ(InstantOf(st.records.back()), (Measure{1000, 0}));
    }
  }
  stalled.clear();
  ASSERT_EQ(other.Status(AddMetric(5, kInstant, 0)), 0);
  EXPECT_EQ(server.Stop(), 0) << server.Err();
  // The clients that reset were gone, no fault of the server's.
  const std::string log = server.Out();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 4000);
}

template <class T>
std::string toText(const T& v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

TEST(EventFront, LongAnswersInAPipelineComeInOrderWhileTheClientReadsSlowly) {
  Server server(frontConfig(2, 2));
  ASSERT_TRUE(server.Start()) << server.Err();
  constexpr uint32_t kLong = 1, kShort = 2;
  // Lists of some 2.4 MB: three of them are more than the system's socket buffers take.
  constexpr int kMeasures = 200000;
  {
    WireClient c(server.Port());
    fillLong(c, kLong, kMeasures);
    ASSERT_EQ(c.Status(AddMetric(kShort, kInstant, 2)), 0);
  }
  const uint32_t newest = 1000 + 60 * (kMeasures - 1);
  // Long lists, appends, short answers and refusals back to back, sent at once.
  const std::vector<Bytes> reqs = {
      ListAllInstant(kLong),
      AppendMeasures(kShort, {{100, 1.5}}),
      ListInstant(kLong, 1000, newest - 60 * 9999),  // all but the newest 10 000
      GetMetric(kShort),
      AppendMeasures(kShort, {{160, 2.5}}),
      ListAllInstant(kLong),
      ListCurrentValues({kShort, kLong, 999}),
      AddMetric(kShort, kInstant, 2),
      ListAllInstant(kShort),
  };
  Bytes all;
  for (const Bytes& r : reqs) all.insert(all.end(), r.begin(), r.end());
  WireClient c(server.Port(), 4096);
  ASSERT_TRUE(c.Send(all));

  const auto longList = [&](size_t count) {
    const WireClient::Stream st = c.ReadStream(kInstantRecord);
    EXPECT_EQ(st.end, WireClient::End::EndByte);
    EXPECT_EQ(st.records.size(), count);
    for (size_t i = 0; i < st.records.size(); i += 997) {
      const uint32_t ts = newest - 60 * static_cast<uint32_t>(i + (kMeasures - count));
      if (InstantOf(st.records[i]).Timestamp != ts) {
        ADD_FAILURE() << "record " << i << " of a list of " << count << ": "
                      << InstantOf(st.records[i]);
        break;
      }
    }
  };
  longList(kMeasures);
  EXPECT_EQ(c.ReadAppended(), (WireClient::Appended{1, 0, 0}));
  {
    // The range list leaves out the newest 10 000: its first record is older.
    const WireClient::Stream st = c.ReadStream(kInstantRecord);
    EXPECT_EQ(st.end, WireClient::End::EndByte);
    ASSERT_EQ(st.records.size(), size_t{kMeasures - 10000});
    EXPECT_EQ(InstantOf(st.records.front()).Timestamp, newest - 60 * 10000);
    EXPECT_EQ(InstantOf(st.records.back()).Timestamp, 1000u);
  }
  const std::string described = readReply(c, kGetMetric);
  EXPECT_EQ(c.ReadAppended(), (WireClient::Appended{1, 0, 0}));
  longList(kMeasures);
  EXPECT_EQ(readReply(c, kListCurrentValues),
            toText(WireClient::End::EndByte) +
                " error 0: " + toText(CurrentValue{kShort, 160, 2.5}) + " " +
                toText(CurrentValue{kLong, newest, double((kMeasures - 1) % 1000)}));
  EXPECT_EQ(c.ReadStatus(), kErrDuplicate);
  EXPECT_EQ(readReply(c, kListAllInstantMeasures), toText(WireClient::End::EndByte) +
                                                       " error 0: " + toText(Measure{160, 2.5}) +
                                                       " " + toText(Measure{100, 1.5}));
  // The metric as a connection of its own describes it.
  WireClient ref(server.Port());
  ASSERT_TRUE(ref.Send(GetMetric(kShort)));
  EXPECT_EQ(described, readReply(ref, kGetMetric));
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

}  // namespace
}  // namespace itest
