# Writes OUT, a C++ file defining zolt::httpapi::OpenAPIDocument() over the bytes of IN.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed.cmake)
bytes_of(${IN} bytes size)
write_generated(
  ${OUT}
  "// Written by the build from openapi.json.\n"
  "#include \"httpapi/api.h\"\n\n"
  "namespace zolt::httpapi {\n\n"
  "namespace {\n\nconst char document[] = {\n${bytes}};\n\n}  // namespace\n\n"
  "std::string_view OpenAPIDocument() {\n  return {document, ${size}};\n}\n\n"
  "}  // namespace zolt::httpapi\n")
