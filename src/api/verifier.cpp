// vek::Verifier: the engine behind the public C++ API. Every entry point catches what the
// engine and the standard library can throw and turns it into an Outcome.
#include "vek/verifier.h"

#include <algorithm>
#include <expected>

#include "api/answer.h"
#include "api/internal.h"
#include "api/settings.h"
#include "base/context.h"
#include "base/log.h"
#include "engine/engine.h"
#include "revocation/interfaces.h"

namespace vek {

namespace {

using api::Failed;
using api::Guarded;

// The engine the configuration asks for, its records going to standard error (standard
// output is the host's).
std::expected<std::unique_ptr<engine::Engine>, Outcome> openEngine(config::Config cfg) {
  log::SetDefault(engine::NewLogger(cfg, log::StderrSink()));
  auto opened = engine::Engine::New(std::move(cfg));
  if (!opened) {
    return std::unexpected(Failed(Code::StartupFailed, opened.error().AsError().Text()));
  }
  return std::move(*opened);
}

}  // namespace

Verifier::Verifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Verifier::~Verifier() {
  try {
    impl_->engine->Close();
  } catch (...) {  // a close that failed has logged; the destructor must not throw
  }
}

Outcome Verifier::Create(const std::vector<std::string>& settings, std::unique_ptr<Verifier>* out) {
  if (out == nullptr) return Failed(Code::InvalidArgument, "out is null");
  out->reset();
  return Guarded([&] {
    std::vector<std::string_view> entries(settings.begin(), settings.end());
    auto cfg = api::LoadSettings(entries);
    if (!cfg) return Failed(cfg.error().code, std::move(cfg.error().text));
    auto engine = openEngine(std::move(*cfg));
    if (!engine) return engine.error();
    *out = std::unique_ptr<Verifier>(new Verifier(std::make_unique<Impl>(std::move(*engine))));
    return Outcome();
  });
}

Outcome Verifier::FromEnvironment(std::unique_ptr<Verifier>* out) {
  if (out == nullptr) return Failed(Code::InvalidArgument, "out is null");
  out->reset();
  return Guarded([&] {
    auto cfg = config::Load();
    if (!cfg) return Failed(Code::BadSetting, cfg.error().Text());
    auto engine = openEngine(std::move(*cfg));
    if (!engine) return engine.error();
    *out = std::unique_ptr<Verifier>(new Verifier(std::make_unique<Impl>(std::move(*engine))));
    return Outcome();
  });
}

Outcome Verifier::Verify(std::string_view body, Answer* out) {
  if (out == nullptr) return Failed(Code::InvalidArgument, "out is null");
  return Guarded([&] {
    const engine::Engine& e = *impl_->engine;
    std::size_t limit = static_cast<std::size_t>(e.MaxBodyBytes());
    net::BodySource::Body read{body.substr(0, std::min(limit, body.size())), body.size() > limit};
    api::Capture w;
    flow::Outcome outcome = e.AnswerVerify(Context::Background(), read, w);
    *out = api::MakeAnswer(flow::Route::Verify, outcome, std::move(w));
    return Outcome();
  });
}

Outcome Verifier::Revoke(std::uint64_t index) {
  return Guarded([&] {
    if (auto st = impl_->engine->LocalRevocation()->Revoke(index); !st) {
      return Failed(Code::RevokeFailed, "revocation did not persist: " + st.error().Text());
    }
    return Outcome();
  });
}

}  // namespace vek
