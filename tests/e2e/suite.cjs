// The page as a user has it, in chromium against vyn-desktop --serve and the simulated network:
// pairing by QR code, chats both ways, message actions, dialogs, settings, the contact book, bulk
// campaigns, a second instance and the CRM link.
// The simulated phones are driven through the network's own phone page, opened in the same browser.
// Usage: node suite.cjs PAGE_URL NETWORK_URL SCREENSHOT_DIR REPORT_JSON
const fs = require('fs');
const zlib = require('zlib');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '../../frontend/node_modules/playwright-core'));
const { group, run, check, withTimeout } = require('./harness.cjs');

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

let context, page, phonePage;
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
// The walk

group('pairing', { required: true }, ({ step }) => {
  step('the page shows the QR code', async () => {
    await page.goto(pageURL);
    await page.getByText('Conecte sua conta do WhatsApp para continuar').waitFor();
    await page.getByTestId('qr-code').locator('svg path').first().waitFor();
    await page.getByText('O QR Code é atualizado automaticamente a cada 25 segundos').waitFor();
    await pairingCode('default');
    const qr = await page.getByTestId('qr-code').boundingBox();
    const refresh = await page.getByRole('button', { name: 'Atualizar QR Code' }).boundingBox();
    const overlap = refresh.x < qr.x + qr.width && qr.x < refresh.x + refresh.width &&
      refresh.y < qr.y + qr.height && qr.y < refresh.y + refresh.height;
    check(!overlap, 'the refresh button covers part of the QR code');
    await shot('pairing.png');
  });

  step('the simulated phone scans the code the page received', async () => {
    const linked = await scanPageCode(ACCOUNT, 'default');
    check(String(linked.jid).startsWith(ACCOUNT + ':'), `linked as ${linked.jid}`);
  });

  step('the main screen appears with the synced chats', async () => {
    await mainScreen().waitFor();
    await page.getByText('Selecione uma conversa para começar.').waitFor();
    await chatRow(MARIANA).waitFor();
    await page.getByText('Equipe de Vendas').first().waitFor();
    const labels = await page.locator('nav.bottom-nav button').allInnerTexts();
    check(JSON.stringify(labels.map((l) => l.trim())) === JSON.stringify(['Chats', 'Contatos', 'Envios', 'Status', 'Config.']),
      `bottom navigation: ${JSON.stringify(labels)}`);
    // The rail hears of the connection: the instance's dot turns green.
    const dot = page.getByTestId('status-dot-default');
    await eventually(async () => (await dot.evaluate((e) => getComputedStyle(e).backgroundColor)) === 'rgb(0, 168, 132)',
      'the status dot of the connected instance never turned green');
    await shot('main.png');
  });
});

group('a chat with a contact', ({ before, step }) => {
  before(freshMainScreen);

  step('a message from a contact arrives with its unread count', async () => {
    await phone('phone.send', { from: FRIEND, to: ACCOUNT, text: 'Olá do telefone' });
    await phone('phone.send', { from: FRIEND, to: ACCOUNT, text: 'Tem horário amanhã?' });
    const row = chatRow(FRIEND);
    await row.locator('.preview', { hasText: 'Tem horário amanhã?' }).waitFor();
    await row.locator('.unread-count', { hasText: /^2$/ }).waitFor();
  });

  step('opening the chat marks it read, on the page and for the sender', async () => {
    await openChat(FRIEND);
    await messageRow('Olá do telefone').waitFor();
    await messageRow('Tem horário amanhã?').waitFor();
    await chatRow(FRIEND).locator('.unread-count').waitFor({ state: 'detached' });
    await phoneSees(FRIEND, (m) => m.from_me && textOf(m.message) === 'Tem horário amanhã?' && m.status === STATUS_READ,
      'the sender never saw its message read');
    // Read for good: a reloaded list has no unread count either.
    await page.reload();
    await chatRow(FRIEND).waitFor();
    check(await chatRow(FRIEND).locator('.unread-count').count() === 0, 'the unread count came back after a reload');
    await openChat(FRIEND);
  });

  step('sends a text that reaches the phone', async () => {
    await send('Resposta do computador');
    check(await messageRow('Resposta do computador').evaluate((e) => e.classList.contains('own')), 'own message on the left');
    await phoneSees(FRIEND, (m) => !m.from_me && textOf(m.message) === 'Resposta do computador', 'the phone never got the text');
  });

  step('replies to the incoming message', async () => {
    const incoming = messageRow('Olá do telefone');
    const incomingId = (await incoming.getAttribute('id')).slice('msg-'.length);
    await incoming.locator('.bubble').hover();
    await incoming.getByRole('button', { name: 'Responder' }).click();
    await page.getByText(/^Respondendo /).waitFor();
    await send('Isso é uma resposta');
    await messageRow('Isso é uma resposta').locator('.quote', { hasText: 'Olá do telefone' }).waitFor();
    await page.getByText(/^Respondendo /).waitFor({ state: 'detached' });
    const got = await phoneSees(FRIEND, (m) => !m.from_me && textOf(m.message) === 'Isso é uma resposta',
      'the phone never got the reply');
    check(JSON.stringify(got.message).includes(incomingId), `the reply does not quote ${incomingId}: ${JSON.stringify(got.message)}`);
  });

  step('edits the sent text', async () => {
    await openMenuOn('Resposta do computador');
    await page.getByRole('menuitem', { name: 'Editar' }).click();
    await page.getByText('Editando mensagem').waitFor();
    // The field is filled by an effect after the banner shows.
    await eventually(async () => (await composer().inputValue()) === 'Resposta do computador',
      'the field was not filled with the text');
    await composer().fill('Resposta corrigida');
    await composer().press('Enter');
    await page.getByText('Editando mensagem').waitFor({ state: 'detached' });
    check(await composer().inputValue() === '', 'the field kept the edited text');
    await phoneSees(FRIEND, (m) => !m.from_me && JSON.stringify(m.message).includes('Resposta corrigida'),
      'the phone never got the edit');
  });

  step('reacts to the incoming message', async () => {
    const incoming = messageRow('Olá do telefone');
    await incoming.locator('.bubble').hover();
    await incoming.getByRole('button', { name: 'Reagir' }).click();
    await page.locator('.reaction-bar').getByRole('button', { name: '👍' }).click();
    await page.locator('.reaction-bar').waitFor({ state: 'detached' });
    await phoneSees(FRIEND, (m) => !m.from_me && JSON.stringify(m.message).includes('👍'), 'the phone never got the reaction');
  });

  step('stars a message and takes the star away', async () => {
    const incoming = messageRow('Tem horário amanhã?');
    await openMenuOn('Tem horário amanhã?');
    await page.getByRole('menuitem', { name: 'Favoritar' }).click();
    await incoming.getByLabel('Favoritada').waitFor();
    await shot('chat.png');
    await openMenuOn('Tem horário amanhã?');
    await page.getByRole('menuitem', { name: 'Desmarcar' }).click();
    await incoming.getByLabel('Favoritada').waitFor({ state: 'detached' });
  });

  step('a message to the open chat is shown and read at once', async () => {
    check(await page.evaluate(() => document.hasFocus()), 'the page has no focus, so nothing is read automatically');
    await phone('phone.send', { from: FRIEND, to: ACCOUNT, text: 'Recebi, obrigado' });
    await messageRow('Recebi, obrigado').waitFor();
    await phoneSees(FRIEND, (m) => m.from_me && textOf(m.message) === 'Recebi, obrigado' && m.status === STATUS_READ,
      'the open chat did not read the new message');
    await chatRow(FRIEND).locator('.unread-count').waitFor({ state: 'detached' });
  });
});

