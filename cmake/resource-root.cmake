# Makes the resource root the programs ship and the tests use: the files of
# resources/ as they stand, and the placeholder workflow scripts rendered
# from their template (cmake/render-placeholder-scripts.cmake).
#
#   cmake -DSOURCE=<checkout>/resources -DOUTPUT=<build>/resources -P resource-root.cmake
#
# Files whose source is gone are removed, so that a bundle never copies a
# resource the checkout no longer has.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE OR NOT OUTPUT)
  message(FATAL_ERROR "resource-root.cmake needs -DSOURCE= and -DOUTPUT=")
endif()

file(GLOB_RECURSE sources RELATIVE "${SOURCE}" LIST_DIRECTORIES false "${SOURCE}/*")
list(FILTER sources EXCLUDE REGEX "(^|/)__pycache__/|\\.pyc$")
set(expected "")
foreach(file IN LISTS sources)
  get_filename_component(directory "${file}" DIRECTORY)
  # file(COPY) keeps the source's mode and time and skips a file whose copy
  # already has that time.
  file(COPY "${SOURCE}/${file}" DESTINATION "${OUTPUT}/${directory}")
  list(APPEND expected "${file}")
endforeach()

set(OUTPUT_DIR "${OUTPUT}/scripts/workflows")
include("${CMAKE_CURRENT_LIST_DIR}/render-placeholder-scripts.cmake")
foreach(file IN LISTS PLACEHOLDER_FILES)
  if("scripts/workflows/${file}" IN_LIST expected)
    message(FATAL_ERROR "resources/scripts/workflows/${file} is rendered from cmake/placeholder-scripts; remove the copy")
  endif()
  list(APPEND expected "scripts/workflows/${file}")
endforeach()

file(GLOB_RECURSE present RELATIVE "${OUTPUT}" LIST_DIRECTORIES false "${OUTPUT}/*")
foreach(file IN LISTS present)
  if(NOT file IN_LIST expected)
    file(REMOVE "${OUTPUT}/${file}")
  endif()
endforeach()
