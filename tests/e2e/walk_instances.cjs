// A second instance beside the first, and search over every account.
// Declared once the browser is open: the steps use its page.
const { group, check } = require('./harness.cjs');
const {
  ACCOUNT, SECOND_ACCOUNT, FRIEND, MARIANA, latestCode, phone, eventually, scanPageCode,
  shot, mainScreen, chatRow, freshMainScreen,
} = require('./walk.cjs');

module.exports = function declareInstances({ page }) {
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
};
