// A CRM relay peer for the tests: the npm socket.io server over HTTPS on 127.0.0.1, namespace
// "/desktop-relay", plus a bare WebSocket echo at /echo (the benchmark's baseline). A control
// endpoint (plain HTTP on 127.0.0.1, POST /cmd with a JSON command) steers it and reports what
// it received. Prints "listening <port> <controlPort>" once both listen.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const https = require("https");
const { Server } = require("socket.io");
const { WebSocketServer } = require("ws");

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

const state = {
  token: args.token || "good-token",
  refusal: { message: "unauthorized", data: undefined },
  silent: false,
  received: [], // {event, args, ack}
  wire: [], // the Socket.IO packets of every client, as they came off the WebSocket
  auths: [],
  joins: 0,
  answers: {}, // event -> reply (null: never answer)
};
const MAX_RECEIVED = 200000;

// POST /api/desktop/vyn/enroll answers with state.enroll (set by the "enroll" command): a status,
// a body (text, or JSON made text), optional headers, and `pad` spaces put before the body. Every
// request there is recorded; GET or POST /redirected records a hit (a followed redirect).
state.enroll = { status: 500, body: "" };
state.enrolls = [];
state.redirectedHits = 0;
// PUT /put/<uploadId> takes an upload granted by "vyn:media-upload:init": recorded with its
// length, SHA-256 and headers (the "uploads" command lists them).
state.uploads = [];
state.nextUpload = 1;
function takeUpload(req, res) {
  const hash = crypto.createHash("sha256");
  let length = 0;
  req.on("data", (d) => {
    hash.update(d);
    length += d.length;
  });
  req.on("end", () => {
    state.uploads.push({ uploadId: req.url.slice("/put/".length), length, sha256: hash.digest("hex"), headers: req.headers });
    res.writeHead(200);
    res.end();
  });
}
function httpRequest(req, res) {
  if (req.method === "PUT" && req.url.startsWith("/put/")) return takeUpload(req, res);
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    if (req.url === "/redirected") {
      state.redirectedHits++;
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(state.enroll.redirectedBody || {}));
    }
    if (req.url !== "/api/desktop/vyn/enroll") {
      res.writeHead(404);
      return res.end();
    }
    state.enrolls.push({ method: req.method, headers: req.headers, body });
    let a = state.enroll;
    if (state.issued) {
      // The issued code buys the issued token, which the relay then accepts; any other code is refused.
      let code = "";
      try {
        code = JSON.parse(body).authorizationCode;
      } catch (e) {}
      if (code === state.issued.code) {
        state.token = state.issued.token;
        a = { status: 200, body: Object.assign({}, state.issued.answer, { token: state.issued.token }) };
      } else {
        a = { status: 401, body: { error: "invalid code" } };
      }
    }
    const text = typeof a.body === "string" ? a.body : JSON.stringify(a.body);
    res.writeHead(a.status, Object.assign({ "content-type": "application/json" }, a.headers || {}));
    res.end(" ".repeat(a.pad || 0) + text);
  });
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, httpRequest);
const io = new Server(server, {
  pingInterval: Number(args["ping-interval"] || 25000),
  pingTimeout: Number(args["ping-timeout"] || 20000),
  destroyUpgrade: false,
  transports: ["websocket"],
});

function defaultAnswer(event, payload) {
  switch (event) {
    case "vyn:message-sync":
      return { ok: true, acceptedMessageIds: ((payload && payload.messages) || []).map((m) => m.id) };
    case "vyn:media-upload:init": {
      const uploadId = "u" + state.nextUpload++;
      const putUrl = `https://localhost:${server.address().port}/put/${uploadId}`;
      return { ok: true, alreadyUploaded: false, uploadId, putUrl, requiredHeaders: { "x-upload-id": uploadId } };
    }
    case "vyn:media-upload:complete":
      return { ok: true, mediaProxyUrl: "/api/wa-media/vyn-desktop/downloads/" + ((payload && payload.uploadId) || "u1") };
    default:
      return { ok: true };
  }
}

