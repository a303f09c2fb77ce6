/*
 * Feeds the nlohmann SAX parser from an Input byte by byte and turns its events into measures for
 * a sink. ReadJsonMeasures starts one parse for each top-level value, SourceIterator hands it the
 * bytes, and MeasureSax checks the nesting, collects an object's time and value, and passes them
 * on when the object closes. An event that returns false ends the parse, with failure or stopped
 * saying why. The events also move the mark in Source forward, and Source reports an early end
 * when too many bytes follow it.
 */
#include "cli/measures_json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zolt::cli {

namespace {

using json = nlohmann::json;

// The bytes of an Input as the parser reads them, ending early once more than
// MaxJsonTokenSize bytes were read since the reader's last mark.
struct Source {
  Input& in;
  uint64_t mark = 0;
  bool overLong = false;

  bool AtEnd() {
    if (overLong) return true;
    if (in.Consumed() - mark > MaxJsonTokenSize) {
      // The parser takes this for the end of the input and reports a syntax error; parse_error
      // looks at overLong to give the real reason. The flag stays set, so the end does not move
      // once reported.
      overLong = true;
      return true;
    }
    return in.Peek() == EOF;
  }
};

// An input iterator over a Source; the default one is the end.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(Source* src) : src(src) {}

  // Reading only peeks and the increment takes the byte. Copies share one Source, so advancing one
  // advances them all, as an input iterator may.
  char operator*() const { return static_cast<char>(src->in.Peek()); }
  SourceIterator& operator++() {
    src->in.Get();
    return *this;
  }
  // Compares only whether both are at their end, not their positions, which is enough for a test
  // against the default iterator.
  bool operator==(const SourceIterator& o) const { return atEnd() == o.atEnd(); }

 private:
  bool atEnd() const { return !src || src->AtEnd(); }

  Source* src = nullptr;
};

// Builds measures from the parser's events: a top-level array of objects, or objects at the
// top level one after another.
class MeasureSax : public json::json_sax_t {
 public:
  MeasureSax(Source& src, Zone zone, const MeasureSink& sink) : src(src), zone(zone), sink(sink) {}

  // Set when the events stopped the parse: an error, or the sink that wants no more.
  std::optional<bin::Error> failure;
  bool stopped = false;
  bool ended = false;  // the top-level array was closed
  // Lines of the input before the current parse, to which the parser's own line numbers add.
  size_t linesBefore = 0;

