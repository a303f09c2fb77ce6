/*
 * Checks the command line parser and the loopback address check, with no load run. Parse fixes two
 * switch names, json and no-create, so the other flags in these tests take a value. Parsing
 * refuses malformed words, ranges are checked by the getters, and a flag no getter asked for shows
 * up in CheckAllUsed, which therefore has to run after the getters.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolt::loadgen {
namespace {

bin::Result<Args> Parse(std::vector<std::string_view> words) {
  return Args::Parse(words, {"json", "no-create"});
}

TEST(ArgsTest, ValueFormsAndSwitches) {
  auto a = Parse({"--metrics", "10", "--conns=4", "--json", "--label", "x=y"});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a->Int("metrics", 1, 1, 100), 10);
  EXPECT_EQ(*a->Int("conns", 1, 1, 100), 4);
  // Batch is not on the command line, so the getter returns its default.
  EXPECT_EQ(*a->Int("batch", 77, 1, 100), 77);
  EXPECT_TRUE(a->Switch("json"));
  EXPECT_FALSE(a->Switch("no-create"));
  EXPECT_EQ(a->Text("label", ""), "x=y");
  EXPECT_TRUE(a->CheckAllUsed());
}

TEST(ArgsTest, RefusedCommandLines) {
  const std::vector<std::vector<std::string_view>> bad = {
      {"metrics"},                        // not a flag
      {"--"},                             // no name
      {"--metrics"},                      // no value
      {"--metrics", "1", "--metrics=2"},  // twice
      {"--json=1"},                       // a switch with a value
  };
  for (const auto& words : bad) {
    std::string line;
    for (auto w : words) line += std::string(w) + " ";
    EXPECT_FALSE(Parse(words)) << line;
  }
}

TEST(ArgsTest, IntegersAreCheckedWhole) {
  struct Case {
    std::string_view value;
    bool ok;
  };
  // Both ends of the range 1 to 100 are accepted, 0 and 101 fall just outside, and "5x" or " 5"
  // must not be read as 5.
  const Case cases[] = {{"5", true}, {"0", false},  {"101", false}, {"5x", false},
                        {"", false}, {"-3", false}, {" 5", false},  {"100", true}};
  for (const Case& c : cases) {
    auto a = Parse({"--n", c.value});
    // Parsing succeeds even for the bad values, the empty one and -3 included; the refusal comes
    // from Int.
    ASSERT_TRUE(a);
    auto v = a->Int("n", 1, 1, 100);
    EXPECT_EQ(v.has_value(), c.ok) << "'" << c.value << "'";
  }
}

TEST(ArgsTest, FlagsNoGetterAskedForAreRefused) {
  auto a = Parse({"--metrics", "3", "--metrix", "4"});
  ASSERT_TRUE(a);
  (void)a->Int("metrics", 1, 1, 10);
  auto r = a->CheckAllUsed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown flag --metrix");
}

TEST(CheckLoopbackTest, OnlyThisMachine) {
  struct Case {
    std::string_view address;
    bool ok;
  };
  // An empty host is accepted like the 127 block, while [::] stands for every interface,
  // 127.evil.com only begins like a loopback address, and the last entry lacks a port.
  const Case cases[] = {
      {"127.0.0.1:12345", true}, {"127.1.2.3:1", true},      {"localhost:80", true},
      {"[::1]:80", true},        {":12345", true},           {"10.0.0.1:80", false},
      {"[::]:80", false},        {"127.evil.com:80", false}, {"example.com:80", false},
      {"127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckLoopback(c.address).has_value(), c.ok) << c.address;
}

}  // namespace
}  // namespace zolt::loadgen
