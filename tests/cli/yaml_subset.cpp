// Line-oriented recursive descent over indentation: a node is a mapping or a sequence at
// the indentation of its first line, and its children are indented further.
#include "cli/yaml_subset.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace vek::testing {
namespace {

// Holds one input line as split by the constructor. Structure is read from text, while block
// scalars and error messages use raw.
struct Line {
  int number = 0;  // from 1
  int indent = 0;
  std::string text;  // after the indentation, comment removed, trailing blanks removed
  std::string raw;   // the whole line, for block scalars
};

class Parser {
 public:
  // Splits on '\n' and keeps every piece, including a final empty one after a trailing newline,
  // because the loop runs while pos <= size; for example "a\n" yields the lines "a" and "". The
  // indent counts only leading spaces.
  explicit Parser(std::string_view in) {
    int number = 0;
    std::size_t pos = 0;
    while (pos <= in.size()) {
      std::size_t end = in.find('\n', pos);
      if (end == std::string_view::npos) end = in.size();
      Line l;
      l.number = ++number;
      l.raw = std::string(in.substr(pos, end - pos));
      std::size_t i = 0;
      while (i < l.raw.size() && l.raw[i] == ' ') ++i;
      l.indent = static_cast<int>(i);
      // Comment stripping runs on every line, so blank lines and comment-only lines both end with
      // empty text, and skipBlank passes over them alike.
      l.text = stripComment(std::string_view(l.raw).substr(i));
      lines_.push_back(std::move(l));
      pos = end + 1;
    }
  }

  // An empty or all-blank input gives a default json::Value. Otherwise the first non-blank line's
  // indentation sets the root level, and any non-blank line left after the root node is an error.
  Result<json::Value> Document() {
    skipBlank();
    if (at_ >= lines_.size()) return json::Value{};
    auto v = node(lines_[at_].indent);
    if (!v) return v;
    skipBlank();
    if (at_ < lines_.size()) return err(lines_[at_], "unexpected content after the document");
    return v;
  }

 private:
  // Tracks quotes so that a '#' inside a quoted span is kept. A quote opens only at the start or
  // after a space, '[', '{', ',' or ':', so the apostrophe in "it's" is plain text. A '#' starts a
  // comment only at the start or after a space: "a: b # c" becomes "a: b", while "a#b" stays
  // whole.
  static std::string stripComment(std::string_view s) {
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (quote != 0) {
        // Inside double quotes a backslash skips the next character, so \" does not close the
        // span; single quotes have no escapes here.
        if (c == '\\' && quote == '"') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if ((c == '"' || c == '\'') && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '[' ||
                                      s[i - 1] == '{' || s[i - 1] == ',' || s[i - 1] == ':')) {
        quote = c;
      } else if (c == '#' && (i == 0 || s[i - 1] == ' ')) {
        s = s.substr(0, i);
        break;
      }
    }
    // Dropping a trailing '\r' makes CRLF input parse like LF input.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
      s.remove_suffix(1);
    return std::string(s);
  }

  // Each error names the 1-based line number and quotes the raw line.
  std::unexpected<Error> err(const Line& l, std::string_view what) {
    return Fail(text::Cat("yaml line ", l.number, ": ", what, ": ", text::Quote(l.raw)));
  }

  void skipBlank() {
    while (at_ < lines_.size() && lines_[at_].text.empty()) ++at_;
  }

  // An item is a bare "-" or "- " followed by content, so "-1" and "-x" stay plain scalars.
  static bool isItem(const std::string& t) { return t == "-" || t.starts_with("- "); }

  // Indexes lines_[at_] after skipping blanks, so a line must remain. An item line starts a
  // sequence; any other line starts a mapping.
  Result<json::Value> node(int indent) {
    skipBlank();
    const Line& l = lines_[at_];
    if (l.raw.find('\t') < static_cast<std::size_t>(l.indent)) return err(l, "tab in indentation");
    if (isItem(l.text)) return sequence(indent);
    return mapping(indent);
  }

