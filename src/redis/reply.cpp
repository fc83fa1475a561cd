// The bounded reply reader: one header line at a time, bulk payloads as they arrive.
#include "redis/reply.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace vek::redis {

namespace {

// How much of a status text an error message quotes.
constexpr std::size_t kQuoted = 32;

// A decimal integer with an optional minus and no other sign, blank or leading plus:
// the form of RESP integers, lengths and counts.
bool parseInteger(std::string_view s, long long& out) {
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.size() > 19) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string describe(const Reply& r) {
  switch (r.type) {
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::Status:
      return text::Cat("status ", text::Quote(std::string_view(r.str).substr(0, kQuoted)));
    case Reply::Type::String:
      return text::Cat("string of ", r.str.size(), " bytes");
    case Reply::Type::Integer:
      return text::Cat("integer ", r.integer);
    case Reply::Type::Array:
      return text::Cat("array of ", r.elements.size());
    case Reply::Type::Error:
      break;
  }
  return "error";
}

}  // namespace

Error Unexpected(const Reply& r, std::string_view want) {
  if (r.IsError()) return Error(r.str);
  return Error(text::Cat("unexpected reply: ", describe(r), " (want ", want, ")"));
}

Result<std::optional<Reply>> ReplyReader::Read(std::string_view& in) {
  if (failed_) return Fail("redis: reply reader used after an error");
  while (!in.empty()) {
    auto complete = bulk_left_ != 0 ? readBulk(in) : readLine(in);
    if (!complete) return Fail(complete.error());
    if (*complete) {
      bytes_ = 0;
      elements_ = 0;
      std::optional<Reply> out = std::move(done_);
      done_.reset();
      return out;
    }
  }
  return std::optional<Reply>();
}

Result<bool> ReplyReader::readLine(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  if (take > limits_.max_bytes - bytes_) {
    return fail(text::Cat("reply over the limit of ", limits_.max_bytes, " bytes"));
  }
  line_.append(in.data(), take);
  bytes_ += take;
  in.remove_prefix(take);
  if (nl == std::string_view::npos) return false;
  if (line_.size() < 3 || line_[line_.size() - 2] != '\r') {
    return fail("protocol error: a line not ended by CRLF");
  }
  auto complete = header(line_[0], std::string_view(line_).substr(1, line_.size() - 3));
  line_.clear();
  return complete;
}

Result<bool> ReplyReader::header(char type, std::string_view body) {
  long long n = 0;
  switch (type) {
    case '+':
    case '-': {
      Reply r;
      r.type = type == '+' ? Reply::Type::Status : Reply::Type::Error;
      r.str.assign(body);
      return finish(std::move(r));
    }
    case ':': {
      Reply r;
      r.type = Reply::Type::Integer;
      if (!parseInteger(body, r.integer)) return fail("protocol error: malformed integer");
      return finish(std::move(r));
    }
    case '$': {
      if (!parseInteger(body, n) || n < -1) return fail("protocol error: malformed bulk length");
      if (n == -1) return finish(Reply{});
      // The payload and the CRLF after it must fit in what is left of the reply's bytes.
      const std::size_t left = limits_.max_bytes - bytes_;
      if (left < 2 || static_cast<unsigned long long>(n) > left - 2) {
        return fail(text::Cat("bulk string of ", n, " bytes over the reply's limit of ",
                              limits_.max_bytes, " bytes"));
      }
      bulk_ = Reply{};
      bulk_.type = Reply::Type::String;
      bulk_.str.reserve(static_cast<std::size_t>(n));
      bulk_left_ = static_cast<std::size_t>(n) + 2;
      return false;
    }
    case '*': {
      if (!parseInteger(body, n) || n < -1) return fail("protocol error: malformed array length");
      if (n == -1) return finish(Reply{});
      if (open_.size() >= limits_.max_depth) {
        return fail(text::Cat("arrays nested over the limit of ", limits_.max_depth));
      }
      // Every element takes at least three bytes on the wire ("+\r\n"): a count that the
      // bytes left cannot hold is refused as early as one over the element limit.
      const auto count = static_cast<unsigned long long>(n);
      if (count > limits_.max_elements - elements_ || count > (limits_.max_bytes - bytes_) / 3) {
        return fail(text::Cat("array of ", n, " elements over the reply's limit of ",
                              limits_.max_elements, " elements and ", limits_.max_bytes, " bytes"));
      }
      elements_ += count;
      Reply a;
      a.type = Reply::Type::Array;
      if (count == 0) return finish(std::move(a));
      a.elements.reserve(count);
      open_.push_back({std::move(a), count});
      return false;
    }
    default:
      return fail(text::Cat("protocol error: unknown reply type ",
                            text::HexByte(static_cast<std::uint8_t>(type))));
  }
}

Result<bool> ReplyReader::readBulk(std::string_view& in) {
  // The header checked that all of it fits in the reply's bytes.
  std::string_view chunk = in.substr(0, std::min(in.size(), bulk_left_));
  in.remove_prefix(chunk.size());
  bytes_ += chunk.size();
  while (!chunk.empty()) {
    if (bulk_left_ > 2) {
      const std::size_t n = std::min(chunk.size(), bulk_left_ - 2);
      bulk_.str.append(chunk.data(), n);
      chunk.remove_prefix(n);
      bulk_left_ -= n;
      continue;
    }
    if (chunk[0] != (bulk_left_ == 2 ? '\r' : '\n')) {
      return fail("protocol error: a bulk string not ended by CRLF");
    }
    chunk.remove_prefix(1);
    --bulk_left_;
  }
  if (bulk_left_ != 0) return false;
  return finish(std::move(bulk_));
}

bool ReplyReader::finish(Reply r) {
  while (!open_.empty()) {
    Frame& f = open_.back();
    f.array.elements.push_back(std::move(r));
    if (f.array.elements.size() < f.want) return false;
    r = std::move(f.array);
    open_.pop_back();
  }
  done_ = std::move(r);
  return true;
}

std::unexpected<Error> ReplyReader::fail(std::string_view why) {
  failed_ = true;
  return Fail(text::Cat("redis: ", why));
}

}  // namespace vek::redis
