/* The memory hooks of libcurl's percent-encoding objects (see Dependencies.cmake), set as
 * libcurl sets them when no program replaces them: the C library's functions. The formatted
 * append of libcurl's growing buffer is not used by its escapes; it is defined only so that the
 * buffer's object links, and stops the program if anything ever calls it. */
#include <stdlib.h>
#include <string.h>

void *(*Curl_cmalloc)(size_t) = malloc;
void (*Curl_cfree)(void *) = free;
void *(*Curl_crealloc)(void *, size_t) = realloc;
char *(*Curl_cstrdup)(const char *) = strdup;

void Curl_dyn_vprintf(void) { abort(); }
