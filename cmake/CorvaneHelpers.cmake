# One static library per engine subsystem, built from every source in its folder and its
# sub-folders (rooms of the same library, as core/io and core/text); no library lies inside
# another's folder.
#   cv_add_engine_library(NAME cv_core DEPS ... PRIVATE_DEPS ...)
function(cv_add_engine_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${ARG_NAME} STATIC ${_srcs})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/CommonLib)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# One GoogleTest binary per subsystem from every test_*.cpp in the calling folder. In the test
# build (sanitizers) its files are compiled a few at a time in one unit (a unity build):
# GoogleTest's and the engine's headers, parsed once per unit instead of once per file, were most
# of the test files' compile time. A file whose own helpers clash with a neighbour's is left out
# of the units by name (SKIP_UNITY_BUILD_INCLUSION).
#   cv_add_test_binary(NAME cv_test_core LABEL core DEPS cv_core)
function(cv_add_test_binary)
  cmake_parse_arguments(ARG "" "NAME;LABEL" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${ARG_NAME} ${_srcs})
  if(CV_SANITIZE)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} cv_testsupport GTest::gtest GTest::gmock)
  target_compile_definitions(${ARG_NAME} PRIVATE
      CV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      CV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${ARG_NAME}
      PROPERTIES LABELS ${ARG_LABEL}
      DISCOVERY_TIMEOUT 60)
endfunction()

# A library linked for what it replaces rather than for what it is called by (the programs'
# allocator): recorded as needed under --as-needed. Read where each program is linked, so set here.
#   target_link_libraries(T PUBLIC "$<LINK_LIBRARY:CV_ALWAYS_NEEDED,lib>")
set(CMAKE_LINK_LIBRARY_USING_CV_ALWAYS_NEEDED
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_CV_ALWAYS_NEEDED_SUPPORTED TRUE)

# The programs' allocator (programs/allocator.c): jemalloc with its settings, linked into the
# program, serves every library the program loads. Nothing in a build without jemalloc.
#   cv_use_program_allocator(corvane-export)
function(cv_use_program_allocator TARGET)
  if(TARGET cv_program_allocator)
    target_link_libraries(${TARGET} PRIVATE cv_program_allocator)
  endif()
endfunction()

# A fresh build folder has no record of test times, and CTest then starts the tests in the order
# they are declared: the end-to-end scripts, minutes long each, came last, one of them running
# alone at the end while the other core had nothing left. Called at the end of a folder's list,
# it costs the tests the folder adds by name (scripts; the many short GoogleTest cases come from
# test discovery) so that CTest starts them first.
function(cv_tests_start_first)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  if(_tests)
    set_tests_properties(${_tests} PROPERTIES COST 100)
  endif()
endfunction()
