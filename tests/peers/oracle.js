// Encoding oracle for the C++ codec tests: the npm engine.io-parser and socket.io-parser.
// Usage: node oracle.js decode FILE | encode FILE. FILE holds a JSON list (frames to decode, or
// packets {type, nsp, id?, data?} to encode); one JSON list of results is printed.
"use strict";
const fs = require("fs");
const eio = require("engine.io-parser");
const sio = require("socket.io-parser");

const [mode, file] = process.argv.slice(2);
const input = JSON.parse(fs.readFileSync(file, "utf8"));

function decode(frame) {
  const e = eio.decodePacket(frame);
  if (e.type === "error") return { ok: false, error: "engine.io: " + e.data };
  if (e.type !== "message") return { ok: true, eio: e.type, data: typeof e.data === "string" ? e.data : null };
  if (typeof e.data !== "string") return { ok: false, error: "binary engine.io message" };
  const d = new sio.Decoder();
  let out = null;
  d.on("decoded", (p) => { out = p; });
  try {
    d.add(e.data);
  } catch (err) {
    return { ok: false, error: "socket.io: " + err.message };
  }
  if (!out) return { ok: false, error: "socket.io: waits for binary attachments" };
  const r = { ok: true, eio: "message", type: out.type, nsp: out.nsp };
  if (out.id !== undefined) r.id = out.id;
  if (out.data !== undefined) r.data = out.data;
  return r;
}

function encode(p) {
  const frames = new sio.Encoder().encode(p);
  let out = null;
  eio.encodePacket({ type: "message", data: frames[0] }, false, (s) => { out = s; });
  return out;
}

const results = input.map(mode === "decode" ? decode : encode);
process.stdout.write(JSON.stringify(results) + "\n");
