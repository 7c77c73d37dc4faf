# Run with cmake -P after help2man: the --help text's "Exit status:" and "See also:" become
# the page's EXIT STATUS and SEE ALSO sections (help2man makes them subsections of the one
# before), so the page reads as a Debian manual page does.
#   cmake -DPAGE=corvane-export.1 -P ManPageSections.cmake
file(READ "${PAGE}" _text)
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" _text "${_text}")
string(REPLACE ".SS \"See also:\"" ".SH \"SEE ALSO\"" _text "${_text}")
file(WRITE "${PAGE}" "${_text}")
