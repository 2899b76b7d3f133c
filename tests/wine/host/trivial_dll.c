/* The smallest DLL the toolchain makes, with its C runtime linked in as
 * ZODOROROV.dll's is: the baseline of the load and unload test. */
#include <windows.h>

__declspec(dllexport) int Trivial(int x) { return x + 1; }
