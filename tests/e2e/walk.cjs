// What the browser walk's steps share: the addresses it was started with, the accounts and people
// of the simulated network, the browser with the page under test and the network's phone page, and
// the helpers that wait on conditions.
const fs = require('fs');
const zlib = require('zlib');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../frontend/node_modules/playwright-core'));

const [pageURL, network, shots, reportPath] = process.argv.slice(2);
// The CRM peer run-e2e starts (tests/peers/relay_peer.js): its HTTPS port and its control port.
const CRM_PORT = process.env.VYN_E2E_CRM_PORT;
const CRM_CONTROL = process.env.VYN_E2E_CRM_CONTROL;
if (!pageURL || !network || !shots) {
  console.error('usage: node suite.cjs PAGE_URL NETWORK_URL SCREENSHOT_DIR [REPORT_JSON]');
  process.exit(2);
}

/** Debian's chromium: $CHROMIUM, else the first "chromium" on PATH. */
function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* not here */ }
  }
  throw new Error('chromium is not installed (scripts/setup installs it)');
}

const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

// The account paired with the default instance, the one paired with the second instance, and
// people who write to them. The demo contacts come with every account the phone pairs.
const ACCOUNT = '5511988887777';
const SECOND_ACCOUNT = '5511955554444';
const FRIEND = '5511977776666';
const NEW_NUMBER = '5511966665555';
const MARIANA = '5511987650001';
const CARLOS = '5521987650002';
const jidOf = (digits) => `${digits}@s.whatsapp.net`;
const STATUS_READ = 4; // the network's delivery state of a message its recipient read
const STATUS_CHAT = 'status@s.whatsapp.net'; // where statuses are posted and arrive from
// The file the desktop's open-file dialogs answer with: run-e2e gives vyn-desktop the same path
// in VYN_FILE_DIALOG_ANSWER (test-only, with --serve); the walk writes the file before it attaches.
const ATTACH_FILE = process.env.VYN_E2E_ATTACH_FILE;

// Every wait is on a condition; this deadline only bounds a hang (the page and the network run
// with sanitizers on a machine that builds at the same time).
const WAIT_MS = 60_000;

let context, page, phonePage, profile;
const pageErrors = [];
const consoleErrors = [];
const latestCode = new Map(); // instance → the newest pairing code the page received

// ---------------------------------------------------------------------------------------------
// Helpers

/** One phone.* request to the simulated network, as the phone page makes it. */
async function phone(op, args) {
  return phonePage.evaluate(([o, a]) => call(o, a), [op, args]); // call: the phone page's own request function
}

/** The messages the network keeps for one phone, newest first. */
async function phoneMessages(digits) {
  return (await phone('phone.state', { phone: digits })).messages;
}

function textOf(message) {
  if (!message) return '';
  return message.conversation ?? message.extendedTextMessage?.text ?? '';
}

