// JSON reading and writing with the service's decoding rules:
//  - member names match exactly or under Unicode simple case folding (ISS fills iss);
//  - a repeated member is decoded over the earlier one;
//  - null leaves a plain member as it is and clears a nullable one, a list or a map;
//  - integer members take only numbers without fraction or exponent, within range;
//  - a value of the wrong kind fails the whole decode, but a syntax error anywhere in the
//    input takes precedence over it;
//  - ill-formed UTF-8 and unpaired surrogate escapes in strings become U+FFFD.
// Writing escapes "<", ">", "&", U+2028 and U+2029 and writes doubles in the shortest form.
#pragma once

#include <cstdint>
#include <forward_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vek::json {

inline constexpr int kMaxDepth = 10000;

// ---------------------------------------------------------------------------------------
// Generic values: every number is a double.
struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v = nullptr;

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  const bool* AsBool() const { return std::get_if<bool>(&v); }
  const double* AsNumber() const { return std::get_if<double>(&v); }
  const std::string* AsString() const { return std::get_if<std::string>(&v); }
  const Array* AsArray() const { return std::get_if<Array>(&v); }
  const Object* AsObject() const { return std::get_if<Object>(&v); }
  bool operator==(const Value&) const = default;
};

// ---------------------------------------------------------------------------------------
// Writer: appends compact JSON to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Raw(std::string_view encoded);  // an already encoded value
  void Write(const Value& v);
  void StringList(std::span<const std::string> items);

 private:
  void Separate();
  std::string& out_;
  // Per open container, innermost last: 1 while no element has been written yet. A string,
  // so that the usual nesting needs no allocation.
  std::string first_;
  bool after_key_ = false;
};

