# The layering rule, checked on the source tree: a folder of core/ includes
# only folders at its own rank or lower, so the code never reaches up against
# the data path: core/ never includes app/ or platform/, and platform/ never
# includes app/. ARCHITECTURE.md explains the order.
#
#   cmake -DPM_ROOT=<checkout> -P cmake/Layering.cmake
#
# Prints every offending include as "file:line: reason" and fails; silent and
# successful on a clean tree. A plain CMake script, so the check needs nothing
# the build does not already have.

# Lowest first. Folders of one rank are peers and may include each other.
# Folders not built yet are listed so that they land in place.
set(PM_LAYERS
  "base"
  "fs"
  "db"
  "sources archive"
  "dates"
  "media image hash"
  "sidestore"
  "takeout"
  "scan"
  "thumbs"
  "analysis"
  "review"
  "repair"
  "organize"
  "library"
  "staging apply recovery manifest"
  "safety backup leave_cloud"
  "ai_names"
  "cards lifemap"
  "update"
  "diagnostics")

if(NOT PM_ROOT)
  message(FATAL_ERROR "Layering.cmake: set PM_ROOT to the checkout")
endif()

set(_rank 0)
foreach(layer IN LISTS PM_LAYERS)
  string(REPLACE " " ";" _folders "${layer}")
  foreach(f IN LISTS _folders)
    set(_rank_of_${f} ${_rank})
  endforeach()
  math(EXPR _rank "${_rank} + 1")
endforeach()

set(_faults "")

# The include lines of `file`, as "line|target" items of the list `out`.
function(_pm_includes file out)
  file(READ "${file}" _text)
  # Characters that CMake's list splitting treats specially cannot be part
  # of an include path: blank them so every line stays one list item.
  string(REPLACE "\\" " " _text "${_text}")
  string(REPLACE ";" " " _text "${_text}")
  string(REPLACE "[" " " _text "${_text}")
  string(REPLACE "]" " " _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  set(_found "")
  set(_n 0)
  foreach(line IN LISTS _lines)
    math(EXPR _n "${_n} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      list(APPEND _found "${_n}|${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${_found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _core RELATIVE "${PM_ROOT}" "${PM_ROOT}/core/*.hpp" "${PM_ROOT}/core/*.cpp"
     "${PM_ROOT}/core/*.h" "${PM_ROOT}/core/*.c")
list(SORT _core)
foreach(file IN LISTS _core)
  if(NOT file MATCHES "^core/([^/]+)/")
    list(APPEND _faults "${file}: a module loose at core's root: give it the folder of its concern")
    continue()
  endif()
  set(_own "${CMAKE_MATCH_1}")
  if(NOT DEFINED _rank_of_${_own})
    list(APPEND _faults "${file}: folder core/${_own}/ is not in the layering order (cmake/Layering.cmake)")
    continue()
  endif()
  _pm_includes("${PM_ROOT}/${file}" _incs)
  foreach(inc IN LISTS _incs)
    string(REPLACE "|" ";" _pair "${inc}")
    list(GET _pair 0 _line)
    list(GET _pair 1 _target)
    if(_target MATCHES "^(app|platform)/")
      list(APPEND _faults "${file}:${_line}: includes ${_target}: core/ never includes app/ or platform/")
    elseif(_target MATCHES "^core/([^/]+)/")
      set(_to "${CMAKE_MATCH_1}")
      if(NOT DEFINED _rank_of_${_to})
        list(APPEND _faults "${file}:${_line}: includes ${_target}, in a folder not in the layering order")
      elseif(_rank_of_${_to} GREATER _rank_of_${_own})
        list(APPEND _faults "${file}:${_line}: includes ${_target}: core/${_own}/ sits below core/${_to}/ in the layering order")
      endif()
    elseif(_target MATCHES "^core/[^/]+$")
      list(APPEND _faults "${file}:${_line}: includes ${_target}, a module loose at core's root")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE _platform RELATIVE "${PM_ROOT}" "${PM_ROOT}/platform/*.hpp" "${PM_ROOT}/platform/*.cpp"
     "${PM_ROOT}/platform/*.h" "${PM_ROOT}/platform/*.c")
list(SORT _platform)
foreach(file IN LISTS _platform)
  _pm_includes("${PM_ROOT}/${file}" _incs)
  foreach(inc IN LISTS _incs)
    string(REPLACE "|" ";" _pair "${inc}")
    list(GET _pair 0 _line)
    list(GET _pair 1 _target)
    if(_target MATCHES "^app/")
      list(APPEND _faults "${file}:${_line}: includes ${_target}: platform/ never includes app/")
    endif()
  endforeach()
endforeach()

if(_faults)
  list(LENGTH _faults _count)
  string(REPLACE ";" "\n  " _text "${_faults}")
  message(FATAL_ERROR "layering: ${_count} include(s) against the layering order:\n  ${_text}")
endif()
