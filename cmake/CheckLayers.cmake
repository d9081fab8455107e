# Fails when a source folder includes a header of a layer above it, or one of
# a layer it stands apart from. Run as a test:
#   cmake -DSRC=<src dir> -P CheckLayers.cmake
set(layers base reader heap compiler vm natives runtime embed tools python)
# Pairs "folder:layer" of a layer above that the folder never includes: the
# machine and the natives run compiled code and share their types with the
# compiler through heap/, never through the compiler's headers.
set(apart vm:compiler natives:compiler)
set(bad "")
list(LENGTH layers n)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  list(GET layers ${i} low)
  file(GLOB files ${SRC}/${low}/*.hpp ${SRC}/${low}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" dir "${line}")
      list(FIND layers ${dir} j)
      list(FIND apart "${low}:${dir}" k)
      if(j GREATER i OR k GREATER -1)
        list(APPEND bad "${f}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "includes against the layering:\n${bad}")
endif()
