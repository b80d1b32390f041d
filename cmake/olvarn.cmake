# olvarn_library(NAME <target> [DEPS ...] [PUBLIC_DEPS ...])
#
# One static library per folder: every .cpp of the folder that is not a
# *_test.cpp is a source of the library; every *_test.cpp goes into the one
# test executable of the library, <target>_test, registered with CTest.
# Files are found by globbing so that adding a unit never means editing a
# list by hand; CONFIGURE_DEPENDS re-globs on every build.
function(olvarn_library target)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(OLVARN_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target}_test PRIVATE
      OLVARN_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    if(NOT ARG_LABEL)
      set(ARG_LABEL unit)
    endif()
    # One CTest entry per executable keeps start-up costs (engines, Qt) to one per library.
    add_test(NAME ${target} COMMAND ${target}_test --gtest_color=no)
    set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 1800)
    if(ARG_TEST_ENV)
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ARG_TEST_ENV}")
    endif()
  endif()
endfunction()

# olvarn_embed_resources(<target> <name> <type> <file> [<name> <type> <file> ...])
#
# Embeds files into a program as resources looked up by (name, type) through
# core/resources.h. Each file becomes a generated source of the target,
# regenerated when the file changes. Give it to an executable (a program or a
# test): the registrations are static initialisers, which a linker drops from
# a static library whose objects nothing else references.
function(olvarn_embed_resources target)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR rest "${n} % 3")
  if(n EQUAL 0 OR NOT rest EQUAL 0)
    message(FATAL_ERROR "olvarn_embed_resources: expected triples of name, type and file")
  endif()
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  file(MAKE_DIRECTORY ${outdir})
  while(args)
    list(POP_FRONT args name type file)
    get_filename_component(file "${file}" ABSOLUTE)
    string(MAKE_C_IDENTIFIER "${type}_${name}" ident)
    set(out ${outdir}/${ident}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DRES_FILE=${file} -DRES_NAME=${name} -DRES_TYPE=${type}
              -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/embed_resource.cmake
      DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_resource.cmake
      COMMENT "Embedding resource ${type}/${name}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endwhile()
endfunction()
