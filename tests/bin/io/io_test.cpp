/*
 * Checks how errors are matched after wrapping, and that bytes copied from a span reader to a
 * vector writer arrive complete and in order. The error test runs a table of pairs through Is and
 * then checks the text that wrapping builds. The reader test loops with a small buffer until the
 * end of the stream is reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace bin {
namespace {

const Error ErrSample = Error::Named("sample: failed");

// Callers recognise a named error through any number of wrappings, an unnamed error of a
// kind by that kind whatever the text, and a plain error only by its exact text.
TEST(Error, IsSeesThroughWrappingByIdentityOrKind) {
  struct Case {
    const char* what;
    Error err;
    // A reference, so the errors named in the table, the local anyEndOfStream included, must
    // outlive it.
    const Error& named;
    bool is;
  };
  const Error anyEndOfStream("end of stream", ErrorKind::EndOfStream);
  const Error wrapped = ErrSample.Wrap("read page").Wrap("replay");
  const std::vector<Case> cases = {
      {"named itself", ErrSample, ErrSample, true},
      {"named, wrapped twice", wrapped, ErrSample, true},
      {"same text, not the named one", Error("sample: failed"), ErrSample, false},
      {"another named error", ErrEOF, ErrSample, false},
      {"an unnamed kind matches by kind", ErrEOF.Wrap("header"), anyEndOfStream, true},
      {"end of stream, wrapped", ErrEOF.Wrap("header"), ErrEOF, true},
      {"no progress is not end of stream", ErrNoProgress, ErrEOF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Is(c.named), c.is) << c.what;
  EXPECT_EQ(wrapped.Text(), "replay: read page: sample: failed");
  EXPECT_TRUE(ErrEOF.Wrap("header").IsEOF());
  EXPECT_TRUE(Error("x").Is(Error("x")));
  EXPECT_FALSE(Error("x").Is(Error("y")));
}

TEST(SpanReader, HandsOutTheBytesThenEndOfStream) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  SpanReader r(data);
  std::vector<uint8_t> out;
  VectorWriter w(out);
  // Two does not divide five, so at least one read comes back short; writing all of buf instead of
  // got.n bytes would then add a stray byte to out.
  uint8_t buf[2];
  for (;;) {
    IoResult got = r.Read(buf);
    if (got.err) {
      EXPECT_TRUE(got.err->IsEOF());
      EXPECT_EQ(got.n, 0);
      break;
    }
    EXPECT_EQ(w.Write(std::span<const uint8_t>(buf, static_cast<size_t>(got.n))).n, got.n);
  }
  EXPECT_EQ(out, data);
  EXPECT_EQ(r.Remaining(), 0u);
}

}  // namespace
}  // namespace bin
