// vekctl keygen: a new Ed25519 key, written privately, and its did:key.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "mint/mint.h"

namespace vek::cli {
namespace {

class KeygenCommand final : public Command {
 public:
  KeygenCommand()
      : Command("keygen", "Generate an Ed25519 key (PKCS #8 PEM) and print its did:key") {}

  void Define(CLI::App& app) override {
    app.add_option("--out", out_, "Write the key here (mode 0600); default: standard output");
    app.add_flag("--force", force_, "Replace an existing key file");
  }

  int Run(IO& io) override {
    mint::KeyPair key = mint::KeyPair::Generate();
    auto pem = key.ToPEM();
    if (!pem) return ErrorExit(io, pem.error());
    if (auto st = WriteSecret(io, out_, *pem, force_); !st) return ErrorExit(io, st.error());
    // With the key on standard output, the DID goes to standard error to keep the PEM clean.
    if (out_.empty() || out_ == "-") {
      io.err << key.DID() << "\n";
    } else {
      io.out << key.DID() << "\n";
    }
    return kExitOK;
  }

 private:
  std::string out_;
  bool force_ = false;
};

}  // namespace

std::unique_ptr<Command> NewKeygenCommand() { return std::make_unique<KeygenCommand>(); }

}  // namespace vek::cli
