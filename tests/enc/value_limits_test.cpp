// What the value stream refuses: every value it takes reads back as sent at the metric's
// precision, and every value it refuses would have read back as another number. The oracle
// here is independent of the stream's conversions: decimal strings and long double products.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "enc/value_delta.h"
#include "zolt/values.h"

namespace zolt::enc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// v as a decimal at the digits; what rounds to zero shows as 0, without a sign.
std::string AtDigits(double v, int digits) {
  std::string s = fmt::format("{:.{}f}", v, digits);
  if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

long double Scaled(double v, int digits) {
  long double coef = 1;
  for (int i = 0; i < digits; ++i) coef *= 10;
  return static_cast<long double>(v) * coef;
}

// Whether a value a client sent lists back as sent at the metric's precision: a value given
// at the precision (its decimal at the digits reads back as the same double, or it lies
// within the conversion's allowance of a unit: a millionth, or four units in the last place
// of larger numbers) lists as the same decimal; one with more digits lists
// as itself rounded down or up to the digits. From 2^48 units up a value must list as the
// very double sent.
bool ListsAsSent(double sent, double listed, int digits) {
  if (!std::isfinite(sent) || !std::isfinite(listed)) return false;
  const long double x = Scaled(sent, digits);
  if (std::abs(x) >= 0x1p48L) return listed == sent;
  const std::string s = AtDigits(sent, digits);
  // The allowance is measured on the product in doubles, as the sender would compute it.
  const long double xd = sent * values::Coef(static_cast<uint8_t>(digits));
  if (std::strtod(s.c_str(), nullptr) == sent ||
      std::abs(xd - std::roundl(xd)) <= std::max(1e-6L, std::abs(xd) * 0x1p-50L))
    return AtDigits(listed, digits) == s;
  const long double l = std::roundl(Scaled(listed, digits));
  return l == std::floor(x) || l == std::ceil(x);
}

// The double a client sends for the decimal k / 10^digits.
double Decimal(bool negative, uint64_t k, int digits) {
  std::string s = fmt::format("{:0{}}", k, digits + 1);
  if (digits > 0) s.insert(s.size() - static_cast<size_t>(digits), ".");
  if (negative) s.insert(0, "-");
  return std::strtod(s.c_str(), nullptr);
}

// Values across every magnitude: decimals at the precision (a log-uniform number of units,
// also next to the signed and unsigned limits), doubles with any number of digits up to
// 1e300, NaN and the infinities, and values near the page's base, at its opposite and far
// from it, which stress the offset.
class ValueSource {
 public:
  ValueSource(uint32_t seed, MetricType type, int digits)
      : rng(seed), signedType(type != Cumulative), digits(digits) {}

  double Next(std::optional<double> base) {
    const int kind = static_cast<int>(rng() % 12);
    const bool negative = signedType && rng() % 2 == 0;
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // a decimal at the precision, of any size the integers know
        const unsigned bits = static_cast<unsigned>(rng() % 65);
        const uint64_t k = bits == 0 ? 0 : rng64() >> (64 - bits);
        return Decimal(negative, k, digits);
      }
      case 3: {  // next to a limit of the integers, on either side
        const uint64_t limit = signedType ? uint64_t{1} << 63 : UINT64_MAX;
        const uint64_t off = rng64() % 5000;
        const uint64_t k = rng() % 2 ? limit - off : (off > 0 ? limit : limit - off);
        return Decimal(negative, k, digits) * (rng() % 4 == 0 ? 1.0000001 : 1.0);
      }
      case 4: {  // any double, any digits
        std::uniform_real_distribution<double> exp(-8, 22), mant(1, 10);
        const double v = mant(rng) * std::pow(10.0, exp(rng));
        return negative ? -v : v;
      }
      case 5: {
        const double odd[] = {kNaN, kInf, -kInf, 1e300, -1e300, 0.0, 5e-324};
        return odd[rng() % std::size(odd)];
      }
      default: {
        if (!base) return Decimal(negative, rng64() >> (rng() % 64), digits);
        std::uniform_real_distribution<double> small(-1000, 1000);
        switch (kind) {
          case 6:
          case 7:  // near the base, at the precision or not
            return rng() % 2 ? *base + small(rng)
                             : *base + Decimal(negative, rng() % 100000, digits);
          case 8:  // the base's opposite
            return -*base;
          case 9:  // the base doubled or halved
            return rng() % 2 ? *base * 2 : *base / 2;
          default: {  // a far jump from the base at the precision
            const double far = Decimal(negative, rng64() >> (rng() % 16), digits);
            return *base + far;
          }
        }
      }
    }
  }

 private:
  uint64_t rng64() { return (uint64_t{rng()} << 32) | rng(); }

  std::mt19937 rng;
  bool signedType;
  int digits;
};

