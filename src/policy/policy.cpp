// Policy checks in their fixed order; each failure text is embedded in a verdict message.
#include "policy/policy.h"

#include <cmath>

#include "base/text.h"

namespace vek::policy {
namespace {

// The %v form of a list: entries unquoted, separated by blanks, in brackets.
std::string formatList(std::span<const std::string> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
  return out;
}

const json::Value* find(const json::Object& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &it->second;
}

bool isTrue(const json::Value& v) {
  const bool* b = v.AsBool();
  return b != nullptr && *b;
}

// Checks 4 to 6 of Evaluate share one shape: a non-empty list, a string argument, coverage.
template <class Covered>
Status checkListed(const json::Object& args, std::string_view key,
                   std::span<const std::string> allowed, std::string_view not_string,
                   std::string_view denied_prefix, Covered covered) {
  if (allowed.empty()) return Ok();
  const json::Value* v = find(args, key);
  if (v == nullptr) return Ok();
  const std::string* s = v->AsString();
  if (s == nullptr) return Fail(std::string(not_string));
  if (covered(*s, allowed)) return Ok();
  return Fail(text::Cat(denied_prefix, "[", formatList(allowed), "], requested ", text::Quote(*s)));
}

}  // namespace

std::optional<double> toFloat64(const json::Value& v) {
  const double* d = v.AsNumber();
  if (d == nullptr || !std::isfinite(*d)) return std::nullopt;
  return *d;
}

bool toolCovered(std::string_view tool, std::span<const std::string> allowed) {
  for (const auto& a : allowed) {
    if (a == "*" || a == tool) return true;
  }
  return false;
}

bool resourceCovered(std::string_view uri, std::span<const std::string> patterns) {
  for (const auto& p : patterns) {
    if (p == "*" || p == uri) return true;
    if (p.size() >= 2 && p.ends_with("/*") &&
        uri.starts_with(std::string_view(p).substr(0, p.size() - 1))) {
      return true;
    }
  }
  return false;
}

bool classCovered(std::string_view data_class, std::span<const std::string> allowed) {
  return toolCovered(data_class, allowed);
}

bool hasWildcard(std::span<const std::string> list) { return contains(list, "*"); }

bool contains(std::span<const std::string> list, std::string_view item) {
  for (const auto& e : list) {
    if (e == item) return true;
  }
  return false;
}

Status Evaluate(const types::Policy& policy, const json::Object& args) {
  if (policy.MaxCostUSD) {
    if (const json::Value* v = find(args, "estimated_cost_usd")) {
      std::optional<double> cost = toFloat64(*v);
      if (!cost) return Fail("estimated_cost_usd must be a finite non-negative number");
      if (*cost < 0) {
        return Fail(
            text::Cat("estimated_cost_usd must be non-negative, got ", text::FormatFloatV(*cost)));
      }
      if (*cost > *policy.MaxCostUSD) {
        return Fail(text::Cat("cost limit exceeded: max $", text::FormatFixed2(*policy.MaxCostUSD),
                              ", provided $", text::FormatFixed2(*cost)));
      }
    }
  }
  if (policy.PIIAccess && !*policy.PIIAccess) {
    const json::Value* v = find(args, "pii_access");
    if (v != nullptr && isTrue(*v)) return Fail("PII access not permitted by this delegation");
  }
  if (policy.WriteAccess && !*policy.WriteAccess) {
    const json::Value* v = find(args, "write_access");
    if (v != nullptr && isTrue(*v)) return Fail("write access not permitted");
  }
  if (auto s = checkListed(args, "tool", policy.AllowedTools, "tool must be a string",
                           "tool not permitted: allowed ", toolCovered);
      !s) {
    return s;
  }
  if (auto s = checkListed(args, "resource_uri", policy.AllowedResources,
                           "resource_uri must be a string", "resource not permitted: allowed ",
                           resourceCovered);
      !s) {
    return s;
  }
  return checkListed(args, "data_class", policy.AllowedDataClasses, "data_class must be a string",
                     "data class not permitted: allowed ", classCovered);
}

Status CheckAttenuation(const types::Policy& parent, const types::Policy& child) {
  if (parent.MaxCostUSD) {
    if (!child.MaxCostUSD) {
      return Fail(text::Cat("child omits max_cost_usd but parent restricts it to $",
                            text::FormatFixed2(*parent.MaxCostUSD),
                            "; child must explicitly inherit or tighten this limit"));
    }
    if (*child.MaxCostUSD > *parent.MaxCostUSD) {
      return Fail(text::Cat("child loosens max_cost_usd: parent $",
                            text::FormatFixed2(*parent.MaxCostUSD), ", child $",
                            text::FormatFixed2(*child.MaxCostUSD)));
    }
  }
  if (parent.PIIAccess && !*parent.PIIAccess && child.PIIAccess && *child.PIIAccess) {
    return Fail("child relaxes pii_access restriction: parent false, child true");
  }
  if (parent.WriteAccess && !*parent.WriteAccess && child.WriteAccess && *child.WriteAccess) {
    return Fail("child relaxes write_access restriction: parent false, child true");
  }
  if (parent.MaxCalls) {
    if (!child.MaxCalls) {
      return Fail(text::Cat("child omits max_calls but parent restricts it to ", *parent.MaxCalls,
                            "; child must explicitly inherit or tighten this limit"));
    }
    if (*child.MaxCalls > *parent.MaxCalls) {
      return Fail(text::Cat("child loosens max_calls: parent ", *parent.MaxCalls, ", child ",
                            *child.MaxCalls));
    }
  }
  if (!parent.AllowedTools.empty() && !hasWildcard(parent.AllowedTools)) {
    if (child.AllowedTools.empty()) {
      return Fail(
          "child omits allowed_tools but parent restricts it; child must explicitly list "
          "permitted tools");
    }
    for (const auto& t : child.AllowedTools) {
      if (t == "*") {
        return Fail("child adds wildcard '*' to allowed_tools but parent does not allow all tools");
      }
      if (!contains(parent.AllowedTools, t)) {
        return Fail(
            text::Cat("child adds ", text::Quote(t), " to allowed_tools not permitted by parent"));
      }
    }
  }
  if (!parent.AllowedResources.empty() && !hasWildcard(parent.AllowedResources)) {
    if (child.AllowedResources.empty()) {
      return Fail(
          "child omits allowed_resources but parent restricts it; child must explicitly list "
          "permitted resources");
    }
    for (const auto& r : child.AllowedResources) {
      if (r == "*") {
        return Fail("child adds wildcard '*' to allowed_resources but parent does not allow all");
      }
      if (!contains(parent.AllowedResources, r)) {
        return Fail(text::Cat("child adds ", text::Quote(r),
                              " to allowed_resources not permitted by parent"));
      }
    }
  }
  if (!parent.AllowedDataClasses.empty() && !hasWildcard(parent.AllowedDataClasses)) {
    if (child.AllowedDataClasses.empty()) {
      return Fail(
          "child omits allowed_data_classes but parent restricts it; child must explicitly list "
          "permitted data classes");
    }
    for (const auto& c : child.AllowedDataClasses) {
      if (c == "*" || !contains(parent.AllowedDataClasses, c)) {
        return Fail(text::Cat("child adds ", text::Quote(c),
                              " to allowed_data_classes not permitted by parent"));
      }
    }
  }
  return Ok();
}

}  // namespace vek::policy