// The other side's receipts for the user's own messages show in the open chat. (The user's own
// edits and reactions are sent but not recorded locally; the steps above check that they reach
// the phone.)
group('own messages in the open chat', { independent: true }, ({ before, step }) => {
  before(async () => {
    await freshMainScreen();
    await openChat(FRIEND);
  });

  step('a sent text shows as delivered', async () => {
    const ticks = messageRow('Isso é uma resposta').locator('.footer [data-tick]');
    await eventually(async () => ['delivered', 'read'].includes(await ticks.getAttribute('data-tick')),
      'the reply never showed as delivered');
  });
});

group('an image from the attach menu', ({ step }) => {
  const png = solidPNG(64, 48, [37, 211, 102]);
  let sentID = '';
  const picture = () => page.locator(`[id="msg-${sentID}"] img.media`);
  // Loaded through the page's own server, from "/media/", and decoded at its size.
  async function pictureShows() {
    await picture().waitFor();
    await eventually(() => picture().evaluate((img) => img.complete && img.naturalWidth === 64 && img.naturalHeight === 48),
      'the sent picture did not load');
    const src = await picture().getAttribute('src');
    check(src.startsWith('/media/'), `the sent picture comes from ${src}, not from "/media/"`);
  }

  step('"Imagem" sends the picture, which reaches the contact\'s phone', async () => {
    check(ATTACH_FILE, 'no attachment file (run-e2e sets VYN_E2E_ATTACH_FILE, and VYN_FILE_DIALOG_ANSWER for vyn-desktop)');
    fs.writeFileSync(ATTACH_FILE, png);
    await freshMainScreen();
    await openChat(FRIEND);
    const earlier = new Set((await phoneMessages(FRIEND)).map((m) => m.id));
    await page.getByRole('button', { name: 'Anexar', exact: true }).click();
    await page.getByRole('menuitem', { name: /Imagem$/ }).click();
    const got = await phoneSees(FRIEND, (m) => !m.from_me && m.message?.imageMessage && !earlier.has(m.id),
      'the phone never got the picture');
    sentID = got.id;
    const img = got.message.imageMessage;
    check(img.mimetype === 'image/png', `the picture was announced as ${img.mimetype}`);
    check(Number(img.fileLength) === png.length, `the picture was announced with ${img.fileLength} bytes, not ${png.length}`);
  });

  step('the chat shows the sent picture from "/media/"', async () => {
    await pictureShows();
    check(await page.locator(`[id="msg-${sentID}"]`).evaluate((e) => e.classList.contains('own')), 'the picture is not shown as own');
    await shot('media-sent.png');
  });

  step('after a reload the sent picture is still there', async () => {
    await freshMainScreen();
    await openChat(FRIEND);
    await pictureShows();
  });
});

group('the status screen', ({ before, step }) => {
  const OWN = 'Promoção de verão na loja hoje';
  const THEIRS = 'Chegou a coleção nova';
  before(async () => {
    await freshMainScreen();
    await navButton('Status').click();
    await page.getByText('Meu status').waitFor();
  });

  step('a text status posted here reaches a contact\'s phone', async () => {
    // The friend wrote to the account earlier: it has the account as a contact.
    const contacts = (await phone('phone.state', { phone: FRIEND })).contacts;
    check(contacts.some((c) => c.phone === ACCOUNT), 'the friend does not have the account as a contact');
    await page.getByRole('button', { name: 'Status de texto', exact: true }).click();
    const composerDialog = page.getByRole('dialog', { name: 'Status de texto' });
    await composerDialog.getByRole('textbox', { name: 'Digite um status...' }).fill(OWN);
    await composerDialog.getByRole('button', { name: 'Enviar status' }).click();
    await composerDialog.waitFor({ state: 'detached' });
    const got = await phoneSees(FRIEND, (m) => m.chat === STATUS_CHAT && !m.from_me && textOf(m.message) === OWN,
      'the friend\'s phone never got the status');
    check(got.author === jidOf(ACCOUNT), `the status came from ${got.author}`);
    const own = (await phoneMessages(ACCOUNT)).find((m) => m.chat === STATUS_CHAT && m.id === got.id);
    check(own?.from_me, 'the account\'s phone does not list the status as its own');
  });

  step('a contact\'s status is listed and opens in the viewer', async () => {
    const name = (await phone('phone.state', { phone: FRIEND })).push_name || jidOf(FRIEND);
    await phone('phone.status', { from: FRIEND, text: THEIRS });
    const row = page.locator('.status-row', { hasText: name });
    await row.waitFor();
    await shot('status.png');
    await row.click();
    const viewer = page.getByRole('dialog', { name });
    await viewer.locator('.status-text', { hasText: THEIRS }).waitFor();
    await shot('status-viewer.png');
    // A text status closes by itself once shown; Escape closes it at once.
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
  });
});

