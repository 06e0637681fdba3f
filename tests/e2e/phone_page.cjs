// The simulated network's phone page as a tester uses it, in chromium: a device waiting to pair
// shows up with its code, the page links it to a phone number, the tester writes as one of that
// phone's contacts and sees what the linked device sent, posts a contact's status, renames the
// phone and unlinks the device.
// The device is a small client of the network's wire running in a second tab of the same origin.
// Usage: node phone_page.cjs PHONE_URL REPORT_JSON SCREENSHOT_DIR
// Steps build on each other: after a failed one the rest are reported as skipped.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../frontend/node_modules/playwright-core'));

const [phoneURL, reportPath, shots] = process.argv.slice(2);
const account = '5511955501234';
const contact = { phone: '5511987650001', name: 'Mariana Souza' };  // a contact the demo gives every phone
const deviceLabel = 'Navegador de teste';
// Every wait is on a condition; this deadline only bounds a hang.
const WAIT_MS = 60_000;

// Runs inside the device tab: speaks the wire ({kind:"req"|"res"|"ev"}), acknowledges queued
// events and keeps what it heard in window.dev.
function deviceMain(label) {
  const dev = { events: [], jid: '', loggedIn: false, code: '', nextId: 1, waiting: new Map() };
  window.dev = dev;
  const ws = new WebSocket('ws://' + location.host + '/ws');
  dev.call = (op, args) => new Promise((resolve, reject) => {
    const id = dev.nextId++;
    dev.waiting.set(id, { resolve, reject });
    ws.send(JSON.stringify({ kind: 'req', id, op, args }));
  });
  ws.onmessage = async (e) => {
    const f = JSON.parse(e.data);
    if (f.kind === 'res') {
      const w = dev.waiting.get(f.id);
      dev.waiting.delete(f.id);
      if (w) f.error ? w.reject(new Error(f.error)) : w.resolve(f.result);
      return;
    }
    if (f.kind !== 'ev') return;
    dev.events.push({ name: f.name, data: f.data });
    if (typeof f.data.seq === 'number') ws.send(JSON.stringify({ kind: 'ev', name: 'ack', data: { seqs: [f.data.seq] } }));
    if (f.name === 'pair.success') {
      dev.jid = f.data.jid;
      await dev.call('login', { jid: f.data.jid, token: f.data.token });
      dev.loggedIn = true;
    }
  };
  return new Promise((resolve, reject) => {
    ws.onerror = () => reject(new Error('device: no connection to the network'));
    ws.onopen = async () => {
      try {
        const { refs } = await dev.call('pair.start', { os: label, platform: 1 });
        const key = btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32))));
        dev.code = [refs[0], key, key, key].join(',');
        await dev.call('pair.code', { code: dev.code });
        resolve(dev.code);
      } catch (err) {
        reject(err);
      }
    };
  });
}

const steps = [];
const step = (name, fn) => steps.push({ name, fn });

let browser, phone, device, code;

step('a device waiting to pair is listed with its code', async () => {
  code = await device.evaluate(deviceMain, deviceLabel);
  await phone.goto(phoneURL);
  await phone.fill('#phone', account);
  await phone.click('#load');
  const item = phone.locator('#codes li', { hasText: deviceLabel });
  await item.waitFor({ timeout: WAIT_MS });
  const shown = await item.locator('code').textContent();
  if (shown !== code) throw new Error(`the page shows code ${shown}, the device shows ${code}`);
  await phone.screenshot({ path: path.join(shots, 'phone-1-code.png') });
});

step('linking the code to the number pairs the device', async () => {
  await phone.locator('#codes li', { hasText: deviceLabel }).getByRole('button', { name: 'Vincular a este número' }).click();
  await device.waitForFunction(() => window.dev.loggedIn, null, { timeout: WAIT_MS });
  const jid = await device.evaluate(() => window.dev.jid);
  if (!jid.startsWith(account + ':')) throw new Error(`device linked as ${jid}`);
  // The page stops offering the code and lists the device as online.
  await phone.click('#load');
  await phone.locator('#codes li', { hasText: 'nenhum' }).waitFor({ timeout: WAIT_MS });
  await phone.locator('#devices li', { hasText: deviceLabel + ' (online)' }).waitFor({ timeout: WAIT_MS });
});

step('writing as a contact reaches the linked device', async () => {
  await phone.selectOption('#from', contact.phone);
  await phone.selectOption('#to', account);
  await phone.fill('#text', 'Olá, aqui é a Mariana');
  await phone.click('#send');
  await device.waitForFunction(
    (from) => window.dev.events.some((e) => e.name === 'message' && e.data.message.conversation === 'Olá, aqui é a Mariana' &&
      e.data.info.chat === from + '@s.whatsapp.net'),
    contact.phone, { timeout: WAIT_MS });
  await phone.locator('#messages li', { hasText: 'Olá, aqui é a Mariana' }).waitFor({ timeout: WAIT_MS });
});

