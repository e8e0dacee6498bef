# Every library comes from a Debian package that setup.sh installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Updates: minisign signatures on libsodium, downloads on libcurl.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_library(GIF_LIBRARY gif REQUIRED)

# The scan reads small files many at a time through io_uring; the static
# library adds no shared library to load at start-up.
find_path(URING_INCLUDE liburing.h REQUIRED)
find_library(URING_LIBRARY NAMES liburing.a uring REQUIRED)

find_path(DATE_TZ_INCLUDE date/tz.h REQUIRED)
find_library(DATE_TZ_LIBRARY date-tz REQUIRED)

# The interface's assets are brotli-compressed at build time and decompressed
# when served; the window is GTK 3 with WebKitGTK 4.1 (pm-gtk only).
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# GIO without GTK: the file manager's D-Bus call and the default handlers,
# which the headless host reaches too.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# Share cards: SVG drawn by librsvg on cairo, text laid out by Pango on a
# private fontconfig configuration (platform/card_raster).
pkg_check_modules(CARD_RASTER REQUIRED IMPORTED_TARGET librsvg-2.0>=2.54 cairo pangocairo pangoft2 fontconfig)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# The soname of a library found here (the first of `libs`), for a library
# opened when first needed (core/base/shared_library.hpp) rather than linked; the
# path itself when it has none.
function(pm_library_soname out libs)
  list(GET libs 0 path)
  set(name "${path}")
  if(CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${path}" OUTPUT_VARIABLE dump ERROR_QUIET)
    if(dump MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
      set(name "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()
