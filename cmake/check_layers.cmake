# Fails when a source under src/ includes a header of a layer it may not use
# (cmake/layers.cmake). Every folder shares the one include root, so the
# compiler would find such a header; this check is what makes the arrows
# hold. Tests (*_test.cpp) are exempt: they build into the test programs,
# which link every layer.
#
#   cmake -DZRN_SOURCE_ROOT=<src folder> [-DZRN_LAYER_STAMP=<file>] -P check_layers.cmake
#
# On success the stamp file is written, so that the build runs the check
# again only when a source changed.
cmake_minimum_required(VERSION 3.25)

if(NOT ZRN_SOURCE_ROOT)
  message(FATAL_ERROR "check_layers: ZRN_SOURCE_ROOT is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
if(ZRN_LAYER_STAMP)
  file(REMOVE ${ZRN_LAYER_STAMP})
endif()

# The layers each layer may include: itself and, through the arrows, all
# below it. ZRN_LAYERS lists a layer after those it uses.
foreach(layer IN LISTS ZRN_LAYERS)
  set(allowed_${layer} "")
  foreach(used IN LISTS ZRN_LAYER_USES_${layer})
    list(APPEND allowed_${layer} ${allowed_${used}})
  endforeach()
  list(APPEND allowed_${layer} ${layer})
  list(REMOVE_DUPLICATES allowed_${layer})
  # Bottom-up, as the table reads.
  set(ordered "")
  foreach(l IN LISTS ZRN_LAYERS)
    if(l IN_LIST allowed_${layer})
      list(APPEND ordered ${l})
    endif()
  endforeach()
  set(allowed_${layer} ${ordered})
endforeach()

file(GLOB_RECURSE sources RELATIVE ${ZRN_SOURCE_ROOT} ${ZRN_SOURCE_ROOT}/*.h ${ZRN_SOURCE_ROOT}/*.cpp)
list(SORT sources)
set(problems "")
foreach(source IN LISTS sources)
  if(source MATCHES "_test\\.cpp$")
    continue()
  endif()
  if(NOT source MATCHES "^([^/]+)/")
    string(APPEND problems "\n  src/${source}: a source outside every layer folder")
    continue()
  endif()
  set(layer ${CMAKE_MATCH_1})
  if(NOT layer IN_LIST ZRN_LAYERS)
    string(APPEND problems "\n  src/${source}: src/${layer}/ is not a layer (cmake/layers.cmake)")
    continue()
  endif()
  file(STRINGS ${ZRN_SOURCE_ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "\"(([^\"/]+)/[^\"]*)\"")
      continue()
    endif()
    set(header ${CMAKE_MATCH_1})
    set(target_layer ${CMAKE_MATCH_2})
    if(NOT target_layer IN_LIST ZRN_LAYERS OR target_layer IN_LIST allowed_${layer})
      continue()
    endif()
    # The line number, for an editor to jump to.
    file(READ ${ZRN_SOURCE_ROOT}/${source} text)
    string(FIND "${text}" "\"${header}\"" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks number)
    math(EXPR number "${number} + 1")
    list(JOIN allowed_${layer} ", " may)
    string(APPEND problems
      "\n  src/${source}:${number}: includes \"${header}\", but ${layer} may include only ${may}")
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes against the layers (cmake/layers.cmake):${problems}")
endif()
if(ZRN_LAYER_STAMP)
  file(WRITE ${ZRN_LAYER_STAMP} "")
endif()