step('a file attached as a contact reaches the linked device as media of its type', async () => {
  // A real PNG header, so the desktop's sniffer would accept it as an image too.
  const png = Buffer.concat([Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'), crypto.randomBytes(2000)]);
  await phone.setInputFiles('#file', { name: 'pedido.png', mimeType: 'image/png', buffer: png });
  await phone.fill('#text', 'Foto do pedido');
  await phone.click('#send');
  const got = await device.waitForFunction(
    (from) => window.dev.events.find((e) => e.name === 'message' && e.data.info.chat === from + '@s.whatsapp.net' &&
      e.data.message.imageMessage && e.data.message.imageMessage.caption === 'Foto do pedido')?.data.message.imageMessage,
    contact.phone, { timeout: WAIT_MS });
  const image = await got.jsonValue();
  const sha = crypto.createHash('sha256').update(png).digest('base64');
  if (image.mimetype !== 'image/png' || Number(image.fileLength) !== png.length || image.fileSha256 !== sha)
    throw new Error(`media arrived as ${JSON.stringify(image)}`);
  if (await phone.inputValue('#text') !== '') throw new Error('the caption stayed in the field after sending');
  // Larger than one frame of the network can carry: refused in the page, nothing sent.
  await phone.setInputFiles('#file', { name: 'grande.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(3_100_000) });
  await phone.click('#send');
  await phone.locator('#status.err', { hasText: 'arquivo grande demais' }).waitFor({ timeout: WAIT_MS });
  await phone.setInputFiles('#file', []);
});

step('the page shows what the linked device sent', async () => {
  await device.evaluate((to) => window.dev.call('send', { to: to + '@s.whatsapp.net', message: { conversation: 'Resposta do aparelho' } }),
    contact.phone);
  await phone.click('#load');
  const sent = phone.locator('#messages li.me', { hasText: 'Resposta do aparelho' });
  await sent.waitFor({ timeout: WAIT_MS });
  const text = await sent.textContent();
  if (!text.startsWith('→ ' + contact.phone)) throw new Error(`sent message shown as ${text}`);
  await phone.screenshot({ path: path.join(shots, 'phone-2-messages.png') });
});

step('a status posted as a contact reaches the linked device and is listed', async () => {
  await phone.selectOption('#from', contact.phone);
  await phone.fill('#text', 'Novidades da Mariana');
  await phone.click('#post-status');
  await device.waitForFunction(
    (from) => window.dev.events.some((e) => e.name === 'message' && e.data.info.chat === 'status@s.whatsapp.net' &&
      e.data.info.sender === from + '@s.whatsapp.net' && e.data.message.extendedTextMessage?.text === 'Novidades da Mariana'),
    contact.phone, { timeout: WAIT_MS });
  await phone.locator('#messages li', { hasText: '← status de +' + contact.phone + ': Novidades da Mariana' })
    .waitFor({ timeout: WAIT_MS });
  if (await phone.inputValue('#text') !== '') throw new Error('the status text stayed in the field after posting');
  await phone.screenshot({ path: path.join(shots, 'phone-3-status.png') });
});

step('renaming the phone reaches its linked device', async () => {
  await phone.fill('#pushname', 'Loja do Teste');
  await phone.click('#rename');
  await phone.locator('#status', { hasText: 'Loja do Teste (+' + account + ')' }).waitFor({ timeout: WAIT_MS });
  await device.waitForFunction(
    () => window.dev.events.some((e) => e.name === 'push_name' && e.data.new === 'Loja do Teste'), null, { timeout: WAIT_MS });
});

step('unlinking from the page logs the device out', async () => {
  await phone.locator('#devices li', { hasText: deviceLabel }).getByRole('button', { name: 'Desconectar' }).click();
  await device.waitForFunction(() => window.dev.events.some((e) => e.name === 'logged_out'), null, { timeout: WAIT_MS });
  await phone.locator('#devices li').first().waitFor({ state: 'detached', timeout: WAIT_MS });
});

async function main() {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || 'chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const results = [];
  const started = Date.now();
  try {
    const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
    phone = await context.newPage();
    device = await context.newPage();
    const errors = [];
    phone.on('pageerror', (e) => errors.push(e.message));
    // Any page of the network's origin will do for the device; it only needs the WebSocket.
    await device.goto(new URL('/device', phoneURL).href);
    let failed = '';
    for (const s of steps) {
      if (failed) {
        results.push({ title: s.name, status: 'pending', failureMessages: [] });
        console.log(`  - ${s.name} (skipped after "${failed}")`);
        continue;
      }
      const t0 = Date.now();
      try {
        await s.fn();
        if (errors.length) throw new Error('page errors: ' + errors.splice(0).join('; '));
        results.push({ title: s.name, status: 'passed', duration: Date.now() - t0, failureMessages: [] });
        console.log(`  ✓ ${s.name}`);
      } catch (err) {
        failed = s.name;
        results.push({ title: s.name, status: 'failed', duration: Date.now() - t0, failureMessages: [String(err.stack || err)] });
        console.log(`  ✗ ${s.name}\n      ${String(err.message || err)}`);
        await phone.screenshot({ path: path.join(shots, 'phone-failed.png') }).catch(() => {});
      }
    }
  } finally {
    await browser.close();
  }
  const count = (st) => results.filter((r) => r.status === st).length;
  const report = {
    numPassedTests: count('passed'),
    numFailedTests: count('failed'),
    numPendingTests: count('pending'),
    success: count('failed') === 0 && count('pending') === 0,
    startTime: started,
    testResults: [{ name: 'phone page', assertionResults: results }],
  };
  fs.writeFileSync(reportPath, JSON.stringify(report, null, 2));
  return report.success;
}

main().then((ok) => process.exit(ok ? 0 : 1), (err) => {
  console.error('phone page:', err.message);
  process.exit(1);
});
