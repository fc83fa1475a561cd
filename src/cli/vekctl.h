// vekctl: mint keys, delegation receipts, invocations and bundles, take them apart, and
// verify bundles offline or against a running service. Run is the whole command line; each
// command lives in a file of its own (cmd_*.cpp, see command.h).
#pragma once

#include <string>
#include <vector>

#include "cli/io.h"

namespace vek::cli {

inline constexpr int kExitOK = 0;       // done; or the bundle verified as valid
inline constexpr int kExitInvalid = 1;  // the verdict is invalid (or a problem was found)
inline constexpr int kExitError = 2;    // bad arguments, unreadable input, unreachable server

// The arguments after the program name.
int Run(const std::vector<std::string>& args, IO& io);

}  // namespace vek::cli
