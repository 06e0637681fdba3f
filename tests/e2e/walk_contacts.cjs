// The contact book and bulk campaigns.
// Declared once the browser is open: the steps use its page.
const fs = require('fs');
const { group, check } = require('./harness.cjs');
const {
  FRIEND, NEW_NUMBER, MARIANA, phoneMessages, textOf, shot, mainScreen,
  navButton, freshMainScreen, phoneSees,
} = require('./walk.cjs');

module.exports = function declareContacts({ page }) {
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
};
