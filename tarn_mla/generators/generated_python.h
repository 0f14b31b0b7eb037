// The programs of the build that write one of the package's Python files (the geometry, the
// attention instances' shared memory) take the file as their only argument.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tarn {

// The output named by `program OUTPUT.py`, open for writing; a wrong command line or an output that
// cannot be opened ends the program with a line on stderr (status 2 and 1), so the build step fails.
inline std::FILE* open_generated_python(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.py\n", argv[0]);
    std::exit(2);
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    std::exit(1);
  }
  return out;
}

}  // namespace tarn
