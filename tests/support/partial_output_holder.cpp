// Test helper: a process of the program in the middle of an encode, for a
// test to kill. It makes the temporary file of OUTPUT the way an encode
// does, writes into it as ffmpeg would, says its path on standard output and
// waits to be killed.
//
//   partial_output_holder OUTPUT
// Exits 1 when the temporary file cannot be made.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/steps/partial_output.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qev::PartialOutput partial(argv[1]);
  if (const qev::Expected<void> created = partial.create(); !created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  std::ofstream(partial.path(), std::ios::binary) << "half an encode";
  std::cout << partial.path() << std::endl;
  while (true) pause();
}