  // The offset of the ": " (or final ":") that ends a mapping key, outside quotes.
  static std::optional<std::size_t> keyEnd(std::string_view t) {
    // A quoted key is scanned to its closing quote, with '' as an escaped quote in single quotes
    // and backslash escapes in double quotes. The closing quote must be followed directly by ':'.
    // For "\"a: b\": 1" the colon inside the quotes is skipped and 6 is returned.
    std::size_t i = 0;
    if (!t.empty() && (t[0] == '"' || t[0] == '\'')) {
      char q = t[0];
      for (i = 1; i < t.size(); ++i) {
        if (t[i] == '\\' && q == '"') {
          ++i;
        } else if (t[i] == q) {
          if (q == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
            ++i;
            continue;
          }
          break;
        }
      }
      ++i;
      if (i < t.size() && t[i] == ':' && (i + 1 == t.size() || t[i + 1] == ' ')) return i;
      return std::nullopt;
    }
    // A line that opens a flow collection is never treated as a key, so "[a: b]" is not split.
    if (!t.empty() && (t[0] == '[' || t[0] == '{')) return std::nullopt;
    // A plain key ends at the first ':' followed by a space or the end of the line. "a:b: c"
    // returns 3, so the key is "a:b".
    for (; i < t.size(); ++i) {
      if (t[i] == ':' && (i + 1 == t.size() || t[i + 1] == ' ')) return i;
    }
    return std::nullopt;
  }

  // Reads key lines at exactly this indent until it meets a shallower line, an item line or the
  // end. A deeper line that is not a key's value is an error.
  Result<json::Value> mapping(int indent) {
    json::Object obj;
    while (true) {
      skipBlank();
      if (at_ >= lines_.size()) break;
      Line& l = lines_[at_];
      if (l.indent < indent) break;
      if (l.indent > indent) return err(l, "unexpected indentation");
      // An item line at this indent belongs to an enclosing sequence, or to the key above as
      // handled below, so it ends the mapping instead of failing.
      if (isItem(l.text)) break;
      auto colon = keyEnd(l.text);
      if (!colon) return err(l, "expected a mapping key followed by \": \"");
      // Keys are unquoted by scalarText before the duplicate check, so 'a' and a collide.
      auto key = scalarText(std::string_view(l.text).substr(0, *colon), l);
      if (!key) return std::unexpected(key.error());
      std::string rest = std::string(std::string_view(l.text).substr(*colon + 1));
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (obj.contains(*key)) return err(l, "duplicate key");
      // Copies the key line so that later error messages and inlineValue's indentation check still
      // refer to it after at_ moves on.
      const Line here = l;
      ++at_;
      json::Value value;
      // An empty value takes either a deeper node or a sequence at the key's own indent ("key:"
      // followed by "- a"). With neither, the value stays the default json::Value.
      if (rest.empty()) {
        skipBlank();
        if (at_ < lines_.size() && lines_[at_].indent > indent) {
          auto child = node(lines_[at_].indent);
          if (!child) return child;
          value = std::move(*child);
        } else if (at_ < lines_.size() && lines_[at_].indent == indent &&
                   isItem(lines_[at_].text)) {
          auto child = sequence(indent);
          if (!child) return child;
          value = std::move(*child);
        }
      } else if (rest[0] == '|' || rest[0] == '>') {
        auto block = blockScalar(rest, indent, here);
        if (!block) return block;
        value = std::move(*block);
      } else {
        auto v = inlineValue(rest, here);
        if (!v) return v;
        value = std::move(*v);
      }
      obj.emplace(std::move(*key), std::move(value));
    }
    return json::Value{std::move(obj)};
  }

