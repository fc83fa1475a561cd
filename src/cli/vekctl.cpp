// The vekctl command line: the parser built from the table of commands, `help`, names that
// are not commands or options, and the hand-over to the command that was given.
#include "cli/vekctl.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "cli/command.h"

namespace vek::cli {

int ErrorExit(IO& io, std::string_view msg) {
  io.err << "vekctl: " << msg << "\n";
  return kExitError;
}
int ErrorExit(IO& io, const Error& e) { return ErrorExit(io, e.Text()); }

namespace {

std::vector<std::unique_ptr<Command>> commandTable() {
  std::vector<std::unique_ptr<Command>> table;
  for (auto make : {NewKeygenCommand, NewDidCommand, NewDelegateCommand, NewInvokeCommand,
                    NewBundleCommand, NewInspectCommand, NewVerifyCommand, NewDemoCommand}) {
    table.push_back(make());
  }
  return table;
}

void describe(CLI::App& app) {
  app.set_version_flag("--version", "vekctl " VEK_VERSION);
  app.require_subcommand(1);
  app.footer(
      "vekctl help COMMAND (or vekctl COMMAND --help) shows the options of a command.\n"
      "Exit status: 0 done (or valid), 1 invalid verdict, 2 bad arguments, unreadable input or an "
      "unreachable service.\nFile arguments accept - for standard input; JSON options accept "
      "@FILE.");
  app.get_formatter()->column_width(34);
}

std::vector<const CLI::App*> subcommands(const CLI::App& app) {
  return app.get_subcommands(std::function<bool(const CLI::App*)>());
}

// The names of the commands, in the order they are defined.
std::string commandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : subcommands(app)) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// "vekctl help [COMMAND]": what --help prints.
int help(const CLI::App& app, const std::vector<std::string>& args, IO& io) {
  if (args.size() == 1) {
    io.out << app.help();
    return kExitOK;
  }
  for (const CLI::App* sub : subcommands(app)) {
    if (args.size() == 2 && sub->check_name(args[1])) {
      io.out << sub->help();
      return kExitOK;
    }
  }
  return ErrorExit(
      io, text::Cat("help takes one command name (the commands are ", commandNames(app), ")"));
}

// An unknown command or option, named before anything else is looked at: the parser checks
// required options first, and would answer a misspelt option with a missing one.
std::optional<std::string> unknownName(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* scope = &app;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // "-" is standard input and "-5" a number: values, not options.
    const bool option = a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
    if (option) {
      const std::string name = a.substr(0, a.find('='));
      const CLI::Option* opt = scope->get_option_no_throw(name);
      if (opt == nullptr) {
        return scope == &app
                   ? text::Cat("unknown option ", name, " (vekctl help lists the commands)")
                   : text::Cat(scope->get_name(), ": unknown option ", name, " (vekctl ",
                               scope->get_name(), " --help lists its options)");
      }
      if (a.find('=') == std::string::npos && opt->get_items_expected_max() > 0) ++i;
      continue;
    }
    if (scope != &app) continue;  // a positional argument of the command
    for (const CLI::App* sub : subcommands(app)) {
      if (sub->check_name(a)) scope = sub;
    }
    if (scope == &app) {
      return text::Cat("unknown command ", text::Quote(a), " (the commands are ", commandNames(app),
                       "; vekctl help describes them)");
    }
  }
  return std::nullopt;
}

// The parser's verdict on the line: empty to go on, else the exit status (--help and
// --version print and end there).
std::optional<int> parse(CLI::App& app, const std::vector<std::string>& args, IO& io) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, io.out, io.err);
    return code == 0 ? kExitOK : kExitError;
  } catch (const CLI::Error& e) {
    return ErrorExit(io, e.what());
  }
  return std::nullopt;
}

}  // namespace

int Run(const std::vector<std::string>& args, IO& io) {
  CLI::App app{"vekctl: keys, delegation receipts and bundles for vek-verify", "vekctl"};
  describe(app);
  std::vector<std::pair<CLI::App*, std::unique_ptr<Command>>> table;
  for (auto& command : commandTable()) {
    CLI::App* sub = app.add_subcommand(command->Name(), command->Summary());
    command->Define(*sub);
    table.emplace_back(sub, std::move(command));
  }
  if (!args.empty() && args[0] == "help") return help(app, args, io);
  if (auto unknown = unknownName(app, args)) return ErrorExit(io, *unknown);
  if (auto code = parse(app, args, io)) return *code;
  for (auto& [sub, command] : table) {
    if (sub->parsed()) return command->Run(io);
  }
  return ErrorExit(io, "no command given (run vekctl --help)");
}

}  // namespace vek::cli
