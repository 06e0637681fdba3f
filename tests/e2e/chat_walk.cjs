// The first chat as a user has it: the page shows the pairing QR code, the simulated phone scans
// it, the chats appear, a message sent from the phone arrives and a reply typed on the page reaches
// the chat. Usage: node chat_walk.cjs PAGE_URL NETWORK_URL VYN_WA_SIM SCREENSHOT_DIR
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require(path.join(__dirname, '../../frontend/node_modules/playwright-core'));

const [pageURL, network, sim, shots] = process.argv.slice(2);
const account = '5511988887777';
const friend = '5511977776666';

function phone(...args) {
  execFileSync(sim, [...args.slice(0, 1), '--network', network, ...args.slice(1)], { stdio: 'pipe' });
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || 'chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // The pairing code arrives as an instance event on the page's bridge socket.
    const code = new Promise((resolve) => {
      page.on('websocket', (ws) => ws.on('framereceived', (f) => {
        let j;
        try { j = JSON.parse(f.payload); } catch { return; }
        if (j.event === 'wa:qr-code' && j.data && j.data.instance === 'default') resolve(j.data.payload.code);
      }));
    });
    await page.goto(pageURL);
    await page.getByText('Conecte sua conta do WhatsApp').waitFor({ timeout: 20000 });
    await page.locator('canvas, img, svg').first().waitFor({ timeout: 20000 });
    await page.screenshot({ path: path.join(shots, '1-qr.png') });

    phone('scan', '--phone', account, await withTimeout(code, 20000, 'no "wa:qr-code" event'));
    // The demo contacts' chats reach the new device by history sync.
    await page.getByText('Mariana Souza').first().waitFor({ timeout: 20000 });

    phone('send', '--from', friend, '--to', account, 'Olá do telefone');
    const chat = page.getByText('Olá do telefone').first();
    await chat.waitFor({ timeout: 20000 });
    await chat.click();
    const box = page.getByPlaceholder('Mensagem');
    await box.fill('Resposta do computador');
    await box.press('Enter');
    await page.locator('text=Resposta do computador').first().waitFor({ timeout: 20000 });
    phone('send', '--from', friend, '--to', account, 'Recebi, obrigado');
    await page.locator('text=Recebi, obrigado').first().waitFor({ timeout: 20000 });
    await page.screenshot({ path: path.join(shots, '2-chat.png') });
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  } finally {
    await browser.close();
  }
}

function withTimeout(p, ms, what) {
  let t;
  return Promise.race([p, new Promise((_, rej) => { t = setTimeout(() => rej(new Error(what)), ms); })])
    .finally(() => clearTimeout(t));
}

main().then(() => console.log('chat walk: passed'), (e) => {
  console.error('chat walk: failed:', e.message);
  process.exit(1);
});
