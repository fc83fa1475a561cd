// The Redis reply reader on whatever a server sends, fed whole and in pieces.
//
// The first byte picks the limits (its low bit: small ones that an input can reach, else
// the service's own) and the size of the pieces the rest is fed in (1 to 64 bytes).
//
// Properties: fed whole or in pieces, the reader gives the same replies and the same
// error; no reply takes more bytes than the limit, nor holds more elements or depth; and
// until a reply ends, the reader takes every byte it is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_util.h"
#include "redis/reply.h"

using namespace vek;
using redis::Reply;
using redis::ReplyLimits;

namespace {

// A reply's elements at every depth, and its depth in arrays.
void measure(const Reply& r, std::size_t depth, std::size_t& elements, std::size_t& deepest) {
  if (r.type != Reply::Type::Array) return;
  deepest = std::max(deepest, depth + 1);
  elements += r.elements.size();
  for (const auto& e : r.elements) measure(e, depth + 1, elements, deepest);
}

std::string show(const Reply& r) {
  std::string out = text::Cat(static_cast<int>(r.type), ":", r.integer, ":", r.str.size(), ":");
  out += r.str;
  for (const auto& e : r.elements) out += "(" + show(e) + ")";
  return out;
}

struct Outcome {
  std::vector<std::string> replies;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome readAll(std::string_view wire, std::size_t step, const ReplyLimits& limits) {
  redis::ReplyReader reader(limits);
  Outcome out;
  std::size_t taken = 0;  // by the reply in progress
  while (!wire.empty()) {
    std::string_view piece = wire.substr(0, step);
    const std::size_t offered = piece.size();
    auto r = reader.Read(piece);
    const std::size_t used = offered - piece.size();
    wire.remove_prefix(used);
    taken += used;
    if (!r) {
      out.error = r.error().Text();
      return out;
    }
    if (!*r) {
      VEK_FUZZ_CHECK(piece.empty());
      continue;
    }
    std::size_t elements = 0, depth = 0;
    measure(**r, 0, elements, depth);
    VEK_FUZZ_CHECK(taken <= limits.max_bytes);
    VEK_FUZZ_CHECK(elements <= limits.max_elements);
    VEK_FUZZ_CHECK(depth <= limits.max_depth);
    out.replies.push_back(show(**r));
    taken = 0;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ReplyLimits limits = (data[0] & 1) != 0
                                 ? ReplyLimits{.max_bytes = 256, .max_elements = 16, .max_depth = 3}
                                 : ReplyLimits{};
  const std::size_t step = (data[0] >> 1) % 64 + 1;
  std::string_view wire = fuzz::AsText(data + 1, size - 1);
  VEK_FUZZ_CHECK(readAll(wire, wire.size() + 1, limits) == readAll(wire, step, limits));
  return 0;
}
