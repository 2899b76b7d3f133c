// A C++ host through the wrapper in zodororov_model.hpp: the instance lives
// exactly as long as its Model. Build it as a C host is built, with a C++
// compiler:
//
//   Windows, MSVC:   cl /EHsc /I include raii.cpp x64\ZODOROROV.lib
//   Windows, mingw:  x86_64-w64-mingw32-g++ -Iinclude raii.cpp x64/ZODOROROV.dll.a -o raii.exe
//   Linux:           g++ raii.cpp $(pkg-config --cflags --libs zodororov) -o raii
#include <cstdio>
#include <exception>

#include "zodororov_model.hpp"

int main() {
  const double values[] = {100, 101, 103, 102, 104, 107, 105, 104, 106, 109};
  try {
    zodororov::Sizes sizes;
    sizes.level_count = 4;
    sizes.pattern_length = 3;
    sizes.filter_window = 3;
    zodororov::Model model(sizes);  // no state file
    std::printf("patterns: %d\n", model.SetParams(zodororov::Params()));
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
