# Writes OUT, a C++ file defining zolt::console::Files() and Built() over the files named in
# FILES, NAME=PATH entries separated by "|"; BUILT is ON or OFF.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed.cmake)
set(defs "")
set(table "")
set(i 0)
string(REPLACE "|" ";" entries "${FILES}")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  bytes_of(${path} bytes size)
  string(APPEND defs "// ${name}\nconst unsigned char file${i}[] = {\n${bytes}0};\n\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(body "std::span<const File> Files() {\n  return {};\n}\n")
else()
  set(body "namespace {\n\n${defs}const File table[] = {\n${table}};\n\n}  // namespace\n\n"
           "std::span<const File> Files() {\n  return table;\n}\n")
endif()
if(BUILT)
  set(built true)
else()
  set(built false)
endif()
write_generated(
  ${OUT}
  "// Written by the build from the console's files.\n"
  "#include \"console/console.h\"\n\n"
  "namespace zolt::console {\n\n"
  "${body}\n"
  "bool Built() {\n  return ${built};\n}\n\n"
  "}  // namespace zolt::console\n")
