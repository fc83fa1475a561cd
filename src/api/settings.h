// The library's settings: a list of "NAME=value" entries read as the service reads its
// environment, with the mistakes an environment cannot make (an entry without "=", a name
// given twice, a name no setting has) refused with a clear text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "vek/verifier.h"

namespace vek::api {

// Why the settings were refused: the API's code and its text.
struct SettingsFailure {
  vek::Code code;
  std::string text;
};

// The configuration the entries ask for: each entry UTF-8, within VEK_MAX_SETTING_BYTES,
// at most VEK_MAX_SETTINGS of them, its name one the service reads; then config::Load's
// own checks of the values.
std::expected<config::Config, SettingsFailure> LoadSettings(
    const std::vector<std::string_view>& entries);

// The known setting name nearest to `name` (by edit distance).
std::string ClosestSetting(std::string_view name);

}  // namespace vek::api