group('new chat dialog', ({ before, step }) => {
  before(async () => {
    // The number belongs to someone on the network who never wrote to the account.
    await phone('phone.send', { from: NEW_NUMBER, to: FRIEND, text: 'oi' });
    await freshMainScreen();
  });

  step('refuses a number that is too short', async () => {
    await page.getByRole('button', { name: 'Nova conversa' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Digite o número com DDD e código do país').waitFor();
    await dialog.getByPlaceholder('5511999998888').fill('(11) 9876-5');
    await dialog.getByRole('button', { name: 'Abrir conversa' }).click();
    await dialog.getByText('Número inválido').waitFor();
  });

  step('opens a chat for a formatted number without sending anything', async () => {
    const dialog = page.getByRole('dialog');
    await dialog.getByPlaceholder('5511999998888').fill('+55 (11) 96666-5555');
    await dialog.getByPlaceholder('5511999998888').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const header = page.locator('.chat-header');
    await header.getByText(NEW_NUMBER, { exact: true }).waitFor();
    await header.getByText('+' + NEW_NUMBER, { exact: true }).waitFor();
    await page.getByText('Nenhuma mensagem ainda.').waitFor();
    check(await chatRow(NEW_NUMBER).count() === 0, 'the chat is listed before anything was sent');
  });

  step('the first message reaches the number and lists the chat', async () => {
    await send('Olá, tudo bem?');
    await chatRow(NEW_NUMBER).waitFor();
    await phoneSees(NEW_NUMBER, (m) => !m.from_me && textOf(m.message) === 'Olá, tudo bem?', 'the number never got the message');
  });
});

group('create group dialog', ({ before, step }) => {
  before(freshMainScreen);

  step('checks the name and the participants', async () => {
    await page.getByRole('button', { name: 'Criar grupo' }).click();
    const dialog = page.getByRole('dialog');
    const createButton = dialog.getByRole('button', { name: 'Criar grupo' });
    const number = dialog.getByPlaceholder('Número do participante');
    await createButton.click();
    await dialog.getByText('Nome do grupo é obrigatório').waitFor();
    await dialog.getByPlaceholder('Nome do grupo').fill('Equipe Norte');
    await createButton.click();
    await dialog.getByText('Adicione pelo menos 1 participante').waitFor();
    for (const [typed, error] of [['123', 'Número inválido'], ['+55 (11) 98765-0001', ''], ['5511987650001', 'Já adicionado']]) {
      await number.fill(typed);
      await number.press('Enter');
      if (error) await dialog.getByText(error).waitFor();
    }
    await dialog.getByText('+' + MARIANA, { exact: true }).waitFor();
    check(await dialog.getByText('+' + MARIANA, { exact: true }).count() === 1, 'the number was added twice');
  });

  step('creates the group and opens it', async () => {
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Criar grupo' }).click();
    await dialog.waitFor({ state: 'detached' });
    const header = page.locator('.chat-header');
    await header.getByText('Equipe Norte').waitFor();
    await header.getByText('Grupo', { exact: true }).waitFor();
    await header.locator('.who').click();
    await page.getByText('Info do grupo').waitFor();
    // The account and the one number added.
    await page.getByText('2 participantes').first().waitFor();
  });

  step('a message to the group reaches its member', async () => {
    await send('Bem-vindos à equipe');
    await phoneSees(MARIANA, (m) => !m.from_me && m.chat.endsWith('@g.us') && textOf(m.message) === 'Bem-vindos à equipe',
      'the member never got the group message');
  });
});

group('settings', ({ before, step }) => {
  before(async () => {
    await freshMainScreen();
    await navButton('Config.').click();
    await page.getByText('Configurações').waitFor();
  });

  const lastSeen = () => page.getByRole('radiogroup', { name: 'Visto por último' });

  step('the privacy tab shows its rows and stores a choice', async () => {
    check(await page.getByRole('tab', { name: 'Privacidade' }).getAttribute('aria-selected') === 'true', 'privacy is not the first tab');
    await page.getByText('Quem pode ver minhas informações pessoais').waitFor();
    for (const label of ['Visto por último', 'Foto de perfil', 'Status', 'Confirmação de leitura', 'Online']) {
      await page.getByRole('radiogroup', { name: label, exact: true }).getByRole('radio', { name: 'Contatos exceto...' }).waitFor();
    }
    await lastSeen().getByRole('radio', { name: 'Ninguém' }).click();
    await lastSeen().locator('[aria-checked="true"]', { hasText: 'Ninguém' }).waitFor();
  });

  step('the privacy choice is kept by the account', async () => {
    await page.reload();
    await navButton('Config.').click();
    await lastSeen().locator('[aria-checked="true"]', { hasText: 'Ninguém' }).waitFor();
  });

  step('the blocked tab blocks and unblocks a number', async () => {
    await page.getByRole('tab', { name: 'Bloqueados' }).click();
    await page.getByText('Nenhum contato bloqueado').waitFor();
    const field = page.getByPlaceholder('Número para bloquear');
    await field.fill('1234567');
    await page.getByRole('button', { name: 'Bloquear', exact: true }).click();
    await page.getByText('Número inválido').waitFor();
    await field.fill('+55 (21) 98765-0002');
    await field.press('Enter');
    await page.getByText('1 contato(s) bloqueado(s)').waitFor();
    await page.getByText('+' + CARLOS, { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Desbloquear' }).click();
    await page.getByText('Nenhum contato bloqueado').waitFor();
  });
});

group('chat list menu', ({ before, step }) => {
  before(freshMainScreen);

  step('pins and mutes a chat, and takes both back', async () => {
    const row = chatRow(CARLOS);
    for (const [entry, mark, state] of [['Fixar', 'Fixada', 'attached'], ['Mutar', 'Silenciada', 'attached'],
      ['Desafixar', 'Fixada', 'detached'], ['Desmutar', 'Silenciada', 'detached']]) {
      await row.click({ button: 'right' });
      await page.getByRole('menuitem', { name: entry }).click();
      await row.getByTitle(mark).waitFor({ state });
    }
  });
});

group('profile panel', ({ before, step }) => {
  before(freshMainScreen);

  step('shows the account and saves a new status message', async () => {
    await page.getByTitle('Perfil', { exact: true }).click();
    await page.getByText('+' + ACCOUNT, { exact: true }).waitFor();
    await page.getByText('Olá, estou usando Vyn Desktop!').waitFor();
    await page.getByRole('button', { name: 'Editar recado' }).click();
    await page.getByRole('textbox', { name: 'Recado' }).fill('Atendimento das 9h às 18h');
    await page.getByRole('textbox', { name: 'Recado' }).press('Enter');
    // Shown once the account took it (a refusal keeps the field open).
    await page.getByRole('textbox', { name: 'Recado' }).waitFor({ state: 'detached' });
    await page.getByText('Atendimento das 9h às 18h', { exact: true }).waitFor();
  });
});

group('changes that stay', ({ step }) => {
  const row = (text) => page.locator('.msg-row', { hasText: text });
  const chip = (text, emoji) => row(text).locator('.reaction-chip', { hasText: emoji });

  step('the about text is still there after a reload', async () => {
    await freshMainScreen();
    await page.getByTitle('Perfil', { exact: true }).click();
    await page.getByText('Atendimento das 9h às 18h', { exact: true }).waitFor();
    await navButton('Chats').click();
  });

  step('a customer edits, reacts and deletes, and the chat shows it at once', async () => {
    await freshMainScreen();
    await openChat(FRIEND);
    const { id: orderId } = await phone('phone.send', { from: FRIEND, to: ACCOUNT, text: 'Pedido 77 confirmado' });
    await storedRow('Pedido 77 confirmado').waitFor();
    await phone('phone.edit', { from: FRIEND, to: ACCOUNT, id: orderId, text: 'Pedido 78 confirmado' });
    await row('Pedido 78 confirmado').getByText('editada').waitFor();

    const ownId = (await messageRow('Resposta corrigida').getAttribute('id')).slice('msg-'.length);
    await phone('phone.react', { from: FRIEND, to: ACCOUNT, id: ownId, emoji: '❤️' });
    await chip('Resposta corrigida', '❤️').waitFor();

    const { id: wrongId } = await phone('phone.send', { from: FRIEND, to: ACCOUNT, text: 'Mensagem enviada por engano' });
    await storedRow('Mensagem enviada por engano').waitFor();
    await phone('phone.revoke', { from: FRIEND, to: ACCOUNT, id: wrongId });
    await row('Mensagem enviada por engano').waitFor({ state: 'detached' });
    await row('Mensagem apagada').first().waitFor();
  });

  step('after a reload the edits, reactions and deletion are what the page shows', async () => {
    await freshMainScreen();
    await openChat(FRIEND);
    await row('Pedido 78 confirmado').getByText('editada').waitFor();
    check(await row('Pedido 77 confirmado').count() === 0, 'the customer\'s old text came back');
    await row('Resposta corrigida').getByText('editada').waitFor();
    check(await row('Resposta do computador').count() === 0, 'our old text came back');
    await chip('Resposta corrigida', '❤️').waitFor();
    await chip('Olá do telefone', '👍').waitFor();
    await row('Mensagem apagada').first().waitFor();
    check(await row('Mensagem enviada por engano').count() === 0, 'the deleted message came back');
  });
});

group('the contact book', ({ step }) => {
  const contactRow = (name) => page.locator('[data-testid^="contact-"]', { hasText: name });
  const heading = () => page.getByText(/^Contatos \(\d+\)$/);
  const button = (name) => page.getByRole('button', { name, exact: true });
  // What a spreadsheet writes: a byte-order mark, CRLF, a quoted comma, doubled quotes, accents.
  const spreadsheet = '\uFEFFTelefone,Nome,Empresa,Cidade\r\n'
    + '5511911112222,"Lima, João",Açaí & Cia,Recife\r\n'
    + '(11) 93333-4444,Márcia,"Loja ""Boa""",São Paulo\r\n';

  async function backToList() {
    await page.getByRole('button', { name: 'Voltar' }).first().click();
    await heading().waitFor();
  }

  step('a tag and a list are made, and a contact is created, tagged and put on the list', async () => {
    await freshMainScreen();
    await navButton('Contatos').click();
    await heading().waitFor();

    await button('Tags').click();
    let dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: 'Nome da tag' }).fill('VIP');
    await dialog.getByRole('button', { name: 'Criar tag' }).click();
    await dialog.getByRole('button', { name: 'Excluir tag VIP' }).waitFor();
    await dialog.getByRole('button', { name: 'Fechar' }).click();
    await dialog.waitFor({ state: 'detached' });

    await button('Listas').click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: 'Nome da lista' }).fill('Clientes SP');
    await dialog.getByRole('button', { name: 'Criar lista' }).click();
    await dialog.getByRole('button', { name: 'Excluir lista Clientes SP' }).waitFor();
    await dialog.getByRole('button', { name: 'Fechar' }).click();
    await dialog.waitFor({ state: 'detached' });

    await button('Novo contato').click();
    dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: 'Telefone *' }).fill('(11) 98765-4321');
    await dialog.getByRole('textbox', { name: 'Nome', exact: true }).fill('Ana Souza');
    await dialog.getByRole('textbox', { name: 'Empresa' }).fill('Padaria Central');
    await dialog.getByRole('button', { name: 'Salvar contato' }).click();
    await dialog.waitFor({ state: 'detached' });
    await contactRow('Ana Souza').waitFor();
    check((await contactRow('Ana Souza').innerText()).includes('+11987654321'), 'the row does not show the digits of the phone');

    await contactRow('Ana Souza').click();
    await page.getByText('Padaria Central').waitFor();
    await button('Adicionar').click();
    await page.getByRole('menu', { name: 'Tags disponíveis' }).getByRole('menuitem', { name: 'VIP' }).click();
    await page.getByRole('button', { name: 'Remover tag VIP' }).waitFor();
    await page.getByRole('combobox', { name: 'Lista' }).selectOption({ label: 'Clientes SP' });
    await button('Adicionar à lista').click();
    await page.getByText('Adicionado à lista Clientes SP').waitFor();
    await backToList();
  });

  step('search and the tag filter find it', async () => {
    const search = page.getByRole('textbox', { name: 'Buscar contatos...' });
    await search.fill('Souza');
    await contactRow('Ana Souza').waitFor();
    await search.fill('ninguém com este nome');
    await page.getByText('Nenhum contato encontrado').waitFor();
    await page.getByRole('button', { name: 'Limpar busca' }).click();
    await contactRow('Ana Souza').waitFor();
    await page.getByRole('button', { name: 'VIP (1)' }).click();
    await contactRow('Ana Souza').waitFor();
    await page.getByRole('button', { name: 'VIP (1)' }).click();

    await button('Listas').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Ver membros de Clientes SP' }).click();
    await dialog.getByRole('list', { name: 'Membros de Clientes SP' }).getByText('Ana Souza').waitFor();
    await dialog.getByRole('button', { name: 'Fechar' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  step('a spreadsheet\'s CSV file imports with its quotes, accents and byte-order mark', async () => {
    await button('Importar CSV').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Abrir arquivo').setInputFiles({
      name: 'clientes.csv', mimeType: 'text/csv', buffer: Buffer.from(spreadsheet, 'utf8'),
    });
    await dialog.getByRole('button', { name: 'Importar', exact: true }).click();
    const result = dialog.getByRole('status');
    await result.getByText('Importação concluída').waitFor();
    const summary = await result.innerText();
    check(/Importados:\s*2/.test(summary), `the summary says: ${summary}`);
    check(!/Erros:/.test(summary), `the import reported errors: ${summary}`);
    // It closes by itself once something was imported.
    await dialog.waitFor({ state: 'detached' });
    await contactRow('Lima, João').waitFor();
    await contactRow('Márcia').waitFor();
    await shot('contacts.png');
  });

  step('the export downloads every contact without a broken line', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), button('Exportar CSV').click()]);
    check(download.suggestedFilename() === 'contacts.csv', `the file is named ${download.suggestedFilename()}`);
    const text = fs.readFileSync(await download.path(), 'utf8');
    const lines = text.split(/\r?\n/).filter((l) => l !== '');
    check(lines[0] === 'phone,name,email,company,city,state,country', `the header is ${lines[0]}`);
    for (const want of [
      '5511911112222,"Lima, João",,Açaí & Cia,Recife,,BR',
      '11933334444,Márcia,,"Loja ""Boa""",São Paulo,,BR',
      '11987654321,Ana Souza,,Padaria Central,,,BR',
    ]) {
      check(lines.includes(want), `the export lacks the line ${want}:\n${text}`);
    }
    check(lines.length === 4, `the export has ${lines.length} lines:\n${text}`);
  });

  step('importing the export again changes nothing', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), button('Exportar CSV').click()]);
    const exported = fs.readFileSync(await download.path(), 'utf8');
    await button('Importar CSV').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: 'Dados CSV' }).fill(exported);
    await dialog.getByRole('button', { name: 'Importar', exact: true }).click();
    const summary = await dialog.getByRole('status').innerText();
    check(/Importados:\s*0/.test(summary) && /Duplicados:\s*3/.test(summary), `the summary says: ${summary}`);
    await dialog.getByRole('button', { name: 'Fechar' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Contatos (3)').waitFor();
    await navButton('Chats').click();
    await mainScreen().waitFor();
  });
});

