// Page root: the instance rail beside the main area of the active instance.
import { useEffect } from 'react';
import '../styles/app.css';
import { InstanceRail } from '../components/InstanceRail';
import { installBadgeListener } from '../stores/events';
import { useInstanceStore } from '../stores/instanceStore';
import { MainArea } from './MainArea';

let badgeListenerInstalled = false;

/** Installs the page-wide background badge listener, once. */
export function startBadgeCounting(): void {
  if (badgeListenerInstalled) return;
  badgeListenerInstalled = true;
  installBadgeListener();
}

export function Root() {
  const { active, activeEpoch } = useInstanceStore();
  useEffect(() => startBadgeCounting(), []);
  // The key drops every piece of state of the previous instance on a switch or re-creation.
  return (
    <div className="root">
      <InstanceRail />
      <div className="main-area" key={`${active}:${activeEpoch}`}>
        <MainArea />
      </div>
    </div>
  );
}
