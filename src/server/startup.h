// What the process checks before it builds anything: its arguments (--help and --version,
// nothing else), environment variables that look like settings but are none (a misspelt
// name would otherwise leave its setting at the default without a word), and a listen
// address that can never be bound.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vek::server {

// The help text: usage, options, every setting with its default (one line each, from the
// settings table) and the exit statuses. It is also the source of the manual page.
std::string HelpText();

// The process's arguments. None: nullopt, the service starts. "--help" or "-h": the help
// text on `out`, 0. "--version": the version on `out`, 0. Anything else: a short complaint
// and the usage line on `err`, 2.
std::optional<int> HandleArguments(int argc, const char* const* argv, std::FILE* out,
                                   std::FILE* err);

// A variable whose name looks like one of the settings but is none of them, and the
// setting it most resembles.
struct UnknownSetting {
  std::string name;
  std::string closest;
};

// Of the given variable names, those that begin as a setting's name does (VEK_, REDIS_,
// NONCE_, ...) but are no setting, in the order given. Names other programs commonly set
// under those beginnings (systemd's LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES) are left out,
// and so is every name under SERVER_, which CGI and many platforms use for their own.
std::vector<UnknownSetting> UnknownSettings(const std::vector<std::string>& names);

// The names of the process's environment variables.
std::vector<std::string> EnvironmentNames();

// A listen address must be host:port with a port from 0 to 65535 (the host may be empty);
// the error is worded as the listener words it.
Status CheckListenAddr(std::string_view addr);

}  // namespace vek::server
