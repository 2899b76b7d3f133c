// The entry point of ZODOROROV.dll. A host may load and free the DLL as often
// as it likes (a plug-in host reloads its DLLs with every chart or script), so
// whatever the linked-in C++ runtime allocates for itself while the DLL is
// loaded goes back when it is freed; otherwise every load would leave it
// behind in the host's heap.
#include <windows.h>

namespace __gnu_cxx {
// libstdc++'s own cleanup: frees the emergency pool for exceptions thrown
// when memory is exhausted, which it allocates when it is loaded.
void __freeres() noexcept;
}  // namespace __gnu_cxx

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // A null `reserved` means FreeLibrary; at process exit Windows takes the
  // memory back by itself, and nothing may be called then.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
  return TRUE;
}