group('bulk campaigns', ({ step }) => {
  const button = (name) => page.getByRole('button', { name, exact: true });
  const customers = [[FRIEND, 'Fábio', 'Loja A'], [NEW_NUMBER, 'Nina', 'Loja B'], [MARIANA, 'Mariana', 'Loja C']];
  const textFor = ([, name, company]) => `Olá ${name}, a ${company} tem novidades de dezembro!`;
  const jobRows = () => page.locator('[data-testid^="job-"]');
  /** How many messages the phone got from the account with exactly this text. */
  const copies = async (digits, text) =>
    (await phoneMessages(digits)).filter((m) => !m.from_me && textOf(m.message) === text).length;

  /** The new campaign form, filled up to the recipients; returns the dialog. */
  async function newCampaign(message, { dryRun }) {
    await navButton('Envios').click();
    await page.getByText('Envio em massa').first().waitFor();
    await button('Novo envio').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: /^Mensagem/ }).fill(message);
    await dialog.getByRole('spinbutton', { name: 'Delay base (s)' }).fill('5');
    await dialog.getByRole('spinbutton', { name: 'Jitter (s)' }).fill('0');
    await dialog.getByRole('checkbox', { name: 'Simular digitação' }).setChecked(false);
    await dialog.getByRole('checkbox', { name: 'Modo teste (dry run)' }).setChecked(dryRun);
    return dialog;
  }

  step('customers are imported with a campaign tag', async () => {
    await freshMainScreen();
    await navButton('Contatos').click();
    await button('Tags').click();
    let dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: 'Nome da tag' }).fill('Campanha dezembro');
    await dialog.getByRole('button', { name: 'Criar tag' }).click();
    await dialog.getByRole('button', { name: 'Excluir tag Campanha dezembro' }).waitFor();
    await dialog.getByRole('button', { name: 'Fechar' }).click();
    await dialog.waitFor({ state: 'detached' });

    await button('Importar CSV').click();
    dialog = page.getByRole('dialog');
    const csv = 'phone,name,company\n' + customers.map((c) => c.join(',')).join('\n');
    await dialog.getByRole('textbox', { name: 'Dados CSV' }).fill(csv);
    await dialog.getByRole('group', { name: 'Aplicar tags aos importados' }).getByRole('button', { name: 'Campanha dezembro' }).click();
    await dialog.getByRole('button', { name: 'Importar', exact: true }).click();
    const summary = await dialog.getByRole('status').innerText();
    check(/Importados:\s*3/.test(summary), `the summary says: ${summary}`);
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Campanha dezembro (3)' }).waitFor();
  });

  step('a dry run to pasted numbers completes without sending anything', async () => {
    const text = 'Teste de campanha sem envio';
    const dialog = await newCampaign(text, { dryRun: true });
    await dialog.getByRole('textbox', { name: 'Números (1 por linha ou separados por vírgula)' }).fill(`${FRIEND}\n${NEW_NUMBER}`);
    await dialog.getByTestId('recipient-count').getByText('2 destinatários').waitFor();
    await button('Revisar envio').click();
    await dialog.getByTestId('review-summary').getByText(/MODO TESTE/).waitFor();
    await button('Iniciar teste').click();
    await dialog.waitFor({ state: 'detached' });
    const row = jobRows().filter({ hasText: text });
    await row.getByText('Concluído').waitFor();
    check((await row.innerText()).includes('2/2 enviados'), `the dry run reads: ${await row.innerText()}`);
    for (const digits of [FRIEND, NEW_NUMBER]) {
      check(await copies(digits, text) === 0, `the dry run reached ${digits}`);
    }
  });

  step('a campaign to a tag shows each customer\'s own text, pauses, resumes and reaches each once', async () => {
    const dialog = await newCampaign('Olá {{nome}}, a {{empresa}} tem novidades de dezembro!', { dryRun: false });
    await dialog.locator('label.chip', { hasText: 'Tag' }).click();
    await dialog.getByRole('combobox', { name: 'Selecionar tag' }).selectOption({ label: 'Campanha dezembro (3 contatos)' });
    await dialog.getByTestId('recipient-count').getByText('3 destinatários').waitFor();
    await button('Revisar envio').click();
    const review = dialog.getByRole('list', { name: 'Mensagem de cada destinatário' });
    for (const c of customers) await review.getByText(textFor(c)).waitFor();
    await button('Iniciar envio').click();
    await dialog.waitFor({ state: 'detached' });

    const row = jobRows().filter({ hasText: 'tem novidades de dezembro' });
    await row.getByText('1/3 enviados').waitFor();
    await row.getByRole('button', { name: 'Pausar' }).click();
    await row.getByText('Pausado').waitFor();
    await row.getByRole('button', { name: 'Retomar' }).click();
    await row.getByText('Concluído').waitFor();
    check((await row.innerText()).includes('3/3 enviados'), `the campaign reads: ${await row.innerText()}`);
    for (const c of customers) {
      await phoneSees(c[0], (m) => !m.from_me && textOf(m.message) === textFor(c), `${c[1]} never got the text`);
      check(await copies(c[0], textFor(c)) === 1, `${c[1]} got the text ${await copies(c[0], textFor(c))} times`);
    }

    await row.getByTitle('Ver detalhes').click();
    await page.getByText('Detalhes do envio').waitFor();
    check(await page.locator('[data-testid^="result-"]').getByRole('img', { name: 'Enviado' }).count() === 3,
      'the detail does not show three sent results');
    await shot('campaign.png');
    await navButton('Chats').click();
    await mainScreen().waitFor();
  });
});

