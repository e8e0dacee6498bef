# The layering check run on small trees built here, one per named case: a
# clean tree passes, and each kind of fault fails naming the include.
#
#   cmake -DPM_ROOT=<checkout> -DWORK=<scratch folder> -P layering_cases.cmake

set(_failed "")

# check(<name> <expect: pass|fail> <text the output must hold, or "">
#       <path> <content> [<path> <content>...]); "<semi>", "<lb>" and
# "<rb>" in a content stand for ";", "[" and "]", which would upset CMake's
# argument list.
function(check name expect says)
  set(_tree "${WORK}/${name}")
  string(REPLACE " " "_" _tree "${_tree}")
  file(REMOVE_RECURSE "${_tree}")
  set(_files ${ARGN})
  list(LENGTH _files _n)
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE 0 ${_last} 2)
    math(EXPR j "${i} + 1")
    list(GET _files ${i} _path)
    list(GET _files ${j} _body)
    string(REPLACE "<semi>" ";" _body "${_body}")
    string(REPLACE "<lb>" "[" _body "${_body}")
    string(REPLACE "<rb>" "]" _body "${_body}")
    file(WRITE "${_tree}/${_path}" "${_body}\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DPM_ROOT=${_tree} -P "${PM_ROOT}/cmake/Layering.cmake"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(expect STREQUAL "pass" AND NOT _rc EQUAL 0)
    set(_failed "${_failed}\n${name}: expected to pass, failed:\n${_out}" PARENT_SCOPE)
  elseif(expect STREQUAL "fail" AND _rc EQUAL 0)
    set(_failed "${_failed}\n${name}: expected to fail, passed" PARENT_SCOPE)
  elseif(NOT says STREQUAL "")
    string(FIND "${_out}" "${says}" _at)
    if(_at EQUAL -1)
      set(_failed "${_failed}\n${name}: output lacks \"${says}\":\n${_out}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

check("clean tree" pass ""
  core/base/text.hpp "#pragma once"
  core/sources/walk.cpp "#include \"core/base/text.hpp\"\n#include <vector>\nint a<lb>2<rb><semi>"
  core/archive/zip.cpp "#include \"core/sources/walk.hpp\""
  core/scan/driver.cpp "#include \"core/sources/walk.hpp\"\n#include \"core/media/exif.hpp\""
  platform/linux/disk.cpp "#include \"core/base/text.hpp\"")
check("upward include" fail "core/sources/walk.cpp:3: includes core/scan/driver.hpp"
  core/sources/walk.cpp "// walks\nconst char* s = \"a<semi>b<lb>\"<semi>\n#include \"core/scan/driver.hpp\""
  core/scan/driver.hpp "#pragma once")
check("peers of one rank" pass ""
  core/media/exif.cpp "#include \"core/hash/hash.hpp\""
  core/hash/hash.cpp "#include \"core/image/image.hpp\"")
check("folder not in the order" fail "core/misc/ is not in the layering order"
  core/misc/x.cpp "#include \"core/base/text.hpp\"")
check("loose module at the root" fail "core/log.hpp: a module loose at core's root"
  core/log.hpp "#pragma once")
check("core includes the app" fail "core/scan/driver.cpp:1: includes app/state.hpp"
  core/scan/driver.cpp "#include \"app/state.hpp\"")
check("core includes the platform" fail "includes platform/linux/disk.hpp"
  core/base/text.cpp "#include <platform/linux/disk.hpp>")
check("platform includes the app" fail "platform/gtk/webview.cpp:1: includes app/bridge.hpp"
  platform/gtk/webview.cpp "#include \"app/bridge.hpp\"")

if(_failed)
  message(FATAL_ERROR "layering check cases failed:${_failed}")
endif()
