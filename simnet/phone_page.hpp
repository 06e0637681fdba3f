/*
 * Embeds a browser page that acts as a simulated phone on the network's WebSocket. Its script
 * numbers each request, keeps the promise for each id in a map, and settles it when a "res" frame
 * with that id arrives. It reconnects one second after the socket closes. It reloads pairing codes
 * and the phone's state every three seconds while the socket is open. Contact, device and message
 * lists are rebuilt only when their JSON differs from what is already shown.
 */
#pragma once
// The phone page of the simulated network: a self-contained page that talks to the network over
// the same WebSocket as the devices, using the phone.* operations.
#include <string_view>

namespace vyn::simnet {

// When De and Para name the same number, the send handler moves the target to the other side: to
// the first Para option if De is my own number, otherwise to my number. Attachments are limited to
// 3,000,000 bytes because base64 grows data by a third: 3,000,000 bytes become 4,000,000
// characters, below the 4 MiB (4,194,304) the script's comment gives for a frame. readBase64
// strips the data-URL header up to the first comma.
inline constexpr std::string_view kPhonePage = R"html(<!doctype html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<title>Telefone simulado</title>
<style>
 body { font-family: sans-serif; margin: 1.5em; max-width: 900px; color: #111; }
 h1 { font-size: 1.3em; } h2 { font-size: 1.05em; margin-top: 1.5em; }
 section { border: 1px solid #ccc; border-radius: 6px; padding: .8em 1em; margin-bottom: 1em; }
 input, select, button { font-size: 1em; margin: .2em; }
 code { word-break: break-all; font-size: .8em; }
 li { margin: .3em 0; } .me { color: #075e54; } .err { color: #b00020; }
</style>
</head>
<body>
<h1>Telefone simulado</h1>
<section>
 <label>Meu número: <input id="phone" placeholder="5511999990000" inputmode="numeric"></label>
 <button id="load">Abrir</button> <span id="status"></span><br>
 <label>Meu nome: <input id="pushname" placeholder="nome no WhatsApp" maxlength="100"></label>
 <button id="rename">Mudar nome</button>
</section>
<section>
 <h2>Códigos esperando leitura</h2>
 <ul id="codes"><li>nenhum</li></ul>
</section>
<section>
 <h2>Escrever</h2>
 <label>De: <select id="from"></select></label>
 <label>Para: <select id="to"></select></label><br>
 <input id="text" size="60" placeholder="mensagem ou legenda"> <button id="send">Enviar</button>
 <button id="post-status" title="Publica o texto como status de quem está em De">Publicar status</button><br>
 <label>Anexo: <input id="file" type="file"></label>
</section>
<section>
 <h2>Aparelhos conectados</h2>
 <ul id="devices"></ul>
</section>
<section>
 <h2>Mensagens (mais recentes primeiro)</h2>
 <ul id="messages"></ul>
</section>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let ws, nextId = 1; const waiting = new Map();
function call(op, args) {
  return new Promise((resolve, reject) => {
    const id = nextId++; waiting.set(id, { resolve, reject });
    ws.send(JSON.stringify({ kind: "req", id, op, args }));
  });
}
function say(text, bad) { const s = $("status"); s.textContent = text; s.className = bad ? "err" : ""; }
function item(text, cls) { const li = document.createElement("li"); li.textContent = text; if (cls) li.className = cls; return li; }
function preview(m) {
  if (!m) return "";
  if (m.conversation) return m.conversation;
  if (m.extendedTextMessage) return m.extendedTextMessage.text || "";
  for (const k of ["imageMessage", "videoMessage", "audioMessage", "documentMessage", "stickerMessage"])
    if (m[k]) return "[" + k.replace("Message", "") + "] " + (m[k].caption || "");
  return "[" + Object.keys(m).join(",") + "]";
}
function connect() {
  ws = new WebSocket("ws://" + location.host + "/ws");
  ws.onmessage = (e) => {
    const f = JSON.parse(e.data);
    if (f.kind === "res" && waiting.has(f.id)) {
      const w = waiting.get(f.id); waiting.delete(f.id);
      f.error ? w.reject(new Error(f.error)) : w.resolve(f.result);
    }
  };
  ws.onopen = () => { refresh(); };
  ws.onclose = () => { say("desconectado; tentando de novo…", true); setTimeout(connect, 1000); };
}
function myPhone() { return $("phone").value.replace(/\D/g, ""); }
async function refresh() {
  try {
    const p = await call("phone.pairing", {});
    const ul = $("codes"); ul.replaceChildren();
    if (!p.codes.length) ul.append(item("nenhum"));
    for (const c of p.codes) {
      const li = item(""); const b = document.createElement("button");
      b.textContent = "Vincular a este número";
      b.onclick = async () => {
        if (!myPhone()) { say("informe o número", true); return; }
        try { await call("phone.scan", { phone: myPhone(), code: c.code }); say("aparelho vinculado"); refresh(); }
        catch (e) { say(e.message, true); }
      };
      const code = document.createElement("code"); code.textContent = c.code;
      li.append((c.os || "aparelho") + " ", b, document.createElement("br"), code); ul.append(li);
    }
    if (myPhone()) await loadState();
  } catch (e) { say(e.message, true); }
}
async function loadState() {
  let s;
  try { s = await call("phone.state", { phone: myPhone() }); } catch (e) { say(e.message, true); return; }
  say(s.push_name + " (+" + s.phone + ")");
  // Lists are rebuilt only when their data changed: the page refreshes every few seconds and
  // must not replace a button or a selection under the tester's pointer.
  const key = (v) => JSON.stringify(v);
  if (shown.contacts !== key([s.phone, s.contacts])) {
    shown.contacts = key([s.phone, s.contacts]);
    const from = $("from"), to = $("to"), keepFrom = from.value, keepTo = to.value;
    from.replaceChildren(); to.replaceChildren();
    const me = new Option("eu (+" + s.phone + ")", s.phone); from.append(me);
    for (const c of s.contacts) {
      from.append(new Option(c.name + " (+" + c.phone + ")", c.phone));
      to.append(new Option(c.name + " (+" + c.phone + ")", c.phone));
    }
    to.append(new Option("eu (+" + s.phone + ")", s.phone));
    if (keepFrom) from.value = keepFrom; if (keepTo) to.value = keepTo;
  }
  if (shown.devices !== key([s.phone, s.devices])) {
    shown.devices = key([s.phone, s.devices]);
    const dl = $("devices"); dl.replaceChildren();
    for (const d of s.devices) {
      const li = item("#" + d.device + " " + (d.os || "") + (d.online ? " (online) " : " (offline) "));
      const b = document.createElement("button"); b.textContent = "Desconectar";
      b.onclick = async () => { try { await call("phone.unlink", { phone: s.phone, device: d.device }); refresh(); } catch (e) { say(e.message, true); } };
      li.append(b); dl.append(li);
    }
  }
  if (shown.messages !== key(s.messages)) {
    shown.messages = key(s.messages);
    const ml = $("messages"); ml.replaceChildren();
    for (const m of s.messages) {
      const line = m.chat === STATUS_CHAT
        ? (m.from_me ? "→ meu status: " : "← status de +" + m.author.split("@")[0] + ": ") + preview(m.message) + " "
        : (m.from_me ? "→ " : "← ") + m.chat + ": " + preview(m.message) + " ";
      const li = item(line, m.from_me ? "me" : "");
      li.append(...changeButtons(s.phone, m));
      ml.append(li);
    }
  }
}
// Reacting to a message of a one-to-one chat, and editing or deleting one's own.
function changeButtons(phone, m) {
  const to = m.chat !== STATUS_CHAT && m.chat.endsWith("@s.whatsapp.net") ? m.chat.split("@")[0] : "";
  const plain = m.message && (m.message.conversation !== undefined || m.message.extendedTextMessage);
  if (!to || !plain) return [];
  const button = (label, title, run) => {
    const b = document.createElement("button"); b.textContent = label; b.title = title;
    b.onclick = async () => { try { if (await run() !== null) loadState(); } catch (e) { say(e.message, true); } };
    return b;
  };
  const out = [button("👍", "Reagir", () => call("phone.react", { from: phone, to, id: m.id, emoji: "👍" }))];
  if (m.from_me) {
    out.push(button("Editar", "Editar", () => {
      const text = prompt("Novo texto:", preview(m.message));
      return text ? call("phone.edit", { from: phone, to, id: m.id, text }) : null;
    }));
    out.push(button("Apagar", "Apagar para todos", () => call("phone.revoke", { from: phone, to, id: m.id })));
  }
  return out;
}
const shown = {};
const STATUS_CHAT = "status@s.whatsapp.net";
$("load").onclick = refresh;
$("post-status").onclick = async () => {
  const text = $("text").value.trim();
  if (!text) { say("escreva o texto do status", true); return; }
  try { await call("phone.status", { from: $("from").value || myPhone(), text }); $("text").value = ""; loadState(); }
  catch (e) { say(e.message, true); }
};
$("rename").onclick = async () => {
  const name = $("pushname").value.trim();
  if (!myPhone() || !name) { say("informe o número e o nome", true); return; }
  try { await call("phone.push_name", { phone: myPhone(), name }); $("pushname").value = ""; loadState(); }
  catch (e) { say(e.message, true); }
};
// The network takes frames of up to 4 MiB; a file travels in one, as base64.
const kMaxAttachment = 3 * 1000 * 1000;
function readBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).slice(String(r.result).indexOf(",") + 1));
    r.onerror = () => reject(new Error("não foi possível ler o arquivo"));
    r.readAsDataURL(file);
  });
}
$("send").onclick = async () => {
  const text = $("text").value, file = $("file").files[0];
  if (!text && !file) return;
  let from = $("from").value, to = $("to").value;
  if (from === to) to = myPhone() === from ? $("to").options[0].value : myPhone();
  try {
    const args = { from, to, text };
    if (file) {
      if (file.size > kMaxAttachment) { say("arquivo grande demais (máximo 3 MB)", true); return; }
      Object.assign(args, { file: await readBase64(file), mime: file.type, file_name: file.name, caption: text });
    }
    await call("phone.send", args);
    $("text").value = ""; $("file").value = ""; loadState();
  } catch (e) { say(e.message, true); }
};
connect();
setInterval(() => { if (ws.readyState === 1) refresh(); }, 3000);
</script>
</body>
</html>
)html";

}  // namespace vyn::simnet
