// vekctl did: a key's did:key, or a did:web for it on a host and the DID document the host
// serves.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/inputs.h"
#include "cli/inspect.h"
#include "net/hostport.h"
#include "resolver/did.h"

namespace vek::cli {
namespace {

// One path segment may become a colon-separated part of a did:web as it stands.
bool isDidWebSegment(std::string_view segment) {
  if (segment.empty()) return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%') {
      if (!(i + 2 < segment.size() && ascii::IsHexDigit(segment[i + 1]) &&
            ascii::IsHexDigit(segment[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) &&
               std::strchr("-._~!$&'()*+,;=@", c) == nullptr) {
      return false;
    }
  }
  return true;
}

// did:web:HOST[%3APORT][:SEGMENT...] from HOST[:PORT][/PATH...]: a port's colon is encoded so
// that it does not end the domain, and each path segment becomes a colon-separated part.
Result<std::string> didWebFor(std::string_view spec) {
  auto bad = [&](std::string_view why) {
    return Fail(text::Cat(text::Quote(spec), " ", why,
                          " (write HOST[:PORT][/PATH], as in issuer.example:8443/users/alice)"));
  };
  if (spec.find("://") != std::string_view::npos) {
    return bad(
        "is a URL, not a host: leave out the scheme, the document is always fetched "
        "over https");
  }
  std::string_view rest = spec;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const bool host_ok = !host.empty() && host.front() != '.' && host.back() != '.' &&
                       std::all_of(host.begin(), host.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
                       });
  if (!host_ok) return bad("has no usable host name");
  std::string did = text::Cat("did:web:", host);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (auto number = net::ParsePort(port); !number || *number == 0) {
      return bad("has no usable port");
    }
    did += text::Cat("%3A", port);
  }
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (!isDidWebSegment(segment)) {
      return bad(text::Cat("has a path segment ", text::Quote(segment),
                           " that cannot be part of a did:web"));
    }
    did += text::Cat(":", segment);
    start = end + 1;
  }
  return did;
}

// The DID document a did:web host serves for one Ed25519 key: the key as publicKeyMultibase,
// which is what follows "did:key:" in the key's own did:key.
std::string didDocument(std::string_view did, const mint::KeyPair& key) {
  const std::string method = text::Cat(did, "#key-1");
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("@context");
  w.BeginArray();
  w.String("https://www.w3.org/ns/did/v1");
  w.String("https://w3id.org/security/suites/ed25519-2020/v1");
  w.EndArray();
  w.Key("id");
  w.String(did);
  w.Key("verificationMethod");
  w.BeginArray();
  w.BeginObject();
  w.Key("id");
  w.String(method);
  w.Key("type");
  w.String("Ed25519VerificationKey2020");
  w.Key("controller");
  w.String(did);
  w.Key("publicKeyMultibase");
  w.String(std::string_view(key.DID()).substr(std::string_view("did:key:").size()));
  w.EndObject();
  w.EndArray();
  for (const char* relation : {"authentication", "assertionMethod"}) {
    w.Key(relation);
    w.BeginArray();
    w.String(method);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

class DidCommand final : public Command {
 public:
  DidCommand()
      : Command("did", "Print the did:key of a key file, or make a did:web and its DID document") {}

  void Define(CLI::App& app) override {
    app.add_option("key", key_, "PEM key file (PKCS #8, Ed25519), or -")->required();
    web_opt_ = app.add_option("--web", web_,
                              "HOST[:PORT][/PATH]: print its did:web and write the DID document "
                              "the host serves");
    auto* out =
        app.add_option("--out", out_, "With --web: where the document goes; default did.json");
    auto* force = app.add_flag("--force", force_, "With --web: replace an existing document file");
    out->needs(web_opt_);
    force->needs(web_opt_);
  }

  int Run(IO& io) override {
    auto key = LoadKey(io, key_);
    if (!key) return ErrorExit(io, key.error());
    if (web_opt_->count() == 0) {
      io.out << key->DID() << "\n";
      return kExitOK;
    }
    auto did = didWebFor(web_);
    if (!did) return ErrorExit(io, Wrap("--web", did.error()));
    auto url = resolver::didWebDocumentURL(*did);
    if (!url) return ErrorExit(io, Wrap("--web", url.error()));
    const std::string document = PrettyJSON(didDocument(*did, *key)) + "\n";
    if (auto st = WriteNew(io, out_, document, force_); !st) return ErrorExit(io, st.error());
    // With the document on standard output, the identifier goes to standard error.
    const bool to_stdout = out_.empty() || out_ == "-";
    (to_stdout ? io.err : io.out) << *did << "\n";
    io.err << (to_stdout ? std::string("the document") : out_) << " must be served at " << *url
           << "\n";
    return kExitOK;
  }

 private:
  std::string key_, web_, out_ = "did.json";
  bool force_ = false;
  CLI::Option* web_opt_ = nullptr;
};

}  // namespace

std::unique_ptr<Command> NewDidCommand() { return std::make_unique<DidCommand>(); }

}  // namespace vek::cli
