# qvk_embed_assets(OUTPUT <cpp> NAMESPACE <ns> FILES <name> <path>... [EXPECT <name> <size> <sha256-file>])
# Generates a C++ source holding each file as a byte table; regenerated when a file changes.
# The build fails when a file is missing or the expected file differs in size or digest.
set(QVK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_assets_run.cmake)

function(qvk_embed_assets)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE" "FILES;EXPECT" ${ARGN})
  set(names "")
  set(paths "")
  list(LENGTH E_FILES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_FILES ${i} name)
    list(GET E_FILES ${j} path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "embedded asset missing: ${path}")
    endif()
    list(APPEND names ${name})
    list(APPEND paths ${path})
  endforeach()
  string(REPLACE ";" "|" names_arg "${names}")
  string(REPLACE ";" "|" paths_arg "${paths}")
  string(REPLACE ";" "|" expect_arg "${E_EXPECT}")
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUT=${E_OUTPUT} -DNS=${E_NAMESPACE}
            "-DNAMES=${names_arg}" "-DPATHS=${paths_arg}" "-DEXPECT=${expect_arg}"
            -P ${QVK_EMBED_SCRIPT}
    DEPENDS ${paths} ${QVK_EMBED_SCRIPT}
    COMMENT "Embedding page files"
    VERBATIM)
endfunction()
