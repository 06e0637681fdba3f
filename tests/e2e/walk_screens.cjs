// The dialogs, settings, chat list menu and profile panel, and the changes that stay after a reload.
// Declared once the browser is open: the steps use its page.
const { group, check } = require('./harness.cjs');
const {
  ACCOUNT, FRIEND, NEW_NUMBER, MARIANA, CARLOS, phone, textOf, chatRow,
  messageRow, storedRow, navButton, freshMainScreen, openChat, send, phoneSees,
} = require('./walk.cjs');

module.exports = function declareScreens({ page }) {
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
};
