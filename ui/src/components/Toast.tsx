import { useEffect, useState } from 'preact/hooks';
import { Icon } from '../icons/Icon';

const TOAST_MS = 2600;

export interface ToastMessage {
  key: string | number; // a new key restarts the time
  text: string;
  bad?: boolean;
}

/** A status line shown for 2.6 s; a new message replaces it and starts the time again. */
export function Toast({ message }: { message: ToastMessage | null | undefined }) {
  const [shown, setShown] = useState<ToastMessage | null>(null);
  useEffect(() => {
    if (!message) return;
    setShown(message);
    const timer = setTimeout(() => setShown(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [message?.key]);
  if (!shown) return null;
  return (
    <div key={shown.key} class={shown.bad ? 'p5-toast bad' : 'p5-toast'} role="status">
      {shown.bad ? null : <Icon name="check" size={14} />}
      {shown.text}
    </div>
  );
}
