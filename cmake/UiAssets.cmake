# The built web interface as an embedded asset table (library pm-ui-assets):
# `npm run build` in ui/ (packages from setup.sh's `npm ci`, no network) into
# the build folder, re-run only when the interface's sources change, then
# pm-pack-assets compresses every file into one table that pm_embed_file
# links in.
find_program(PM_NPM npm REQUIRED)
set(_ui "${PROJECT_SOURCE_DIR}/ui")
set(_ui_dist "${CMAKE_BINARY_DIR}/ui-dist")
set(_ui_stamp "${CMAKE_BINARY_DIR}/ui-dist.stamp")
set(_ui_table "${CMAKE_BINARY_DIR}/ui-assets.bin")
file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS "${_ui}/src/*" "${_ui}/public/*")
list(APPEND _ui_inputs "${_ui}/index.html" "${_ui}/package.json" "${_ui}/package-lock.json"
  "${_ui}/vite.config.ts" "${_ui}/tsconfig.json")

# The product's web site and support address, which About shows, are
# settings of the build; empty keeps the interface's own (ui/build-settings.ts,
# which also refuses a value the page could not use). A change rebuilds the
# interface through the settings file below.
set(PM_SITE_URL "" CACHE STRING "The product's https web site, shown and opened by About (empty: the default)")
set(PM_SUPPORT_EMAIL "" CACHE STRING "The support e-mail address shown by About (empty: the default)")
set(_ui_settings "${CMAKE_BINARY_DIR}/ui-build-settings.txt")
file(CONFIGURE OUTPUT "${_ui_settings}" CONTENT "PM_SITE_URL=${PM_SITE_URL}\nPM_SUPPORT_EMAIL=${PM_SUPPORT_EMAIL}\n")
list(APPEND _ui_inputs "${_ui}/build-settings.ts" "${_ui_settings}")

add_executable(pm-pack-assets "${PROJECT_SOURCE_DIR}/tools/pack_assets/main.cpp"
  "${PROJECT_SOURCE_DIR}/app/assets/assets.cpp")
target_include_directories(pm-pack-assets PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(pm-pack-assets PRIVATE PkgConfig::BROTLIENC PkgConfig::BROTLIDEC)

add_custom_command(OUTPUT "${_ui_stamp}"
  COMMAND "${CMAKE_COMMAND}" -E env "PM_SITE_URL=${PM_SITE_URL}" "PM_SUPPORT_EMAIL=${PM_SUPPORT_EMAIL}"
    "${PM_NPM}" run --silent build -- --outDir "${_ui_dist}" --emptyOutDir --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${_ui_stamp}"
  DEPENDS ${_ui_inputs}
  WORKING_DIRECTORY "${_ui}"
  COMMENT "Building the web interface"
  VERBATIM)
add_custom_command(OUTPUT "${_ui_table}"
  COMMAND pm-pack-assets "${_ui_dist}" "${_ui_table}"
  DEPENDS "${_ui_stamp}" pm-pack-assets
  COMMENT "Packing the web interface"
  VERBATIM)
add_custom_target(pm-ui-table DEPENDS "${_ui_table}")

add_library(pm-ui-assets STATIC "${PROJECT_SOURCE_DIR}/app/assets/embedded.cpp")
target_link_libraries(pm-ui-assets PUBLIC pm-app)
pm_embed_file(pm-ui-assets pm_ui_assets "${_ui_table}")
add_dependencies(pm-ui-assets pm-ui-table)
