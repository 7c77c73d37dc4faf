# Every outside library is found once here; subsystems link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system thread regex iostreams)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# libzip's CMake package is broken on Debian 12: pkg-config only. It is opened when a folder is
# first packed (applemail/EMLXDetachedParts.cpp), not linked: the engine gets its headers and the
# file name of the library it was built against.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_library(CV_LIBZIP_FILE NAMES zip HINTS ${LIBZIP_LIBRARY_DIRS} REQUIRED)
execute_process(COMMAND objdump -p ${CV_LIBZIP_FILE} OUTPUT_VARIABLE _zip_dynamic RESULT_VARIABLE _zip_read)
string(REGEX MATCH "SONAME +([^ \n]+)" _zip_soname "${_zip_dynamic}")
if(NOT _zip_read EQUAL 0 OR NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "could not read the SONAME of ${CV_LIBZIP_FILE}")
endif()
add_library(cv_zip_headers INTERFACE)
target_include_directories(cv_zip_headers INTERFACE ${LIBZIP_INCLUDE_DIRS})
target_compile_definitions(cv_zip_headers INTERFACE CV_LIBZIP_SONAME="${CMAKE_MATCH_1}")
target_link_libraries(cv_zip_headers INTERFACE ${CMAKE_DL_LIBS})
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Percent-encoding is libcurl's own code, linked from its static archive with only the three
# objects it is made of (escape, the growing buffer it writes into, and an integer cast), not the
# shared library: that brought in 24 more libraries (TLS, Kerberos, LDAP, SSH, HTTP/2), loaded
# and relocated at every start for a few lines of it. The objects allocate through libcurl's
# memory hooks, which cmake/curl_escape_memory.c gives them. Without the archive (or with a
# libcurl before 7.82, whose escapes want an easy handle) the shared library is linked.
set(_curl_objects libcurl_la-escape.o libcurl_la-dynbuf.o libcurl_la-warnless.o)
find_file(CV_LIBCURL_ARCHIVE NAMES libcurl.a HINTS ${CURL_LIBRARY_DIRS} NO_CACHE)
if(CV_LIBCURL_ARCHIVE AND CURL_VERSION VERSION_GREATER_EQUAL 7.82)
  execute_process(COMMAND ${CMAKE_AR} t ${CV_LIBCURL_ARCHIVE} OUTPUT_VARIABLE _curl_members RESULT_VARIABLE _curl_listed)
  set(_curl_found TRUE)
  foreach(_object ${_curl_objects})
    if(NOT _curl_listed EQUAL 0 OR NOT _curl_members MATCHES "(^|\n)${_object}(\n|$)")
      set(_curl_found FALSE)
    endif()
  endforeach()
endif()
if(_curl_found)
  set(_curl_dir ${CMAKE_BINARY_DIR}/curl-escape)
  list(TRANSFORM _curl_objects PREPEND ${_curl_dir}/ OUTPUT_VARIABLE _curl_paths)
  add_custom_command(OUTPUT ${_curl_paths}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_curl_dir}
    COMMAND ${CMAKE_AR} x ${CV_LIBCURL_ARCHIVE} ${_curl_objects}
    WORKING_DIRECTORY ${_curl_dir}
    DEPENDS ${CV_LIBCURL_ARCHIVE}
    COMMENT "Taking libcurl's percent-encoding from its archive")
  set_source_files_properties(${_curl_paths} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_library(cv_curl_escape STATIC ${PROJECT_SOURCE_DIR}/cmake/curl_escape_memory.c ${_curl_paths})
  set_target_properties(cv_curl_escape PROPERTIES LINKER_LANGUAGE C)
  target_include_directories(cv_curl_escape INTERFACE ${CURL_INCLUDE_DIRS})
else()
  message(STATUS "libcurl's percent-encoding: the shared library (no usable libcurl.a)")
  add_library(cv_curl_escape INTERFACE)
  target_link_libraries(cv_curl_escape INTERFACE PkgConfig::CURL)
endif()
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBXSLT REQUIRED IMPORTED_TARGET libxslt)
if(CV_JEMALLOC)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

