# Renders the placeholder workflow scripts (cmake/placeholder-scripts) into a
# resource root:
#
#   cmake -DOUTPUT_DIR=<root>/scripts/workflows -P render-placeholder-scripts.cmake
#
# A file is rewritten only when its bytes change, so that a build which
# changes nothing leaves every timestamp alone.
cmake_minimum_required(VERSION 3.25)

set(PLACEHOLDER_DIR "${CMAKE_CURRENT_LIST_DIR}/placeholder-scripts")
file(READ "${PLACEHOLDER_DIR}/template.py.in" PLACEHOLDER_TEMPLATE)
set(PLACEHOLDER_FILES "")

# placeholder_script(FILE KEY VALUE ...): one script from the template. The
# values are read one argument at a time (not through a list) because the
# texts hold semicolons.
function(placeholder_script file)
  foreach(key TITLE WORKFLOW_ID SUMMARY PIPELINE REQUIREMENTS PREAMBLE EXTRA_KINDS)
    set(${key} "")
  endforeach()
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE 1 ${last} 2)
    math(EXPR value_index "${index} + 1")
    set(key "${ARGV${index}}")
    if(NOT key MATCHES "^(TITLE|WORKFLOW_ID|SUMMARY|PIPELINE|REQUIREMENTS|PREAMBLE|EXTRA_KINDS)$"
       OR value_index GREATER last)
      message(FATAL_ERROR "placeholder_script(${file}): no value or unknown key '${key}'")
    endif()
    set(${key} "${ARGV${value_index}}")
  endforeach()
  foreach(key TITLE WORKFLOW_ID SUMMARY PIPELINE REQUIREMENTS)
    if("${${key}}" STREQUAL "")
      message(FATAL_ERROR "placeholder_script(${file}): ${key} is missing")
    endif()
  endforeach()
  string(CONFIGURE "${PLACEHOLDER_TEMPLATE}" content @ONLY)
  set(path "${OUTPUT_DIR}/${file}")
  if(EXISTS "${path}")
    file(READ "${path}" present)
    if(present STREQUAL content)
      set(PLACEHOLDER_FILES ${PLACEHOLDER_FILES} "${file}" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
  set(PLACEHOLDER_FILES ${PLACEHOLDER_FILES} "${file}" PARENT_SCOPE)
endfunction()

if(NOT OUTPUT_DIR)
  message(FATAL_ERROR "render-placeholder-scripts.cmake needs -DOUTPUT_DIR=")
endif()
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
include("${PLACEHOLDER_DIR}/table.cmake")
