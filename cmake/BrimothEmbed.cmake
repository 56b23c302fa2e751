# brimoth_embed(NAME target FUNCTION ns::Func BASE_DIR dir FILES f1 f2 ...)
# Builds a static library with one function, `std::span<const brimoth::EmbeddedFile> Func()`,
# declared by the caller, that returns the files' bytes built into the executable. Paths are
# relative to BASE_DIR with "/" separators, sorted, so a lookup can bisect.
set(BRIMOTH_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/BrimothEmbedGen.cmake")

function(brimoth_embed)
  cmake_parse_arguments(ARG "" "NAME;FUNCTION;BASE_DIR" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_embedded.cpp")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_files.txt")
  list(SORT ARG_FILES)
  string(REPLACE ";" "\n" lines "${ARG_FILES}")
  file(GENERATE OUTPUT "${list_file}" CONTENT "${lines}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DLIST=${list_file} -DBASE=${ARG_BASE_DIR}
            -DFUNCTION=${ARG_FUNCTION} -P ${BRIMOTH_EMBED_SCRIPT}
    DEPENDS ${ARG_FILES} ${BRIMOTH_EMBED_SCRIPT} "${list_file}"
    COMMENT "Embedding files for ${ARG_NAME}"
    VERBATIM)
  add_library(${ARG_NAME} STATIC "${out}")
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
