import { describe, expect, it } from 'vitest';
import { groupResults, requestOpen, snippetParts, takeOpenTarget, type SearchResult } from './search';

const hit = (instance: string, chat: string, id: string): SearchResult => ({
  instance, chat_jid: chat, chat_name: chat.toUpperCase(), message_id: id, sender: 's', from_me: false,
  timestamp: 0, type: 'text', snippet: '',
});

describe('groupResults', () => {
  it('groups by account, then chat, in the order of each group\'s newest result', () => {
    const groups = groupResults([
      hit('vendas', 'a', '1'), hit('suporte', 'a', '2'), hit('vendas', 'b', '3'), hit('vendas', 'a', '4'),
    ]);
    expect(groups.map((g) => [g.instance, g.chats.map((c) => [c.chatJid, c.results.map((r) => r.message_id)])])).toEqual([
      ['vendas', [['a', ['1', '4']], ['b', ['3']]]],
      ['suporte', [['a', ['2']]]],
    ]);
  });
});

describe('snippetParts', () => {
  const cases: [string, [string, boolean][]][] = [
    ['', []],
    ['plain', [['plain', false]]],
    ['a \u0002rua\u0003 b', [['a ', false], ['rua', true], [' b', false]]],
    ['\u0002x\u0003\u0002y\u0003', [['x', true], ['y', true]]],
    ['open \u0002end', [['open ', false], ['end', true]]],
    ['<b>html</b> \u0002é\u0003', [['<b>html</b> ', false], ['é', true]]],
  ];
  it.each(cases)('%j', (snippet, want) => {
    expect(snippetParts(snippet).map((p) => [p.text, p.mark])).toEqual(want);
  });
});

describe('open targets', () => {
  it('hands a target once, to its own account only', () => {
    requestOpen({ instance: 'vendas', chatJid: 'a', chatName: '', messageId: 'm' });
    expect(takeOpenTarget('suporte')).toBeNull();
    expect(takeOpenTarget('vendas')?.messageId).toBe('m');
    expect(takeOpenTarget('vendas')).toBeNull();
  });
});
