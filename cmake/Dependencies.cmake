# Every outside library is found once here; subsystems link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system thread regex iostreams)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# libzip's CMake package is broken on Debian 12: pkg-config only.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl is opened when its percent-encoding is first needed (core/text/TextEncoding.cpp), not
# linked: the programs get its headers and the file name of the library they were built against.
find_library(CV_LIBCURL_FILE NAMES curl HINTS ${CURL_LIBRARY_DIRS} REQUIRED)
execute_process(COMMAND objdump -p ${CV_LIBCURL_FILE} OUTPUT_VARIABLE _curl_dynamic RESULT_VARIABLE _curl_read)
string(REGEX MATCH "SONAME +([^ \n]+)" _curl_soname "${_curl_dynamic}")
if(NOT _curl_read EQUAL 0 OR NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "could not read the SONAME of ${CV_LIBCURL_FILE}")
endif()
set(CV_LIBCURL_SONAME ${CMAKE_MATCH_1})
add_library(cv_curl_headers INTERFACE)
target_include_directories(cv_curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
target_compile_definitions(cv_curl_headers INTERFACE CV_LIBCURL_SONAME="${CV_LIBCURL_SONAME}")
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

cv_dep_library(NAME icu SHARED ICU::i18n ICU::uc ICU::data ARCHIVES icui18n icuuc icudata
               NEEDS Threads::Threads ${CMAKE_DL_LIBS} m)
cv_dep_library(NAME sqlite3 SHARED SQLite::SQLite3 ARCHIVES sqlite3
               NEEDS ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} m)
cv_dep_library(NAME zstd SHARED PkgConfig::ZSTD ARCHIVES zstd)
cv_dep_library(NAME pugixml SHARED PkgConfig::PUGIXML ARCHIVES pugixml)
cv_dep_library(NAME gumbo SHARED PkgConfig::GUMBO ARCHIVES gumbo)
if(CV_JEMALLOC)
  # Whole: its malloc must replace the C library's for every library of the process.
  cv_dep_library(NAME jemalloc SHARED PkgConfig::JEMALLOC ARCHIVES jemalloc_pic WHOLE
                 NEEDS Threads::Threads ${CMAKE_DL_LIBS} m stdc++)
endif()

if(CV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(CV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
