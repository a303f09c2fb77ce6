// What callers decide from an error without reading its text: its kind and its identity, both
// kept through any number of wraps.

#include "bin/io/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bin {
namespace {

TEST(ErrorKind, WrappingKeepsTheKindAndTheIdentity) {
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"damage", Damaged("db.data: page 7: checksum 0x1 does not match the stored 0x2"),
       ErrorKind::Damaged},
      {"end of stream", ErrEOF, ErrorKind::EndOfStream},
      {"no progress", ErrNoProgress, ErrorKind::NoProgress},
      {"failure", Error("read db.data: Input/output error"), ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As a list answer's error reaches the connection task.
    const Error wrapped = c.err.Wrap("read stored pages of metric 5").Wrap("ListInstantMeasures");
    EXPECT_EQ(wrapped.Text(),
              "ListInstantMeasures: read stored pages of metric 5: " + c.err.Text());
    EXPECT_EQ(wrapped.Kind(), c.kind);
    EXPECT_EQ(wrapped.IsDamaged(), c.kind == ErrorKind::Damaged);
    EXPECT_EQ(wrapped.IsEOF(), c.kind == ErrorKind::EndOfStream);
    EXPECT_EQ(wrapped.Is(ErrEOF), c.kind == ErrorKind::EndOfStream);
    EXPECT_EQ(wrapped.Is(ErrNoProgress), c.kind == ErrorKind::NoProgress);
  }
}

TEST(ErrorKind, AnErrorOfTheSameTextIsNotTheNamedOne) {
  // A peer's "EOF" text is not the end of the stream: identity, not text, decides.
  const Error lookalike("EOF");
  EXPECT_FALSE(lookalike.Is(ErrEOF));
  EXPECT_FALSE(lookalike.IsEOF());
  // Damage is recognised by its kind, whatever its text says.
  EXPECT_TRUE(Damaged("EOF").IsDamaged());
  EXPECT_FALSE(Damaged("EOF").Is(ErrEOF));
  EXPECT_FALSE(Error("page 1 is corrupted").IsDamaged());
}

}  // namespace
}  // namespace bin
