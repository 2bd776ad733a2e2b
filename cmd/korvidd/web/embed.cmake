# korvid_embed_files(NAME DIR dir FUNCTION name)
# Compiles every file under `dir` into the static library NAME, which defines
#   std::span<const korvid::web::engine::EmbeddedFile> korvid::web::<FUNCTION>();
# listing each file by its '/'-separated path below `dir`. Adding or removing a file
# re-runs the configuration; editing one regenerates the source.
set(KORVID_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(korvid_embed_files name)
  cmake_parse_arguments(K "" "DIR;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE abs_files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${K_DIR}/*)
  list(SORT abs_files)
  set(rel_files "")
  foreach(f IN LISTS abs_files)
    file(RELATIVE_PATH rel ${K_DIR} ${f})
    list(APPEND rel_files ${rel})
  endforeach()
  string(REPLACE ";" "|" joined "${rel_files}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${K_DIR} -DFUNCTION=${K_FUNCTION}
            "-DFILES=${joined}" -P ${KORVID_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${KORVID_EMBED_SCRIPT}
    COMMENT "Embedding ${K_DIR}"
    VERBATIM)
  add_library(${name} STATIC ${out})
  target_link_libraries(${name} PUBLIC korvid_web_engine)
endfunction()
