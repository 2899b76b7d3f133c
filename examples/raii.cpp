// A C++ host through zodororov.hpp (C++14 or later), which ships beside
// zodororov.h: the instance lives exactly as long as its Model. Build it as a
// C host is built, with a C++ compiler; the Windows lines from the archive's
// top folder, the Linux one from this folder:
//
//   Windows, MSVC:   cl /EHsc /I include examples\raii.cpp x64\ZODOROROV.lib
//   Windows, mingw:  x86_64-w64-mingw32-g++ -static -Iinclude examples/raii.cpp x64/ZODOROROV.dll.a -o raii.exe
//   Linux:           g++ raii.cpp $(pkg-config --cflags --libs zodororov) -o raii
//
// mingw's -static links its C++ runtime into raii.exe; without it,
// libstdc++-6.dll and libgcc_s_seh-1.dll (x86: libgcc_s_dw2-1.dll) from the
// mingw installation (with its posix threads, libwinpthread-1.dll too) must
// lie beside raii.exe or on the PATH. ZODOROROV.dll itself needs none.
#include <cstdio>
#include <exception>

#include "zodororov.hpp"

int main() {
  const double values[] = {100, 101, 103, 102, 104, 107, 105, 104, 106, 109};
  try {
    zodororov::Sizes sizes;
    sizes.LevelCount = 4;
    sizes.PatternLength = 3;
    sizes.FilterWindow = 3;
    zodororov::Model model(sizes);  // no state file
    zodororov::Params params;  // the library's defaults, but for the threshold
    params.ProbThreshold = 0.5;     // the other example hosts use
    std::printf("patterns: %d\n", model.SetParams(params));
    for (int i = 0; i < 10; ++i) {
      std::printf("update %d: %d\n", i, model.Update(60 * (i + 1), values[i]));
    }
    for (int type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
      std::printf("output %d: %.17g\n", type, model.Output(type, 0));
    }
    // Moved, not copied: the instance now belongs to `kept`, and is
    // destroyed once, when `kept` goes out of scope.
    zodororov::Model kept = std::move(model);
    std::printf("sentinel: %g\n", kept.Output(ZODOROROV_OUTPUT_COUNT, 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
