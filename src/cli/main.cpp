// vekctl's process entry: the command line and the real streams.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/vekctl.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output ends the write with an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  vek::cli::IO io{std::cin, std::cout, std::cerr, {}, {}};
  return vek::cli::Run(args, io);
}
