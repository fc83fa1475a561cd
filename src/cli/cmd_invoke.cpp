// vekctl invoke: an invocation over a chain of delegation receipts.
#include <CLI/CLI.hpp>

#include "cli/args.h"
#include "cli/command.h"
#include "cli/inputs.h"
#include "cli/minting.h"
#include "cli/verifier.h"

namespace vek::cli {
namespace {

class InvokeCommand final : public Command {
 public:
  InvokeCommand() : Command("invoke", "Mint an invocation over a chain of receipts") {}

  void Define(CLI::App& app) override {
    app.add_option("--key", key_, "The invoker's key file (the leaf's audience)")->required();
    iss_opt_ = app.add_option("--iss", iss_, "Invoker DID; default: the key's did:key");
    app.add_option("--chain", chain_, "Delegation receipt files, root first")->required();
    cmd_opt_ = app.add_option("--cmd", cmd_, "Invoked command; default: the leaf's");
    sub_opt_ = app.add_option("--sub", sub_, "Subject; default: the root's");
    args_opt_ = app.add_option("--args", args_, "Arguments JSON object");
    app.add_option("--tool-server", tool_server_, "Identity of the tool server the call is for");
    correlation_opt_ =
        app.add_option("--correlation-id", correlation_id_, "Correlation identifier");
    app.add_option("--out", out_, "Write the invocation here; default: standard output");
    app.add_flag("--no-check", no_check_, "Mint even what the verifier will refuse");
  }

  int Run(IO& io) override {
    std::int64_t now = io.Now();
    InvocationInput in;
    auto key = LoadKey(io, key_);
    if (!key) return ErrorExit(io, key.error());
    in.key = *key;
    auto chain = LoadChain(io, chain_);
    if (!chain) return ErrorExit(io, chain.error());
    in.chain = std::move(*chain);
    if (iss_opt_->count() > 0) in.iss = iss_;
    if (cmd_opt_->count() > 0) in.cmd = cmd_;
    if (sub_opt_->count() > 0) in.sub = sub_;
    if (args_opt_->count() > 0) {
      auto text = JSONArgument(io, args_);
      if (!text) return ErrorExit(io, text.error());
      auto args = DecodeArgsArg(*text);
      if (!args) return ErrorExit(io, Wrap("--args", args.error()));
      in.args = std::move(*args);
    }
    in.tool_server = tool_server_;
    if (correlation_opt_->count() > 0) in.correlation_id = correlation_id_;
    in.check = !no_check_;
    auto jws = MintInvocation(in, now);
    if (!jws) return ErrorExit(io, jws.error());
    if (in.check) {
      // The chain and the new invocation as the service will get them, verified here.
      types::ChainBundle trial;
      trial.Receipts = in.chain;
      trial.Invocation = *jws;
      if (auto st = CheckBundle(io, trial, "this invocation", kNoCheckHint); !st) {
        return ErrorExit(io, st.error());
      }
    }
    if (auto st = WriteOutput(io, out_, *jws + "\n"); !st) return ErrorExit(io, st.error());
    return kExitOK;
  }

 private:
  std::string key_, iss_, cmd_, sub_, args_, tool_server_, correlation_id_, out_;
  std::vector<std::string> chain_;
  bool no_check_ = false;
  CLI::Option *iss_opt_, *cmd_opt_, *sub_opt_, *args_opt_, *correlation_opt_;
};

}  // namespace

std::unique_ptr<Command> NewInvokeCommand() { return std::make_unique<InvokeCommand>(); }

}  // namespace vek::cli
