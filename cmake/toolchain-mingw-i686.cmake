# Cross build for 32-bit Windows: clang and lld over Debian's mingw-w64 runtime.
set(CMAKE_SYSTEM_NAME Windows)
# i686 makes zodororov_target_flags add -msse2 -mfpmath=sse, so doubles are
# computed exactly as on the 64-bit builds.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZODOROROV_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-clang.cmake)
