#pragma once
// Measures read from JSON, for appends: what "marvek list --json" prints, an array of
// objects, or objects one after another (one per line, as JSON Lines). Each object names
// its time ("time" or "timestamp": Unix seconds as a number, or a text in every form of
// ParseTime) and its value ("value", a number); other members, such as a list's "total", are
// passed over. The input is parsed as a stream, one object at a time, so its size is not
// bounded by memory. Every error names the line it was found on. Used by one task at a time.

#include <cstddef>

#include "bin/io/error.h"
#include "cli/input.h"
#include "cli/times.h"

namespace zolt::cli {

// The most bytes read between two parts of the JSON (a member's name, a value, a brace or a
// bracket): a longer text, number or run of blanks is refused, so that no input makes the
// parser hold more.
inline constexpr size_t MaxJsonTokenSize = 64 * 1024;

// Reads JSON measures from where in stands, handing each to sink, up to the end of the
// input, the first measure sink refuses (returning false), or the first error: "line N:
// <what is wrong>" for malformed JSON, an object that is not a measure, or a read failure.
bin::Result<void> ReadJsonMeasures(Input& in, Zone zone, const MeasureSink& sink);

}  // namespace zolt::cli
