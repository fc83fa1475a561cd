// What vekctl's commands read: keys, receipt files, chains of them, and the values of JSON
// options, with error texts that name where they came from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/io.h"
#include "mint/mint.h"

namespace vek::cli {

// How an input path is named in messages: the path, or "standard input" for "-".
std::string InputName(std::string_view path);

// A PEM key file (PKCS #8, Ed25519).
Result<mint::KeyPair> LoadKey(IO& io, std::string_view path);

// A receipt file: its compact text without the line feed that ends the file.
Result<std::string> LoadReceipt(IO& io, std::string_view path);

// Receipt files in order.
Result<std::vector<std::string>> LoadChain(IO& io, const std::vector<std::string>& paths);

// --policy and friends: the JSON itself, or @FILE (@- for standard input).
Result<std::string> JSONArgument(IO& io, const std::string& value);

}  // namespace vek::cli