# A target with the property CV_STATIC_LIBS set (corvane-export) links these libraries from their
# static archives, which Debian's -dev packages ship; every other target links the shared ones.
# A small export spent most of its start-up loading and relocating shared libraries, and the
# window must share ICU with Qt. The engine's libraries link cv_dep_<name>, which chooses.
set(_cv_static "$<BOOL:$<TARGET_PROPERTY:CV_STATIC_LIBS>>")
# cv_dep_library(NAME SHARED targets... ARCHIVES files... [WHOLE] NEEDS what the archives need...)
function(cv_dep_library)
  cmake_parse_arguments(ARG "WHOLE" "NAME" "SHARED;ARCHIVES;NEEDS" ${ARGN})
  add_library(cv_dep_${ARG_NAME} INTERFACE)
  foreach(_shared ${ARG_SHARED})
    target_link_libraries(cv_dep_${ARG_NAME} INTERFACE "$<$<NOT:${_cv_static}>:${_shared}>")
    # The headers are the same either way.
    target_include_directories(cv_dep_${ARG_NAME} INTERFACE $<TARGET_PROPERTY:${_shared},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  if(NOT CV_STATIC_LIBS)
    return()
  endif()
  foreach(_archive ${ARG_ARCHIVES})
    find_library(CV_ARCHIVE_${_archive} NAMES lib${_archive}.a REQUIRED)
    set(_file ${CV_ARCHIVE_${_archive}})
    if(ARG_WHOLE)
      set(_file "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_file}>")
    endif()
    target_link_libraries(cv_dep_${ARG_NAME} INTERFACE "$<${_cv_static}:${_file}>")
  endforeach()
  foreach(_need ${ARG_NEEDS})
    target_link_libraries(cv_dep_${ARG_NAME} INTERFACE "$<${_cv_static}:${_need}>")
  endforeach()
endfunction()

# ICU's data from libicudata.a with its transliteration bundle cut (tools/icudata).
cv_dep_library(NAME icu SHARED ICU::i18n ICU::uc ICU::data ARCHIVES icui18n icuuc
               NEEDS cv_icudata_cut Threads::Threads ${CMAKE_DL_LIBS} m)
cv_dep_library(NAME zlib SHARED ZLIB::ZLIB ARCHIVES z)
cv_dep_library(NAME sqlite3 SHARED SQLite::SQLite3 ARCHIVES sqlite3
               NEEDS cv_dep_zlib Threads::Threads ${CMAKE_DL_LIBS} m)
# GMime and the GLib it is built on (GObject, GIO, which its start registers a stream type of,
# GModule, and theirs: libffi, PCRE2, libidn2): seven shared libraries fewer to load and relocate
# at every start, and their symbols bound at link time. What has no archive in Debian stays
# shared (GPGME and libgpg-error, libunistring, libmount and libselinux); Debian's -dev packages
# of the first three ship no unversioned name, so the library is found by its soname.
if(CV_STATIC_LIBS)
  set(_gmime_shared)
  foreach(_lib gpgme:libgpgme.so.11 gpg-error:libgpg-error.so.0 unistring:libunistring.so.2
               mount:libmount.so.1 selinux:libselinux.so.1)
    string(REPLACE ":" ";" _names ${_lib})
    list(GET _names 0 _name)
    find_library(CV_SHARED_${_name} NAMES ${_names} REQUIRED)
    list(APPEND _gmime_shared ${CV_SHARED_${_name}})
  endforeach()
endif()
cv_dep_library(NAME gmime SHARED PkgConfig::GMIME
               ARCHIVES gmime-3.0 gio-2.0 gobject-2.0 gmodule-2.0 glib-2.0 ffi pcre2-8 idn2 z
               NEEDS ${_gmime_shared} Threads::Threads ${CMAKE_DL_LIBS} m)
cv_dep_library(NAME zstd SHARED PkgConfig::ZSTD ARCHIVES zstd)
cv_dep_library(NAME pugixml SHARED PkgConfig::PUGIXML ARCHIVES pugixml)
cv_dep_library(NAME gumbo SHARED PkgConfig::GUMBO ARCHIVES gumbo)
if(CV_JEMALLOC)
  # Whole: its malloc must replace the C library's for every library of the process.
  # Its operators new and delete need the C++ library: its archive (a program in C links it too),
  # as a program taking its libraries from archives takes that one (programs/CMakeLists.txt).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE CV_LIBSTDCXX_ARCHIVE OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${CV_LIBSTDCXX_ARCHIVE}" OR NOT EXISTS "${CV_LIBSTDCXX_ARCHIVE}")
    message(FATAL_ERROR "the compiler names no libstdc++.a (${CV_LIBSTDCXX_ARCHIVE})")
  endif()
  cv_dep_library(NAME jemalloc SHARED PkgConfig::JEMALLOC ARCHIVES jemalloc_pic WHOLE
                 NEEDS Threads::Threads ${CMAKE_DL_LIBS} m ${CV_LIBSTDCXX_ARCHIVE})
endif()

if(CV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(CV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
