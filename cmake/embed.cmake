# Helpers of the scripts the build runs with -P to embed files in the programs.

# bytes_of(PATH BYTES SIZE): sets BYTES to the file's bytes as the text of a C++ array
# initialiser ("0x3c,0x21,...", sixteen a line) and SIZE to their count.
function(bytes_of path bytes_var size_var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n" bytes "${bytes}")
  set(${bytes_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()

# write_generated(PATH TEXT...): writes the texts, joined, to PATH unless it already holds
# them, so that what depends on the file is rebuilt only when it changes.
function(write_generated path)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    string(APPEND text "${ARGV${i}}")
  endforeach()
  file(WRITE ${path}.tmp "${text}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()
