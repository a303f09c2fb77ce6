#pragma once
// The quoting used when the database name is printed. Safe for use from any task.

#include <string>
#include <string_view>

namespace zolt::database {

// The text in double quotes with quotes, backslashes and non-printable characters escaped.
std::string Quote(std::string_view s);

}  // namespace zolt::database
