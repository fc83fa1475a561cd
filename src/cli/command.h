// One vekctl command: its name and summary, its options (declared on its own subcommand of
// the parser, writing into the command's members) and its run once the line is parsed. The
// command table in vekctl.cpp is built from the New*Command factories below.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/io.h"

namespace CLI {
class App;
}

namespace vek::cli {

inline constexpr int kExitOK = 0;       // done; or the bundle verified as valid
inline constexpr int kExitInvalid = 1;  // the verdict is invalid (or a problem was found)
inline constexpr int kExitError = 2;    // bad arguments, unreadable input, unreachable server

class Command {
 public:
  Command(std::string name, std::string summary)
      : name_(std::move(name)), summary_(std::move(summary)) {}
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Summary() const { return summary_; }

  // Declares the command's options and positional arguments on `app`, its subcommand.
  virtual void Define(CLI::App& app) = 0;
  // Runs the command with the values parsed into it: the exit status.
  virtual int Run(IO& io) = 0;

 private:
  std::string name_;
  std::string summary_;
};

// The commands, in the order `vekctl help` lists them.
std::unique_ptr<Command> NewKeygenCommand();
std::unique_ptr<Command> NewDidCommand();
std::unique_ptr<Command> NewDelegateCommand();
std::unique_ptr<Command> NewInvokeCommand();
std::unique_ptr<Command> NewBundleCommand();
std::unique_ptr<Command> NewInspectCommand();
std::unique_ptr<Command> NewVerifyCommand();
std::unique_ptr<Command> NewDemoCommand();

// "vekctl: <msg>" on standard error, and the exit status of a refusal (kExitError).
int ErrorExit(IO& io, std::string_view msg);
int ErrorExit(IO& io, const Error& e);

}  // namespace vek::cli