function silence(engineSocket) {
  clearTimeout(engineSocket.pingIntervalTimer);
  clearTimeout(engineSocket.pingTimeoutTimer);
  engineSocket.pingIntervalTimer = null;
  engineSocket.pingTimeoutTimer = null;
}

const relay = io.of("/desktop-relay");
relay.use((socket, next) => {
  state.auths.push(socket.handshake.auth);
  if (socket.handshake.auth && socket.handshake.auth.token === state.token) return next();
  const err = new Error(state.refusal.message);
  if (state.refusal.data !== undefined) err.data = state.refusal.data;
  next(err);
});
relay.on("connection", (socket) => {
  state.joins++;
  if (state.silent) silence(socket.conn);
  socket.conn.on("packet", (p) => {
    if (p.type === "message" && state.wire.length < MAX_RECEIVED) state.wire.push(String(p.data));
  });
  socket.onAny((event, ...rest) => {
    const ack = typeof rest[rest.length - 1] === "function" ? rest.pop() : null;
    // "echo" is the benchmark's round trip: answered, not recorded.
    if (event === "echo" && ack) return ack(...rest);
    if (state.received.length < MAX_RECEIVED) state.received.push({ event, args: rest, ack: !!ack });
    if (!ack) return;
    const answer = Object.prototype.hasOwnProperty.call(state.answers, event) ? state.answers[event] : defaultAnswer(event, rest[0]);
    if (answer !== null) ack(answer);
  });
});

// The baseline of the benchmark: a bare WebSocket echo on the same server.
const echo = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  if (!req.url.startsWith("/echo")) return;
  echo.handleUpgrade(req, socket, head, (ws) => ws.on("message", (data, isBinary) => ws.send(data, { binary: isBinary })));
});

async function command(c) {
  switch (c.cmd) {
    case "state":
      return { joins: state.joins, connected: relay.sockets.size, received: state.received, auths: state.auths };
    case "enroll":
      state.enroll = c.answer;
      return {};
    case "issue": // {code, token, answer}: the enroll endpoint exchanges code for token
      state.issued = { code: c.code, token: c.token, answer: c.answer || {} };
      return {};
    case "enrolls":
      return { enrolls: state.enrolls, redirectedHits: state.redirectedHits };
    case "wire":
      return { wire: state.wire };
    case "clear":
      state.received = [];
      state.wire = [];
      return {};
    case "token":
      state.token = c.token;
      return {};
    case "refusal":
      state.refusal = { message: c.message, data: c.data };
      return {};
    case "answer":
      state.answers[c.event] = c.reply === undefined ? null : c.reply;
      return {};
    case "default": // the event is answered as by default again
      delete state.answers[c.event];
      return {};
    case "uploads":
      return { uploads: state.uploads };
    case "silence":
      state.silent = !!c.on;
      if (state.silent) for (const s of relay.sockets.values()) silence(s.conn);
      return {};
    case "emit": {
      const replies = [];
      for (const s of relay.sockets.values()) {
        if (c.ack) {
          try {
            replies.push(await s.timeout(c.timeoutMs || 5000).emitWithAck(c.event, ...(c.args || [])));
          } catch (e) {
            replies.push({ error: String(e.message || e) });
          }
        } else {
          s.emit(c.event, ...(c.args || []));
        }
      }
      return { sockets: relay.sockets.size, replies };
    }
    case "burst":
      for (const s of relay.sockets.values()) for (let i = 0; i < c.count; i++) s.emit(c.event, { seq: i });
      return { sockets: relay.sockets.size };
    case "disconnect":
      for (const s of relay.sockets.values()) s.disconnect(true);
      return {};
    default:
      throw new Error("unknown command " + c.cmd);
  }
}

const control = http.createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", async () => {
    try {
      const out = await command(JSON.parse(body));
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(out));
    } catch (e) {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: String(e.message || e) }));
    }
  });
});

server.listen(Number(args.port || 0), "127.0.0.1", () => {
  control.listen(0, "127.0.0.1", () => {
    process.stdout.write(`listening ${server.address().port} ${control.address().port}\n`);
  });
});
