#pragma once
// What a program was built from: the release version and the source revision. Every program
// prints them for --version and the server in its start-up line.

#include <string>
#include <string_view>

namespace zolt::version {

// The release, "1.0".
std::string_view Version();
// The source revision of the build: the commit's short hash, with "-dirty" when the working
// tree had changes, or "unknown" for a build outside a git checkout.
std::string_view Revision();
// "<program> <version> (revision <revision>)".
std::string Line(std::string_view program);

}  // namespace zolt::version
