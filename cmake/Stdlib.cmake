# The stdlib is a real source file, embedded into the library at build time.
set(QV_STDLIB_SRC ${PROJECT_SOURCE_DIR}/stdlib/stdlib.qv)
set(QV_STDLIB_CPP ${PROJECT_BINARY_DIR}/generated/stdlib_text.cpp)
add_custom_command(
  OUTPUT ${QV_STDLIB_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${QV_STDLIB_SRC} -DOUT=${QV_STDLIB_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake
  DEPENDS ${QV_STDLIB_SRC} ${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake
  COMMENT "Embedding the stdlib")
