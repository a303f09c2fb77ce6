/*
 * Exercises the client's calls over real connections to a scripted server. A script is a list of
 * exchanges, each giving the size of the request to wait for and the bytes to answer with, and
 * optionally a piece size for sending them and a flag that ends the connection afterwards. The
 * usual test dials, makes its calls in script order and checks the decoded results; many then
 * close the connection and compare the recorded request bytes. Because one connection carries
 * several exchanges, a reply read too short or too long shows up as a failure in the next call.
 * The small builders at the top and before the later groups spell out the wire format by hand, so
 * the client is not checked against its own encoder.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include <bit>
#include <cstdio>

#include "log/log.h"
#include "scripted_server.h"

namespace zolt::client {
namespace {

using testing::B;
using testing::Bytes;
using testing::Exchange;
using testing::ScriptedServer;

// The whole reply to a successful add or delete: one code byte with no body.
const Bytes kSuccess = {252};
// Closes a streamed list. Sent on its own, with no chunk before it, it is an empty list and not an
// error.
const Bytes kEnd = {254};
// An error reply is three bytes, 253 and a two-byte code. It may stand in for a single value or
// for a stream.
Bytes ErrorReply(uint16_t code) {
  return B().u8(253).u16(code);
}
// One code byte and a four-byte ID, which is why the scripts give 5 as the size of a get request.
Bytes GetMetricRequest(uint32_t id) {
  return B().u8(5).u32(id);
}
// A seven-byte reply. Type 1 is decoded as Cumulative and type 2 as Instant in the tests below.
Bytes MetricValue(uint32_t id, uint8_t type, uint8_t digits) {
  return B().u8(251).u32(id).u8(type).u8(digits);
}
// Builds a five-byte head, 255 and the record count, then 20 bytes per record. The end code is
// left out so that tests can join chunks or cut them short.
Bytes CumulativeChunk(const std::vector<CumulativeMeasure>& recs) {
  B b;
  b.u8(255).u32(static_cast<uint32_t>(recs.size()));
  for (const auto& r : recs) b.u32(r.Timestamp).f64(r.Value).f64(r.Total);
  return b;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. The connection is moved out to the caller, who owns it.
std::unique_ptr<Connection> Dial(const ScriptedServer& srv) {
  auto c = Connect(srv.Address());
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

TEST(ClientError, TextIsCodeAndName) {
  struct Case {
    uint16_t code;
    const char* text;
  };
  // A code without a name still prints its number and the colon, as 0, 13 and 65535 do, so an
  // unfamiliar code stays readable in a message.
  const Case cases[] = {
      {1, "1: NoMetric"},        {2, "2: Duplicate"},
      {3, "3: WrongMetricType"}, {8, "8: InvalidRange"},
      {9, "9: Unexpected"},      {0, "0: "},
      {10, "10: InvalidValue"},  {11, "11: NotPrimary"},
      {12, "12: NotReplicated"}, {13, "13: "},
      {65535, "65535: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error::FromCode(c.code).Text(), c.text);
    // A server error converts to the general call error and keeps its code. ServerError() is how a
    // caller tells a refusal by the server from a local failure, for which it returns null.
    CallError ce = Error::FromCode(c.code);
    ASSERT_NE(ce.ServerError(), nullptr);
    EXPECT_EQ(ce.ServerError()->Code, c.code);
    EXPECT_EQ(ce.Text(), c.text);
  }
  CallError local = bin::ErrEOF;
  EXPECT_EQ(local.ServerError(), nullptr);
  EXPECT_TRUE(local.IsEOF());
}

// A server that accepts and never answers: the call fails once the reply timeout has passed,
// and says so.
TEST(Client, AServerThatNeverAnswersTimesOut) {
  // The cut flag is not set here, so the connection stays open and the wait has to end by the
  // timeout. With the flag set, the call would report EOF instead.
  ScriptedServer srv({testing::Exchange{.requestSize = 5, .reply = {}}});
  // The short reply limit keeps the test quick, and the same 200 appears in the message expected
  // below. Connecting has its own, longer limit.
  auto c = Connect(srv.Address(), Timeouts{.Connect = std::chrono::seconds(10),
                                           .Reply = std::chrono::milliseconds(200)});
  ASSERT_TRUE(c) << c.error().Text();
  auto m = (*c)->GetMetric(9);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().Text().find(": no reply within 200 ms"), std::string::npos)
      << m.error().Text();
}

TEST(Client, AddressesAreCheckedBeforeAnyLookUp) {
  // The host may be empty, a name, an IPv4 address or a bracketed IPv6 address. Ports 1 and 65535
  // are the two ends of the accepted range.
  for (const char* good : {":12345", "localhost:1", "127.0.0.1:65535", "[::1]:80"})
    EXPECT_TRUE(CheckAddress(good).has_value()) << good;
  // The port cases fall on both sides of the range: 0 is below it and 99999 above. An address with
  // several colons needs brackets, since otherwise the port cannot be told from the host.
  const struct {
    const char* address;
    const char* text;
  } bad[] = {
      {"12345", "address 12345: missing port in address"},
      {":99999", "address :99999: port 99999 is not a number from 1 to 65535"},
      {"h:0", "address h:0: port 0 is not a number from 1 to 65535"},
      {"h:x1", "address h:x1: port x1 is not a number from 1 to 65535"},
      {"[::1", "address [::1: missing ']' in address"},
      {"a:b:1", "address a:b:1: too many colons in address"},
  };
  for (const auto& b : bad) {
    auto r = CheckAddress(b.address);
    ASSERT_FALSE(r.has_value()) << b.address;
    EXPECT_EQ(r.error().Text(), b.text);
  }
}

TEST(Client, ErrorReplyKeepsTheConnectionInStep) {
  // add (duplicate), get (value), append to a missing metric (error 1), get (missing: no
  // metric, no error), add (success): each reply read whole, so the next one lines up.
  const proto::AddMetricReq add{10001, Cumulative, 2};
  // Multi-byte numbers go out low byte first: 10001 is 0x2711 and is sent as 0x11 0x27 0 0. The 6
  // is the request code, the 1 the Cumulative type and the last 2 the digits.
  const Bytes addBytes = {6, 0x11, 0x27, 0, 0, 1, 2};
  const proto::AppendMeasuresReq append{77, {{1000, 1.5}, {1060, 2.5}}};
  // A seven-byte head of code, ID and two-byte count, then 12 bytes per measure: 7 + 2 * 12 = 31
  // bytes.
  const Bytes appendBytes = B().u8(11).u32(77).u16(2).u32(1000).f64(1.5).u32(1060).f64(2.5);
  ScriptedServer srv({
      {addBytes.size(), ErrorReply(2)},
      {5, MetricValue(10001, 1, 2)},
      {appendBytes.size(), ErrorReply(1)},
      {5, ErrorReply(1)},
      {addBytes.size(), kSuccess},
  });
  auto conn = Dial(srv);

  auto dup = conn->AddMetric(add);
  ASSERT_FALSE(dup.has_value());
  // The pointer is asserted before the next line follows it, so a local error fails the test
  // instead of crashing it.
  ASSERT_NE(dup.error().ServerError(), nullptr);
  EXPECT_EQ(dup.error().ServerError()->Code, proto::ErrDuplicate);
  EXPECT_EQ(dup.error().Text(), "2: Duplicate");

  auto got = conn->GetMetric(10001);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The result has two layers. The outer one says that the call went through, the inner one that
  // the metric exists, hence the double dereference below.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (proto::Metric{10001, Cumulative, 2}));

  auto app = conn->AppendMeasures(append);
  ASSERT_FALSE(app.has_value());
  ASSERT_NE(app.error().ServerError(), nullptr);
  EXPECT_EQ(app.error().ServerError()->Code, proto::ErrNoMetric);

  // The same error code 1 that made the append fail is turned by a get into an empty value. A
  // caller looking up a metric must test the inner layer, not the error.
  auto missing = conn->GetMetric(10002);
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());

  EXPECT_TRUE(conn->AddMetric(add).has_value());
  // Closing before the requests are read back makes the last entry cover whatever else the
  // connection sent.
  conn->Close();

  auto reqs = srv.Requests();
  // Five exchanges give six entries. The extra one holds the bytes that arrived after the script
  // was used up.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0], addBytes);
  EXPECT_EQ(reqs[1], GetMetricRequest(10001));
  EXPECT_EQ(reqs[2], appendBytes);
  EXPECT_EQ(reqs[3], GetMetricRequest(10002));
  EXPECT_EQ(reqs[4], addBytes);
  EXPECT_TRUE(reqs[5].empty()) << "nothing is sent beyond the requests";
}

TEST(Client, GetMetricErrorsOtherThanNoMetricAreReported) {
  // Only code 1 may become "no metric"; code 3 has to reach the caller. The second exchange shows
  // that the error reply was read to its end.
  ScriptedServer srv({{5, ErrorReply(3)}, {5, MetricValue(9, 2, 7)}});
  auto conn = Dial(srv);
  auto r = conn->GetMetric(9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "3: WrongMetricType");
  auto ok = conn->GetMetric(9);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, (proto::Metric{9, Instant, 7}));
}

TEST(Client, AppendResultCarriesCountAndErrorByte) {
  // The request takes 7 + 12 * 3 = 43 bytes. The reply says that 2 of the 3 measures were written
  // and gives error byte 5.
  ScriptedServer srv({{7 + 12 * 3, B().u8(251).u16(2).u8(5)}});
  auto conn = Dial(srv);
  auto r = conn->AppendMeasures({5, {{10, 1}, {20, 2}, {20, 3}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // A partial write is a successful call. The caller has to look at the count and the error byte
  // in the result, because has_value() alone does not say that everything was stored.
  EXPECT_EQ(*r, (AppendMeasuresResult{2, proto::ErrExpiredMeasure}));
}

TEST(Client, AppendOfTooManyMeasuresSendsNothing) {
  ScriptedServer srv({{5, ErrorReply(1)}});
  auto conn = Dial(srv);
  // The count travels in two bytes, so 65536 would wrap to 0 on the wire. The client has to refuse
  // it before it writes anything.
  proto::AppendMeasuresReq big{1, std::vector<proto::Measure>(65536, proto::Measure{1, 1})};
  auto r = conn->AppendMeasures(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "wrong measures qty: 65536");
  EXPECT_EQ(r.error().ServerError(), nullptr);
  // The first bytes the server sees are those of the next request.
  EXPECT_FALSE(conn->GetMetric(1).value().has_value());
  conn->Close();
  auto reqs = srv.Requests();
  // One scripted exchange plus the entry for leftovers. Had part of the refused append been sent,
  // it would have filled the first entry in place of the get.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], GetMetricRequest(1));
  EXPECT_TRUE(reqs[1].empty());
}

TEST(Client, AppendOfTheMostMeasuresIsOneRequest) {
  // The largest value a two-byte count can hold, making a request of 7 + 12 * 65535 = 786427 bytes
  // that the server must receive as one.
  const size_t n = 65535;
  ScriptedServer srv({{7 + 12 * n, B().u8(251).u16(65535).u8(0)}});
  auto conn = Dial(srv);
  proto::AppendMeasuresReq req{3, {}};
  for (size_t i = 0; i < n; ++i)
    req.Measures.push_back({static_cast<uint32_t>(i + 1), static_cast<double>(i)});
  auto r = conn->AppendMeasures(req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->WrittenCount, 65535);
  conn->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs[0].size(), 7 + 12 * n);
  // The count sits at offsets 5 and 6, after the code byte and the four-byte ID. For 65535 both of
  // its bytes are 0xFF.
  EXPECT_EQ(reqs[0][5], 0xFF);
  EXPECT_EQ(reqs[0][6], 0xFF);
}

TEST(Client, UnknownReplyCodeEndsTheCall) {
  struct Case {
    const char* name;
    size_t requestSize;
    // The calls return different result types. Reducing each to an optional error lets one table
    // and one loop cover them.
    std::function<std::optional<CallError>(Connection&)> call;
  };
  // Takes a result of whichever type, drops the value and keeps the error. An empty optional means
  // that the call wrongly succeeded, which the loop below treats as a failure.
  auto err = [](auto r) -> std::optional<CallError> {
    if (r.has_value()) return std::nullopt;
    return r.error();
  };
  // The sizes are those of the smallest useful requests. An append without measures is just its
  // 7-byte head, and a current-values request for one ID is 1 + 2 + 4 = 7 bytes.
  const std::vector<Case> cases = {
      {"add", 7,
       [&](Connection& c) {
         return err(c.AddMetric({1, 1, 0}));
       }},
      {"get", 5, [&](Connection& c) { return err(c.GetMetric(1)); }},
      {"append", 7,
       [&](Connection& c) {
         return err(c.AppendMeasures({1, {}}));
       }},
      {"delete", 5, [&](Connection& c) { return err(c.DeleteMetric(1)); }},
      {"list", 5, [&](Connection& c) { return err(c.ListAllCumulativeMeasures(1)); }},
      {"current", 7,
       [&](Connection& c) {
         const uint32_t ids[] = {1};
         return err(c.ListCurrentValues(ids));
       }},
  };
  for (const auto& c : cases) {
    // Three more bytes follow the code 250. A fresh server and connection for each case keep them
    // from being read as part of the next case's reply.
    ScriptedServer srv({{c.requestSize, {250, 1, 2, 3}}});
    auto conn = Dial(srv);
    auto e = c.call(*conn);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->Text(), "unknown reponse code 250") << c.name;
    EXPECT_EQ(e->ServerError(), nullptr) << c.name;
  }
}

TEST(Client, StreamOfTwoChunksThenEnd) {
  const std::vector<CumulativeMeasure> first = {{500, 9, 1.5}, {400, 7.5, 0}, {300, 7.5, 2.5}};
  const std::vector<CumulativeMeasure> second = {{200, 5, 1}, {100, 4, 0}};
  // The stream has 5 + 3 * 20 bytes, then 5 + 2 * 20, then the end code, 111 in all. In pieces of
  // 7 that makes 15 full pieces and one of 6, so heads and records are split at many offsets. A
  // piece size of 0 sends it whole.
  const Bytes reply = B().add(CumulativeChunk(first)).add(CumulativeChunk(second)).add(kEnd);
  // Once in one piece, once trickling in 7 bytes at a time across record boundaries.
  for (size_t piece : {size_t{0}, size_t{7}}) {
    // The second exchange answers with the end code alone. It also proves that the first list
    // consumed its own end code, since a leftover byte would shift this reply.
    ScriptedServer srv({{5, reply, piece}, {5, kEnd}});
    auto conn = Dial(srv);
    auto list = conn->ListAllCumulativeMeasures(10001);
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    // Chunk borders do not show in the result: the records of both chunks are expected as one list
    // in the order they were sent.
    std::vector<CumulativeMeasure> want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(*list, want) << "piece " << piece;
    auto empty = conn->ListAllCumulativeMeasures(10001);
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_TRUE(empty->empty());
    conn->Close();
    auto reqs = srv.Requests();
    EXPECT_EQ(reqs[0], (Bytes{88, 0x11, 0x27, 0, 0}));
  }
}

TEST(Client, LongStreamLargerThanTheReplyBuffer) {
  std::vector<CumulativeMeasure> recs;
  for (uint32_t i = 0; i < 5000; ++i)
    recs.push_back({100000 - i, static_cast<double>(5000 - i), 0.25});
  B reply;
  // Cuts 5000 records into 66 chunks of 75 and a last one of 50, which the min() below clips. With
  // heads and end code the reply is 5000 * 20 + 67 * 5 + 1 = 100336 bytes.
  for (size_t off = 0; off < recs.size(); off += 75) {
    std::vector<CumulativeMeasure> chunk(recs.begin() + off,
                                         recs.begin() + std::min(recs.size(), off + 75));
    reply.add(CumulativeChunk(chunk));
  }
  reply.u8(254);
  ScriptedServer srv({{5, reply}});
  auto conn = Dial(srv);
  auto list = conn->ListAllCumulativeMeasures(1);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list, recs);
}

TEST(Client, StreamCutShort) {
  // A whole chunk of 5 + 3 * 20 = 65 bytes, used complete in one case and cut in another.
  const Bytes chunk = CumulativeChunk({{3, 3, 0}, {2, 2, 0}, {1, 1, 0}});
  struct Case {
    const char* name;
    Bytes reply;
    const char* text;
  };
  // Each text tells where the reading stopped. Dropping 9 of the 65 bytes leaves the third record
  // with 11 of its 20. A complete chunk is still a failure without an end code after it, because
  // the client cannot know that no more records were due.
  const std::vector<Case> cases = {
      {"before the code", {}, "read response code: EOF"},
      {"inside the count", {255, 3, 0}, "read records qty: EOF"},
      {"inside a record", Bytes(chunk.begin(), chunk.end() - 9), "EOF"},
      {"after a whole chunk", chunk, "read response code: EOF"},
      {"inside the error code", {253, 1}, "read error code: EOF"},
  };
  for (const auto& c : cases) {
    // The last field ends the connection after the reply, so the missing bytes show as EOF at once
    // and not as a reply timeout.
    ScriptedServer srv({{5, c.reply, 0, true}});
    auto conn = Dial(srv);
    auto list = conn->ListAllCumulativeMeasures(1);
    ASSERT_FALSE(list.has_value()) << c.name;
    EXPECT_EQ(list.error().Text(), c.text) << c.name;
    // IsEOF() has to hold even where the text carries a prefix such as "read records qty", so
    // callers can test for a cut without comparing strings.
    EXPECT_TRUE(list.error().IsEOF()) << c.name;
    EXPECT_EQ(list.error().ServerError(), nullptr) << c.name;
  }
}

// Records of 12 bytes whose timestamps count down by one from newest. The values restart at 0 in
// each chunk, since they follow the index within it.
Bytes InstantChunk(uint32_t newest, size_t count) {
  B b;
  b.u8(255).u32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) b.u32(newest - static_cast<uint32_t>(i)).f64(0.5 * i);
  return b;
}

// A walk hands each chunk on in batches of at most RecordsPerBatch, newest first as sent,
// across chunk edges, and the vector call built on it gets the same records.
TEST(ClientWalk, BatchesFollowTheChunksInOrder) {
  // The first chunk runs from 9000 down to 4001 and the second from 4000 to 3998. The timestamps
  // therefore have no gap at the chunk edge, and one formula checks all 5003 records.
  const Bytes reply = B().add(InstantChunk(9000, 5000)).add(InstantChunk(4000, 3)).add(kEnd);
  // The same stream is sent twice, once for the walk and once for the list call, so that the two
  // results can be compared directly.
  ScriptedServer srv({{5, reply}, {5, reply}});
  auto conn = Dial(srv);
  std::vector<size_t> sizes;
  std::vector<InstantMeasure> walked;
  auto end = conn->WalkAllInstantMeasures(2, [&](std::span<const InstantMeasure> b) {
    sizes.push_back(b.size());
    walked.insert(walked.end(), b.begin(), b.end());
    return true;
  });
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_EQ(*end, WalkEnd::Complete);
  // The first chunk is larger than one batch and is split into a full batch and a remainder. The 3
  // records of the second chunk come on their own and do not fill up that remainder.
  EXPECT_EQ(sizes, (std::vector<size_t>{RecordsPerBatch, 5000 - RecordsPerBatch, 3}));
  ASSERT_EQ(walked.size(), 5003u);
  for (size_t i = 0; i < walked.size(); ++i) ASSERT_EQ(walked[i].Timestamp, 9000 - i) << i;
  EXPECT_EQ(walked[4096], (InstantMeasure{9000 - 4096, 0.5 * 4096}));
  auto list = conn->ListAllInstantMeasures(2);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(*list, walked);
}

// A sink that stops ends the walk at once, and the connection with it: the rest of the
// answer is never read as the reply of a later call.
TEST(ClientWalk, AStopClosesTheConnection) {
  const Bytes reply = B().add(InstantChunk(9000, 5000)).add(kEnd);
  // A range request is a code and three four-byte numbers, 13 bytes. The second exchange has a
  // valid answer ready, so the get below can fail only because the connection is gone.
  ScriptedServer srv({{13, reply}, {5, MetricValue(2, 2, 1)}});
  auto conn = Dial(srv);
  size_t batches = 0;
  auto end = conn->WalkInstantMeasures({2, 100, 9001}, [&](std::span<const InstantMeasure> b) {
    ++batches;
    EXPECT_EQ(b.front().Timestamp, 9000u);
    return false;
  });
  // Stopping is the caller's choice and not an error, so the result holds a value, and Stopped
  // tells it apart from a complete walk.
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_EQ(*end, WalkEnd::Stopped);
  EXPECT_EQ(batches, 1u);
  auto m = conn->GetMetric(2);
  ASSERT_FALSE(m.has_value());
  // The failure arises on the client's side; no error code came from the server.
  EXPECT_EQ(m.error().ServerError(), nullptr);
}

// Batches handed on before a cut stay handed on; the walk reports the cut.
TEST(ClientWalk, ACutAfterAChunkKeepsWhatCame) {
  const Bytes whole = CumulativeChunk({{30, 3, 1}, {20, 2, 1}, {10, 1, 0}});
  const Bytes cut = CumulativeChunk({{9, 0.5, 0}, {8, 0.25, 0}});
  // The second chunk is 5 + 2 * 20 = 45 bytes and loses 7, which leaves one whole record and 13
  // bytes of the next.
  ScriptedServer srv({{13, B().add(whole).add(Bytes(cut.begin(), cut.end() - 7)), 0, true}});
  auto conn = Dial(srv);
  std::vector<CumulativeMeasure> got;
  auto end = conn->WalkCumulativeMeasures({7, 0, 100}, [&](std::span<const CumulativeMeasure> b) {
    got.insert(got.end(), b.begin(), b.end());
    return true;
  });
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().IsEOF());
  // The record with timestamp 9 arrived whole but is not handed on, because the batch it belongs
  // to was never completed. A sink therefore sees whole batches or nothing.
  EXPECT_EQ(got, (std::vector<CumulativeMeasure>{{30, 3, 1}, {20, 2, 1}, {10, 1, 0}}));
}

TEST(Client, StreamErrorReplyAndUnknownCode) {
  // The first stream is refused in place of its first chunk, which leaves the connection usable.
  // The second gives a good chunk and then a code that is neither another chunk nor the end.
  ScriptedServer srv({{5, ErrorReply(3)}, {5, B().add(CumulativeChunk({{1, 1, 0}})).u8(9)}});
  auto conn = Dial(srv);
  auto wrong = conn->ListAllCumulativeMeasures(1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "3: WrongMetricType");
  auto bad = conn->ListAllCumulativeMeasures(1);
  // The record that came before the bad code is not returned: a list call gives the whole list or
  // an error.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown reponse code 9");
}

TEST(Client, ReplyCutShortInsideValues) {
  struct Case {
    const char* name;
    size_t requestSize;
    Bytes reply;
    bool append;
  };
  // A whole get reply has 7 bytes and a whole append reply 4: the code, a two-byte count and an
  // error byte. The cases stop at different fields of these, the last of them one byte short.
  const std::vector<Case> cases = {
      {"get without code", 5, {}, false},
      {"get inside the id", 5, {251, 1, 2}, false},
      {"get without digits", 5, {251, 1, 0, 0, 0, 1}, false},
      {"append inside the count", 7, {251, 1}, true},
      {"append without the error byte", 7, {251, 1, 0}, true},
  };
  for (const auto& c : cases) {
    ScriptedServer srv({{c.requestSize, c.reply, 0, true}});
    auto conn = Dial(srv);
    if (c.append) {
      auto r = conn->AppendMeasures({1, {}});
      ASSERT_FALSE(r.has_value()) << c.name;
      // The text is printed for help but not compared, since it depends on the field where the
      // reply was cut.
      EXPECT_TRUE(r.error().IsEOF()) << c.name << ": " << r.error().Text();
    } else {
      auto r = conn->GetMetric(1);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().IsEOF()) << c.name << ": " << r.error().Text();
    }
  }
}

TEST(Client, DeletesAndRangeRequests) {
  const proto::ListInstantMeasuresReq li{7, 1000, 2000};
  const proto::ListCumulativeMeasuresReq lc{8, 3000, 4000};
  // The sizes follow the fields: a code and an ID make 5 bytes, a timestamp more makes 9, and an
  // ID with two range bounds makes 13.
  ScriptedServer srv({
      {5, kSuccess},
      {9, ErrorReply(1)},
      {13, B().u8(255).u32(2).u32(1990).f64(-1.25).u32(1000).f64(3).u8(254)},
      {13, ErrorReply(8)},
      {5, B().u8(255).u32(1).u32(5).f64(0.5).u8(254)},
  });
  auto conn = Dial(srv);
  EXPECT_TRUE(conn->DeleteMetric(0x01020304).has_value());
  // Here error code 1 stays an error, unlike in a get, where it means an empty result.
  auto dm = conn->DeleteMeasures(9, 0x0A0B0C0D);
  ASSERT_FALSE(dm.has_value());
  EXPECT_EQ(dm.error().Text(), "1: NoMetric");
  auto inst = conn->ListInstantMeasures(li);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  EXPECT_EQ(*inst, (std::vector<InstantMeasure>{{1990, -1.25}, {1000, 3}}));
  auto cum = conn->ListCumulativeMeasures(lc);
  ASSERT_FALSE(cum.has_value());
  EXPECT_EQ(cum.error().Text(), "8: InvalidRange");
  auto all = conn->ListAllInstantMeasures(7);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, (std::vector<InstantMeasure>{{5, 0.5}}));
  conn->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // The ID 0x01020304 has four different bytes, so a wrong byte order would show. The bytes go out
  // lowest first, as 4 3 2 1.
  EXPECT_EQ(reqs[0], (Bytes{12, 4, 3, 2, 1}));
  EXPECT_EQ(reqs[1], (Bytes{1, 9, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(reqs[2], B().u8(3).u32(7).u32(1000).u32(2000).b);
  EXPECT_EQ(reqs[3], B().u8(33).u32(8).u32(3000).u32(4000).b);
  EXPECT_EQ(reqs[4], (Bytes{8, 7, 0, 0, 0}));
}

TEST(Client, PeriodRequestsAndRecords) {
  proto::ListInstantPeriodsReq ip;
  ip.MetricID = 42;
  ip.Since = {2024, 3, 1};
  ip.Until = {2024, 4, 15};
  ip.GroupBy = GroupByDay;
  ip.AggregateFuncs = AggregateMin | AggregateAvg;  // 28-byte records: min, then average
  ip.FirstHourOfDay = 6;
  proto::ListCumulativePeriodsReq cp;
  // The period crosses the end of a year, so its two dates differ in year, month and day, and a
  // mix-up of the two would change the request.
  cp.MetricID = 43;
  cp.Since = {1999, 12, 31};
  cp.Until = {2000, 1, 2};
  cp.GroupBy = GroupByMonth;
  cp.FirstHourOfDay = 23;
  // Each record is three four-byte numbers and one double for each aggregate asked for, here 12 +
  // 2 * 8 = 28 bytes. The records carry no flags of their own, so the client must decode them by
  // the flags it sent.
  const Bytes instantReply = B().u8(255)
                                 .u32(2)
                                 .u32(86400)
                                 .u32(90000)
                                 .u32(95000)
                                 .f64(-3)
                                 .f64(1.5)  // a period
                                 .u32(0)
                                 .u32(0)
                                 .u32(0)
                                 .f64(0)
                                 .f64(0)  // a blank
                                 .u8(254);
  const Bytes cumulativeReply =
      B().u8(255).u32(1).u32(2678400).u32(2600000).u32(2700000).f64(10).f64(25.5).u8(254);
  // The cumulative request is one byte shorter because it has no byte for the aggregate functions.
  ScriptedServer srv({{16, instantReply}, {15, cumulativeReply}});
  auto conn = Dial(srv);

  auto inst = conn->ListInstantPeriods(ip);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  ASSERT_EQ(inst->size(), 2u);
  InstantPeriod want;
  want.Period = 86400;
  want.Start = 90000;
  want.End = 95000;
  want.Min = -3;
  want.Avg = 1.5;
  EXPECT_EQ((*inst)[0], want);
  // An aggregate that was not asked for stays empty. It is not reported as 0, which could be a
  // real maximum.
  EXPECT_FALSE((*inst)[0].Max.has_value());
  // The blank record is kept in the list with a Period of 0, so a caller has to expect such
  // entries.
  EXPECT_EQ((*inst)[1].Period, 0u);

  auto cum = conn->ListCumulativePeriods(cp);
  ASSERT_TRUE(cum.has_value()) << cum.error().Text();
  EXPECT_EQ(*cum, (std::vector<CumulativePeriod>{{2678400, 2600000, 2700000, 10, 25.5}}));

  conn->Close();
  auto reqs = srv.Requests();
  // Code, ID, two dates of year, month and day, then the grouping, the aggregate flags and the
  // first hour. Min and average together give the 5.
  EXPECT_EQ(reqs[0],
            B().u8(4).u32(42).u16(2024).u8(3).u8(1).u16(2024).u8(4).u8(15).u8(2).u8(5).u8(6).b);
  EXPECT_EQ(reqs[1],
            B().u8(44).u32(43).u16(1999).u8(12).u8(31).u16(2000).u8(1).u8(2).u8(3).u8(23).b);
}

TEST(Client, InstantPeriodRecordSizeFollowsTheFlags) {
  struct Case {
    uint8_t funcs;
    size_t size;
  };
  // The size is 12 plus 8 for each of the three lowest bits that is set: flags 5 give 12 + 2 * 8 =
  // 28. Higher bits add nothing, so 8 gives 12 and 0xFF gives the same 36 as 7.
  const Case cases[] = {{0, 12}, {1, 20}, {2, 20}, {4, 20},  {3, 28},
                        {5, 28}, {7, 36}, {8, 12}, {15, 36}, {0xFF, 36}};
  // The cast makes a failure print the flags as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(InstantPeriodSize(c.funcs), c.size) << int(c.funcs);
}

TEST(Client, FieldsThatDoNotFitARequestAreRefusedBeforeSending) {
  // The script holds one exchange, for the get at the end. Bytes leaking from one of the refused
  // calls would arrive ahead of it and spoil the first recorded request.
  ScriptedServer srv({{5, ErrorReply(1)}});
  auto conn = Dial(srv);
  proto::ListInstantPeriodsReq ip;
  ip.MetricID = 1;
  // A year is sent in two bytes, where 70000 would wrap to 4464 and ask for a different period.
  ip.Since = {70000, 1, 1};
  ip.Until = {2024, 1, 1};
  ip.AggregateFuncs = 1;
  auto r = conn->ListInstantPeriods(ip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "wrong Since.Year: 70000");
  proto::ListCumulativePeriodsReq cp;
  cp.Since = {2024, 1, 1};
  cp.Until = {2024, 2, 1};
  // In the single byte meant for the hour, -1 would become 255.
  cp.FirstHourOfDay = -1;
  EXPECT_EQ(conn->ListCumulativePeriods(cp).error().Text(), "wrong FirstHourOfDay: -1");
  // One more ID than the two-byte count can express.
  std::vector<uint32_t> ids(65536, 1);
  EXPECT_EQ(conn->ListCurrentValues(ids).error().Text(), "wrong metric IDs qty: 65536");
  EXPECT_FALSE(conn->GetMetric(1).value().has_value());
  conn->Close();
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[0], GetMetricRequest(1));
  EXPECT_TRUE(reqs[1].empty());
}

TEST(Client, CurrentValues) {
  const uint32_t ids[] = {5, 6, 7};
  // Three IDs are asked for and two records come back; 6 is absent. Callers must match the results
  // by ID and not by position.
  ScriptedServer srv({
      {3 + 12, B().u8(255).u32(2).u32(5).u32(1000).f64(1.5).u32(7).u32(1001).f64(-2).u8(254)},
      {3, kEnd},
  });
  auto conn = Dial(srv);
  auto cv = conn->ListCurrentValues(ids);
  ASSERT_TRUE(cv.has_value()) << cv.error().Text();
  EXPECT_EQ(*cv, (std::vector<CurrentValue>{{5, 1000, 1.5}, {7, 1001, -2}}));
  // An empty ID list is still sent, as a request with a count of 0, and the end code alone answers
  // it.
  auto none = conn->ListCurrentValues({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  conn->Close();
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[0], B().u8(2).u16(3).u32(5).u32(6).u32(7).b);
  EXPECT_EQ(reqs[1], (Bytes{2, 0, 0}));
}

TEST(Client, TracesOnlyWhenTracingIsOn) {
  ScriptedServer srv(
      {{7, kSuccess}, {7, kSuccess}, {5, B().add(CumulativeChunk({{1, 1, 0}})).u8(254)}});
  auto conn = Dial(srv);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(conn->AddMetric({10001, Cumulative, 2}).has_value());
  // Moves the output that stdio still holds into the captured stream before that is read. The same
  // is done for the second capture.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  log::SetTrace(true);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(conn->AddMetric({10001, Cumulative, 2}).has_value());
  ASSERT_TRUE(conn->ListAllCumulativeMeasures(1).has_value());
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The switch is not part of the connection, so it is put back for the tests that run after this
  // one.
  log::SetTrace(false);
  // Request bytes are traced in decimal: 17 39 is 0x11 0x27, the low bytes of 10001. The codes of
  // a single-value reply and of a stream are traced differently.
  EXPECT_EQ(out,
            "arr [6 17 39 0 0 1 2]\nSUCCESS\ncode 255\nRespPartOfValue\ncode 254\n"
            "RespEndOfValue\n");
}

TEST(Connect, Failures) {
  // A port that nothing listens on: bind one, note it, close it.
  int port;
  {
    // The server lives only in this block. When it ends, the port is free again and a later
    // connect to it is refused.
    ScriptedServer srv({});
    const std::string addr = srv.Address();
    // The system picks the port, so it is taken from the text after the last colon of the address.
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    auto c = Connect(addr);  // the server's accept ends its script at once
    ASSERT_TRUE(c.has_value());
  }
  const std::string closed = "127.0.0.1:" + std::to_string(port);
  auto refused = Connect(closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial tcp " + closed + ": connect: Connection refused");

  struct Case {
    const char* addr;
    const char* text;
  };
  // Address errors come with the prefix "dial tcp: ", which the direct check does not add. A colon
  // with nothing after it counts as a missing port.
  const Case cases[] = {
      {"", "dial tcp: missing address"},
      {"localhost", "dial tcp: address localhost: missing port in address"},
      {"127.0.0.1:", "dial tcp: address 127.0.0.1:: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = Connect(c.addr);
    ASSERT_FALSE(r.has_value()) << c.addr;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(Connect, ColonPortReachesThisMachine) {
  ScriptedServer srv({{5, ErrorReply(1)}});
  const std::string addr = srv.Address();
  // Keeps the text from the last colon on, such as ":40000", which leaves the host empty.
  auto c = Connect(addr.substr(addr.rfind(':')));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The part after the arrow is the remote end, so this shows that an empty host led to the
  // loopback address.
  EXPECT_NE((*c)->String().find("->127.0.0.1:"), std::string::npos) << (*c)->String();
  EXPECT_FALSE((*c)->GetMetric(1).value().has_value());
  (*c)->Close();
  EXPECT_EQ((*c)->String(), "closed");
  EXPECT_FALSE((*c)->GetMetric(1).has_value()) << "a closed connection fails";
}

// ---- discovery ------------------------------------------------------------------------------

Bytes MetricRecord(const MetricInfo& m) {
  // A record of 19 bytes: the ID at offset 0, the type at 4, the digits at 5, the flag at 6, the
  // timestamp at 7 and the value at 11.
  return B()
      .u32(m.MetricID)
      .u8(m.MetricType)
      .u8(m.FracDigits)
      .u8(m.HasMeasures ? 1 : 0)
      .u32(m.Timestamp)
      .f64(m.Value);
}
// Uses the same head as the measure chunks, 255 and a four-byte count, and likewise leaves the end
// code to the caller.
Bytes MetricChunk(const std::vector<MetricInfo>& list) {
  B b;
  b.u8(255).u32(static_cast<uint32_t>(list.size()));
  for (const MetricInfo& m : list) b.add(MetricRecord(m));
  return b;
}
// Eight bytes: the code, the first ID wanted, the most records wanted and a type to filter by.
Bytes ListMetricsRequest(uint32_t start, uint16_t limit, uint8_t type) {
  return B().u8(13).u32(start).u16(limit).u8(type);
}

TEST(Client, ListMetricsDecodesItsRecordsAndSendsItsFields) {
  const MetricInfo a{3, Cumulative, 0, false, 0, 0};
  const MetricInfo b{9, Instant, 2, true, 1700000000, -1.25};
  const MetricInfo c{0xFFFFFFFF, Instant, 7, true, 5, 0.5};
  // Flag bits other than the first mean nothing to this client.
  Bytes odd = MetricRecord(c);
  // Offset 6 is the flag byte. With all its bits set the record must still decode to the same
  // value as c.
  odd[6] = 0xFF;
  ScriptedServer srv({
      {8, B().add(MetricChunk({a})).add(MetricChunk({b})).add(kEnd)},
      {8, B().u8(255).u32(1).add(odd).add(kEnd)},
      {8, ErrorReply(3)},
      {8, kEnd},
  });
  auto conn = Dial(srv);
  // Type 0 sets no filter, as both a cumulative and an instant metric are accepted. A limit of 0
  // asks for no particular number.
  auto all = conn->ListMetrics(0, 0, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, (std::vector<MetricInfo>{a, b}));
  auto last = conn->ListMetrics(0xFFFFFFFF, 1, Instant);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(*last, (std::vector<MetricInfo>{c}));
  auto refused = conn->ListMetrics(0, 10, 9);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().ServerError(), nullptr);
  EXPECT_EQ(refused.error().Text(), "3: WrongMetricType");
  // The connection stays in step after the refusal.
  auto none = conn->ListMetrics(100, 65535, Cumulative);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  conn->Close();
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[0], ListMetricsRequest(0, 0, 0));
  EXPECT_EQ(reqs[1], ListMetricsRequest(0xFFFFFFFF, 1, Instant));
  EXPECT_EQ(reqs[2], ListMetricsRequest(0, 10, 9));
  EXPECT_EQ(reqs[3], ListMetricsRequest(100, 65535, Cumulative));
}

TEST(Client, MetricListsOutOfTheProtocolAreLocalErrors) {
  const MetricInfo m5{5, Instant, 0, false, 0, 0};
  const MetricInfo m6{6, Instant, 0, false, 0, 0};
  const MetricInfo top{0xFFFFFFFF, Instant, 0, false, 0, 0};
  struct Case {
    const char* name;
    uint32_t start;
    uint16_t limit;
    Bytes reply;
    std::string want;
  };
  // IDs must start at or above the requested one and strictly increase, also across chunks, and
  // the records are counted over the whole list: 1 in the first chunk and 2 in the second exceed a
  // limit of 2. A limit of 0 still bounds the list at 65535. After 0xFFFFFFFF no further ID is
  // valid; a check based on the last ID plus one would wrap to 0 and let 5 through.
  const std::vector<Case> cases = {
      {"more records than asked", 0, 1, B().add(MetricChunk({m5, m6})).add(kEnd),
       "metric list: more than the 1 metrics asked"},
      {"more than asked over two chunks", 0, 2,
       B().add(MetricChunk({m5})).add(MetricChunk({m6, m6})).add(kEnd),
       "metric list: more than the 2 metrics asked"},
      // A count that announces more than a whole list may hold is refused before any read.
      {"a huge count", 0, 0, B().u8(255).u32(0xFFFFFFFF),
       "metric list: more than the 65535 metrics asked"},
      {"below the starting ID", 6, 0, B().add(MetricChunk({m5})).add(kEnd),
       "metric list: metric 5 out of order"},
      {"not increasing", 0, 0, B().add(MetricChunk({m6, m5})).add(kEnd),
       "metric list: metric 5 out of order"},
      {"twice", 0, 0, B().add(MetricChunk({m6, m6})).add(kEnd),
       "metric list: metric 6 out of order"},
      {"after the highest ID", 0, 0, B().add(MetricChunk({top, m5})).add(kEnd),
       "metric list: metric 5 out of order"},
      {"cut inside a record", 0, 0, B().u8(255).u32(1).u32(5).u8(1), "EOF"},
      {"a value reply", 0, 0, B().u8(251).u32(1), "unknown reponse code 251"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer srv({{8, k.reply, 0, true}});
    auto conn = Dial(srv);
    auto got = conn->ListMetrics(k.start, k.limit, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().ServerError(), nullptr);
    // Searches for the text instead of comparing it whole, because some of the expected strings
    // are just a part of the message.
    EXPECT_NE(got.error().Text().find(k.want), std::string::npos) << got.error().Text();
  }
}

TEST(Client, ForEachMetricPagesFromTheLastIDPlusOne) {
  auto m = [](uint32_t id) { return MetricInfo{id, Instant, 1, true, id, 0.5}; };
  // With pages of 2, the page ending at 9 is followed by one starting at 10, and the page ending
  // at 4000 by one starting at 4001. That last page holds a single record, fewer than asked, so
  // the walk ends without another request.
  ScriptedServer srv({
      {8, B().add(MetricChunk({m(3), m(9)})).add(kEnd)},
      {8, B().add(MetricChunk({m(10), m(4000)})).add(kEnd)},
      {8, B().add(MetricChunk({m(4001)})).add(kEnd)},
      // A page that ends at the highest ID is the last, full or not.
      {8, B().add(MetricChunk({m(0xFFFFFFFE), m(0xFFFFFFFF)})).add(kEnd)},
      // A callback that says stop ends the walk within its page.
      {8, B().add(MetricChunk({m(1), m(2)})).add(kEnd)},
  });
  auto conn = Dial(srv);
  std::vector<uint32_t> seen;
  auto walked = conn->ForEachMetric(0, Instant, 2, [&](const MetricInfo& x) {
    seen.push_back(x.MetricID);
    return true;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().Text();
  EXPECT_EQ(*walked, 5u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 9, 10, 4000, 4001}));

  seen.clear();
  // The page is full, which would normally call for another, but its last ID is the highest there
  // is. One more would wrap to 0 and start the walk over.
  walked = conn->ForEachMetric(0xFFFFFFF0, 0, 2, [&](const MetricInfo& x) {
    seen.push_back(x.MetricID);
    return true;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().Text();
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF}));

  walked = conn->ForEachMetric(0, 0, 2, [&](const MetricInfo&) { return false; });
  ASSERT_TRUE(walked.has_value());
  // The record on which the callback said stop is included in the count.
  EXPECT_EQ(*walked, 1u);
  conn->Close();
  auto reqs = srv.Requests();
  // An entry for leftovers may follow the five requests; if it is there, it must be empty.
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[0], ListMetricsRequest(0, 2, Instant));
  EXPECT_EQ(reqs[1], ListMetricsRequest(10, 2, Instant));
  EXPECT_EQ(reqs[2], ListMetricsRequest(4001, 2, Instant));
  EXPECT_EQ(reqs[3], ListMetricsRequest(0xFFFFFFF0, 2, 0));
  EXPECT_EQ(reqs[4], ListMetricsRequest(0, 2, 0));
  if (reqs.size() > 5) {
    EXPECT_TRUE(reqs[5].empty()) << "a request after the walk ended";
  }
}

// Five 8-byte numbers, a 4-byte one and a text led by its length make 40 + 4 + 1 + 3 = 48 bytes.
// The extra bytes stand in for fields that the client does not know.
Bytes StatusFields(uint16_t extra = 0) {
  B b;
  b.u64(3600).u64(1000000).u64(42).u64(65536).u64(41).u32(7).u8(3);
  b.b.insert(b.b.end(), {'1', '.', '0'});
  b.b.resize(b.b.size() + extra, 0xAB);
  return b;
}

TEST(Client, StatusDecodesKnownFieldsAndSkipsLaterOnes) {
  const Bytes plain = StatusFields();
  const Bytes longer = StatusFields(100);
  // The body's size comes before it, so the client can read past fields it does not know. If the
  // 100 extra bytes were left unread, the refusal in the third exchange would not decode.
  ScriptedServer srv({
      {1, B().u8(251).u16(static_cast<uint16_t>(plain.size())).add(plain)},
      {1, B().u8(251).u16(static_cast<uint16_t>(longer.size())).add(longer)},
      {1, ErrorReply(9)},
  });
  auto conn = Dial(srv);
  const ServerStatus want{3600, 1000000, 42, 65536, 41, 7, "1.0"};
  // The plain and the longer reply must give the same result.
  for (int i = 0; i < 2; ++i) {
    auto st = conn->GetStatus();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(*st, want);
  }
  auto refused = conn->GetStatus();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "9: Unexpected");
  conn->Close();
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[0], (Bytes{14}));
}

TEST(Client, StatusRepliesOutOfBoundsAreLocalErrors) {
  const Bytes fields = StatusFields();
  struct Case {
    const char* name;
    Bytes reply;
    std::string want;
  };
  // The count of 1025 comes without a body, so it has to be refused before the client waits for
  // one. Ten bytes are within the bound but too few for the fixed fields. In the cut body, 48
  // bytes are announced and 20 arrive.
  const std::vector<Case> cases = {
      {"a count past the bound", B().u8(251).u16(1025), "status of 1025 bytes: more than 1024"},
      {"too short for its fields", B().u8(251).u16(10).add(Bytes(10, 0)), "UnpackServerStatus"},
      {"cut before the count ends", B().u8(251).u8(60), "EOF"},
      {"cut inside the body",
       B().u8(251)
           .u16(static_cast<uint16_t>(fields.size()))
           .add(Bytes(fields.begin(), fields.begin() + 20)),
       "read status"},
      {"a stream instead", B().add(kEnd), "unknown reponse code 254"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The connection ends after each reply, so a client that tried to read on would meet EOF and
    // report a different text.
    ScriptedServer srv({{1, k.reply, 0, true}});
    auto conn = Dial(srv);
    auto got = conn->GetStatus();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().ServerError(), nullptr);
    EXPECT_NE(got.error().Text().find(k.want), std::string::npos) << got.error().Text();
  }
}

}  // namespace
}  // namespace zolt::client
