// vekctl: mint keys, delegation receipts, invocations and bundles, take them apart, and
// verify bundles offline or against a running service. Run is the whole command line; each
// command lives in a file of its own (cmd_*.cpp, see command.h).
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"  // the exit statuses
#include "cli/io.h"

namespace vek::cli {

// The arguments after the program name; the exit status.
int Run(const std::vector<std::string>& args, IO& io);

}  // namespace vek::cli
