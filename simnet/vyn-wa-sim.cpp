// vyn-wa-sim: the simulated WhatsApp network with its phone page, and the phone commands.
//   vyn-wa-sim [--port P] --data DIR [--demo]
//   vyn-wa-sim scan --network URL --phone DIGITS CODE
//   vyn-wa-sim send --network URL --from DIGITS --to DIGITS (TEXT | --file PATH [--caption TEXT])
//   vyn-wa-sim name --network URL --phone DIGITS NAME
//   vyn-wa-sim edit|react|revoke --network URL --from DIGITS --to DIGITS MESSAGE-ID [TEXT|EMOJI]
//   vyn-wa-sim status --network URL --from DIGITS TEXT
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "simnet/phone.hpp"
#include "simnet/server.hpp"

namespace {

using vyn::base::Json;

// Flags by name, where a repeated flag keeps its last value, plus the positional arguments in
// order.
struct Args {
  std::map<std::string, std::string> flags;
  std::vector<std::string> positional;
};

// Printed for -h and --help, and appended when server mode meets a stray argument.
constexpr const char* kUsage =
    "usage: vyn-wa-sim [--port P] --data DIR [--demo] | scan --network URL --phone DIGITS CODE | "
    "send --network URL --from DIGITS --to DIGITS (TEXT | --file PATH [--caption TEXT]) | name --network URL --phone DIGITS NAME | "
    "edit|react|revoke --network URL --from DIGITS --to DIGITS MESSAGE-ID [TEXT|EMOJI] | "
    "status --network URL --from DIGITS TEXT";

// Writes the reason to stderr and returns exit status 1 for main to pass on.
int Fail(const std::string& why) {
  std::fprintf(stderr, "vyn-wa-sim: %s\n", why.c_str());
  return 1;
}

// Flags take a value ("--port 7300" or "--port=7300") except the switches named in bools.
bool Parse(int argc, char** argv, int from, const std::vector<std::string>& bools, Args& out, std::string& err) {
  // A lone "--" and anything not starting with "--", single-dash words included, are positional.
  // Without "=", a non-switch takes the next argument whatever it is, even another flag. A value
  // after "=" is kept even for switches, so "--demo=yes" reaches Serve and is refused there.
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || a == "--") {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (std::find(bools.begin(), bools.end(), name) != bools.end()) {
      value = "true";
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      err = "missing value for --" + name;
      return false;
    }
    out.flags[name] = value;
  }
  return true;
}

// Reports the first flag not allowed, in map order, which is alphabetical.
bool OnlyFlags(const Args& a, const std::vector<std::string>& allowed, std::string& err) {
  for (const auto& [k, v] : a.flags)
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      err = "unknown flag --" + k;
      return false;
    }
  return true;
}