group('a second instance', ({ before, step }) => {
  before(freshMainScreen);
  const railButton = (name) => page.getByTestId(`instance-${name}`);
  const isActive = (name) => railButton(name).evaluate((e) => e.classList.contains('active'));
  /** Makes the instance active from the rail; resolves once its main area is built. */
  async function switchTo(name) {
    await railButton(name).click();
    await eventually(() => isActive(name), `${name} never became active`);
  }

  step('is created from the rail and does not become active', async () => {
    await page.getByRole('button', { name: 'Nova instância' }).click();
    const field = page.getByRole('textbox', { name: 'Nome da nova instância' });
    await field.fill('chip-02');
    await field.press('Enter');
    await railButton('chip-02').waitFor();
    await field.waitFor({ state: 'detached' });
    check(await isActive('default'), 'default is no longer active');
    await mainScreen().waitFor();
  });

  step('is paired by a second phone', async () => {
    latestCode.delete('chip-02');
    await switchTo('chip-02');
    await page.getByText('Conecte sua conta do WhatsApp para continuar').waitFor();
    await page.getByRole('button', { name: 'Voltar para default' }).waitFor();
    await page.getByTestId('qr-code').locator('svg path').first().waitFor();
    await scanPageCode(SECOND_ACCOUNT, 'chip-02');
    await mainScreen().waitFor();
    await chatRow(MARIANA).waitFor();
    await page.getByTestId('status-dot-chip-02').waitFor();
  });

  step('a message to it in the background raises its badge', async () => {
    await switchTo('default');
    await chatRow(FRIEND).waitFor();
    await phone('phone.send', { from: FRIEND, to: SECOND_ACCOUNT, text: 'Mensagem para o chip 2' });
    await page.getByTestId('badge-chip-02').filter({ hasText: /^1$/ }).waitFor();
    await phone('phone.send', { from: FRIEND, to: SECOND_ACCOUNT, text: 'Outra para o chip 2' });
    await page.getByTestId('badge-chip-02').filter({ hasText: /^2$/ }).waitFor();
    check(await page.getByText('Mensagem para o chip 2').count() === 0, 'the background message shows in the active instance');
    check(await page.getByTestId('badge-default').count() === 0, 'the active instance has a badge');
  });

  step('switching to it clears the badge and shows the message', async () => {
    await switchTo('chip-02');
    await page.getByTestId('badge-chip-02').waitFor({ state: 'detached' });
    await chatRow(FRIEND).locator('.preview', { hasText: 'Outra para o chip 2' }).waitFor();
    await switchTo('default');
    await chatRow(FRIEND).waitFor();
    check(!(await chatRow(FRIEND).innerText()).includes('chip 2'), 'the second instance\'s message shows in the first');
  });

  step('the delete dialog wants the name exactly', async () => {
    await railButton('chip-02').click({ button: 'right' });
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Excluir instância').waitFor();
    const confirm = dialog.locator('#delete-confirm-name');
    const remove = dialog.getByRole('button', { name: 'Excluir permanentemente' });
    for (const [typed, enabled] of [['', false], ['CHIP-02', false], ['Chip-02', false], ['chip-0', false], ['chip-02', true]]) {
      await confirm.fill(typed);
      check(await remove.isEnabled() === enabled, `with "${typed}" the button is ${enabled ? 'disabled' : 'enabled'}`);
    }
    await remove.click();
    await dialog.waitFor({ state: 'detached' });
    await railButton('chip-02').waitFor({ state: 'detached' });
    await mainScreen().waitFor();
  });
});

