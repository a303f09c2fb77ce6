/*
 * Joins two build-time strings into one printable line: "prog" with release "1.0" and revision
 * "unknown" gives "prog 1.0 (revision unknown)".
 */
#include "version/version.h"

#include "version/revision.h"

namespace zolt::version {

std::string_view Version() {
  return MARVEK_VERSION;
}

std::string_view Revision() {
  return MARVEK_REVISION;
}

std::string Line(std::string_view program) {
  std::string line(program);
  line += " ";
  line += Version();
  line += " (revision ";
  line += Revision();
  line += ")";
  return line;
}

}  // namespace zolt::version
