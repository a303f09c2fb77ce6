# Writes OUT, a C++ file defining zolt::httpapi::OpenAPIDocument() over the bytes of IN.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
     "// Written by the build from openapi.json.\n"
     "#include \"httpapi/api.h\"\n\n"
     "namespace zolt::httpapi {\n\n"
     "namespace {\n\nconst char document[] = {\n${bytes}};\n\n}  // namespace\n\n"
     "std::string_view OpenAPIDocument() {\n  return {document, ${size}};\n}\n\n"
     "}  // namespace zolt::httpapi\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
