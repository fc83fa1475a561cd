// vekctl inspect: a receipt, an invocation or a bundle decoded for a person to read.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/inputs.h"
#include "cli/inspect.h"

namespace vek::cli {
namespace {

class InspectCommand final : public Command {
 public:
  InspectCommand()
      : Command("inspect", "Decode a receipt, an invocation or a bundle and check its links") {}

  void Define(CLI::App& app) override {
    app.add_option("file", file_, "Receipt, bundle JSON or bundle header, or -")->required();
  }

  int Run(IO& io) override {
    auto text = ReadInput(io, file_);
    if (!text) return ErrorExit(io, text.error());
    auto rep = Inspect(*text, io.Now());
    if (!rep) return ErrorExit(io, Wrap(InputName(file_), rep.error()));
    io.out << rep->text;
    io.out.flush();
    return rep->problems == 0 ? kExitOK : kExitInvalid;
  }

 private:
  std::string file_;
};

}  // namespace

std::unique_ptr<Command> NewInspectCommand() { return std::make_unique<InspectCommand>(); }

}  // namespace vek::cli
