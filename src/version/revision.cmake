# Writes revision.h with the source revision, replacing it only when the revision changed, so
# that a build relinks the programs only after a new commit or a change of the tree's state.
# Run as: cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... -P revision.cmake
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE failed)
if(failed OR rev STREQUAL "")
  set(rev unknown)
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND rev "-dirty")
  endif()
endif()
set(text "#pragma once\n// Written by the build (revision.cmake).\n#define MARVEK_VERSION \"${VERSION}\"\n#define MARVEK_REVISION \"${rev}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
