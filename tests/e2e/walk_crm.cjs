// The CRM link and media that travels to it.
// Declared once the browser is open: the steps use its page.
const { group, check } = require('./harness.cjs');
const {
  CRM_PORT, CRM_CONTROL, ACCOUNT, FRIEND, MARIANA, CARLOS, phone, phoneMessages,
  textOf, eventually, crmPeer, shot, chatRow, messageRow, freshMainScreen, openChat,
  pngOf, phoneSees,
} = require('./walk.cjs');

module.exports = function declareCRM({ page }) {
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
};
