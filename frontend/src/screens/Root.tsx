// Page root: the instance rail beside the main area of the active instance.
import { useEffect, useSyncExternalStore } from 'react';
import '../styles/app.css';
import { GlobalSearch } from '../components/GlobalSearch';
import { InstanceRail } from '../components/InstanceRail';
import { logFailure, manager } from '../lib/backend';
import { requestOpen, searchPanel, type SearchResult } from '../lib/search';
import { installBadgeListener } from '../stores/events';
import { instanceStore, useInstanceStore } from '../stores/instanceStore';
import { MainArea } from './MainArea';

let badgeListenerInstalled = false;

/** Installs the page-wide background badge listener, once. */
export function startBadgeCounting(): void {
  if (badgeListenerInstalled) return;
  badgeListenerInstalled = true;
  installBadgeListener();
}

/** Opens a search result: its account becomes the active one (its main area then opens the chat). */
export function openSearchResult(r: SearchResult): void {
  requestOpen({ instance: r.instance, chatJid: r.chat_jid, chatName: r.chat_name, messageId: r.message_id });
  if (r.instance !== instanceStore.getActive()) {
    manager('SetActive', r.instance).catch((err) => logFailure('switch instance', err));
  }
}

export function Root() {
  const { active, activeEpoch } = useInstanceStore();
  const searching = useSyncExternalStore(searchPanel.subscribe, searchPanel.isOpen);
  useEffect(() => startBadgeCounting(), []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        searchPanel.set(!searchPanel.isOpen());
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  // The key drops every piece of state of the previous instance on a switch or re-creation.
  return (
    <div className="root">
      <InstanceRail />
      <div className="main-area" key={`${active}:${activeEpoch}`}>
        <MainArea />
      </div>
      {searching && (
        <GlobalSearch
          onClose={() => searchPanel.set(false)}
          onOpen={(r) => {
            searchPanel.set(false);
            openSearchResult(r);
          }}
        />
      )}
    </div>
  );
}
