import { useEffect, useState } from 'react';
import { wa } from '../lib/backend';
import { initials } from '../lib/format';
import { instanceStore } from '../stores/instanceStore';

export type AvatarSize = 'small' | 'medium' | 'large' | 'xlarge';
const pixels: Record<AvatarSize, number> = { small: 32, medium: 40, large: 49, xlarge: 200 };

// GetAvatar is asked once per JID and instance (name and epoch) for the page's life.
const avatarRequests = new Map<string, Promise<string>>();

function avatarFor(jid: string): Promise<string> {
  const { active, activeEpoch } = instanceStore.getSnapshot();
  const key = `${active}:${activeEpoch}\u0000${jid}`;
  let req = avatarRequests.get(key);
  if (!req) {
    req = wa<string>('GetAvatar', jid).then((u) => u ?? '', () => '');
    avatarRequests.set(key, req);
  }
  return req;
}

export function Avatar({ jid, name, url, size = 'medium' }: { jid?: string; name?: string; url?: string; size?: AvatarSize }) {
  const [fetched, setFetched] = useState('');
  const [failed, setFailed] = useState<string | null>(null);

  useEffect(() => {
    if (url || !jid) return;
    let live = true;
    avatarFor(jid).then((u) => live && setFetched(u));
    return () => {
      live = false;
    };
  }, [jid, url]);

  const src = url || fetched;
  const px = pixels[size];
  const showImage = src && failed !== src;
  return (
    <span className="avatar" style={{ width: px, height: px, fontSize: Math.round(px * 0.38) }}>
      {showImage ? <img src={src} alt="" onError={() => setFailed(src)} /> : initials(name) || '?'}
    </span>
  );
}
