include(GNUInstallDirs)

# olvarn_library(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [LABEL <label>]
#                [TEST_ENV <VAR=value> ...] [FIXTURE <name>] [RUN_SERIAL])
#
# One static library per folder: every .cpp of the folder that is not a
# *_test.cpp is a source of the library; every *_test.cpp goes into the one
# test executable of the library, <target>_test. Files are found by globbing
# so that adding a unit never means editing a list by hand; CONFIGURE_DEPENDS
# re-globs on every build.
#
# DEPS are linked PUBLIC (what the folder's headers expose), PRIVATE_DEPS only
# into the library (third-party libraries its headers do not name), TEST_DEPS
# only into the test executable.
#
# Every GoogleTest case becomes a CTest entry of its own, named
# <Suite>.<Case>, carrying LABEL (default "unit") and the TEST_ENV variables,
# so `ctest -j` runs the cases of every library side by side and a failure
# names its case. The cases are listed when ctest starts (not at build time).
# Each case runs in a process of its own, whose HOME, XDG folders and TMPDIR
# are a fresh folder of its own (core/test_support/test_main.cpp). FIXTURE
# names a CTest fixture (a server the cases need) that every case requires, so
# ctest starts it before the first case and stops it after the last. RUN_SERIAL
# keeps the cases of the library from running beside any other test.
#
# A folder with an install/ sub-folder ships its files (settings templates)
# to <datadir>/olvarn/<folder>/.
function(olvarn_library target)
  cmake_parse_arguments(ARG "RUN_SERIAL" "LABEL;FIXTURE" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(OLVARN_TEST_SOURCES_REGEX)
    list(FILTER tests INCLUDE REGEX "${OLVARN_TEST_SOURCES_REGEX}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  file(GLOB install_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/install/*)
  if(install_files)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    install(FILES ${install_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/olvarn/${folder})
  endif()

  if(OLVARN_TESTS AND tests)
    add_executable(${target}_test ${tests})
    olvarn_version_resource(${target}_test)
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
      olvarn_test_main GTest::gtest GTest::gmock)
    target_compile_definitions(${target}_test PRIVATE
      OLVARN_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    if(OLVARN_PCH)
      target_precompile_headers(${target}_test PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      if("${ARG_DEPS};${ARG_PRIVATE_DEPS}" MATCHES "Qt6::Widgets")
        target_precompile_headers(${target}_test PRIVATE <QApplication> <QWidget> <QImage> <QPainter>)
      endif()
    endif()
    if(NOT ARG_LABEL)
      set(ARG_LABEL unit)
    endif()
    set(props LABELS "${ARG_LABEL}" TIMEOUT 1800)
    if(ARG_RUN_SERIAL)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    if(ARG_FIXTURE)
      list(APPEND props FIXTURES_REQUIRED ${ARG_FIXTURE})
    endif()
    gtest_discover_tests(${target}_test
      EXTRA_ARGS --gtest_color=no
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      TEST_LIST ${target}_cases
      PROPERTIES ${props})
    olvarn_test_costs(${target}_cases)
    if(ARG_TEST_ENV)
      # A list cannot go through the PROPERTIES above (its items would be read
      # as property names): a script of our own, read by ctest after the list
      # of cases, sets it on each case.
      set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_env.cmake)
      file(WRITE ${env_script}
        "if(${target}_cases)\n"
        "  set_tests_properties(\${${target}_cases} PROPERTIES ENVIRONMENT [==[${ARG_TEST_ENV}]==])\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
    endif()
  endif()
endfunction()

# olvarn_no_unity(<file> ...)
#
# Keeps sources of the current folder out of the batches of a unity build
# (OLVARN_UNITY): each is compiled as a unit of its own, as in every other build.
# For a file whose file-local names or using-directives would meet another
# file's in one batch.
function(olvarn_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# olvarn_test_costs(<cases variable>)
#
# The longest of the cases that gtest_discover_tests lists in <cases variable>
# (its TEST_LIST) get their time as COST (cmake/test_costs.cmake), so that ctest
# starts them first.
function(olvarn_test_costs cases)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${cases}_costs.cmake)
  file(WRITE ${script}
    "set(_olvarn_cost_cases \${${cases}})\n"
    "include(\"${PROJECT_SOURCE_DIR}/cmake/test_costs.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# olvarn_program(<target> SOURCES <file> ... [DEPS <library> ...])
#
# A program: an executable linking its libraries and carrying the version
# resource (below), installed to <bindir>.
function(olvarn_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "olvarn_program(${target}): no SOURCES")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  olvarn_version_resource(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# olvarn_embed_resources(<target> [ANCHOR <function>] <name> <type> <file> [<name> <type> <file> ...])
#
# Embeds files as resources looked up by (name, type) through core/resources.h.
# Each file becomes a generated source of the target, regenerated when the
# file changes; its registration is a static initialiser.
#
# A linker drops the objects of a static library that nothing references, and
# their initialisers with them. An executable (a program, a test) needs nothing
# more. A library names an ANCHOR: a generated function
# `void olvarn::<function>()` that references every resource of the call, and
# one of its own units calls it, which keeps the resources in every program
# that uses that unit.
function(olvarn_embed_resources target)
  set(args ${ARGN})
  set(anchor "")
  if(args)
    list(GET args 0 first)
    if(first STREQUAL "ANCHOR")
      list(POP_FRONT args first anchor)
    endif()
  endif()
  list(LENGTH args n)
  math(EXPR rest "${n} % 3")
  if(n EQUAL 0 OR NOT rest EQUAL 0)
    message(FATAL_ERROR "olvarn_embed_resources: expected triples of name, type and file")
  endif()
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  file(MAKE_DIRECTORY ${outdir})
  set(anchor_decls "")
  set(anchor_refs "")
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
    string(APPEND anchor_decls "extern const int kResourceAnchor_${ident};\n")
    string(APPEND anchor_refs "  g${anchor}Sink = &kResourceAnchor_${ident};\n")
  endwhile()
  if(anchor)
    set(anchor_cpp ${outdir}/anchor_${anchor}.cpp)
    file(CONFIGURE OUTPUT ${anchor_cpp} CONTENT
"// Generated by olvarn_embed_resources; do not edit.
namespace olvarn {
@anchor_decls@
extern const void* volatile g@anchor@Sink;
const void* volatile g@anchor@Sink = nullptr;
void @anchor@() {
@anchor_refs@}
}  // namespace olvarn
" @ONLY)
    target_sources(${target} PRIVATE ${anchor_cpp})
  endif()
endfunction()

# olvarn_version_resource(<target>)
#
# Gives an executable the version resource of the project: PROJECT_VERSION's
# major, minor and patch numbers (read as major, minor, release) and the build
# number OLVARN_BUILD_NUMBER; OLVARN_VERSION is their text ("1.0.0.0"). The
# resource is an ELF note of our own, section ".note.olvarn.version": owner
# "Olvarn", type 1, a descriptor of four 32-bit numbers in the file's byte
# order (major, minor, release, build). The linker puts it into a PT_NOTE
# segment, which stripping keeps, so GetFileVersionNumbers
# (core/app_settings.h) finds it in the file's bytes without loading or
# running the program. One object, built once, is linked into every
# executable; a new build number rebuilds that object alone.
# olvarn_program() and the test executables of olvarn_library() call this.
if(NOT OLVARN_BUILD_NUMBER MATCHES "^[0-9]+$" OR OLVARN_BUILD_NUMBER GREATER 2147483647)
  message(FATAL_ERROR "OLVARN_BUILD_NUMBER must be a whole number from 0 to 2147483647, not \"${OLVARN_BUILD_NUMBER}\"")
endif()
foreach(part MAJOR MINOR PATCH)
  set(OLVARN_VERSION_${part} "${PROJECT_VERSION_${part}}")
  if(OLVARN_VERSION_${part} STREQUAL "")
    set(OLVARN_VERSION_${part} 0)
  endif()
endforeach()
set(OLVARN_VERSION "${OLVARN_VERSION_MAJOR}.${OLVARN_VERSION_MINOR}.${OLVARN_VERSION_PATCH}.${OLVARN_BUILD_NUMBER}")

function(olvarn_version_resource target)
  if(NOT TARGET olvarn_version_resource)
    set(source ${PROJECT_BINARY_DIR}/olvarn_version_resource.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.cpp.in ${source} @ONLY)
    add_library(olvarn_version_resource OBJECT ${source})
  endif()
  target_link_libraries(${target} PRIVATE olvarn_version_resource)
endfunction()