// Whether v's own number of units lies at or beyond a limit of the integers (within the
// rounding of the limit itself): no number the stream holds is v's, though one below the limit
// may read back as the same double.
bool AtOrBeyondTheLimits(MetricType type, double v, int digits) {
  const long double x = Scaled(v, digits);
  const long double slack = 1 - 0x1p-52L;
  if (type == Cumulative) return x <= -1 || x >= 0x1p64L * slack;
  return x < -0x1p63L || x >= 0x1p63L * slack;
}

// The value the stream would read back for v if v were appended now, found on a copy of the
// stream so that the stream itself is left untouched.
double ReadBackIfAppended(MetricType type, uint8_t digits, const ValueDeltaCompressor& c,
                          double v) {
  std::vector<uint8_t> copy(c.Tail(0).begin(), c.Tail(0).end());
  copy.resize(8192);
  auto r = ValueDeltaCompressor::Restore(type, digits, copy, c.Size());
  EXPECT_TRUE(r.has_value());
  uint8_t tmp[tmpValueSize];
  const ValueEvaluationReport rep = r->Evaluate(tmp, v);
  r->Append(rep.RewindOffset, std::span<const uint8_t>(tmp, rep.ChangeSize), v, rep.Delta);
  return r->LastValue();
}

TEST(ValueLimits, AcceptedValuesListAsSentAndRefusedOnesWouldNot) {
  for (MetricType type : {Instant, Cumulative}) {
    for (uint8_t digits = 0; digits <= MaxFracDigits; ++digits) {
      SCOPED_TRACE(fmt::format("type {} digits {}", static_cast<int>(type), digits));
      ValueSource src(1000u * type + digits, type, digits);
      size_t accepted = 0, refused = 0, refusedAsOffset = 0;
      for (int page = 0; page < 300; ++page) {
        std::vector<uint8_t> buf(8192);
        ValueDeltaCompressor c(type, digits, buf);
        std::optional<double> base;
        std::vector<double> sent;
        for (int i = 0; i < 60; ++i) {
          const double v = src.Next(base);
          uint8_t tmp[tmpValueSize];
          const ValueEvaluationReport r = c.Evaluate(tmp, v);
          const double wouldList = ReadBackIfAppended(type, digits, c, v);
          const std::vector<uint8_t> before(c.Tail(0).begin(), c.Tail(0).end());
          if (!c.Holds(v, r.Delta)) {
            // Refused only where it would list as another number, here or as a page's base.
            std::vector<uint8_t> empty(64);
            const double alone =
                ReadBackIfAppended(type, digits, ValueDeltaCompressor(type, digits, empty), v);
            EXPECT_TRUE(!ListsAsSent(v, wouldList, digits) || !ListsAsSent(v, alone, digits) ||
                        AtOrBeyondTheLimits(type, v, digits))
                << fmt::format("{:.17g} refused after {} values, would list as {:.17g}", v,
                               sent.size(), wouldList);
            EXPECT_EQ(std::vector<uint8_t>(c.Tail(0).begin(), c.Tail(0).end()), before);
            ++refused;
            if (c.HoldsAsBase(v)) ++refusedAsOffset;
            continue;
          }
          EXPECT_TRUE(ListsAsSent(v, wouldList, digits))
              << fmt::format("{:.17g} accepted, lists as {:.17g}", v, wouldList);
          c.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), v, r.Delta);
          if (!base) {
            base = v;
            // Standing alone, the value lists as the clients' own conversion says.
            EXPECT_EQ(values::StoredValue(type, digits, v), c.LastValue());
          }
          sent.push_back(v);
          ++accepted;
        }
        // The whole page lists back as sent, newest first.
        std::vector<double> listed(sent.size());
        auto n = ValueDeltaDecompressor::Decode(type, digits, c.Tail(0), listed);
        ASSERT_TRUE(n.has_value()) << n.error().Text();
        ASSERT_EQ(*n, sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
          EXPECT_TRUE(ListsAsSent(sent[sent.size() - 1 - i], listed[i], digits))
              << fmt::format("{:.17g} lists as {:.17g}", sent[sent.size() - 1 - i], listed[i]);
      }
      // Each kind of outcome was met, or the sources prove nothing.
      EXPECT_GT(accepted, 5000u);
      EXPECT_GT(refused, 500u);
      EXPECT_GT(refusedAsOffset, 50u);
    }
  }
}