// Search over every account: a word that two accounts received, found from one field as the user
// types it without its accent, and the result of the account in the background opened in its chat.
group('search over every account', ({ before, step }) => {
  const ACCOUNT_NAME = 'busca-02';
  const THIRD_ACCOUNT = '5511933332222';
  before(freshMainScreen);
  const railButton = (name) => page.getByTestId(`instance-${name}`);
  const isActive = (name) => railButton(name).evaluate((e) => e.classList.contains('active'));
  const results = () => page.getByTestId('global-search-results');
  const account = (name) => results().getByRole('region', { name: `Conta ${name}` });

  step('a second account is created and paired', async () => {
    await page.getByRole('button', { name: 'Nova instância' }).click();
    const field = page.getByRole('textbox', { name: 'Nome da nova instância' });
    await field.fill(ACCOUNT_NAME);
    await field.press('Enter');
    latestCode.delete(ACCOUNT_NAME);
    await railButton(ACCOUNT_NAME).click();
    await eventually(() => isActive(ACCOUNT_NAME), `${ACCOUNT_NAME} never became active`);
    await page.getByTestId('qr-code').locator('svg path').first().waitFor();
    await scanPageCode(THIRD_ACCOUNT, ACCOUNT_NAME);
    await mainScreen().waitFor();
    await railButton('default').click();
    await eventually(() => isActive('default'), 'default never became active again');
    await mainScreen().waitFor();
  });

  step('both accounts receive a message with the word', async () => {
    await phone('phone.send', { from: FRIEND, to: ACCOUNT, text: 'Endereço de entrega: Rua das Acácias 45' });
    await phone('phone.send', { from: FRIEND, to: THIRD_ACCOUNT, text: 'Qual o endereço para a entrega?' });
    await chatRow(FRIEND).locator('.preview', { hasText: 'Rua das Acácias' }).waitFor();
    await page.getByTestId(`badge-${ACCOUNT_NAME}`).waitFor();
  });

  step('Ctrl+K finds the word in both accounts as it is typed, accent or not', async () => {
    await page.keyboard.press('Control+k');
    const field = page.getByRole('textbox', { name: 'Pesquisar em todas as contas' });
    await field.waitFor();
    await field.pressSequentially('enderec');
    await account('default').locator('mark', { hasText: /^Endereço$/ }).first().waitFor();
    await account(ACCOUNT_NAME).locator('mark', { hasText: /^endereço$/ }).first().waitFor();
    await shot('search.png');
    // Syntax characters are text: no error, just no match.
    await field.fill('"NEAR( *');
    await results().getByText('Nenhuma mensagem encontrada').waitFor();
    check(await page.locator('.gsearch-note.error').count() === 0, 'a query of syntax characters gave an error');
    await field.fill('ENDERECO entrega');
    await account(ACCOUNT_NAME).locator('.gsearch-hit').first().waitFor();
  });

  step('a result of the other account opens its chat at the message', async () => {
    await account(ACCOUNT_NAME).locator('.gsearch-hit', { hasText: 'Qual o' }).first().click();
    await eventually(() => isActive(ACCOUNT_NAME), `${ACCOUNT_NAME} never became active`);
    await page.locator('.chat-area').waitFor();
    await page.locator('.msg-row.highlight', { hasText: 'Qual o endereço para a entrega?' }).waitFor();
  });

  step('the account is deleted again', async () => {
    // From the first account, as in the second-instance walk: deleting the account on screen
    // raced with its pairing screen reconnecting it, and once left the deletion waiting.
    await railButton('default').click();
    await eventually(() => isActive('default'), 'default never became active again');
    await railButton(ACCOUNT_NAME).click({ button: 'right' });
    const dialog = page.getByRole('dialog');
    await dialog.locator('#delete-confirm-name').fill(ACCOUNT_NAME);
    await dialog.getByRole('button', { name: 'Excluir permanentemente' }).click();
    await railButton(ACCOUNT_NAME).waitFor({ state: 'detached' });
    await mainScreen().waitFor();
  });
});

