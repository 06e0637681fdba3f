/*
 * Picks the profile name from the arguments, then the environment, then kDefault, and checks any
 * chosen name with Normalize. Every argument is scanned, so a later --profile overrides an earlier
 * one.
 */
#include "profile/profile.hpp"

#include <cstdlib>

#include "base/quote.hpp"
#include "base/strings.hpp"

namespace vyn::profile {

base::Result<std::string> Resolve(const std::vector<std::string>& args, const EnvReader& env) {
  const base::Error missing("--profile requires a profile name");
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--profile") {
      // A missing value, or one starting with "-", is refused, so "--profile --x" is an error
      // rather than a profile named "--x".
      if (i + 1 >= args.size() || args[i + 1].starts_with("-")) return missing;
      value = args[++i];
    } else if (a.starts_with("--profile=")) {
      value = a.substr(std::string_view("--profile=").size());
    }
  }
  // An explicit but blank option such as "--profile=  " is an error; a blank environment value
  // falls through to the default instead.
  if (value && base::TrimSpace(*value).empty()) return missing;
  if (!value && env) value = env(kEnvVar);
  if (value && !base::TrimSpace(*value).empty()) return Normalize(*value);
  return std::string(kDefault);
}

base::Result<std::string> Normalize(const std::string& name) {
  std::string n = base::ToLowerUnicode(base::TrimSpace(name));
  if (n.empty() || n.size() > 48) return base::Error("profile name must contain between 1 and 48 characters");
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    // Length is counted in bytes after lower-casing, and any other byte, non-ASCII included,
    // fails; " Dev_1 " becomes "dev_1", but "_dev" is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) {
      return base::Errorf("invalid profile {}: use only letters, numbers, hyphens and underscores", base::Quote(name));
    }
  }
  return n;
}

EnvReader ProcessEnv() {
  return [](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace vyn::profile
