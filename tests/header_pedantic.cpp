// The header test of header_pedantic.c, compiled as C++98.
#include "header_pedantic.c"
