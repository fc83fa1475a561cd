// vekctl bundle: receipts and an invocation assembled into the verify request, or into the
// X-VEK-Bundle header's form.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/inputs.h"
#include "cli/verifier.h"
#include "mint/mint.h"

namespace vek::cli {
namespace {

class BundleCommand final : public Command {
 public:
  BundleCommand() : Command("bundle", "Assemble the verify request (or the X-VEK-Bundle header)") {}

  void Define(CLI::App& app) override {
    app.add_option("--chain", chain_, "Delegation receipt files, root first")->required();
    app.add_option("--invocation", invocation_, "The invocation file")->required();
    auto* its =
        app.add_flag("--include-timestamps", include_timestamps_, "Ask for the timestamp report");
    auto* hdr =
        app.add_flag("--header", header_, "Print the base64url form for the X-VEK-Bundle header");
    hdr->excludes(its);
    app.add_option("--bundle-version", version_, "bundle_version member; default 4.0");
    app.add_option("--out", out_, "Write the bundle here; default: standard output");
    app.add_flag("--no-check", no_check_, "Write even what the verifier will refuse");
  }

  int Run(IO& io) override {
    auto chain = LoadChain(io, chain_);
    if (!chain) return ErrorExit(io, chain.error());
    auto inv = LoadReceipt(io, invocation_);
    if (!inv) return ErrorExit(io, Wrap("--invocation", inv.error()));
    types::ChainBundle b;
    b.BundleVersion = version_;
    b.Receipts = std::move(*chain);
    b.Invocation = std::move(*inv);
    if (!no_check_) {
      if (auto st = CheckBundle(io, b, "this bundle", " (--no-check writes it anyway)"); !st) {
        return ErrorExit(io, st.error());
      }
    }
    std::string out =
        header_ ? mint::EncodeBundleHeader(b) : mint::EncodeVerifyRequest(b, include_timestamps_);
    if (auto st = WriteOutput(io, out_, out + "\n"); !st) return ErrorExit(io, st.error());
    return kExitOK;
  }

 private:
  std::vector<std::string> chain_;
  std::string invocation_, version_ = "4.0", out_;
  bool include_timestamps_ = false, header_ = false, no_check_ = false;
};

}  // namespace

std::unique_ptr<Command> NewBundleCommand() { return std::make_unique<BundleCommand>(); }

}  // namespace vek::cli
