# BLAKE3 is built in place from the official C sources that Debian's
# librust-blake3-dev installs (the crate's c/ folder); nothing is copied.
file(GLOB _pm_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _pm_blake3_dirs)
list(REVERSE _pm_blake3_dirs)
set(PM_BLAKE3_DIR "" CACHE PATH "Folder holding blake3.c (found automatically)")
if(NOT PM_BLAKE3_DIR)
  foreach(d IN LISTS _pm_blake3_dirs)
    if(EXISTS "${d}/blake3.c")
      set(PM_BLAKE3_DIR "${d}" CACHE PATH "" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT PM_BLAKE3_DIR OR NOT EXISTS "${PM_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (./setup.sh)")
endif()
message(STATUS "BLAKE3 sources: ${PM_BLAKE3_DIR}")

add_library(pm-blake3 STATIC
  ${PM_BLAKE3_DIR}/blake3.c
  ${PM_BLAKE3_DIR}/blake3_dispatch.c
  ${PM_BLAKE3_DIR}/blake3_portable.c
  ${PM_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${PM_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${PM_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${PM_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(pm-blake3 SYSTEM PUBLIC ${PM_BLAKE3_DIR})
# Hashing is hot even in the sanitizer build; the upstream C is trusted here.
target_compile_options(pm-blake3 PRIVATE -O3 -w)
set_target_properties(pm-blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(PM_SANITIZE)
  target_compile_options(pm-blake3 PRIVATE -fno-sanitize=all)
endif()