  // Collects item lines at exactly this indent. A shallower line or a non-item line ends the
  // sequence.
  Result<json::Value> sequence(int indent) {
    json::Array arr;
    while (true) {
      skipBlank();
      if (at_ >= lines_.size()) break;
      Line& l = lines_[at_];
      if (l.indent < indent || !isItem(l.text)) break;
      if (l.indent > indent) return err(l, "unexpected indentation");
      // Offset is the column where the item's content starts, measured from the dash. "-   a: 1"
      // gives rest "a: 1" and offset 4.
      std::string rest = l.text == "-" ? "" : l.text.substr(2);
      int offset = 2;
      while (!rest.empty() && rest.front() == ' ') {
        rest.erase(0, 1);
        ++offset;
      }
      // For a bare "-", the value is the node at the next line's own indentation.
      if (rest.empty()) {
        ++at_;
        auto child = node(lines_[at_].indent);
        if (!child) return child;
        arr.push_back(std::move(*child));
      } else if (keyEnd(rest) || isItem(rest)) {
        // "- key: value" opens a mapping whose lines sit under the key.
        l.indent += offset;
        // Rewrites the item line in place as if the dash were spaces, so node() sees the content
        // at column indent+offset. Following keys at that column then join the same mapping: "- a:
        // 1" followed by "  b: 2" gives {a: 1, b: 2}.
        l.text = rest;
        auto child = node(l.indent);
        if (!child) return child;
        arr.push_back(std::move(*child));
      } else {
        const Line here = l;
        ++at_;
        auto v = inlineValue(rest, here);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
    }
    return json::Value{std::move(arr)};
  }

  // Accepts only the headers "|", ">", "|-" and ">-". It consumes the following lines that are
  // deeper than the key, keeping space-only lines as empty entries. The first non-blank line fixes
  // the indentation that is cut from every line.
  Result<json::Value> blockScalar(const std::string& header, int indent, const Line& l) {
    bool folded = header[0] == '>';
    std::string_view chomp = std::string_view(header).substr(1);
    if (chomp != "" && chomp != "-") return err(l, "unsupported block scalar header");
    std::vector<std::string> body;
    int block_indent = -1;
    while (at_ < lines_.size()) {
      const Line& b = lines_[at_];
      bool blank = b.raw.find_first_not_of(' ') == std::string::npos;
      if (!blank) {
        if (b.indent <= indent) break;
        if (block_indent < 0) block_indent = b.indent;
        if (b.indent < block_indent)
          return err(b, "block scalar line less indented than its first");
        body.push_back(b.raw.substr(static_cast<std::size_t>(block_indent)));
      } else {
        body.push_back("");
      }
      ++at_;
    }
    while (!body.empty() && body.back().empty()) body.pop_back();
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i > 0) {
        // Folding joins two adjacent non-empty lines with a space. A blank line, or a line
        // indented past the block indent (it starts with a space after the cut), keeps its
        // newline.
        bool join = folded && !body[i].empty() && !body[i - 1].empty() && body[i][0] != ' ';
        out += join ? " " : "\n";
      }
      out += body[i];
    }
    if (chomp != "-" && !body.empty()) out += "\n";
    return json::Value{std::move(out)};
  }

  Result<json::Value> inlineValue(const std::string& t, const Line& l) {
    if (t[0] == '[' || t[0] == '{') return flow(t, l);
    if (t[0] == '&' || t[0] == '*' || t[0] == '!')
      return err(l, "anchors, aliases and tags are not supported");
    // A plain value containing ": ", such as in "a: b: c", would be a nested mapping, so it is
    // refused.
    if (t[0] != '"' && t[0] != '\'' && keyEnd(t)) return err(l, "\": \" inside a plain scalar");
    // A plain scalar must not continue on the next line.
    std::size_t next = at_;
    while (next < lines_.size() && lines_[next].text.empty()) ++next;
    // Looks past blank lines: a deeper non-item line after a plain value would continue it. Quoted
    // values skip this check.
    if (next < lines_.size() && lines_[next].indent > l.indent && !isItem(lines_[next].text) &&
        t[0] != '"' && t[0] != '\'') {
      return err(lines_[next], "multi-line plain scalars are not supported");
    }
    return scalar(t, l);
  }

  // Handles a one-line "[...]" or "{...}" by splitting on commas outside quotes; each entry must
  // be a scalar.
  Result<json::Value> flow(std::string_view t, const Line& l) {
    char open = t[0], close = open == '[' ? ']' : '}';
    if (t.back() != close) return err(l, "flow collection must end on its line");
    std::string_view inner = t.substr(1, t.size() - 2);
    std::vector<std::string> items;
    std::string cur;
    char quote = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (quote != 0) {
        cur.push_back(c);
        // An escaped character is copied together with its backslash, so an escaped quote does not
        // end the quoted span and a comma after it is not a separator.
        if (c == '\\' && quote == '"' && i + 1 < inner.size()) {
          cur.push_back(inner[++i]);
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '"' || c == '\'') quote = c;
      if (c == '[' || c == '{' || c == ']' || c == '}')
        return err(l, "nested flow collections are not supported");
      if (c == ',') {
        items.push_back(cur);
        cur.clear();
        continue;
      }
      cur.push_back(c);
    }
    items.push_back(cur);
    auto trim = [](std::string s) {
      while (!s.empty() && s.front() == ' ') s.erase(0, 1);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    };
    // "[]" and "[ ]" give an empty collection. An empty entry, as in "[a,,b]", is an error.
    if (items.size() == 1 && trim(items[0]).empty()) items.clear();
    if (open == '[') {
      json::Array arr;
      for (auto& item : items) {
        std::string s = trim(item);
        if (s.empty()) return err(l, "empty flow sequence entry");
        auto v = scalar(s, l);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return json::Value{std::move(arr)};
    }
    json::Object obj;
    for (auto& item : items) {
      std::string s = trim(item);
      auto colon = keyEnd(s);
      if (!colon) return err(l, "flow mapping entry without \": \"");
      auto key = scalarText(std::string_view(s).substr(0, *colon), l);
      if (!key) return std::unexpected(key.error());
      // The text after ':' is trimmed and passed to scalar, so "{a: }" maps a to the default
      // json::Value.
      auto v = scalar(trim(s.substr(*colon + 1)), l);
      if (!v) return v;
      obj.emplace(std::move(*key), std::move(*v));
    }
    return json::Value{std::move(obj)};
  }

  // A scalar's text: quotes removed and escapes applied.
  Result<std::string> scalarText(std::string_view t, const Line& l) {
    // Empty text gives an empty string.
    if (t.empty()) return std::string();
    if (t[0] == '\'') {
      if (t.size() < 2 || t.back() != '\'') return err(l, "unterminated single-quoted scalar");
      std::string out;
      // The loop stops before the closing quote. A '' pair becomes one quote, so 'it''s' gives
      // it's.
      for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        out.push_back(t[i]);
        if (t[i] == '\'') {
          if (t[i + 1] != '\'') return err(l, "lone quote inside a single-quoted scalar");
          ++i;
        }
      }
      return out;
    }
    if (t[0] == '"') {
      if (t.size() < 2 || t.back() != '"') return err(l, "unterminated double-quoted scalar");
      std::string out;
      for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        char c = t[i];
        if (c != '\\') {
          out.push_back(c);
          continue;
        }
        if (++i + 1 > t.size() - 1) return err(l, "dangling escape");
        switch (t[i]) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            if (i + 4 >= t.size()) return err(l, "short \\u escape");
            char32_t cp = static_cast<char32_t>(
                std::strtoul(std::string(t.substr(i + 1, 4)).c_str(), nullptr, 16));
            text::AppendRune(out, cp);
            i += 4;
            break;
          }
          default:
            return err(l, "unsupported escape");
        }
      }
      return out;
    }
    return std::string(t);
  }

  // Quoted text becomes a string, and null, ~, true and false map to JSON values. Other plain text
  // becomes a number when it matches the pattern below and a string otherwise.
  Result<json::Value> scalar(std::string_view t, const Line& l) {
    if (t.empty()) return json::Value{};
    if (t[0] == '"' || t[0] == '\'') {
      auto s = scalarText(t, l);
      if (!s) return std::unexpected(s.error());
      return json::Value{std::move(*s)};
    }
    if (t == "null" || t == "~") return json::Value{};
    if (t == "true") return json::Value{true};
    if (t == "false") return json::Value{false};
    // Words that some YAML readers take for booleans must be quoted to mean text.
    for (std::string_view w :
         {"yes", "no", "on", "off", "Yes", "No", "On", "Off", "True", "False", "NULL"}) {
      if (t == w) return err(l, "ambiguous plain scalar; quote it");
    }
    // The pattern is an optional '-', digits, an optional fraction and an optional exponent, with
    // at least one digit before the exponent. "-1.5e3" converts to 1500 through strtod, and ".5"
    // gives 0.5. "1e" has no exponent digits and "1.2.3" stops at the second '.', so both stay
    // strings. A leading '+' never forms a number.
    bool number = true;
    std::size_t i = t[0] == '-' ? 1 : 0, digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++digits;
    if (i < t.size() && t[i] == '.') {
      for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++digits;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      std::size_t exp = 0;
      for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++exp;
      if (exp == 0) number = false;
    }
    if (number && digits > 0 && i == t.size())
      return json::Value{std::strtod(std::string(t).c_str(), nullptr)};
    return json::Value{std::string(t)};
  }

  // Holds every input line, blank ones included. at_ is the index of the next unconsumed line,
  // shared by all the recursive methods.
  std::vector<Line> lines_;
  std::size_t at_ = 0;
};

}  // namespace

// Builds a fresh Parser for each call, so no state carries between documents.
Result<json::Value> ParseYAML(std::string_view text) { return Parser(text).Document(); }

}  // namespace vek::testing
