# Writes OUT, a C++ file defining zolt::httpapi::OpenAPIDocument() over the bytes of IN.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/bytes.cmake)
bytes_of(${IN} bytes size)
file(WRITE ${OUT}.tmp
     "// Written by the build from openapi.json.\n"
     "#include \"httpapi/api.h\"\n\n"
     "namespace zolt::httpapi {\n\n"
     "namespace {\n\nconst char document[] = {\n${bytes}};\n\n}  // namespace\n\n"
     "std::string_view OpenAPIDocument() {\n  return {document, ${size}};\n}\n\n"
     "}  // namespace zolt::httpapi\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
