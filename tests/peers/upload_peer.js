// The storage end of a CRM media upload, on 127.0.0.1 only: HTTPS (certificate of the test CA)
// and plain HTTP, one handler for both. Prints "listening <httpsPort> <httpPort>" once both listen,
// then one JSON line per request once it ended or its client went away:
//   {"method","path","headers","length","sha256","complete"}
// where length and sha256 describe the body bytes that arrived.
//   /ok/<anything>         reads the body, answers 200 with a short body
//   /status/<code>         reads the body, answers that status (3xx with a Location to /ok/moved)
//   /stall                 reads nothing and never answers (reported when its head arrives)
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const https = require("https");

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

function report(req, length, hash, complete) {
  const headers = {};
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers[req.rawHeaders[i]] = req.rawHeaders[i + 1];
  const line = { method: req.method, path: req.url, headers, length, sha256: hash.digest("hex"), complete };
  process.stdout.write(JSON.stringify(line) + "\n");
}

function handle(req, res) {
  const parts = req.url.split("/").filter((s) => s.length > 0);
  const hash = crypto.createHash("sha256");
  let length = 0;
  if (parts[0] === "stall") {
    // A paused socket does not see its client go away either: reported on arrival.
    req.pause();
    return report(req, 0, hash, false);
  }
  let reported = false;
  req.on("data", (chunk) => {
    length += chunk.length;
    hash.update(chunk);
  });
  req.on("end", () => {
    reported = true;
    report(req, length, hash, true);
    if (parts[0] === "status") {
      const code = Number(parts[1]);
      const headers = code >= 300 && code < 400 ? { location: "/ok/moved" } : {};
      res.writeHead(code, headers);
      return res.end("status body");
    }
    if (parts[0] === "ok") {
      res.writeHead(200, { "content-type": "text/plain" });
      return res.end("stored");
    }
    res.writeHead(404);
    res.end("unknown path");
  });
  req.socket.on("close", () => {
    if (!reported) report(req, length, hash, false);
  });
}

const secure = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, handle);
const plain = http.createServer(handle);
secure.listen(0, "127.0.0.1", () => {
  plain.listen(0, "127.0.0.1", () => {
    process.stdout.write(`listening ${secure.address().port} ${plain.address().port}\n`);
  });
});
