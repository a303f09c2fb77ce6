# bytes_of(PATH BYTES SIZE): sets BYTES to the file's bytes as the text of a C++ array
# initialiser ("0x3c,0x21,...", sixteen a line) and SIZE to their count. For the scripts the
# build runs with -P to embed files in the programs.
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
