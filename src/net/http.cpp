// Header fields, request body access and the two common answer shapes.
#include "net/http.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/json.h"

namespace vek::net {

using ascii::EqualFold;

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Keep the field where it first appeared so that replacing a value does not reorder.
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

Result<BodySource::Body> Request::ReadBody(std::int64_t limit) const {
  if (!body) return BodySource::Body{};
  return body->Read(limit);
}

void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // A client that has gone away needs no answer; the connection sees the failure itself.
  (void)w.Write(text);
  (void)w.Write("\n");
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // As above: a failed write is the connection's to handle.
  (void)w.Write(json);
  (void)w.Write("\n");
}

std::string ErrorJSON(std::string_view text) {
  std::string body;
  json::Writer jw(body);
  jw.BeginObject();
  jw.Key("error");
  jw.String(text);
  jw.EndObject();
  return body;
}

}  // namespace vek::net
