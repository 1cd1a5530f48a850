# Run by ctest (through a TEST_INCLUDE_FILES entry that quvela_group_tests
# writes): lists the cases of a GoogleTest binary and adds one test per
# suite, which runs that suite's cases in one process, or one test per case
# for the suites whose names or cases match GROUP_PER_CASE.
#
# An empty run of a sanitized test program costs 0.3-0.4 CPU-s (the leak
# check at exit, the registration of its globals, relocation), more than most
# unit cases themselves; one process per suite keeps that cost per suite.
#
# Inputs: GROUP_TARGET, GROUP_BINARY, GROUP_PER_CASE (a regex, may be empty),
# GROUP_WORKING_DIRECTORY, GROUP_ENVIRONMENT (a list), GROUP_TIMEOUT,
# GROUP_LIST_FILE (the tests as written), GROUP_SETTINGS_FILE.

if(NOT EXISTS "${GROUP_BINARY}")
  add_test("${GROUP_TARGET}_NOT_BUILT" "${GROUP_TARGET}_NOT_BUILT")
  set("${GROUP_TARGET}_TESTS" "${GROUP_TARGET}_NOT_BUILT")
  return()
endif()

# Listed again when the binary, the settings above (GROUP_SETTINGS_FILE, the
# file that set them) or this script changed.
if(NOT EXISTS "${GROUP_LIST_FILE}"
   OR "${GROUP_BINARY}" IS_NEWER_THAN "${GROUP_LIST_FILE}"
   OR "${GROUP_SETTINGS_FILE}" IS_NEWER_THAN "${GROUP_LIST_FILE}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${GROUP_LIST_FILE}")
  execute_process(
    COMMAND "${GROUP_BINARY}" --gtest_list_tests
    WORKING_DIRECTORY "${GROUP_WORKING_DIRECTORY}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listed
    TIMEOUT 120)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${GROUP_BINARY} failed (${listed}):\n${listing}${listing_errors}")
  endif()

  # The listing: "Suite." lines, each followed by "  Case" lines; either can
  # carry a "  # TypeParam = ..." or "  # GetParam() = ..." comment.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set("cases_of_${suite}" "")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        list(APPEND "cases_of_${suite}" "${case}")
      endif()
    endif()
  endforeach()

  set(properties "WORKING_DIRECTORY [==[${GROUP_WORKING_DIRECTORY}]==] TIMEOUT ${GROUP_TIMEOUT}")
  if(NOT GROUP_ENVIRONMENT STREQUAL "")
    string(APPEND properties " ENVIRONMENT [==[${GROUP_ENVIRONMENT}]==]")
  endif()
  set(script "")
  set(names "")
  foreach(suite IN LISTS suites)
    set(cases "${cases_of_${suite}}")
    if(cases STREQUAL "")
      continue()
    endif()
    set(per_case FALSE)
    if(NOT GROUP_PER_CASE STREQUAL "")
      foreach(case IN LISTS cases)
        if("${suite}.${case}" MATCHES "^(${GROUP_PER_CASE})")
          set(per_case TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(per_case)
      foreach(case IN LISTS cases)
        set(name "${suite}.${case}")
        string(APPEND script
          "add_test([==[${name}]==] \${GROUP_LAUNCHER} [==[${GROUP_BINARY}]==] [==[--gtest_filter=${name}]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES ${properties})\n")
        list(APPEND names "${name}")
      endforeach()
    else()
      string(APPEND script
        "add_test([==[${suite}]==] \${GROUP_LAUNCHER} [==[${GROUP_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES ${properties})\n")
      list(APPEND names "${suite}")
    endif()
  endforeach()
  string(REPLACE ";" "]==] [==[" quoted "${names}")
  string(APPEND script "set([==[${GROUP_TARGET}_TESTS]==] [==[${quoted}]==])\n")
  file(WRITE "${GROUP_LIST_FILE}" "${script}")
endif()

include("${GROUP_LIST_FILE}")
