# Installation under CMAKE_INSTALL_PREFIX: programs in bin, their manual pages in share/man.
# Both fronts use cv_install_program; the window's build (app/CMakeLists.txt) adds its .desktop
# entry, its scalable icon and its import guides under ${CMAKE_INSTALL_DATADIR}.
include(GNUInstallDirs)

find_program(CV_HELP2MAN help2man)

# Installs a program with a manual page generated from its --help and --version.
#   cv_install_program(TARGET corvane-export SUMMARY "one line for the page's NAME section")
function(cv_install_program)
  cmake_parse_arguments(ARG "" "TARGET;SUMMARY" "" ${ARGN})
  install(TARGETS ${ARG_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT CV_HELP2MAN)
    message(WARNING "help2man not found: no manual page for ${ARG_TARGET} (scripts/setup.sh installs it)")
    return()
  endif()
  set(_page ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.1)
  # The program runs at build time: leak checks of a sanitized build have nothing to say
  # about printing help, and a fixed locale keeps the page the same on every machine. The
  # version is given, not read from --version, whose build line would end up in the last
  # section; the --help text's "Exit status:" and "See also:" become sections of their own.
  add_custom_command(
    OUTPUT ${_page}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 LC_ALL=C.UTF-8
            ${CV_HELP2MAN} --no-info --section=1 --name=${ARG_SUMMARY}
            "--version-string=${ARG_TARGET} (${CV_APP_NAME}) ${CV_APP_VERSION}" --output=${_page}
            $<TARGET_FILE:${ARG_TARGET}>
    COMMAND ${CMAKE_COMMAND} -DPAGE=${_page} -P ${PROJECT_SOURCE_DIR}/cmake/ManPageSections.cmake
    DEPENDS ${ARG_TARGET} ${PROJECT_SOURCE_DIR}/cmake/ManPageSections.cmake
    COMMENT "Generating the manual page of ${ARG_TARGET}"
    VERBATIM)
  add_custom_target(${ARG_TARGET}-man ALL DEPENDS ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