// Keeps ASCII digits only; callers test Digits(s) != s to require an all-digit value.
std::string Digits(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Each phone request has 20 seconds.
int PhoneCommand(const std::string& op, const std::string& url, const Json& args) {
  auto ctx = vyn::base::Context::WithTimeout(vyn::base::Context::Background(), std::chrono::seconds(20)).first;
  auto r = vyn::simnet::PhoneRequest(ctx, url, op, args);
  if (!r) return Fail(r.error().Message());
  // A message's ID, so that it can be edited, reacted to or revoked afterwards.
  if (r->is_object() && r->contains("id") && (*r)["id"].is_string())
    std::printf("%s\n", (*r)["id"].get<std::string>().c_str());
  return 0;
}

// Requires --network, an all-digit --phone and exactly one non-empty CODE.
int Scan(const Args& a) {
  std::string err;
  if (!OnlyFlags(a, {"network", "phone"}, err)) return Fail(err);
  if (!a.flags.count("network")) return Fail("scan needs --network URL");
  std::string phone = a.flags.count("phone") ? a.flags.at("phone") : "";
  if (phone.empty() || Digits(phone) != phone) return Fail("scan needs --phone DIGITS");
  if (a.positional.size() != 1 || a.positional[0].empty()) return Fail("scan needs exactly one CODE");
  return PhoneCommand("phone.scan", a.flags.at("network"), Json{{"phone", phone}, {"code", a.positional[0]}});
}

// The type a phone gives a file it attaches, by the file's extension.
std::string MimeOfFile(const std::string& path) {
  // The extension after the last dot is lowercased, so "Photo.JPG" gives image/jpeg. No dot, or an
  // unlisted extension, gives application/octet-stream.
  static const std::map<std::string, std::string> types = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},       {"gif", "image/gif"},
      {"webp", "image/webp"}, {"mp4", "video/mp4"},   {"3gp", "video/3gpp"},      {"mov", "video/quicktime"},
      {"ogg", "audio/ogg"},   {"opus", "audio/ogg"},  {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"}};
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Reads the whole file into memory and refuses an empty one. The file name is the part after the
// last '/', and the bytes travel base64-encoded in the JSON.
int SendFile(const Args& a) {
  const std::string& path = a.flags.at("file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return Fail(path + " is empty");
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  Json args{{"from", a.flags.at("from")}, {"to", a.flags.at("to")}, {"file", vyn::base::Base64Encode(bytes)},
            {"mime", MimeOfFile(path)}, {"file_name", name}};
  if (a.flags.count("caption")) args["caption"] = a.flags.at("caption");
  return PhoneCommand("phone.send", a.flags.at("network"), args);
}

// --from and --to must both be non-empty digits. TEXT and --file exclude each other, and --caption
// is accepted only with --file.
int Send(const Args& a) {
  std::string err;
  if (!OnlyFlags(a, {"network", "from", "to", "file", "caption"}, err)) return Fail(err);
  if (!a.flags.count("network")) return Fail("send needs --network URL");
  for (const char* f : {"from", "to"}) {
    auto it = a.flags.find(f);
    if (it == a.flags.end() || it->second.empty() || Digits(it->second) != it->second)
      return Fail(std::string("send needs --") + f + " DIGITS");
  }
  if (a.flags.count("file")) {
    if (!a.positional.empty()) return Fail("send takes a TEXT or --file, not both");
    return SendFile(a);
  }
  if (a.flags.count("caption")) return Fail("--caption goes with --file");
  if (a.positional.size() != 1 || a.positional[0].empty()) return Fail("send needs exactly one TEXT");
  return PhoneCommand("phone.send", a.flags.at("network"),
                      Json{{"from", a.flags.at("from")}, {"to", a.flags.at("to")}, {"text", a.positional[0]}});
}

// The phone edits (new TEXT) or revokes one of its messages, or reacts to one (EMOJI; none takes
// the reaction back).
int Change(const std::string& cmd, const Args& a) {
  // MESSAGE-ID comes first. edit needs exactly one new TEXT, and react takes at most one EMOJI,
  // where none sends "" to take the reaction back. revoke takes nothing more. The request op is
  // "phone." plus the command.
  std::string err;
  if (!OnlyFlags(a, {"network", "from", "to"}, err)) return Fail(err);
  if (!a.flags.count("network")) return Fail(cmd + " needs --network URL");
  for (const char* f : {"from", "to"}) {
    auto it = a.flags.find(f);
    if (it == a.flags.end() || it->second.empty() || Digits(it->second) != it->second)
      return Fail(cmd + " needs --" + f + " DIGITS");
  }
  const auto& pos = a.positional;
  if (pos.empty() || pos[0].empty()) return Fail(cmd + " needs a MESSAGE-ID");
  Json args{{"from", a.flags.at("from")}, {"to", a.flags.at("to")}, {"id", pos[0]}};
  if (cmd == "edit") {
    if (pos.size() != 2 || pos[1].empty()) return Fail("edit needs MESSAGE-ID and the new TEXT");
    args["text"] = pos[1];
  } else if (cmd == "react") {
    if (pos.size() > 2) return Fail("react takes MESSAGE-ID and at most one EMOJI");
    args["emoji"] = pos.size() == 2 ? pos[1] : "";
  } else if (pos.size() != 1) {
    return Fail("revoke takes only the MESSAGE-ID");
  }
  return PhoneCommand("phone." + cmd, a.flags.at("network"), args);
}

// The phone changes its push name; its contacts' devices are told.
int Name(const Args& a) {
  // Requires --network, an all-digit --phone and exactly one non-empty NAME.
  std::string err;
  if (!OnlyFlags(a, {"network", "phone"}, err)) return Fail(err);
  if (!a.flags.count("network")) return Fail("name needs --network URL");
  std::string phone = a.flags.count("phone") ? a.flags.at("phone") : "";
  if (phone.empty() || Digits(phone) != phone) return Fail("name needs --phone DIGITS");
  if (a.positional.size() != 1 || a.positional[0].empty()) return Fail("name needs exactly one NAME");
  return PhoneCommand("phone.push_name", a.flags.at("network"), Json{{"phone", phone}, {"name", a.positional[0]}});
}

// The phone posts a text status; the devices of the accounts that have it as a contact get it.
int Status(const Args& a) {
  // Requires --network, an all-digit --from and exactly one non-empty TEXT.
  std::string err;
  if (!OnlyFlags(a, {"network", "from"}, err)) return Fail(err);
  if (!a.flags.count("network")) return Fail("status needs --network URL");
  std::string from = a.flags.count("from") ? a.flags.at("from") : "";
  if (from.empty() || Digits(from) != from) return Fail("status needs --from DIGITS");
  if (a.positional.size() != 1 || a.positional[0].empty()) return Fail("status needs exactly one TEXT");
  return PhoneCommand("phone.status", a.flags.at("network"), Json{{"from", from}, {"text", a.positional[0]}});
}

// Server mode accepts no positional arguments.
int Serve(const Args& a) {
  std::string err;
  if (!OnlyFlags(a, {"port", "data", "demo"}, err)) return Fail(err);
  if (!a.positional.empty()) return Fail(std::string("unexpected argument ") + a.positional[0] + "; " + kUsage);
  vyn::simnet::ServerOptions opts;
  if (auto it = a.flags.find("port"); it != a.flags.end()) {
    const std::string& p = it->second;
    // The length check comes before stoul, so a long digit string fails here instead of
    // overflowing. "0" is accepted as a port.
    if (p.empty() || Digits(p) != p || p.size() > 5 || std::stoul(p) > 65535) return Fail("invalid --port " + p);
    opts.port = static_cast<uint16_t>(std::stoul(p));
  }
  auto data = a.flags.find("data");
  if (data == a.flags.end() || data->second.empty()) return Fail("missing --data DIR");
  opts.dataDir = data->second;
  // A bare --demo arrives as "true" from Parse; only "true" and "false" are accepted.
  if (auto it = a.flags.find("demo"); it != a.flags.end()) {
    if (it->second != "true" && it->second != "false") return Fail("invalid --demo value " + it->second);
    opts.demo = it->second == "true";
  }
  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Started only after the mask is set, so the server's threads leave SIGINT and SIGTERM to
  // sigwait.
  auto server = vyn::simnet::Server::Start(opts);
  if (!server) return Fail(server.error().Message());
  // Flushed so both URLs appear at once even when stdout is a pipe.
  std::printf("network %s\nphone %s\n", (*server)->NetworkURL().c_str(), (*server)->PhoneURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM, then stops the server and exits 0.
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}

}  // namespace

// The first argument picks a phone command, parsed from argv[2] with no switches. Anything else,
// nothing included, is server mode parsed from argv[1], where an unknown word becomes positional
// and Serve refuses it with the usage text.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  Args a;
  std::string err;
  if (cmd == "scan" || cmd == "send" || cmd == "name" || cmd == "edit" || cmd == "react" || cmd == "revoke" ||
      cmd == "status") {
    if (!Parse(argc, argv, 2, {}, a, err)) return Fail(err);
    if (cmd == "status") return Status(a);
    if (cmd == "edit" || cmd == "react" || cmd == "revoke") return Change(cmd, a);
    if (cmd == "name") return Name(a);
    return cmd == "scan" ? Scan(a) : Send(a);
  }
  if (cmd == "-h" || cmd == "--help") {
    std::printf("%s\n", kUsage);
    return 0;
  }
  if (!Parse(argc, argv, 1, {"demo"}, a, err)) return Fail(err);
  return Serve(a);
}
