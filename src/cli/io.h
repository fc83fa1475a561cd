// Where vekctl reads and writes: files, "-" for standard input, --out or standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::resolver {
class Resolver;
}

namespace vek::cli {

// The process's streams, clock and DID resolver, replaceable so that commands run inside
// tests.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::function<std::int64_t()> now;  // seconds since the epoch; empty: the system clock
  // Resolves issuers for the verifier run here; empty: a resolver of vekctl's own, which
  // decodes did:key in place and fetches did:web documents over HTTPS.
  std::shared_ptr<resolver::Resolver> resolver;
  std::int64_t Now() const;
};

// The whole of `path`, or of standard input for "-". Empty content is an error: every
// input vekctl reads (a key, a receipt, a bundle) has something in it.
Result<std::string> ReadInput(IO& io, std::string_view path);

// `data` to `path` (replacing it), or to standard output when `path` is empty or "-".
Status WriteOutput(IO& io, std::string_view path, std::string_view data);

// `data` to a file that must not exist yet, unless `replace` (mode 0644).
Status WriteNew(IO& io, std::string_view path, std::string_view data, bool replace);

// A private key: a new file readable by its owner only. An existing file is an error unless
// `replace`, and is then removed first, so the key never inherits a looser mode.
Status WriteSecret(IO& io, std::string_view path, std::string_view data, bool replace);

}  // namespace vek::cli
