// A media host for the tests of the hardened download client, on 127.0.0.1 only: HTTPS (with a
// second certificate by SNI when --cert2/--key2 are given) and plain HTTP, one handler for both.
// Prints "listening <httpsPort> <httpPort>" once both listen.
//   /file/<name>[?ct=TYPE]    the file <dir>/<name>, with Content-Type TYPE when given
//   /hops/<n>/<rest>          302 to /hops/<n-1>/<rest>; at 0, 302 to /<rest>
//   /goto?url=URL             302 to URL as given
//   /status/<code>            that status with a short body
//   /stream?len=N             N bytes of "x" without an announced length (chunked)
//   /announce?len=N&send=M    Content-Length N, then M bytes of "x" and the end
//   /stall                    the head, one byte, then nothing until the client goes away
"use strict";
const fs = require("fs");
const http = require("http");
const https = require("https");
const path = require("path");

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

function handle(req, res) {
  const u = new URL(req.url, "http://peer");
  const parts = u.pathname.split("/").filter((s) => s.length > 0);
  if (parts[0] === "file" && parts.length === 2) {
    let data;
    try {
      data = fs.readFileSync(path.join(args.dir, path.basename(parts[1])));
    } catch {
      res.writeHead(404);
      return res.end("no such file");
    }
    const headers = { "content-length": data.length };
    if (u.searchParams.has("ct")) headers["content-type"] = u.searchParams.get("ct");
    res.writeHead(200, headers);
    return res.end(data);
  }
  if (parts[0] === "hops" && parts.length >= 2) {
    const n = Number(parts[1]);
    const rest = parts.slice(2).join("/") + u.search;
    res.writeHead(302, { location: n > 0 ? `/hops/${n - 1}/${rest}` : `/${rest}` });
    return res.end();
  }
  if (parts[0] === "goto") {
    res.writeHead(302, { location: u.searchParams.get("url") });
    return res.end();
  }
  if (parts[0] === "status") {
    res.writeHead(Number(parts[1]), { "content-type": "text/plain" });
    return res.end("status body");
  }
  if (parts[0] === "stream") {
    res.writeHead(200, { "content-type": "application/octet-stream" });
    let left = Number(u.searchParams.get("len"));
    const chunk = Buffer.alloc(65536, "x");
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, chunk.length);
        left -= n;
        if (!res.write(chunk.subarray(0, n))) return res.once("drain", pump);
      }
      res.end();
    };
    return pump();
  }
  if (parts[0] === "announce") {
    const len = Number(u.searchParams.get("len"));
    const send = Number(u.searchParams.get("send"));
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": len });
    res.write(Buffer.alloc(Math.min(send, len), "x"));
    // Fewer bytes than announced: end the connection so the client sees a short body.
    return res.socket.end();
  }
  if (parts[0] === "stall") {
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": 1000 });
    return res.write("x");
  }
  res.writeHead(404);
  res.end("unknown path");
}

const secure = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, handle);
if (args.cert2) {
  secure.addContext(args.host2 || "other.example", { cert: fs.readFileSync(args.cert2), key: fs.readFileSync(args.key2) });
}
const plain = http.createServer(handle);
secure.listen(0, "127.0.0.1", () => {
  plain.listen(0, "127.0.0.1", () => {
    process.stdout.write(`listening ${secure.address().port} ${plain.address().port}\n`);
  });
});
