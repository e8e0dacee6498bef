// Adding a source by typing its path, for places a picker cannot reach
// easily (a mounted disk deep in /media, a path copied from a terminal).
import { useState } from 'preact/hooks';
import { Icon } from '../../icons/Icon';
import { T } from '../../lib/texts';

interface PathFieldProps {
  disabled: boolean;
  /** Resolves true when the path was added; the field then empties. */
  add: (path: string) => Promise<boolean>;
}

export function PathField({ disabled, add }: PathFieldProps) {
  const [path, setPath] = useState('');
  const [busy, setBusy] = useState(false);
  const blank = path.trim() === '';
  const submit = async (e: Event) => {
    e.preventDefault();
    if (blank || busy || disabled) return;
    setBusy(true);
    try {
      // The back end trims and checks the path; it is sent as typed.
      if (await add(path)) setPath('');
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="path-field" onSubmit={submit}>
      <label class="small muted" for="import-path">
        {T('Or type a path')}
      </label>
      <input
        id="import-path"
        class="mono"
        type="text"
        spellcheck={false}
        autocomplete="off"
        value={path}
        disabled={disabled}
        onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
      />
      <button type="submit" class="btn soft small" disabled={disabled || blank || busy}>
        <Icon name="plus" size={16} />
        {T('Add')}
      </button>
    </form>
  );
}