// The cases, each refused where it would be written.
TEST(ValueLimits, ValuesTheIntegersCannotHoldAreRefused) {
  struct Case {
    const char* name;
    MetricType type;
    uint8_t digits;
    std::vector<double> before;  // accepted
    double value;
  };
  const Case cases[] = {
      {"NaN", Instant, 2, {}, kNaN},
      {"infinity", Instant, 2, {}, kInf},
      {"minus infinity", Instant, 0, {1}, -kInf},
      {"NaN after a base", Cumulative, 3, {1}, kNaN},
      {"1e300", Instant, 0, {}, 1e300},
      {"1e20 at 2 digits", Instant, 2, {}, 99999999999999999999.0},
      {"2^63 at 0 digits", Instant, 0, {}, 9223372036854775807.0},
      {"negative counter", Cumulative, 0, {}, -5},
      {"2e12 at 7 digits counter", Cumulative, 7, {1000000000000}, 2000000000000},
      {"offset past the signed range", Instant, 0, {-9e18}, 9e18},
      {"offset of a counter past 2^64", Cumulative, 0, {1}, 1.8446744073709552e19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(256);
    ValueDeltaCompressor comp(c.type, c.digits, buf);
    uint8_t tmp[tmpValueSize];
    for (double v : c.before) {
      const ValueEvaluationReport r = comp.Evaluate(tmp, v);
      ASSERT_TRUE(comp.Holds(v, r.Delta));
      comp.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), v, r.Delta);
    }
    const ValueEvaluationReport r = comp.Evaluate(tmp, c.value);
    EXPECT_FALSE(comp.Holds(c.value, r.Delta));
  }
  // 9e18 cannot follow -9e18 in one page, but it can open the next one.
  EXPECT_TRUE(ValueConversion(Instant, 0).Holds(9e18));
}

// The accepted value of sign `negative` farthest from 0: the edge of the integers' range,
// found by halving (below it the answer changes once), then the first double at or inside it
// that reads back as itself, as beyond 2^53 units some doubles do not.
double Edge(bool negative, bool (*holds)(MetricType, uint8_t, double), MetricType t,
            uint8_t digits) {
  auto at = [&](uint64_t bits) {
    const double m = std::bit_cast<double>(bits);
    return negative ? -m : m;
  };
  auto inRange = [&](double v) {
    const double x = v * values::Coef(digits);
    if (t == Cumulative) return negative ? holds(t, digits, v) : x < values::two64;
    return x >= -values::two63 && x < values::two63;
  };
  uint64_t lo = 0, hi = std::bit_cast<uint64_t>(kInf);  // in range at lo, not at hi
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (inRange(at(mid)) ? lo : hi) = mid;
  }
  while (!holds(t, digits, at(lo))) --lo;
  return at(lo);
}

bool HoldsAsBase(MetricType t, uint8_t digits, double v) {
  return ValueConversion(t, digits).Holds(v);
}

// The largest and smallest value each digit count accepts, as a page's base (an offset
// holds less when the base lies far the other way). Printed for the README.
TEST(ValueLimits, TableOfTheLargestAndSmallestAcceptedValues) {
  std::string table =
      "| digits | instant smallest | instant largest | cumulative smallest | cumulative "
      "largest |\n|---|---|---|---|---|\n";
  for (uint8_t digits = 0; digits <= MaxFracDigits; ++digits) {
    std::string row = fmt::format("| {} |", digits);
    for (MetricType t : {Instant, Cumulative}) {
      const double low = Edge(true, HoldsAsBase, t, digits);
      const double high = Edge(false, HoldsAsBase, t, digits);
      for (double edge : {low, high}) {
        ASSERT_TRUE(HoldsAsBase(t, digits, edge));
        // Nothing farther out is accepted.
        double beyond = edge;
        for (int i = 0; i < 64; ++i) {
          beyond = std::nextafter(beyond, edge < 0 ? -kInf : kInf);
          EXPECT_FALSE(HoldsAsBase(t, digits, beyond)) << edge << " " << beyond;
        }
        // The edge itself lists back as sent.
        EXPECT_TRUE(ListsAsSent(edge, *values::StoredValue(t, digits, edge), digits)) << edge;
      }
      EXPECT_FALSE(values::StoredValue(t, digits, std::nextafter(high, kInf)).has_value());
      // The smallest counter lists as 0; below it lies -1 unit, which no counter holds.
      const double shownLow = t == Cumulative ? *values::StoredValue(t, digits, low) : low;
      row += fmt::format(" {} | {} |", AtDigits(shownLow, digits), AtDigits(high, digits));
    }
    table += row + "\n";
  }
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace zolt::enc
