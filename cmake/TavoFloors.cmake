# The floors of the tree as the build sees them. Each floor is a library
# whose include root holds its own folder of src/ and nothing else (a link
# in the build tree), and a target sees the roots of what it links: so a
# file includes only its own floor and the floors its library links, and a
# wrong include does not compile. No target has src/ itself in its path.
#
# Ranks, from the bottom: util 0 and format 0 (the file format as code,
# which the tops link too), platform 1, host 2, core 3, storage 4,
# records 5, persistence 6, entry 7, module 8, top 9 (tool, client, C API,
# examples). tavo_check_floor_links() refuses, at configure time, a link
# that points upwards, a module floor that links the host, and a top that
# links anything of src/ but the host and the format.

set(TAVO_FLOOR_RANK_util 0)
set(TAVO_FLOOR_RANK_format 0)
set(TAVO_FLOOR_RANK_platform 1)
set(TAVO_FLOOR_RANK_host 2)
set(TAVO_FLOOR_RANK_core 3)
set(TAVO_FLOOR_RANK_storage 4)
set(TAVO_FLOOR_RANK_records 5)
set(TAVO_FLOOR_RANK_persistence 6)
set(TAVO_FLOOR_RANK_entry 7)
set(TAVO_FLOOR_RANK_module 8)
set(TAVO_FLOOR_RANK_top 9)

# The include root of a folder of src/ ('subpath', e.g. tavo/records):
# <build>/floors/<subpath> links to src/<subpath>; the root is returned in
# 'out_var'. Each folder has a root of its own.
function(tavo_floor_root subpath out_var)
  string(REPLACE "/" "_" leaf "${subpath}")
  set(root ${CMAKE_BINARY_DIR}/floors/${leaf})
  get_filename_component(parent ${root}/${subpath} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${subpath} ${root}/${subpath} SYMBOLIC)
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# Marks 'target' as of 'floor'; with SUBPATH, that folder of src/ becomes
# the target's include root: PUBLIC, or with PRIVATE_ROOT its own alone
# (the host keeps its internals to itself).
function(tavo_floor target floor)
  cmake_parse_arguments(F "PRIVATE_ROOT" "SUBPATH" "" ${ARGN})
  if(NOT DEFINED TAVO_FLOOR_RANK_${floor})
    message(FATAL_ERROR "tavo_floor: no floor named ${floor}")
  endif()
  set_target_properties(${target} PROPERTIES TAVO_FLOOR ${floor})
  set_property(GLOBAL APPEND PROPERTY TAVO_FLOORED_TARGETS ${target})
  if(F_SUBPATH)
    tavo_floor_root(${F_SUBPATH} root)
    if(F_PRIVATE_ROOT)
      target_include_directories(${target} PRIVATE ${root})
    else()
      target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
    endif()
  endif()
endfunction()

# Every link of every floored target, against the ranks above. Links are
# read as the build has them (variables expanded), so a link spelt through
# a variable counts like any other.
function(tavo_check_floor_links)
  get_property(targets GLOBAL PROPERTY TAVO_FLOORED_TARGETS)
  set(errors "")
  foreach(t IN LISTS targets)
    get_target_property(floor ${t} TAVO_FLOOR)
    set(rank ${TAVO_FLOOR_RANK_${floor}})
    set(links "")
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(l ${t} ${prop})
      if(l)
        list(APPEND links ${l})
      endif()
    endforeach()
    foreach(dep IN LISTS links)
      # Strip generator expressions and flags down to a target name.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" dep "${dep}")
      if(NOT TARGET ${dep})
        continue()
      endif()
      get_target_property(dfloor ${dep} TAVO_FLOOR)
      if(NOT dfloor)
        continue()
      endif()
      set(drank ${TAVO_FLOOR_RANK_${dfloor}})
      if(floor STREQUAL "top")
        if(NOT dfloor STREQUAL "host" AND NOT dfloor STREQUAL "top" AND NOT dfloor STREQUAL "format")
          list(APPEND errors "${t} (on top) links ${dep} of the floor ${dfloor}: the top uses the host, the format and the public headers only")
        endif()
      elseif(drank GREATER rank)
        list(APPEND errors "${t} (${floor}) links ${dep} of the higher floor ${dfloor}")
      elseif(rank GREATER_EQUAL 3 AND dfloor STREQUAL "host")
        list(APPEND errors "${t} (${floor}) links the host ${dep}: the module reaches the host through its tables only")
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Links against the floors:\n  ${text}")
  endif()
endfunction()
