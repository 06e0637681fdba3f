#pragma once
// Which profile the process runs under, and the rule every profile or instance name follows.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vyn::profile {

inline constexpr const char* kDefault = "default";
inline constexpr const char* kEnvVar = "VYN_DESKTOP_PROFILE";

using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

// From the arguments (program name left out) and, when the option is absent, the environment.
base::Result<std::string> Resolve(const std::vector<std::string>& args, const EnvReader& env);
// Trimmed and lower-cased; 1 to 48 bytes of a-z, 0-9, and "-"/"_" after the first character.
base::Result<std::string> Normalize(const std::string& name);
// The process environment as an EnvReader.
EnvReader ProcessEnv();

}  // namespace vyn::profile
