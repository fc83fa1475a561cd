// Redis replies, and the reader that turns a server's bytes into them. Whatever a server
// sends, the reader holds one reply to a stated size: a length or a count beyond the
// limits is refused when its header arrives, before anything is allocated for it, so a
// server cannot make the process hold more than the limits by announcing more.
//
// Only the replies of the RESP2 protocol are read (the connections never ask for RESP3).
//
// Thread-compatible: a ReplyReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vek::redis {

struct Reply {
  enum class Type { Nil, Status, String, Integer, Error, Array };
  Type type = Type::Nil;
  std::string str;  // Status, String, Error
  long long integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::Error; }
  bool IsNil() const { return type == Type::Nil; }
  bool IsInteger() const { return type == Type::Integer; }
  // A status reply of exactly `text`, such as OK or PONG.
  bool IsStatus(std::string_view text) const { return type == Type::Status && str == text; }
  // A replica refused a write.
  bool IsReadOnly() const { return IsError() && str.starts_with("READONLY"); }
};

// The failure a caller reports for a reply its command does not give on success: the
// server's own text for an error reply, else what came instead of `want`.
Error Unexpected(const Reply& r, std::string_view want);

// What one reply may hold. The largest reply the service asks for is one step of SSCAN
// over the shared revocation set: about a thousand members of up to 20 digits, 30 KiB,
// or the whole set while Redis keeps it as a small intset (512 members by default).
struct ReplyLimits {
  std::size_t max_bytes = 512 * 1024;  // on the wire, every nested element included
  std::size_t max_elements = 8192;     // array elements at every depth together
  std::size_t max_depth = 8;           // arrays within arrays
};

class ReplyReader {
 public:
  explicit ReplyReader(ReplyLimits limits = {}) : limits_(limits) {}

  // Reads from the front of `in` up to the end of one reply and removes what it read.
  // Gives the reply once it is complete, nullopt when `in` ran out first (what was read
  // is kept for the next call), or an error when the reply breaks a limit or the
  // protocol; after an error the reader, and the connection it reads, are unusable.
  Result<std::optional<Reply>> Read(std::string_view& in);

  // Partway through a reply.
  bool Partial() const { return bytes_ != 0; }

 private:
  struct Frame {
    Reply array;
    std::size_t want = 0;
  };

  // Reads one header line and acts on it; true when it completed a reply.
  Result<bool> readLine(std::string_view& in);
  Result<bool> header(char type, std::string_view body);
  Result<bool> readBulk(std::string_view& in);
  // Puts a finished reply into its array; true when that completed the outermost.
  bool finish(Reply r);
  std::unexpected<Error> fail(std::string_view why);

  const ReplyLimits limits_;
  std::string line_;           // a header line not yet ended
  std::vector<Frame> open_;    // arrays still waiting for elements, outermost first
  Reply bulk_;                 // the bulk string being read
  std::size_t bulk_left_ = 0;  // of its payload and the CRLF after it; 0: none
  std::size_t bytes_ = 0;      // of the reply so far
  std::size_t elements_ = 0;   // announced so far
  std::optional<Reply> done_;
  bool failed_ = false;
};

}  // namespace vek::redis
