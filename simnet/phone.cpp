/*
 * Answers one phone operation per WebSocket connection. PhoneRequest sends a single request with
 * id 1 as soon as the socket opens, then closes the socket on the first error frame or the first
 * response with that id. ScanNextCode takes one pairing event from a QR channel and sends its code
 * as a phone.scan request through PhoneRequest.
 */
#include "simnet/phone.hpp"

#include "wa/sim/frame.hpp"
#include "wa/sim/transport.hpp"

namespace vyn::simnet {

using namespace wa::sim;

base::Result<base::Json> PhoneRequest(const base::Context& ctx, const std::string& url, const std::string& op,
                                      const base::Json& args) {
  auto ws = WsClient::New();
  std::optional<base::Result<base::Json>> answer;
  // Frames that don't decode, and responses carrying another id, are ignored, so Run keeps reading
  // until answer is set and Close ends the connection.
  auto st = ws->Run(
      ctx, url, [&] { ws->Send(EncodeFrame(Request(1, op, args))); },
      [&](std::string text) {
        auto f = DecodeFrame(text);
        if (!f) return;
        if (f->kind == FrameKind::Error) answer = base::Error(f->error);
        else if (f->kind == FrameKind::Response && f->id == 1)
          answer = f->error.empty() ? base::Result<base::Json>(f->body) : base::Result<base::Json>(base::Error(f->error));
        if (answer) ws->Close();
      });
  if (answer) return std::move(*answer);
  if (ctx.Done()) return *ctx.Err();
  // When there is no answer, a Run that returns without error still counts as a failure and is
  // reported as a closed connection.
  return base::Wrap(fmt::format("reach the network at {}", url), st ? base::Error("connection closed") : st.error());
}

base::Status ScanNextCode(const base::Context& ctx, const std::string& url, wa::QRChannel& codes,
                          const std::string& phone) {
  auto item = codes.Next(ctx);
  if (!item) return ctx.Done() ? *ctx.Err() : base::Error("pairing ended without a code");
  if (item->Event != "code") return base::Errorf("pairing ended: {}", item->Event);
  auto r = PhoneRequest(ctx, url, "phone.scan", base::Json{{"phone", phone}, {"code", item->Code}});
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace vyn::simnet