// s as a JSON string literal (quotes included), HTML-safe escaping.
void AppendString(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------
// Strings that had to be decoded (escapes, ill-formed UTF-8) for a record whose strings are
// views: kept here, where views of them stay valid while this lives, moves included.
class DecodedStrings {
 public:
  std::string_view Keep(std::string&& s) {
    kept_.push_front(std::move(s));
    return kept_.front();
  }
  // The heap memory the kept strings hold, list nodes included.
  std::size_t HeapBytes() const;

 private:
  std::forward_list<std::string> kept_;
};

// ---------------------------------------------------------------------------------------
// Reader: a pull parser over one input. Syntax errors stop it; type errors are recorded
// (the first one wins) while reading goes on, so that a later syntax error still wins.
class Reader {
 public:
  // g++ -Wshadow takes Token::Array and Token::Object for declarations that hide json::Array
  // and json::Object; scoped enumerators hide nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Token { Null, True, False, Number, String, Array, Object, Invalid, End };
#pragma GCC diagnostic pop

  // Strings read as views (ReadStringView) that had to be decoded are kept in `decoded`
  // when given, else in the reader itself.
  explicit Reader(std::string_view in, DecodedStrings* decoded = nullptr)
      : in_(in), decoded_(decoded) {}

  // The kind of the next value (white space skipped). End at the end of the input.
  Token Peek();

  bool ReadLiteral();  // null, true or false (after Peek)
  bool ReadString(std::string& out);
  // The string as a view: of the input when its text needs no decoding (no escapes, UTF-8
  // well formed), else of its decoded text, kept as the constructor says.
  bool ReadStringView(std::string_view& out);
  bool ReadNumber(std::string_view& raw);
  // After EnterObject, NextMember gives each member's name (its colon consumed) and
  // returns false at the closing brace or on an error.
  bool EnterObject();
  bool NextMember(std::string& name);
  // The same with the name as a view, valid until the reader reads the next name.
  bool NextMember(std::string_view& name);
  bool EnterArray();
  bool NextElement();
  // Reads and validates one value of any kind; raw receives its exact text.
  bool Skip();
  bool SkipRaw(std::string_view& raw);

  bool ok() const { return !syntax_; }
  // The input ended inside a value (as opposed to a bad character).
  bool HitEnd() const { return hit_end_; }
  void TypeMismatch(std::string_view got, std::string_view record, std::string_view field,
                    std::string_view type);
  void NumberMismatch(std::string_view raw, std::string_view record, std::string_view field,
                      std::string_view type);
  bool HasTypeError() const { return type_error_.has_value(); }
  // The syntax error if any, else the first type error, else success.
  Status Finish() const;

  std::size_t pos() const { return pos_; }
  // Skips white space; true when nothing else is left.
  bool AtEnd();
  // Records the error for non-space content after the top-level value.
  void TrailingContent();
  std::string_view input() const { return in_; }
  // The kind name of a token in type error messages ("string", "number", ...).
  static std::string_view KindName(Token t);

 private:
  bool SyntaxError(std::string msg);
  bool UnexpectedEnd();
  bool InvalidChar(std::string_view context);
  void SkipSpace();
  bool ReadStringInto(std::string* out);
  // After the opening quote: the string's text when it needs no decoding, else nothing
  // (the position is then back at the opening quote).
  bool ReadPlainString(std::string_view& out);
  bool EnterContainer(char open);
  bool BeginMember();
  bool EndMemberName();
  bool ScanNumber();
  bool CloseContainer();

  // Open containers, innermost last: kObjectStart or kArrayStart until the first member or
  // element has been read, kObjectRest or kArrayRest after it. A string, so that nesting
  // as shallow as the records' needs no allocation.
  static constexpr char kObjectStart = '{', kObjectRest = '}', kArrayStart = '[', kArrayRest = ']';

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string open_;
  DecodedStrings* decoded_ = nullptr;
  DecodedStrings own_decoded_;  // when no keeper was given
  std::string name_;            // a member name that had to be decoded
  std::optional<Error> syntax_;
  std::optional<Error> type_error_;
  bool hit_end_ = false;
};

// Name matching: exact, or equal under simple case folding (the known name is ASCII).
bool NameMatches(std::string_view member, std::string_view known);

// ---------------------------------------------------------------------------------------
// Field decoders. `record` and `field` only serve the text of type errors.
struct Field {
  std::string_view record;
  std::string_view name;
};

void Decode(Reader& r, std::string& out, Field f);
// A view of the reader's input, or of a decoded copy kept as the reader's constructor says.
void Decode(Reader& r, std::string_view& out, Field f);
void Decode(Reader& r, std::int64_t& out, Field f);
void Decode(Reader& r, std::uint64_t& out, Field f);
void Decode(Reader& r, double& out, Field f);
void Decode(Reader& r, bool& out, Field f);
void Decode(Reader& r, std::vector<std::string>& out, Field f);
void Decode(Reader& r, Value& out, Field f);
void Decode(Reader& r, Object& out, Field f);  // merges into the map; null clears it
// Keeps the exact text of the value (null included).
void DecodeRaw(Reader& r, std::string& out);
void DecodeRaw(Reader& r, std::string_view& out);

template <class T>
void Decode(Reader& r, std::optional<T>& out, Field f) {
  if (r.Peek() == Reader::Token::Null) {
    if (r.ReadLiteral()) out.reset();
    return;
  }
  if (!out) out.emplace();
  Decode(r, *out, f);
}

// Walks an object's members: on_field(i) for a member matching names[i] (the reader is at
// its value and on_field must consume it), unknown members skipped. null is accepted and
// changes nothing; any other kind records a type error.
template <class F>
void DecodeObject(Reader& r, std::string_view record, std::span<const std::string_view> names,
                  F&& on_field) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::Null) {
    r.ReadLiteral();
    return;
  }
  if (t != Reader::Token::Object) {
    if (t == Reader::Token::Invalid || t == Reader::Token::End) {
      r.Skip();
      return;
    }
    r.TypeMismatch(Reader::KindName(t), record, "", record);
    r.Skip();
    return;
  }
  if (!r.EnterObject()) return;
  std::string_view name;
  while (r.NextMember(name)) {
    std::size_t match = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Many names share a length ("iss", "sub", "aud", ...): the first byte settles most
      // of them without a call to compare the rest.
      if (name.size() == names[i].size() && (name.empty() || name[0] == names[i][0]) &&
          name == names[i]) {
        match = i;
        break;
      }
    }
    if (match == names.size()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (NameMatches(name, names[i])) {
          match = i;
          break;
        }
      }
    }
    if (match == names.size()) {
      if (!r.Skip()) return;
    } else {
      on_field(match);
      if (!r.ok()) return;
    }
  }
}

// Decodes a whole input as one value followed only by white space.
template <class T, class DecodeFn>
Status DecodeStrict(std::string_view in, T& out, DecodeFn&& fn) {
  Reader r(in);
  fn(r, out);
  if (r.ok() && !r.AtEnd()) r.TrailingContent();
  return r.Finish();
}

// Decodes the first value of a request body; whatever follows it is not looked at. `more`
// tells that the body went on past `data` (its size limit was reached): a value that needs
// bytes beyond `data` then fails with "http: request body too large". An empty body gives
// "EOF", a value cut short "unexpected EOF".
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
template <class T, class DecodeFn>
Status DecodeFirstValue(std::string_view data, bool more, T& out, DecodeFn&& fn) {
  Reader r(data);
  if (r.AtEnd()) return Fail(std::string(more ? kBodyTooLarge : "EOF"));
  fn(r, out);
  if (!r.ok() && r.HitEnd()) return Fail(std::string(more ? kBodyTooLarge : "unexpected EOF"));
  return r.Finish();
}

}  // namespace vek::json
