// vekctl verify: a bundle's verdict from the verifier run here, or from a running service.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/inputs.h"
#include "cli/inspect.h"
#include "cli/verifier.h"
#include "mint/mint.h"
#include "receipt/compact.h"

namespace vek::cli {
namespace {

// Whether a verdict's JSON says valid.
std::optional<bool> verdictValid(std::string_view body) {
  json::Reader r(body);
  json::Value v;
  json::Decode(r, v, {"", ""});
  if (!r.ok() || r.HasTypeError()) return std::nullopt;
  const json::Object* o = v.AsObject();
  if (o == nullptr) return std::nullopt;
  auto it = o->find("valid");
  if (it == o->end() || it->second.AsBool() == nullptr) return std::nullopt;
  return *it->second.AsBool();
}

// A compact receipt (three dot-separated parts) where a bundle was expected.
bool isLoneReceipt(std::string_view text) {
  std::string_view t = Trim(text);
  return !t.starts_with('{') && receipt::SplitJWT(t).count == 3 &&
         t.find_first_of(" \t\r\n") == std::string_view::npos;
}

class VerifyCommand final : public Command {
 public:
  VerifyCommand() : Command("verify", "Verify a bundle offline, or with a running service") {}

  void Define(CLI::App& app) override {
    server_opt_ = app.add_option(
        "--server", server_, "Service base URL (e.g. http://127.0.0.1:8080); default: verify here");
    app.add_flag("--include-timestamps", include_timestamps_,
                 "Ask the service for the timestamp report");
    app.add_option("--timeout", timeout_, "Give up after this long; default 30s");
    app.add_option("file", file_, "Bundle JSON (or verify request, or header form), or -")
        ->required();
  }

  int Run(IO& io) override;

 private:
  int offline(IO& io, const types::ChainBundle& bundle, std::chrono::milliseconds limit) const;
  int online(IO& io, std::string_view text, const types::VerifyRequest& req,
             std::chrono::milliseconds limit) const;

  std::string server_, file_, timeout_ = "30s";
  bool include_timestamps_ = false;
  CLI::Option* server_opt_ = nullptr;
};

int VerifyCommand::Run(IO& io) {
  auto timeout = ParseDuration(timeout_);
  if (!timeout) return ErrorExit(io, Wrap("--timeout", timeout.error()));
  if (server_opt_->count() > 0) {
    if (auto st = CheckServer(server_); !st) return ErrorExit(io, st.error());
  }
  auto text = ReadInput(io, file_);
  if (!text) return ErrorExit(io, text.error());
  const std::string what = InputName(file_);
  if (isLoneReceipt(*text)) {
    return ErrorExit(io, text::Cat(what,
                                   " holds one receipt, not a bundle: vekctl bundle --chain "
                                   "RECEIPTS... --invocation INVOCATION makes the bundle to "
                                   "verify (vekctl inspect reads a lone receipt)"));
  }
  auto req = ParseBundle(*text);
  if (!req) return ErrorExit(io, Wrap(what, req.error()));
  std::chrono::milliseconds limit(*timeout > INT64_MAX / 1000 ? INT64_MAX : *timeout * 1000);
  if (server_opt_->count() == 0) return offline(io, req->Bundle, limit);
  return online(io, *text, *req, limit);
}

int VerifyCommand::offline(IO& io, const types::ChainBundle& bundle,
                           std::chrono::milliseconds limit) const {
  if (include_timestamps_) {
    return ErrorExit(
        io, "--include-timestamps needs --server: offline verification stores no receipts");
  }
  auto verdict = VerifyOffline(io, bundle, limit);
  if (!verdict) return ErrorExit(io, verdict.error());
  io.out << types::EncodeResult(*verdict);
  io.out.flush();
  return verdict->Valid ? kExitOK : kExitInvalid;
}

int VerifyCommand::online(IO& io, std::string_view text, const types::VerifyRequest& req,
                          std::chrono::milliseconds limit) const {
  std::string_view t = Trim(text);
  std::string body =
      (t.starts_with('{') && !include_timestamps_)
          ? std::string(t)
          : mint::EncodeVerifyRequest(req.Bundle, include_timestamps_ || req.IncludeTimestamps);
  auto answer = PostVerify(server_, body, limit);
  if (!answer) return ErrorExit(io, answer.error());
  io.out << answer->body;
  if (!answer->body.empty() && answer->body.back() != '\n') io.out << "\n";
  io.out.flush();
  if (answer->status == 200) {
    auto valid = verdictValid(answer->body);
    if (!valid) return ErrorExit(io, "the service answered 200 without a verdict");
    return *valid ? kExitOK : kExitInvalid;
  }
  if (answer->status == 409) {
    io.err
        << "vekctl: the service refused the invocation as a replay (409): mint a new invocation\n";
    return kExitInvalid;
  }
  return ErrorExit(io, text::Cat("the service answered ", answer->status));
}

}  // namespace

std::unique_ptr<Command> NewVerifyCommand() { return std::make_unique<VerifyCommand>(); }

}  // namespace vek::cli
