// A small strict DER reader for timestamp replies. It reads one element at a time with
// every length checked against the bytes at hand and never recurses: callers walk the
// structures they expect, so the depth of any walk is fixed by the code, not the input.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vek::anchor::der {

// Identifier octets of the single-byte tags used here: class and constructed bits plus
// the tag number.
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectIdentifier = 0x06;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kContext0 = 0xa0;  // [0], constructed
inline constexpr std::uint8_t kContext1 = 0xa1;  // [1], constructed

struct Element {
  std::uint8_t class_bits = 0;  // the identifier's class and constructed bits (0xe0 mask)
  std::uint32_t number = 0;     // tag number
  std::string_view full;        // identifier, length and contents
  std::string_view contents;

  // True when the element has the single-byte identifier `tag` (a tag number below 31).
  bool Is(std::uint8_t tag) const {
    return (tag & 0x1f) != 0x1f && class_bits == (tag & 0xe0) && number == (tag & 0x1fu);
  }
};

// Reads the element at the front of `in` and advances `in` past it. Indefinite lengths,
// non-minimal lengths and tag numbers, and lengths beyond the data are errors.
Result<Element> ReadElement(std::string_view& in);

// Walks the elements of a constructed element's contents one after another.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool Empty() const { return rest_.empty(); }
  std::string_view Rest() const { return rest_; }
  // The next element, whatever its tag.
  Result<Element> Next();
  // The next element, which must carry `tag`.
  Result<Element> Expect(std::uint8_t tag);
  // True when another element follows and its first octet is `tag` (for optional fields).
  bool PeekIs(std::uint8_t tag) const {
    return !rest_.empty() && static_cast<std::uint8_t>(rest_.front()) == tag;
  }

 private:
  std::string_view rest_;
};

// INTEGER contents, minimally encoded; the value must fit 64 bits.
Result<std::int64_t> ParseInt64(const Element& e);
// INTEGER of any size: checks the encoding and returns the contents (two's complement).
Result<std::string_view> ParseBigInteger(const Element& e);

// BIT STRING contents: the count of unused bits (0 to 7, 0 when there are no bits) and
// the bits, whose unused ones must be zero. Returns the bytes that carry the bits.
Result<std::string_view> ParseBitString(const Element& e);

// An object identifier held as its DER contents, which are canonical once validated, so
// that equality of the bytes is equality of the arcs.
class Oid {
 public:
  Oid() = default;
  // From a validated encoding.
  static Result<Oid> Parse(const Element& e);
  // From the dotted form of arcs that fit 64 bits; for constants.
  static Oid FromDotted(std::string_view dotted);
  bool operator==(const Oid& o) const { return bytes_ == o.bytes_; }
  const std::string& Bytes() const { return bytes_; }
  // The dotted decimal form, "1.2.840.113549.1.7.2".
  std::string String() const;

 private:
  std::string bytes_;
};

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Appends one element with a single-byte identifier and the contents given; fails only
// for contents too long to encode here (4 GiB and more).
Status AppendElement(std::string& out, std::uint8_t tag, std::string_view contents);

// GeneralizedTime in the one form that reads back to itself: YYYYMMDDHHMMSS, an optional
// fraction of 1 to 9 digits without a trailing zero, then Z or a non-zero +hhmm/-hhmm.
Result<Time> ParseGeneralizedTime(const Element& e);

}  // namespace vek::anchor::der
