// A child program for the spawn tests: writes the descriptors it holds open,
// one "fd:N" line each, to the file named by its first argument. With a
// second argument "hold" it then waits until its standard input ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string lines;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 3;
  int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    lines += std::string("fd:") + entry->d_name + "\n";
  }
  ::closedir(listing);
  {
    std::ofstream out(argv[1], std::ios::binary);
    out << lines;
  }
  if (argc > 2 && std::string(argv[2]) == "hold") {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  return 0;
}
