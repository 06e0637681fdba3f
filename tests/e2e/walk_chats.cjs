// Pairing by QR code, a chat with a contact both ways, the user's own messages and their receipts,
// an image from the attach menu and the status screen.
// Declared once the browser is open: the steps use its page.
const fs = require('fs');
const { group, check } = require('./harness.cjs');
const {
  pageURL, ACCOUNT, FRIEND, MARIANA, jidOf, STATUS_READ, STATUS_CHAT, ATTACH_FILE,
  phone, phoneMessages, textOf, eventually, pairingCode, scanPageCode, shot, mainScreen,
  chatRow, messageRow, composer, navButton, freshMainScreen, openChat, send, openMenuOn,
  solidPNG, phoneSees,
} = require('./walk.cjs');

module.exports = function declareChats({ page }) {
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
};
