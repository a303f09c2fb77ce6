// The command line and configuration of `play`, and the request sequence against a scripted
// server: what it sends, what it prints and how it ends.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "scripted_server.h"
#include "support/files.h"
#include "support/process.h"

namespace play::testing {
namespace {

using testsupport::ProgramPath;
using testsupport::ProgramRun;
using testsupport::RunProgram;
using testsupport::TempDir;

using zolt::client::testing::Exchange;
using zolt::client::testing::ScriptedServer;
using Bytes = std::vector<uint8_t>;

// The expected usage text is kept in three pieces, because the line with the program's own path
// between the example and the flag can only be built at run time.
const std::string kUsageHead = "Marvek project. Example requests. Version: 1.0\n";
const std::string kUsageExample = "\nrequests.ini example:\n\ndatabaseAddr    = :12345\n\n";
const std::string kFlagLine =
    "  -c string\n    \tpath to *.ini config file (default \"requests.ini\")\n";

// rfind limited to position 0 compares at the start only and does not scan the rest of the string.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The fatal line: "YYYY/MM/DD HH:MM:SS " and the message.
void ExpectFatalLine(const std::string& err, const std::string& message) {
  // The stamp takes 20 characters: 10 for the date, a space, 8 for the time, a space. The length
  // check guards the indexing below, and comparing everything from 20 on means that nothing may
  // follow the message.
  ASSERT_GE(err.size(), 20u) << err;
  EXPECT_EQ(err[4], '/') << err;
  EXPECT_EQ(err[7], '/') << err;
  EXPECT_EQ(err[13], ':') << err;
  EXPECT_EQ(err.substr(20), message) << err;
}

// Help counts as success with status 0, a malformed line ends with 2; both print the usage to the
// error output, and a malformed line puts its complaint first.
TEST(PlayCommandLine, HelpAndMalformedLines) {
  const std::string play = ProgramPath("play");
  for (const char* help : {"-h", "-help", "--help"}) {
    ProgramRun r = RunProgram(play, {help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_TRUE(StartsWith(r.err, kUsageHead)) << r.err;
    EXPECT_NE(
        r.err.find(kUsageExample + "Usage:\n\t" + play + " -c path/to/config.ini\n\n" + kFlagLine),
        std::string::npos)
        << r.err;
  }
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The message names the flag with a single dash and without its value, so "--config=a.ini" is
  // reported as -config.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--config=a.ini"}, "flag provided but not defined: -config"},
  };
  for (const auto& c : cases) {
    ProgramRun r = RunProgram(play, c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_TRUE(StartsWith(r.err, c.line + "\n" + kUsageHead)) << r.err;
  }
}

// Configuration failures end with status 1 and one dated line, unlike malformed command lines,
// which end with 2 and the usage.
TEST(PlayCommandLine, ConfigurationFailures) {
  const std::string play = ProgramPath("play");
  TempDir dir;
  {
    ProgramRun r = RunProgram(play, {"-c", dir.Path() + "/missing.ini"});
    EXPECT_EQ(r.status, 1);
    ExpectFatalLine(r.err, "open " + dir.Path() + "/missing.ini: No such file or directory\n");
  }
  // A missing or empty databaseAddr: the dial fails and names the empty address.
  for (const char* ini : {"[other]\ndatabaseAddr = :1\n", "databaseAddr =\n"}) {
    // In the first text the key stands under [other], so it does not count as the top-level
    // databaseAddr and the address stays empty, just as in the second.
    const std::string path = dir.Write("requests.ini", ini);
    ProgramRun r = RunProgram(play, {"-c=" + path});
    EXPECT_EQ(r.status, 1) << ini;
    ExpectFatalLine(r.err, "client.Connect(): dial tcp: missing address\n");
    EXPECT_EQ(r.out, "");
  }
  {
    const std::string path = dir.Write("bad.ini", "databaseAddr = :1\nthis is not ini\n");
    ProgramRun r = RunProgram(play, {"-c", path});
    EXPECT_EQ(r.status, 1);
    ExpectFatalLine(r.err, path + ": parse error on line 2\n");
  }
}

// ---- the request sequence against a scripted server ----------------------------------------

constexpr size_t kMeasures = 62 * 96;
// The header takes 7 bytes: the request code, a 4-byte metric ID and a 2-byte count. Each measure
// takes 12: a 4-byte timestamp and an 8-byte value. For 62 * 96 = 5952 measures that makes 71431
// bytes.
constexpr size_t kAppendSize = 7 + 12 * kMeasures;

// Builds messages byte by byte, low byte first whatever the host's order is. Each method returns
// the object, so calls can be chained: u32(10001) adds 0x11, 0x27, 0, 0.
struct B {
  Bytes b;
  B& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  B& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  B& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  // Sends the bit pattern of the double, lower half first, so no precision is lost.
  B& f64(double v) {
    const uint64_t u = std::bit_cast<uint64_t>(v);
    return u32(static_cast<uint32_t>(u)).u32(static_cast<uint32_t>(u >> 32));
  }
};

// Request code 6, metric 10001 with its low byte first, type 1 (cumulative) and 2 fractional
// digits.
const Bytes kAddRequest = {6, 0x11, 0x27, 0, 0, 1, 2};

// A list answer of 20 records in two chunks: 2024-01-01 00:20 UTC and one per minute back.
Bytes ListReply() {
  // Each chunk is 255, a 4-byte record count and the records; 254 ends the list. k runs on from 0
  // to 19 across the chunks, so the second continues where the first stopped. Two chunks check
  // that `play` joins them.
  B b;
  for (int chunk = 0; chunk < 2; ++chunk) {
    b.u8(255).u32(10);
    for (int i = 0; i < 10; ++i) {
      const int k = chunk * 10 + i;
      b.u32(1704068400 - 60 * k).f64(100.0 - k * 1.25).f64(1.25);
    }
  }
  b.u8(254);
  return b.b;
}

struct Sequence {
  ProgramRun run;
  std::vector<Bytes> requests;
};

// Runs `play` once against the script. The server exists before the configuration is written,
// because its address goes into the file, and the requests are collected after the program has
// ended. TZ=UTC makes the printed times predictable.
Sequence RunAgainst(std::vector<Exchange> script) {
  ScriptedServer srv(std::move(script));
  TempDir dir;
  const std::string addr = srv.Address();
  const std::string ini = dir.Write("requests.ini", "databaseAddr = " + addr + "\n");
  Sequence s;
  s.run = RunProgram(ProgramPath("play"), {"-c", ini}, {.env = {"TZ=UTC"}});
  s.requests = srv.Requests();
  return s;
}

TEST(PlaySequence, SendsTheRequestsAndPrintsTheAnswers) {
  // Each exchange pairs the length of the expected request with the reply. 252 is plain success
  // and 251 leads a result: the metric's ID, type and digits for the second request, the stored
  // count and an error code for the third.
  Sequence s = RunAgainst({
      {kAddRequest.size(), {252}},
      {5, B().u8(251).u32(10001).u8(1).u8(2).b},
      {kAppendSize, B().u8(251).u16(static_cast<uint16_t>(kMeasures)).u8(0).b},
      {5, ListReply()},
  });
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_EQ(s.run.err, "");

  // The script has four exchanges; the fifth entry must be empty, so nothing was sent after the
  // list request.
  ASSERT_EQ(s.requests.size(), 5u);
  EXPECT_EQ(s.requests[0], kAddRequest);
  EXPECT_EQ(s.requests[1], (Bytes{5, 0x11, 0x27, 0, 0}));
  EXPECT_EQ(s.requests[3], (Bytes{88, 0x11, 0x27, 0, 0}));
  EXPECT_TRUE(s.requests[4].empty());

  // The append: one request of 5952 quarter-hourly readings of a growing counter.
  const Bytes& app = s.requests[2];
  ASSERT_EQ(app.size(), kAppendSize);
  // The count is 0x40, 0x17 with the low byte first: 0x1740 = 5952.
  EXPECT_EQ((Bytes(app.begin(), app.begin() + 7)), (Bytes{11, 0x11, 0x27, 0, 0, 0x40, 0x17}));
  uint32_t prevTs = 0;
  double prevValue = -1;
  for (size_t i = 0; i < kMeasures; ++i) {
    const uint8_t* p = app.data() + 7 + 12 * i;
    uint32_t ts;
    uint64_t bits;
    // The records start at offset 7 and are not aligned, so the bytes are copied out. They are
    // taken in host order, which agrees with the message on a little-endian machine.
    std::memcpy(&ts, p, 4);
    std::memcpy(&bits, p + 4, 8);
    const double value = std::bit_cast<double>(bits);
    const int minute = static_cast<int>(ts % 3600 / 60);
    ASSERT_EQ(ts % 60, 0u) << i;
    // Readings fall on minutes 14, 29, 44 and 59, which all leave 14 when divided by 15.
    ASSERT_EQ(minute % 15, 14) << i;
    if (i == 0) {
      EXPECT_EQ(value, 0.0);
    } else {
      ASSERT_EQ(ts - prevTs, 900u) << i;
      ASSERT_GE(value, prevValue) << i;
      ASSERT_LT(value - prevValue, 1.0) << i;
    }
    prevTs = ts;
    prevValue = value;
  }

  const std::string& out = s.run.out;
  // The "arr" line shows kAddRequest in decimal: 0x11 is 17 and 0x27 is 39. Each chunk of the list
  // answer gives one "code 255" pair of lines and the end mark one "code 254" pair.
  const std::string want =
      "Connected to database\n"
      "arr [6 17 39 0 0 1 2]\nSUCCESS\n"
      "\nCumulative metric 10001 added\n"
      "\n\tGetMetric:\n\t  metricID: 10001\n\t  metricType: cumulative\n\t  fracDigits: 2\n\t"
      "\nAppended 5952 measures for the metric 10001: count=5952, errorCode=0\n"
      "code 255\nRespPartOfValue\ncode 255\nRespPartOfValue\ncode 254\nRespEndOfValue\n"
      "\nListAllCumulativeMeasures (last 15 items):\n"
      "[{Timestamp:1704068400 Value:100 Total:1.25} {Timestamp:1704068340 Value:98.75 "
      "Total:1.25}";
  EXPECT_TRUE(StartsWith(out, want)) << out.substr(0, 600);
  // The last 15 of the 20 records, in list order, in local (here UTC) time.
  std::string tail;
  // k = 5 gives 00:15 with 100 - 6.25 = 93.75, and k = 19 gives 00:01 with 76.25.
  for (int k = 5; k < 20; ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "  2024-01-01 00:%02d:00 => %.2f\n", 20 - k, 100.0 - k * 1.25);
    tail += line;
  }
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The first dated line must directly follow the closing bracket; the comparison of the tail
  // alone would also accept extra lines before it.
  EXPECT_NE(out.find("Total:1.25}]\n  2024-01-01 00:15:00 => 93.75\n"), std::string::npos);
}

TEST(PlaySequence, FailuresEndWithTheFatalLine) {
  struct Case {
    const char* name;
    std::vector<Exchange> script;
    std::string fatal;
  };
  // 253 leads a refusal and the next byte is its error code. Code 1 is worded differently by step:
  // GetMetric reports the metric as not found, AppendMeasures prints NoMetric. In "list cut short"
  // only 2 of the 4 count bytes arrive.
  const std::vector<Case> cases = {
      {"duplicate", {{7, {253, 2, 0}}}, "conn.AddMetric: 2: Duplicate\n"},
      {"missing metric",
       {{7, {252}}, {5, {253, 1, 0}}},
       "conn.GetMetric: metric 10001 not found\n"},
      {"get refused", {{7, {252}}, {5, {253, 9, 0}}}, "conn.GetMetric: 9: Unexpected\n"},
      {"append refused",
       {{7, {252}}, {5, {251, 0x11, 0x27, 0, 0, 1, 2}}, {kAppendSize, {253, 1, 0}}},
       "conn.AppendMeasures: 1: NoMetric\n"},
      {"list cut short",
       {{7, {252}},
        {5, {251, 0x11, 0x27, 0, 0, 1, 2}},
        {kAppendSize, {251, 0x40, 0x17, 0}},
        {5, {255, 1, 0}, 0, true}},
       "conn.ListAllCumulativeMeasures: read records qty: EOF\n"},
      {"server gone", {{7, {}, 0, true}}, "conn.AddMetric: EOF\n"},
  };
  for (const auto& c : cases) {
    Sequence s = RunAgainst(c.script);
    EXPECT_EQ(s.run.status, 1) << c.name;
    ExpectFatalLine(s.run.err, c.fatal);
    // The connection message comes first in every case, so these failures happen after a
    // successful dial.
    EXPECT_TRUE(StartsWith(s.run.out, "Connected to database\n")) << c.name;
  }
}

TEST(PlaySequence, PartlyRefusedAppendIsNotAFailure) {
  // The server stores 100 measures and reports error 5. `play` prints both numbers and still sends
  // the list request, which is answered by the end mark alone and so prints as an empty list.
  Sequence s = RunAgainst({
      {7, {252}},
      {5, {251, 0x11, 0x27, 0, 0, 1, 2}},
      {kAppendSize, {251, 100, 0, 5}},
      {5, {254}},
  });
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_NE(s.run.out.find("\nAppended 5952 measures for the metric 10001: count=100, "
                           "errorCode=5\n"),
            std::string::npos)
      << s.run.out;
  EXPECT_TRUE(s.run.out.ends_with("\nListAllCumulativeMeasures (last 15 items):\n[]\n"))
      << s.run.out;
}

}  // namespace
}  // namespace play::testing
