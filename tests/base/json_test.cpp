/*
 * Tests the JSON reader and writer of vek::json by exact output and exact error text. Most reader
 * cases go through the local Parse helper, which decodes a whole input into a generic Value. One
 * test decodes each input twice, once into an owned string and once into a view backed by a
 * DecodedStrings keeper, and requires both runs to agree. The remaining tests cover name folding,
 * the nesting bound, the body-prefix decoder DecodeFirstValue and the Writer's escaping.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace vek::json {
namespace {

// Decodes a whole text strictly into a generic Value and turns a failed Status into an unexpected
// with the same error, so cases can compare error texts directly.
Result<Value> Parse(std::string_view in) {
  Value v;
  auto st = DecodeStrict(in, v, [](Reader& r, Value& out) { Decode(r, out, Field{"", "v"}); });
  if (!st) return std::unexpected(st.error());
  return v;
}

// Each lone surrogate escape and each ill-formed or truncated input byte becomes its own U+FFFD
// (EF BF BD). A high surrogate followed by a non-surrogate escape yields the replacement and then
// that escape's character, and DEL (0x7f) passes through unchanged.
TEST(JsonReader, StringsDecodeEscapesSurrogatesAndBadUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u2260")", "é≠"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xef\xbf\xbd"},                // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},              // lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},      // high then a plain escape
      {"\"a\xff\"", "a\xef\xbf\xbd"},                 // ill-formed byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},   // truncated sequence, per byte
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    // The reader's error text is printed so that a refused case shows why it failed.
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    ASSERT_NE(v->AsString(), nullptr);
    EXPECT_EQ(*v->AsString(), c.want) << c.in;
  }
}

// A string read as a view is what the same string decodes to, error texts included; only
// text that needs decoding is copied, and the copy lives in the keeper.
TEST(JsonReader, StringViewsDecodeLikeStrings) {
  // The plain ASCII entry is long enough that any copy would get its own heap buffer. The valid
  // UTF-8 entry, literal EF BF BD included, needs no decoding. The entries from the bare newline
  // on must end the same way in both modes, with equal error texts where they fail.
  const std::string inputs[] = {
      R"("plain ascii, long enough to leave any small-string buffer")",
      "\"valid UTF-8 \xc3\xa9\xe2\x89\xa0 passes \xef\xbf\xbd through\"",
      R"("")",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\ud83d\ude00 and a lone \ud800")",
      "\"ill-formed \xff byte\"",
      "\"\xe2\x82\"",
      "\"a\nb\"",
      R"("\x")",
      R"("\u12g4")",
      R"("unterminated)",
      R"(null)",
      R"(17)",
  };
  // One generic lambda serves both the std::string and the std::string_view target, so both runs
  // share the same Decode, trailing-content check and Finish. TrailingContent is called only while
  // the reader has no error and input remains.
  auto decode = [](auto& out, Reader& r) {
    Decode(r, out, Field{"T", "s"});
    if (r.ok() && !r.AtEnd()) r.TrailingContent();
    return r.Finish();
  };
  for (const std::string& in : inputs) {
    std::string owned;
    Reader plain(in);
    Status want = decode(owned, plain);
    DecodedStrings kept;
    std::string_view view;
    // This reader gets the keeper, so a string that must be decoded can be handed back as a view
    // into a copy held by kept.
    Reader r(in, &kept);
    Status got = decode(view, r);
    ASSERT_EQ(got.has_value(), want.has_value()) << in;
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << in;
      continue;
    }
    EXPECT_EQ(view, owned) << in;
    // A pointer anywhere in the input, its end included, means the bytes were handed back without
    // copying. A null pointer also counts as inside, which covers the null input, where no string
    // is read.
    const bool inside = view.data() == nullptr ||  // null: nothing read
                        (view.data() >= in.data() && view.data() <= in.data() + in.size());
    // Among the inputs that succeed, only these need decoding: one with a backslash escape, the
    // 0xff byte, or the E2 82 sequence cut short by the closing quote.
    const bool escaped = in.find('\\') != std::string::npos ||
                         in.find('\xff') != std::string::npos ||
                         in.find("\xe2\x82\"") != std::string::npos;
    // Exactly the decoded strings must leave the input and charge the keeper, and no other string
    // may.
    EXPECT_EQ(inside, !escaped) << in;
    EXPECT_EQ(kept.HeapBytes() > 0, escaped) << in;
  }
  // Member names are matched in either form; an escaped one is decoded first.
  static constexpr std::string_view kNames[] = {"iss", "sub"};
  std::string_view iss, sub;
  // The callback ignores its Value argument and writes through the captured iss and sub. "x" is
  // not in kNames, so its object, with an escaped key and nested array, is skipped.
  auto st = DecodeStrict(R"({"\u0069ss":"a","SUB":"b","x":{"\u0079":[1,{"z":2}]}})", iss,
                         [&](Reader& r, std::string_view&) {
                           // The index passed back is the position in kNames, so 0 selects iss and
                           // 1 selects sub.
                           DecodeObject(r, "T", kNames, [&](std::size_t i) {
                             Decode(r, i == 0 ? iss : sub, Field{"T", kNames[i]});
                           });
                         });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(iss, "a");
  EXPECT_EQ(sub, "b");
}

// Input that ends early ("{", "nul", "-") reports an unexpected end. The offending character is
// quoted with escapes such as '\n' and '\''. In "01" the leading 0 is a complete number, so the 1
// counts as trailing top-level content.
TEST(JsonReader, SyntaxErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.want) << c.in;
  }
}

// A generic Value holds every number as a double, and with duplicate keys the last one wins. A
// literal 2^64 becomes the nearest double, a value past the double range fails, and one below it
// rounds to zero.
TEST(JsonReader, GenericNumbersAreDoubles) {
  auto v = Parse(R"({"a":1,"b":-0.5e1,"c":[true,null,"x"],"a":18446744073709551616})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const Object& o = *v->AsObject();
  EXPECT_EQ(*o.at("a").AsNumber(), 18446744073709551616.0);  // last duplicate wins
  EXPECT_EQ(*o.at("b").AsNumber(), -5.0);
  EXPECT_EQ(o.at("c").AsArray()->size(), 3u);
  EXPECT_FALSE(Parse("1e400").has_value());  // beyond the double range
  EXPECT_EQ(*Parse("1e-400")->AsNumber(), 0.0);
}

TEST(JsonReader, DepthIsBounded) {
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(deep).has_value());
  std::string too_deep(kMaxDepth + 1, '[');
  too_deep += std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(Parse(too_deep).error().Text(), "exceeded max depth");
  // Skipping an unknown member is bounded the same way.
  std::string obj = "{\"x\":" + std::string(kMaxDepth + 5, '[');
  // With an empty name list every member is unknown, so "x" and its kMaxDepth + 5 open arrays go
  // down the skipping path.
  Value v;
  EXPECT_FALSE(DecodeStrict(obj, v, [](Reader& r, Value&) {
                 DecodeObject(r, "T", std::span<const std::string_view>(), [](std::size_t) {});
               }).has_value());
}

// The second input has the same type error at "iss", followed by a syntax error inside the skipped
// "x". The syntax error's text is the one reported.
TEST(JsonReader, SyntaxErrorWinsOverEarlierTypeError) {
  std::string s;
  auto decode = [](std::string_view in, std::string& out) {
    static constexpr std::string_view kNames[] = {"iss"};
    return DecodeStrict(in, out, [](Reader& r, std::string& o) {
      DecodeObject(r, "T", kNames, [&](std::size_t) { Decode(r, o, Field{"T", "iss"}); });
    });
  };
  EXPECT_EQ(decode(R"({"iss":1})", s).error().Text(),
            "json: cannot unmarshal number into field T.iss of type string");
  EXPECT_EQ(decode(R"({"iss":1,"x":[}])", s).error().Text(),
            "invalid character '}' looking for beginning of value");
}

TEST(JsonReader, NameMatchingUsesSimpleCaseFolding) {
  EXPECT_TRUE(NameMatches("iss", "iss"));
  EXPECT_TRUE(NameMatches("ISS", "iss"));
  EXPECT_TRUE(NameMatches("\xc5\xbfub", "sub"));         // U+017F long s
  EXPECT_TRUE(NameMatches("\xe2\x84\xaa" "ey", "key"));  // U+212A Kelvin sign
  EXPECT_FALSE(NameMatches("\xc4\xb0ss", "iss"));        // capital I with dot does not fold
  EXPECT_FALSE(NameMatches("\xc4\xb1ss", "iss"));        // dotless i does not fold
  EXPECT_FALSE(NameMatches("is", "iss"));
  EXPECT_FALSE(NameMatches("isss", "iss"));
}

// The more flag says data followed what was read. With it, an empty or cut-off value reports the
// body as too large instead of EOF, and a syntax error is still reported as such. A complete first
// value succeeds either way, and bytes after it are ignored.
TEST(JsonReader, FirstValueOfABody) {
  auto decode = [](std::string_view data, bool more) {
    Value v;
    return DecodeFirstValue(data, more, v,
                            [](Reader& r, Value& out) { Decode(r, out, Field{"", "v"}); });
  };
  EXPECT_EQ(decode("", false).error().Text(), "EOF");
  EXPECT_EQ(decode(" \n", false).error().Text(), "EOF");
  EXPECT_EQ(decode("", true).error().Text(), "http: request body too large");
  EXPECT_EQ(decode("{\"a\":", false).error().Text(), "unexpected EOF");
  EXPECT_EQ(decode("{\"a\":", true).error().Text(), "http: request body too large");
  EXPECT_TRUE(decode("{} trailing garbage", false).has_value());
  EXPECT_TRUE(decode("{}", true).has_value());
  EXPECT_EQ(decode("{]", true).error().Text(),
            "invalid character ']' looking for beginning of object key string");
}

TEST(JsonWriter, EscapesAndNumbers) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("s");
  w.String("<a&b> \"q\" \\ \n\t\x01\x7f \xe2\x80\xa8\xe2\x80\xa9 ≠ \xff");
  w.Key("d");
  w.BeginArray();
  w.Double(1e-7);
  w.Double(1e21);
  w.Double(0.5);
  w.Double(100);
  w.EndArray();
  w.Key("n");
  w.Null();
  w.Key("o");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out,
            "{\"s\":\"\\u003ca\\u0026b\\u003e \\\"q\\\" \\\\ \\n\\t\\u0001\x7f \\u2028\\u2029 ≠ "
            "\\ufffd\",\"d\":[1e-7,1e+21,0.5,100],\"n\":null,\"o\":{}}");
}

}  // namespace
}  // namespace vek::json
