# The build's helper functions, included by the top CMakeLists.txt: one
# library and one test binary per area, the tests' compile settings, the
# grouping of GoogleTest cases into ctest tests, and files carried inside a
# program. The scripts they run at build or test time sit beside this file.

# quvela_compile_alone(files...): these units keep a translation unit of their
# own (a name of theirs at file scope would meet the same name of another file
# in a batch). Called where the target that compiles them is defined.
function(quvela_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# quvela_test_code(TARGETS...): the tests' own code compiles without
# optimisation in a Debug build whatever CMAKE_CXX_FLAGS_DEBUG says, which
# halves its compile time (it is about half of the build). `make test` builds
# the product code at -O0 as well (see the Makefile).
# Two warnings of g++ 12 stay off in test code only. Cases name just the
# fields they are about (`{.input = ...}`), which leaves the rest to their
# defaults as designated initialisers mean to, and g++ 12 takes each such
# field for a forgotten one. And it does not see GoogleTest's guard against
# a dangling else, so every `if (c) EXPECT_EQ(...)` drew a warning, though
# the macro closes its own if.
function(quvela_test_code)
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE
          $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers -Wno-dangling-else>)
      endif()
    endif()
  endforeach()
endfunction()

# quvela_area(NAME DIR [DEPS ...] [TEST_SUPPORT ...] [LAUNCHER ...]): one
# static library per area from the area's *.cpp files, and one GoogleTest
# binary from its *_test.cpp files, linked with the test-support targets it
# names and run by the launcher when one is given.
function(quvela_area name dir)
  cmake_parse_arguments(AREA "" "" "DEPS;TEST_SUPPORT;LAUNCHER" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  list(REMOVE_ITEM sources ${tests} "${dir}/main.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/control-plane")
  target_link_libraries(${name} PUBLIC ${AREA_DEPS})
  if(QUVELA_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} quvela_test_support ${AREA_TEST_SUPPORT} GTest::gmock_main)
    quvela_test_code(${name}_tests)
    target_compile_definitions(${name}_tests PRIVATE
      QUVELA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QUVELA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    quvela_group_tests(${name}_tests
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
      ENVIRONMENT "QUVELA_SCIENTIFIC_PYTHON=${QUVELA_TEST_PYTHON}" TIMEOUT 600
      LAUNCHER ${AREA_LAUNCHER})
  endif()
endfunction()

# quvela_group_tests(TARGET [WORKING_DIRECTORY dir] [ENVIRONMENT ...]
#                    [TIMEOUT seconds]): the cases of the GoogleTest binary
# TARGET become one ctest test per suite (named after the suite, its cases
# run in one process), listed when ctest starts (cmake/gtest-groups.cmake).
# The suites named by quvela_tests_per_case, quvela_matching_tests and
# quvela_test_timeout get one test per case, "Suite.Case".
function(quvela_group_tests target)
  cmake_parse_arguments(GROUP "" "WORKING_DIRECTORY;TIMEOUT" "ENVIRONMENT;LAUNCHER" ${ARGN})
  if(NOT GROUP_TIMEOUT)
    set(GROUP_TIMEOUT 600)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(GROUP_TARGET [==[${target}]==])
set(GROUP_BINARY [==[$<TARGET_FILE:${target}>]==])
set(GROUP_PER_CASE [==[$<JOIN:$<TARGET_PROPERTY:${target},QUVELA_PER_CASE>,|>]==])
set(GROUP_WORKING_DIRECTORY [==[${GROUP_WORKING_DIRECTORY}]==])
set(GROUP_ENVIRONMENT [==[${GROUP_ENVIRONMENT}]==])
set(GROUP_LAUNCHER [==[${GROUP_LAUNCHER}]==])
set(GROUP_TIMEOUT ${GROUP_TIMEOUT})
set(GROUP_LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake]==])
set(GROUP_SETTINGS_FILE [==[${include_file}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/gtest-groups.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# quvela_tests_per_case(TARGET REGEX...): the suites of TARGET with a case
# whose "Suite.Case" name matches one of the patterns run one process per
# case: long suites (so that their cases spread over the cores) and cases
# that need a process of their own (process-wide state such as a keychain
# connection).
function(quvela_tests_per_case target)
  if(TARGET ${target})
    set_property(TARGET ${target} APPEND PROPERTY QUVELA_PER_CASE ${ARGN})
  endif()
endfunction()

# quvela_matching_tests(TARGET PROPERTY VALUE REGEX...): the tests of TARGET
# whose names match one of the patterns get PROPERTY VALUE when ctest lists
# them; those suites run one process per case.
function(quvela_matching_tests target property value)
  quvela_tests_per_case(${target} ${ARGN})
  string(JOIN "|" pattern ${ARGN})
  string(TOLOWER "${property}" kind)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${kind}_${value}.cmake")
  file(WRITE "${include_file}"
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  if(test MATCHES [==[^(${pattern})]==])\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES ${property} ${value})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# quvela_test_timeout(TARGET SECONDS REGEX...): the discovered tests of TARGET
# whose names match one of the patterns may run for SECONDS (instead of the
# area's limit): real engine runs whose time grows with the machine's load.
function(quvela_test_timeout target seconds)
  quvela_matching_tests(${target} TIMEOUT ${seconds} ${ARGN})
endfunction()

# quvela_embed_files(TARGET OUTPUT file NAMESPACE ns FUNCTION name BASE dir
#                    COMMENT text FILES ...): carries FILES inside TARGET as
# `ns::name()`, generated into OUTPUT by cmake/embed-files.cmake; the paths
# it hands out are relative to BASE.
function(quvela_embed_files target)
  cmake_parse_arguments(EMBED "" "OUTPUT;NAMESPACE;FUNCTION;BASE;COMMENT" "FILES" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${EMBED_OUTPUT}")
  string(REPLACE ";" "|" file_list "${EMBED_FILES}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${output}
      -DNAMESPACE=${EMBED_NAMESPACE}
      -DFUNCTION=${EMBED_FUNCTION}
      -DBASE=${EMBED_BASE}
      "-DFILES=${file_list}"
      -P "${CMAKE_SOURCE_DIR}/cmake/embed-files.cmake"
    DEPENDS ${EMBED_FILES} "${CMAKE_SOURCE_DIR}/cmake/embed-files.cmake"
    COMMENT "${EMBED_COMMENT}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # Each generated file names its data alike.
  quvela_compile_alone("${output}")
endfunction()

# quvela_test_code_below(DIR): quvela_test_code for every target of DIR and of
# the directories below it (the end-to-end test binaries).
function(quvela_test_code_below dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  quvela_test_code(${targets})
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    quvela_test_code_below(${subdirectory})
  endforeach()
endfunction()
