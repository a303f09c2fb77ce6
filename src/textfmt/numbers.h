#pragma once
// The texts of numbers and strings in the server's and the command line's outputs: values at
// a metric's precision, free numbers, JSON string literals and CSV fields. Plain functions
// without state; any task may call them.

#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::textfmt {

// Appends v with exactly digits decimals ("1.50") to out; false, appending nothing, when v
// is not finite.
bool AppendFixed(std::string& out, double v, int digits);
// Appends v with up to 15 significant digits and no trailing zeros ("1.25", "1e+20"); false,
// appending nothing, when v is not finite.
bool AppendFree(std::string& out, double v);

// Appends s as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s);
// Returns s as a JSON string literal, quotes included.
std::string JSONString(std::string_view s);

// Appends s as a CSV field: quoted only when it holds a comma, a quote or a line break.
void AppendCSVField(std::string& out, std::string_view s);

}  // namespace zolt::textfmt