  bool null() override { return scalar("null"); }
  bool boolean(bool b) override { return scalar(b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    // Tested before anything else because field may still hold the last key of an earlier object.
    if (!inMeasure()) return scalar("a number");
    const std::string text = fmt::format("{}", v);
    return number(text, static_cast<double>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!inMeasure()) return scalar("a number");
    const std::string text = fmt::format("{}", v);
    return number(text, static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!inMeasure()) return scalar("a number");
    return number(text, v);
  }
  bool string(string_t& s) override {
    if (!inMeasure()) return scalar("a text");
    markHere();
    if (field == Field::Time) return setTime(ParseTime(s, zone));
    if (field == Field::Value)
      return fail(keyLine, fmt::format("bad value {}: want a number", JsonText(s)));
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override {
    markHere();
    // An object may open only at depth 1 inside the top array, or at depth 0 without one. One
    // nested in a measure is refused even under a member that would otherwise be passed over.
    if (depth != (topArray ? 1 : 0)) return fail(line(), nested());
    ++depth;
    objectLine = line();
    time.reset();
    value.reset();
    return true;
  }
  bool key(string_t& k) override {
    markHere();
    keyLine = line();
    field = k == "time" || k == "timestamp" ? Field::Time
            : k == "value"                  ? Field::Value
                                            : Field::Other;
    // "time" and "timestamp" are the same field, so an object with both is refused too. This works
    // because start_object empties both values.
    if ((field == Field::Time && time) || (field == Field::Value && value))
      return fail(keyLine, fmt::format("{} is given twice", JsonText(k)));
    return true;
  }
  bool end_object() override {
    markHere();
    --depth;
    if (!time) return fail(objectLine, "the object has no \"time\"");
    if (!value) return fail(objectLine, "the object has no \"value\"");
    // The measure carries the line its object began on, not the line of the closing brace. A
    // refusal by the sink sets stopped and no failure, so the read ends as a success.
    if (!sink(proto::Measure{*time, *value}, objectLine)) {
      stopped = true;
      return false;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    markHere();
    // An array is taken only as the first thing in the input; after a top-level object, or inside
    // another array, it is an error.
    if (depth == 0 && !topArray && !seenObject) {
      topArray = true;
      ++depth;
      return true;
    }
    return fail(line(), nested());
  }
  bool end_array() override {
    markHere();
    --depth;
    ended = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    if (failure || stopped) return false;
    if (src.overLong) {
      failure = bin::Error(fmt::format("line {}: more than {} bytes without a JSON value", line(),
                                       MaxJsonTokenSize));
      return false;
    }
    // A failed read looks like the end of the input to the parser, so its syntax error would hide
    // the cause.
    if (src.in.Failure()) {
      failure = *src.in.Failure();
      return false;
    }
    // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ...",
    // or "[json.exception.out_of_range.406] number overflow parsing '1e999'".
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) text.erase(0, text.find("] ") + 2);
    size_t at = 0, column = 0;
    if (std::sscanf(text.c_str(), "parse error at line %zu, column %zu", &at, &column) == 2) {
      text.erase(0, text.find(": ") + 2);
    } else {
      // This message has no position, so the Input's current line is used, less linesBefore, which
      // is added back below.
      at = src.in.LineBreaks() + 1 - linesBefore;
    }
    failure = bin::Error(fmt::format("line {}: {}", linesBefore + at, text));
    return false;
  }

  void SeenObject() { seenObject = true; }
  bool TopArray() const { return topArray; }

 private:
  enum class Field { Time, Value, Other };

  static std::string JsonText(const std::string& s) { return json(s).dump(); }

  size_t line() const { return src.in.LineBreaks() + 1; }
  void markHere() { src.mark = src.in.Consumed(); }
  // The top array adds one level, so a measure's members are at depth 2 inside it and at depth 1
  // otherwise.
  bool inMeasure() const { return depth == (topArray ? 2 : 1); }

  std::string nested() const {
    if (inMeasure())
      return "want a number or a text for a measure's member, got an object or array";
    return "want an object for each measure, got an array";
  }

  bool fail(size_t at, std::string_view text) {
    failure = bin::Error(fmt::format("line {}: {}", at, text));
    return false;
  }
  // A value that is no part of a measure, or a measure's member that is neither a number
  // nor a text.
  bool scalar(std::string_view what) {
    markHere();
    if (!inMeasure())
      return fail(line(), fmt::format("want an object for each measure, got {}", what));
    // A null or a boolean is passed over under another name, but refused as a time or a value.
    if (field == Field::Other) return true;
    return fail(keyLine,
                fmt::format("\"{}\" is {}: want {}", field == Field::Time ? "time" : "value", what,
                            field == Field::Time ? "a time" : "a number"));
  }
  // A time is parsed from text and a value taken from v: a time of 1700000000 reaches ParseTime as
  // "1700000000", as if it had been quoted.
  bool number(const std::string& text, double v) {
    markHere();
    if (field == Field::Time) return setTime(ParseTime(text, zone));
    if (field != Field::Value) return true;
    if (!std::isfinite(v))
      return fail(keyLine, fmt::format("bad value \"{}\": not a finite number", text));
    value = v;
    return true;
  }
  bool setTime(const bin::Result<uint32_t>& t) {
    if (!t) return fail(keyLine, t.error().Text());
    time = *t;
    return true;
  }

  Source& src;
  const Zone zone;
  const MeasureSink& sink;
  int depth = 0;
  bool topArray = false;
  bool seenObject = false;
  Field field = Field::Other;
  size_t objectLine = 0;
  size_t keyLine = 0;
  std::optional<uint32_t> time;
  std::optional<double> value;
};

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bin::Result<void> ReadJsonMeasures(Input& in, Zone zone, const MeasureSink& sink) {
  Source src{in};
  MeasureSax sax(src, zone, sink);
  try {
    // One parse for an array; one per object for objects one after another.
    for (bool first = true;; first = false) {
      while (IsBlank(in.Peek())) in.Get();
      // Peek gives EOF for a failed read as well, so the failure is looked for before the end is
      // believed.
      if (in.Failure()) return std::unexpected(*in.Failure());
      if (in.Peek() == EOF) {
        // An input of nothing but blanks holds no measures and is not an error.
        if (first) return {};
        break;
      }
      if (!first && sax.TopArray())
        return bin::Fail(fmt::format("line {}: more after the array's end", in.LineBreaks() + 1));
      // Restarts the byte limit, so blanks skipped between objects do not count towards it.
      src.mark = in.Consumed();
      sax.linesBefore = in.LineBreaks();
      // Not strict: the parse stops after one complete value and leaves the rest of the input for
      // the next round.
      const bool ok =
          json::sax_parse(SourceIterator(&src), SourceIterator(), &sax, json::input_format_t::json,
                          /*strict=*/false);
      if (sax.failure) return std::unexpected(*sax.failure);
      if (sax.stopped) return {};
      if (!ok) return bin::Fail(fmt::format("line {}: malformed JSON", in.LineBreaks() + 1));
      // Goes round once more to make sure that only blanks follow the array.
      if (sax.TopArray()) continue;
      sax.SeenObject();
    }
  } catch (const json::exception& e) {
    return bin::Fail(fmt::format("line {}: {}", in.LineBreaks() + 1, e.what()));
  }
  if (in.Failure()) return std::unexpected(*in.Failure());
  return {};
}

}  // namespace zolt::cli
