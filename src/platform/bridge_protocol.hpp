#pragma once
// The bridge's wire texts and the small parsers of the server's security checks. Pure functions,
// no networking.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::platform::bridge {

// A page's call: {"id": any JSON value, "method": "<package>.Service.<Method>", "args": [...]}.
struct Call {
  base::Json id;
  std::string method;
  base::Json args;  // always an array
};

// Deepest nesting of arrays and objects a call may have (the frame's own object is level 1). JSON
// values are copied and written recursively: a frame of a million "[" would overflow the stack.
inline constexpr size_t kMaxCallDepth = 64;

// Parses one text frame. On failure *id_out holds the frame's "id" when one could be read (null
// otherwise), so the error answer still reaches the right caller. Frames nested deeper than
// kMaxCallDepth fail before they are parsed.
base::Result<Call> ParseCall(std::string_view frame, base::Json* id_out);

// {"id","result"}, {"id","error"} and {"event","data"}. Text that is not valid UTF-8 is replaced,
// never thrown on.
std::string ResultFrame(const base::Json& id, const base::Json& result);
// The same, taking the result over instead of copying it.
std::string ResultFrame(const base::Json& id, base::Json&& result);
std::string ErrorFrame(const base::Json& id, std::string_view message);
std::string EventFrame(std::string_view event, const base::Json& data);

// The page answered (status 403) to a page address that was already used, in the user's language:
// how to get a new address from the running program, whose process id is pid.
std::string SpentAddressPage(long pid);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); none when absent.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);
// The value of parameter `name` in a query string ("a=1&b=2"), taken as it stands (no decoding).
std::optional<std::string> QueryParam(std::string_view query, std::string_view name);
// Compares without an early exit, so the time taken does not tell how much of a guess matched.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace vyn::platform::bridge