/** Polls fn until it returns a truthy value; fails with what after ms (a deadline that only bounds a hang). */
async function eventually(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`${what}${last instanceof Error ? ` (${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** The newest pairing code the page received for instance, once there is one. */
async function pairingCode(instance) {
  return eventually(() => latestCode.get(instance), `no "wa:qr-code" event for ${instance}`);
}

/**
 * The phone scans the newest code the page received for instance. A code replaced by a newer one
 * between the two is refused by the network; the newer one is scanned then.
 */
async function scanPageCode(digits, instance) {
  for (let attempt = 1; ; attempt++) {
    const code = await pairingCode(instance);
    try {
      return await phone('phone.scan', { phone: digits, code });
    } catch (err) {
      if (attempt >= 3 || latestCode.get(instance) === code) throw err;
    }
  }
}

/** One command to the CRM peer's control endpoint; its answer. */
async function crmPeer(cmd) {
  const r = await fetch(`http://127.0.0.1:${CRM_CONTROL}/cmd`, { method: 'POST', body: JSON.stringify(cmd) });
  const body = await r.json();
  if (!r.ok) throw new Error(`CRM peer: ${body.error}`);
  return body;
}

async function shot(name) {
  await page.screenshot({ path: path.join(shots, name) });
}

const mainScreen = () => page.getByRole('button', { name: 'Nova conversa' });
const chatRow = (digits) => page.getByTestId(`chat-${jidOf(digits)}`);
const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const rowsWithText = (rows, text) => rows.filter({
  has: page.locator('.msg-text', { hasText: new RegExp(`^${escapeRegExp(text)}$`) }),
});
/** The row of the message whose own text is text (not one that quotes it). */
const messageRow = (text) => rowsWithText(page.locator('.msg-row'), text);
/** The same, once the chat store holds the message (not the page's provisional copy). */
const storedRow = (text) => rowsWithText(page.locator('.msg-row:not([id^="msg-optimistic-"])'), text);
const composer = () => page.getByRole('textbox', { name: 'Mensagem' });
const navButton = (label) => page.locator('nav.bottom-nav button', { hasText: label });

/** Reloads the page and waits for the main screen of the active instance. */
async function freshMainScreen() {
  await page.reload();
  await mainScreen().waitFor();
  await page.getByText('Selecione uma conversa para começar.').waitFor();
}

async function openChat(digits) {
  await chatRow(digits).click();
  await page.locator('.chat-area').waitFor();
}

async function send(text) {
  await composer().fill(text);
  await composer().press('Enter');
  // The provisional bubble is replaced by the stored message once the first page is reloaded.
  await storedRow(text).waitFor();
  await eventually(async () => (await page.locator('.msg-row[id^="msg-optimistic-"]').count()) === 0,
    `the optimistic bubble of "${text}" was never replaced`);
}

async function openMenuOn(text) {
  await messageRow(text).locator('.bubble').first().click({ button: 'right' });
  await page.getByRole('menu').waitFor();
}

/** A width×height 8-bit RGB PNG, colourAt(x, y) giving each pixel: a picture chromium really decodes. */
function pngOf(width, height, colourAt) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bits per sample
  ihdr[9] = 2; // truecolour
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + 3 * width); // filter byte 0, then the pixels
    for (let x = 0; x < width; x++) row.set(colourAt(x, y), 1 + 3 * x);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** A width×height PNG of one colour. */
function solidPNG(width, height, rgb) {
  return pngOf(width, height, () => rgb);
}

/** The newest message the network keeps for phone that matches pred, once there is one. */
async function phoneSees(digits, pred, what) {
  return eventually(async () => (await phoneMessages(digits)).find(pred), what);
}

// ---------------------------------------------------------------------------------------------
// The browser

/** Opens chromium with the network's phone page, then the page under test (the focused one): { page }. */
async function openBrowser() {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vyn-e2e-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
    locale: 'pt-BR',
  });
  try {
    context.setDefaultTimeout(WAIT_MS);
    phonePage = context.pages()[0] ?? (await context.newPage());
    await phonePage.goto(network.replace(/^ws/, 'http').replace(/\/ws$/, '') + '/phone');
    await phonePage.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === 1); // its socket to the network

    page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
    page.on('response', (r) => r.status() >= 400 && consoleErrors.push(`${r.status()} ${r.url().replace(/session=[^&]*/, 'session=…')}`));
    page.on('websocket', (ws) => ws.on('framereceived', (f) => {
      let j;
      try { j = JSON.parse(f.payload); } catch { return; }
      if (j.event === 'wa:qr-code' && j.data?.payload?.code) latestCode.set(j.data.instance, j.data.payload.code);
    }));
  } catch (err) {
    await closeBrowser();
    throw err;
  }
  return { page };
}

async function closeBrowser() {
  await context?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
}

module.exports = {
  openBrowser, closeBrowser,
  pageURL, network, shots, reportPath, CRM_PORT, CRM_CONTROL, ACCOUNT,
  SECOND_ACCOUNT, FRIEND, NEW_NUMBER, MARIANA, CARLOS, jidOf, STATUS_READ,
  STATUS_CHAT, ATTACH_FILE, pageErrors, consoleErrors, latestCode, phone,
  phoneMessages, textOf, eventually, pairingCode, scanPageCode, crmPeer, shot,
  mainScreen, chatRow, messageRow, storedRow, composer,
  navButton, freshMainScreen, openChat, send, openMenuOn, pngOf, solidPNG,
  phoneSees,
};
