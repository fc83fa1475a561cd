// Settings entries into a configuration; unknown names are told by asking the loader which
// names it reads, so the list cannot fall behind the service's settings.
#include "api/settings.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/text.h"
#include "config/settings.h"

namespace vek::api {
namespace {

std::unexpected<SettingsFailure> Refuse(vek::Code code, std::string text) {
  return std::unexpected(SettingsFailure{code, std::move(text)});
}

// The names the loader looks up when it is given `values` (every name, for a load that
// runs to the end).
std::set<std::string, std::less<>> namesRead(
    const std::map<std::string, std::string, std::less<>>& values) {
  std::set<std::string, std::less<>> names;
  (void)config::Load([&](std::string_view name) -> std::optional<std::string> {  // names only
    names.emplace(name);
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
  return names;
}

const std::set<std::string, std::less<>>& defaultNames() {
  static const auto* names = new std::set<std::string, std::less<>>(namesRead({}));
  return *names;
}

}  // namespace

std::string ClosestSetting(std::string_view name) {
  // Every setting's name is upper case: a name typed in lower case is still recognised.
  std::string upper(name);
  for (char& c : upper) c = ascii::ToUpper(c);
  return std::string(config::ClosestSetting(upper));
}

std::expected<config::Config, SettingsFailure> LoadSettings(
    const std::vector<std::string_view>& entries) {
  if (entries.size() > VEK_MAX_SETTINGS) {
    return Refuse(vek::Code::TooLarge, text::Cat(entries.size(), " settings, more than the ",
                                                 VEK_MAX_SETTINGS, " allowed"));
  }
  std::map<std::string, std::string, std::less<>> values;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = entries[i];
    if (entry.size() > VEK_MAX_SETTING_BYTES) {
      return Refuse(vek::Code::TooLarge,
                    text::Cat("setting ", i, " is ", entry.size(), " bytes, more than the ",
                              VEK_MAX_SETTING_BYTES, " allowed"));
    }
    if (!text::IsValidUtf8(entry)) {
      return Refuse(vek::Code::InvalidArgument, text::Cat("setting ", i, " is not valid UTF-8"));
    }
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Refuse(
          vek::Code::InvalidArgument,
          text::Cat("setting ", i, " is not NAME=value: ", text::Quote(entry.substr(0, 64))));
    }
    std::string_view name = entry.substr(0, eq);
    if (!values.emplace(std::string(name), std::string(entry.substr(eq + 1))).second) {
      return Refuse(vek::Code::InvalidArgument,
                    text::Cat("setting ", text::Quote(name), " is given twice"));
    }
  }
  // Names the loader reads only because of another setting's value count as known too.
  auto read = namesRead(values);
  for (const auto& [name, value] : values) {
    if (!read.contains(name) && !defaultNames().contains(name)) {
      return Refuse(vek::Code::UnknownSetting,
                    text::Cat("unknown setting ", text::Quote(name), " (did you mean ",
                              ClosestSetting(name), "?)"));
    }
  }
  auto cfg = config::Load([&](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
  if (!cfg) return Refuse(vek::Code::BadSetting, cfg.error().Text());
  return std::move(*cfg);
}

}  // namespace vek::api
