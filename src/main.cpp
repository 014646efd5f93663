// Command-line entry: parses the arguments, switches the debug log on when
// asked, and runs exactly one of the commands.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/debuglog.h"

int main(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  return zelkor::cli::main(all, args);
}
