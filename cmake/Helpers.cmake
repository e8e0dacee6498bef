# Shared build helpers.

# Sources of a library folder: every .cpp below it, picked up when a file is
# added (CONFIGURE_DEPENDS), so modules are added without touching CMake.
function(pm_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# Embeds a binary file into a target with asm(".incbin"): the symbols
# <sym>_data / <sym>_end mark its bytes.
function(pm_embed_file target sym file)
  set(_asm "${CMAKE_CURRENT_BINARY_DIR}/embed_${sym}.S")
  file(WRITE "${_asm}"
    "  .section .rodata\n  .global ${sym}_data\n  .global ${sym}_end\n  .balign 16\n"
    "${sym}_data:\n  .incbin \"${file}\"\n${sym}_end:\n  .byte 0\n"
    "  .section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties("${_asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${_asm}")
endfunction()
