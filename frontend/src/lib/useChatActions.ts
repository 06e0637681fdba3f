// What the user does in the open chat: send, reply, edit, forward, react, star, revoke, attach.
import { useState } from 'react';
import { wa } from './backend';
import type { MessageAction } from './messageActions';
import { optimisticMessage } from './messageList';
import { pickFile, type PickerKind } from './pickers';
import type { Chat, Message } from './types';
import type { ChatMessages } from './useChatMessages';

export function useChatActions(
  jid: string,
  list: ChatMessages,
  { log, onSent }: { log: (what: string, err: unknown) => void; onSent?: () => void },
) {
  const [replyTo, setReplyTo] = useState<Message | null>(null);
  const [editing, setEditing] = useState<Message | null>(null);
  const [forwarding, setForwarding] = useState<Message | null>(null);
  const [dataFor, setDataFor] = useState<Message | null>(null);

  async function send(text: string): Promise<boolean> {
    if (editing) {
      try {
        await wa('EditMessage', editing.id, jid, text);
        setEditing(null);
        list.refreshNewest();
        return true;
      } catch (err) {
        log('failed to edit message', err);
        return false;
      }
    }
    // The text moves into its bubble: a failure marks the bubble, which keeps the text for a retry.
    const local = optimisticMessage(jid, text, replyTo?.id);
    setReplyTo(null);
    list.addLocal(local);
    await deliver(local);
    return true;
  }

  async function deliver(local: Message) {
    try {
      await wa('SendText', jid, local.content, local.reply_to ?? '');
    } catch (err) {
      log('failed to send message', err);
      list.setStatus(local.id, 'failed');
      return;
    }
    onSent?.();
    // A send announces nothing: the stored copy comes with the newest messages, merged so the
    // pages above stay.
    list.refreshNewest(local.id);
  }

  function retry(local: Message) {
    list.setStatus(local.id, 'sent');
    deliver(local);
  }

  async function runThenRefresh(what: string, method: string, ...args: unknown[]) {
    try {
      await wa(method, ...args);
    } catch (err) {
      log(`failed to ${what}`, err);
      return;
    }
    if (method.startsWith('Send')) onSent?.();
    list.refreshNewest();
  }

  async function star(msg: Message) {
    try {
      await wa('StarMessage', msg.id, jid, !msg.is_starred);
    } catch (err) {
      log('failed to star message', err);
      return;
    }
    // Starring is local only: the held copy is all there is to change.
    list.receive({ ...msg, is_starred: !msg.is_starred });
  }

  async function attach(kind: Exclude<PickerKind, 'file'>) {
    try {
      const path = await pickFile(kind);
      if (!path) return;
      await runThenRefresh('send media', 'SendMedia', jid, kind, path, '');
    } catch (err) {
      log('failed to pick file', err);
    }
  }

  function sendContact() {
    const name = window.prompt('Nome do contato:');
    if (!name) return;
    const phone = window.prompt('Telefone do contato:');
    if (!phone) return;
    runThenRefresh('send contact', 'SendContact', jid, name, phone);
  }

  function sendLocation() {
    const lat = window.prompt('Latitude:');
    if (!lat) return;
    const lng = window.prompt('Longitude:');
    if (!lng) return;
    const latitude = Number(lat.replace(',', '.'));
    const longitude = Number(lng.replace(',', '.'));
    if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) {
      log('invalid location', `${lat}, ${lng}`);
      return;
    }
    runThenRefresh('send location', 'SendLocation', jid, latitude, longitude);
  }

  function act(msg: Message, action: MessageAction) {
    switch (action) {
      case 'reply':
        setEditing(null);
        setReplyTo(msg);
        break;
      case 'edit':
        setReplyTo(null);
        setEditing(msg);
        break;
      case 'forward':
        setForwarding(msg);
        break;
      case 'copy':
        navigator.clipboard?.writeText(msg.content).catch((err) => log('failed to copy', err));
        break;
      case 'data':
        setDataFor(msg);
        break;
      case 'star':
        star(msg);
        break;
      case 'revoke':
        runThenRefresh('revoke message', 'RevokeMessage', msg.id, jid);
        break;
      case 'retry':
        retry(msg);
        break;
    }
  }

  return {
    replyTo,
    editing,
    /** The message in the forward dialog. */
    forwarding,
    /** The message in the data dialog. */
    dataFor,
    send,
    act,
    react: (msg: Message, emoji: string) => runThenRefresh('react to message', 'ReactToMessage', msg.id, jid, emoji),
    forwardTo(target: Chat) {
      if (!forwarding) return;
      const content = forwarding.content;
      setForwarding(null);
      wa('ForwardMessage', target.jid, content).catch((err) => log('failed to forward message', err));
    },
    attach,
    sendContact,
    sendLocation,
    cancelEdit: () => setEditing(null),
    cancelReply: () => setReplyTo(null),
    closeForward: () => setForwarding(null),
    closeData: () => setDataFor(null),
  };
}
