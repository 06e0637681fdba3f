// The CRM screens of one main screen: one page state shared by the sidebar card, the welcome
// panel's card and queue, and the two dialogs. It lives as long as the main screen, which is
// rebuilt on an instance switch.
import { useEffect, useState } from 'react';
import { onBridgeReconnect } from '../../lib/backend';
import { isLinked } from '../../lib/crm';
import { createCrmStore, useCrmStore, type CrmPageState, type CrmStore } from '../../stores/crmStore';
import { CrmCard, CrmCompactCard, CrmQueuePanel } from './CrmCard';
import { DeliveryDialog } from './DeliveryDialog';
import { EnrollDialog } from './EnrollDialog';
import './crm.css';

export interface CrmScope {
  store: CrmStore;
  state: CrmPageState;
  enrolling: boolean;
  setEnrolling: (open: boolean) => void;
}

/** The main screen's CRM page state: loaded when shown, kept current by the instance's events. */
export function useCrmScope(): CrmScope {
  const [store] = useState(() => createCrmStore());
  const state = useCrmStore(store);
  const [enrolling, setEnrolling] = useState(false);
  useEffect(() => store.start(), [store]);
  // Events sent while the bridge was down are lost: read the state again.
  useEffect(() => onBridgeReconnect(() => void store.load()), [store]);
  return { store, state, enrolling, setEnrolling };
}

// A failed action is already shown as the page state's action error.
const quiet = (p: Promise<unknown>) => void p.catch(() => {});

/** The compact card of the chat sidebar's header. */
export function CrmSidebarCard({ crm }: { crm: CrmScope }) {
  return <CrmCompactCard view={crm.state.view} onEnroll={() => crm.setEnrolling(true)} />;
}

/** The full card and, while linked, the queue panel of the welcome panel. */
export function CrmWelcomePanel({ crm }: { crm: CrmScope }) {
  const { store, state, enrolling } = crm;
  const { view, busy } = state;
  return (
    <div className="crm-welcome">
      <CrmCard
        view={view}
        busy={busy}
        error={enrolling || state.preview ? '' : state.actionError}
        onEnroll={() => crm.setEnrolling(true)}
        onPause={() => quiet(store.pause())}
        onResume={() => quiet(store.resume())}
        onDisconnect={() => quiet(store.disconnect())}
      />
      {isLinked(view.status) && <CrmQueuePanel queue={view.queue} busy={busy} onReview={() => quiet(store.review())} />}
    </div>
  );
}

/** The enrollment dialog while open and the delivery confirmation dialog while a preview is under review. */
export function CrmDialogs({ crm }: { crm: CrmScope }) {
  const { store, state } = crm;
  return (
    <>
      {crm.enrolling && <EnrollDialog state={state} store={store} onClose={() => crm.setEnrolling(false)} />}
      {state.preview && (
        <DeliveryDialog
          preview={state.preview}
          busy={state.busy}
          error={state.actionError}
          onConfirm={() => quiet(store.confirmDelivery())}
          onReject={() => quiet(store.rejectDelivery())}
          onDismiss={() => store.dismissPreview()}
        />
      )}
    </>
  );
}
