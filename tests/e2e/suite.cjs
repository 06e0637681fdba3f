// The page as a user has it, in chromium against vyn-desktop --serve and the simulated network:
// pairing by QR code, chats both ways, message actions, dialogs, settings, the contact book, bulk
// campaigns, a second instance and the CRM link, declared by concern in walk_*.cjs and run in this
// order. The simulated phones are driven through the network's own phone page, opened in the same
// browser.
// Usage: node suite.cjs PAGE_URL NETWORK_URL SCREENSHOT_DIR REPORT_JSON
const fs = require('fs');
const path = require('path');
const { group, run, check, withTimeout } = require('./harness.cjs');
const walk = require('./walk.cjs');

const WALKS = ['walk_chats.cjs', 'walk_screens.cjs', 'walk_contacts.cjs', 'walk_instances.cjs', 'walk_crm.cjs'];

// The whole walk's own check, after every other step.
function declarePageChecks() {
  const { pageErrors, consoleErrors } = walk;
  group('the page', ({ step }) => {
    step('raised no uncaught errors', async () => {
      check(pageErrors.length === 0, 'uncaught errors: ' + pageErrors.join('; '));
    });

    // Failed loads and actions are written to the console; a walk where everything works writes none.
    step('logged no errors', async () => {
      check(consoleErrors.length === 0, 'console errors:\n' + consoleErrors.join('\n'));
    });
  });
}

async function main() {
  const { shots, reportPath } = walk;
  fs.mkdirSync(shots, { recursive: true });
  // Pictures of an earlier run's failures would mislead.
  for (const f of fs.readdirSync(shots)) if (f.startsWith('failed-')) fs.rmSync(path.join(shots, f));
  const browser = await walk.openBrowser();
  try {
    for (const file of WALKS) require(path.join(__dirname, file))(browser);
    declarePageChecks();
    return await run({
      reportPath,
      onFailure: async (title) => {
        await withTimeout(walk.shot('failed-' + title.replace(/[^a-z0-9]+/gi, '-').toLowerCase() + '.png'), 5000, 'screenshot');
      },
    });
  } finally {
    await walk.closeBrowser();
  }
}

main().then((ok) => process.exit(ok ? 0 : 1), (err) => {
  console.error('e2e: could not run:', err);
  process.exit(1);
});