group('CRM link', ({ step }) => {
  const CODE = 'VYD1-WEBE-2ELI-NKAB-CDEF-GHJK-LMNP-QRST-UVWX';
  const TOKEN = 'vdt_e2e_page_token_4b81';
  const INSTANCE_ID = 52;
  const items = [
    { id: 'cm-page-0001', digits: MARIANA, name: 'Mariana Souza', text: 'Olá Mariana, seu pedido 2001 saiu para entrega.' },
    { id: 'cm-page-0002', digits: CARLOS, name: 'Carlos Lima', text: 'Olá Carlos, seu pedido 2002 saiu para entrega.' },
  ];
  const card = () => page.getByTestId('crm-card');
  const queuePanel = () => page.getByRole('region', { name: 'Fila Quil CRM' });
  const counter = (key) => page.getByTestId(`crm-count-${key}`).locator('dd');
  const counterIs = async (key, n) => (await counter(key).innerText()).trim() === String(n);
  const received = async (event) => (await crmPeer({ cmd: 'state' })).received.filter((r) => r.event === event).map((r) => r.args[0]);
  /** How many messages the phone got from the account with exactly this text. */
  const copies = async (digits, text) =>
    (await phoneMessages(digits)).filter((m) => !m.from_me && textOf(m.message) === text).length;

  step('the card enrolls with the code the CRM issued and shows the link', async () => {
    check(CRM_PORT && CRM_CONTROL, 'no CRM peer (run-e2e starts it and sets VYN_E2E_CRM_PORT and VYN_E2E_CRM_CONTROL)');
    await freshMainScreen();
    await card().getByText('Receba filas do CRM com confirmação obrigatória antes de cada envio.').waitFor();
    await page.getByRole('button', { name: 'Conectar ao Quil CRM' }).first().waitFor(); // the compact card
    const joins = (await crmPeer({ cmd: 'state' })).joins;
    await crmPeer({
      cmd: 'issue', code: CODE, token: TOKEN, answer: {
        deviceUuid: 'dev-page-1',
        tenant: { id: 9, name: 'Loja Centro' },
        instance: { id: INSTANCE_ID, name: 'Vendas', phone: `+${ACCOUNT}`, provider: 'vyn-desktop' },
        relay: { namespace: '/desktop-relay', protocolVersion: 2 },
      },
    });

    await card().getByRole('button', { name: 'Conectar ao Quil CRM' }).click();
    const dialog = page.getByRole('dialog', { name: 'Conectar ao Quil CRM' });
    await dialog.getByRole('textbox', { name: /Ambiente CRM/ }).fill(`https://localhost:${CRM_PORT}`);
    await dialog.getByRole('textbox', { name: /Código de autorização/ }).fill(CODE);
    await dialog.getByRole('textbox', { name: 'Nome deste dispositivo' }).fill('Balcão');
    await shot('crm-enroll.png');
    await dialog.getByRole('button', { name: 'Conectar', exact: true }).click();
    // A change of origin the page considers a relink takes a second press, after its warning.
    const confirmChange = dialog.getByRole('button', { name: 'Confirmar troca' });
    await eventually(async () => (await dialog.count()) === 0 || (await confirmChange.count()) > 0,
      'the enrollment dialog neither closed nor asked to confirm the change of origin');
    if (await confirmChange.count() > 0) await confirmChange.click();
    await dialog.waitFor({ state: 'detached' });

    await card().getByText('Loja Centro · Vendas').waitFor();
    await card().getByText('*****7777').waitFor();
    check(!(await card().innerText()).includes(ACCOUNT), 'the card shows the unmasked phone');
    await card().getByRole('button', { name: 'Pausar' }).waitFor();
    await card().getByRole('button', { name: 'Desconectar' }).waitFor();
    await eventually(async () => (await page.getByTestId('crm-status-dot').getAttribute('data-colour')) === 'green',
      'the CRM status dot never turned green');
    await page.getByRole('button', { name: 'Quil CRM conectado' }).waitFor();
    await queuePanel().getByText('Envios do CRM').waitFor();
    // The relay joined with the token the code bought.
    const peer = await eventually(async () => {
      const st = await crmPeer({ cmd: 'state' });
      return st.joins > joins && st.connected === 1 && st;
    }, 'the relay never joined the CRM');
    check(peer.auths[peer.auths.length - 1]?.token === TOKEN, 'the relay joined without the issued token');
    await shot('crm-linked.png');
  });

  step('a delivery from the CRM is reviewed and confirmed', async () => {
    const batch = items.map((it, i) => ({
      deliveryId: `d-${it.id}`,
      queueRowId: 200 + i,
      clientMessageId: it.id,
      instanceId: String(INSTANCE_ID),
      campaign: { id: 'camp-page' },
      recipient: { name: it.name, address: `+${it.digits}` },
      renderedContent: { kind: 'text', body: it.text },
      cancellationState: 'active',
    }));
    const pushed = await crmPeer({ cmd: 'emit', event: 'vyn:outbound-batch', args: [batch] });
    check(pushed.sockets === 1, `the batch reached ${pushed.sockets} relay connections`);
    await eventually(() => counterIs('waiting', 2), 'the queue panel never showed two waiting items');
    await page.getByTestId('crm-waiting-badge').getByText('2', { exact: true }).waitFor();
    // Nothing goes out before the user confirms.
    check((await received('vyn:confirm')).length === 0, 'the CRM was asked to confirm before the user did');

    await queuePanel().getByRole('button', { name: 'Revisar antes de enviar' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Confirmar envio de 2 mensagens' });
    await dialog.waitFor();
    await dialog.getByTestId('crm-confirm-origin').getByText('Loja Centro · Vendas · *****7777').waitFor();
    const list = dialog.getByRole('list', { name: 'Mensagens da entrega' });
    for (const it of items) {
      // Recipients' numbers are shown masked, as the CRM instance's.
      await list.getByRole('listitem').filter({ hasText: it.text }).filter({ hasText: `${it.name} · *****${it.digits.slice(-4)}` }).waitFor();
    }
    check(await list.getByRole('listitem').count() === 2, 'the review does not list exactly the two items');
    await shot('crm-review.png');
    await dialog.getByRole('button', { name: 'Confirmar e iniciar 2 envios' }).click();
    await dialog.waitFor({ state: 'detached' });
    const confirmed = new Set((await received('vyn:confirm')).map((c) => c.clientMessageId));
    check(items.every((it) => confirmed.has(it.id)) && confirmed.size === 2,
      `the CRM confirmed ${JSON.stringify([...confirmed])}`);
  });

  step('both go out: the queue panel, the CRM\'s acknowledgements and the phones agree', async () => {
    await eventually(() => counterIs('sent', 2), 'the queue panel never showed two sent items');
    for (const key of ['waiting', 'confirmed', 'sending', 'failed']) {
      check(await counterIs(key, 0), `"${key}" reads ${await counter(key).innerText()} once both were sent`);
    }
    check(await page.getByTestId('crm-waiting-badge').count() === 0, 'the compact card still counts waiting items');
    const acks = await eventually(async () => {
      const all = await received('vyn:ack');
      return items.every((it) => all.some((a) => a.clientMessageId === it.id && a.status === 'sent')) && all;
    }, 'the CRM never got a "sent" acknowledgement of each item');
    const outcomes = acks.map((a) => `${a.clientMessageId}:${a.status}`);
    check(acks.every((a) => a.status === 'sent') && new Set(outcomes).size === 2,
      `acknowledgements: ${JSON.stringify(outcomes)}`);
    for (const it of items) {
      await phoneSees(it.digits, (m) => !m.from_me && textOf(m.message) === it.text, `${it.name} never got the text`);
      check(await copies(it.digits, it.text) === 1, `${it.name} got the text ${await copies(it.digits, it.text)} times`);
      // The account's own chat with the customer has it as its last message.
      await chatRow(it.digits).getByText(it.text).waitFor();
    }
    await shot('crm-sent.png');
  });

  step('disconnecting from the card unlinks', async () => {
    await card().getByRole('button', { name: 'Desconectar' }).click();
    await card().getByText('Receba filas do CRM com confirmação obrigatória antes de cada envio.').waitFor();
    await card().getByRole('button', { name: 'Conectar ao Quil CRM' }).waitFor();
    await page.getByRole('button', { name: 'Conectar ao Quil CRM' }).first().waitFor();
    await queuePanel().waitFor({ state: 'detached' });
    check(await page.getByTestId('crm-status-dot').getAttribute('data-colour') === 'grey', 'the status dot is not grey');
    await eventually(async () => (await crmPeer({ cmd: 'state' })).connected === 0, 'the relay connection stayed open');
    await shot('crm-unlinked.png');
  });
});

group('media that travels', ({ step }) => {
  // A 640x400 checkered PNG: larger than a bubble shows it, so full size can be seen.
  const PNG = pngOf(640, 400, (x, y) => (((x >> 5) + (y >> 5)) & 1 ? [0x25, 0xd3, 0x66] : [0xe0, 0x80, 0x40])).toString('base64');
  const picture = () => messageRow('Foto da vitrine').locator('img.media');
  // Loaded through the page's own server, from "/media/", and decoded.
  async function pictureShows() {
    await picture().waitFor();
    await eventually(() => picture().evaluate((img) => img.complete && img.naturalWidth > 0), 'the picture did not load');
    const src = await picture().getAttribute('src');
    check(src.startsWith('/media/'), `the picture comes from ${src}, not from "/media/"`);
  }

  step('a customer\'s photo shows in the chat', async () => {
    await freshMainScreen();
    await openChat(FRIEND);
    await phone('phone.send', { from: FRIEND, to: ACCOUNT, file: PNG, mime: 'image/png', caption: 'Foto da vitrine' });
    await pictureShows();
    await shot('media-photo.png');
  });

  step('after a reload the photo is still there', async () => {
    await freshMainScreen();
    await openChat(FRIEND);
    await pictureShows();
  });

  step('the photo opens full size and closes with Esc', async () => {
    const src = await picture().getAttribute('src');
    await picture().click();
    const viewer = page.getByRole('dialog', { name: 'Imagem em tamanho real' });
    const big = viewer.locator('img');
    await big.waitFor();
    check((await big.getAttribute('src')) === src, 'the viewer shows another picture');
    await eventually(() => big.evaluate((img) => img.complete && img.naturalWidth > 0), 'the full-size picture did not load');
    check((await viewer.textContent()).includes('Foto da vitrine'), 'the viewer does not show the caption');
    const widths = [await big.evaluate((img) => img.clientWidth), await picture().evaluate((img) => img.clientWidth)];
    check(widths[0] === 640 && widths[1] < 640, `the viewer shows the picture ${widths[0]} px wide, the bubble ${widths[1]} px`);
    await shot('media-viewer.png');
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
  });

  step('a voice note plays from "/media/"', async () => {
    // An Ogg page header: enough for the type checks; the player only needs the address.
    const ogg = Buffer.concat([Buffer.from('OggS\0\x02', 'binary'), Buffer.alloc(4000, 7)]).toString('base64');
    await phone('phone.send', { from: FRIEND, to: ACCOUNT, file: ogg, mime: 'audio/ogg' });
    const audio = page.locator('.bubble audio').last();
    await audio.waitFor();
    const src = await audio.getAttribute('src');
    check(src.startsWith('/media/'), `the voice note comes from ${src}, not from "/media/"`);
    const got = await page.evaluate(async (u) => {
      const r = await fetch(u);
      return { status: r.status, type: r.headers.get('content-type'), size: (await r.arrayBuffer()).byteLength };
    }, src);
    check(got.status === 200 && got.type === 'audio/ogg' && got.size === 4006, `the voice note answered ${JSON.stringify(got)}`);
  });

  step('a document downloads from "/media/" under its name', async () => {
    const pdf = Buffer.concat([Buffer.from('%PDF-1.7\n'), Buffer.alloc(3000, 0x20)]);
    await phone('phone.send', { from: FRIEND, to: ACCOUNT, file: pdf.toString('base64'), mime: 'application/pdf', file_name: 'orcamento.pdf' });
    const link = page.locator('.msg-row', { hasText: 'orcamento.pdf' }).getByRole('link', { name: 'Baixar' });
    await link.waitFor();
    const href = await link.getAttribute('href');
    check(href.startsWith('/media/') && (await link.getAttribute('download')) === 'orcamento.pdf', `the document links to ${href}`);
    const got = await page.evaluate(async (u) => {
      const r = await fetch(u);
      return { status: r.status, disposition: r.headers.get('content-disposition'), size: (await r.arrayBuffer()).byteLength };
    }, href);
    check(got.status === 200 && got.disposition === 'attachment' && got.size === pdf.length, `the document answered ${JSON.stringify(got)}`);
  });
});

group('the page', ({ step }) => {
  step('raised no uncaught errors', async () => {
    check(pageErrors.length === 0, 'uncaught errors: ' + pageErrors.join('; '));
  });

  // Failed loads and actions are written to the console; a walk where everything works writes none.
  step('logged no errors', async () => {
    check(consoleErrors.length === 0, 'console errors:\n' + consoleErrors.join('\n'));
  });
});

// ---------------------------------------------------------------------------------------------

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  // Pictures of an earlier run's failures would mislead.
  for (const f of fs.readdirSync(shots)) if (f.startsWith('failed-')) fs.rmSync(path.join(shots, f));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vyn-e2e-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
    locale: 'pt-BR',
  });
  let ok = false;
  try {
    context.setDefaultTimeout(WAIT_MS);
    // The phone page first, so that the page under test is the focused one.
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

    ok = await run({
      reportPath,
      onFailure: async (title) => {
        await withTimeout(shot('failed-' + title.replace(/[^a-z0-9]+/gi, '-').toLowerCase() + '.png'), 5000, 'screenshot');
      },
    });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  return ok;
}

main().then((ok) => process.exit(ok ? 0 : 1), (err) => {
  console.error('e2e: could not run:', err);
  process.exit(1);
});
