// The card maker: the receipt, the certificate or the life map as a PNG in
// two sizes, with up to four of the person's photos. The host draws every
// card; the panel keeps the newest preview and saves where the person picks.
import { useEffect, useRef, useState } from 'preact/hooks';
import { gameCommands, safetyCommands } from '../../bridge/commands';
import { saveDialog } from '../../bridge/platform';
import { cardUrl } from '../../bridge/urls';
import { Thumb } from '../../components/Thumb';
import { Toast, type ToastMessage } from '../../components/Toast';
import { Icon } from '../../icons/Icon';
import type { IconName } from '../../icons/shapes';
import {
  CARD_SIZES,
  cardOptions,
  COLLAGE_CHOICES,
  collageIds,
  MAX_PICKS,
  NewestWins,
  optionsKey,
  refusalSentence,
  startChoices,
  suggestedName,
  togglePick,
  type CardKind,
  type CardSize,
  type PanelChoices,
} from '../../lib/cards';
import { play } from '../../lib/sound';
import { T } from '../../lib/texts';
import { FILE_MANAGER } from './rules';

const KINDS: ReadonlyArray<[CardKind, string, IconName]> = [
  ['receipt', 'Receipt', 'receipt'],
  ['certificate', 'Certificate', 'award'],
  ['life_map', 'Life map', 'map'],
];
const SIZES: ReadonlyArray<[CardSize, string]> = [
  ['portrait', 'Portrait'],
  ['wide', 'Wide'],
];

interface ShareCardProps {
  planIds: readonly string[];
  /** The life map's year, sent only for the life-map card. */
  year: number | null;
  kind?: CardKind;
  /** Counts the page's requests for `kind`: asking again turns the panel back to it. */
  turn?: number;
}

type Action = 'save' | 'copy' | 'share';

export function ShareCard({ planIds, year, kind = 'receipt', turn = 0 }: ShareCardProps) {
  const [choices, setChoices] = useState<PanelChoices>(() => startChoices(kind));
  const [picture, setPicture] = useState<string | null>(null);
  const [rendering, setRendering] = useState(false);
  const [acting, setActing] = useState(false);
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const [photos, setPhotos] = useState<number[] | null>(null);
  const loadingPhotos = useRef(false);
  const renders = useRef(new NewestWins());
  const toasts = useRef(0);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // The page's kind wins whenever it asks for one ("Make it a card").
  useEffect(() => setChoices((c) => (c.kind === kind ? c : { ...c, kind })), [kind, turn]);

  const options = cardOptions(choices, planIds, year);
  const key = optionsKey(options);
  const show = (text: string, bad: boolean) => setToast({ key: ++toasts.current, text, bad });

  useEffect(() => {
    const request = renders.current.start();
    setRendering(true);
    safetyCommands.renderCard(options).then(
      (image) => {
        if (!live.current || !renders.current.isNewest(request)) return;
        setPicture(image.path);
        setRendering(false);
      },
      (failure) => {
        if (!live.current || !renders.current.isNewest(request)) return;
        show(refusalSentence(failure), true);
        setRendering(false);
      },
    );
  }, [key]);

  useEffect(() => {
    if (!choices.collage || photos !== null || loadingPhotos.current) return;
    loadingPhotos.current = true;
    gameCommands
      .photos(COLLAGE_CHOICES, 0)
      .then(collageIds, () => [])
      .then((ids) => {
        loadingPhotos.current = false;
        if (live.current) setPhotos(ids);
      });
  }, [choices.collage, photos]);

  const choose = (change: Partial<PanelChoices>) => {
    setChoices((c) => ({ ...c, ...change }));
    play('tick');
  };
  const pick = (fileId: number) => {
    setChoices((c) => ({ ...c, picked: togglePick(c.picked, fileId) }));
    play('tick');
  };

  const fm = T(FILE_MANAGER);
  const act = async (action: Action) => {
    setActing(true);
    try {
      let done: string;
      if (action === 'copy') {
        await safetyCommands.copyCard(options);
        done = T('Copied. Paste it anywhere.');
      } else {
        const path = await saveDialog({
          defaultPath: suggestedName(choices.kind, choices.size),
          filters: [{ name: T('PNG'), extensions: ['png'] }],
        });
        if (path === null) return;
        if (action === 'save') {
          await safetyCommands.saveCard(options, path);
          done = T('Saved');
        } else {
          await safetyCommands.shareCard(options, path);
          done = T('Saved and shown in {fm}', { fm });
        }
      }
      if (!live.current) return;
      show(done, false);
      play('keep');
    } catch (failure) {
      if (!live.current) return;
      show(refusalSentence(failure), true);
      play('error');
    } finally {
      if (live.current) setActing(false);
    }
  };

  const busy = rendering || acting;
  const size = CARD_SIZES[choices.size];
  return (
    <section class="card p5-share" aria-label={T('Share card')}>
      <div class="p5-share-top">
        <div class="p5-choice">
          <span class="small muted">{T('Card')}</span>
          <div class="seg" role="radiogroup" aria-label={T('Card')}>
            {KINDS.map(([k, label, icon]) => (
              <button
                key={k}
                type="button"
                role="radio"
                aria-checked={choices.kind === k}
                class={choices.kind === k ? 'on' : ''}
                onClick={() => choose({ kind: k })}
              >
                <span class="p5-seg-label">
                  <Icon name={icon} size={14} />
                  {T(label)}
                </span>
              </button>
            ))}
          </div>
        </div>
        <div class="p5-choice">
          <span class="small muted">{T('Size')}</span>
          <div class="seg" role="radiogroup" aria-label={T('Size')}>
            {SIZES.map(([s, label]) => (
              <button
                key={s}
                type="button"
                role="radio"
                aria-checked={choices.size === s}
                class={choices.size === s ? 'on' : ''}
                onClick={() => choose({ size: s })}
              >
                {T(label)}
                <small>{`${CARD_SIZES[s].width}\u00d7${CARD_SIZES[s].height}`}</small>
              </button>
            ))}
          </div>
        </div>
      </div>

      <div class={`p5-card-preview ${choices.size}${rendering ? ' busy' : ''}`} aria-busy={rendering}>
        {picture ? (
          <img key={picture} src={cardUrl(picture)} alt={T('Card preview')} draggable={false} width={size.width} height={size.height} />
        ) : (
          <span class="p5-card-wait" aria-hidden="true">
            <Icon name="picture" size={40} />
          </span>
        )}
      </div>

      <div class="p5-collage-toggle">
        <button
          type="button"
          role="switch"
          aria-checked={choices.collage}
          aria-label={T('Include a collage')}
          class={choices.collage ? 'switch on' : 'switch'}
          onClick={() => choose({ collage: !choices.collage })}
        />
        <span>
          <b>{T('Include a collage')}</b>
          <span class="small muted">
            {T('Off by default. Pick up to {n} photos to put on the card; nothing else from your library is used.', { n: MAX_PICKS })}
          </span>
        </span>
      </div>

      {choices.collage ? <Picker photos={photos} picked={choices.picked} pick={pick} /> : null}

      <div class="actions p5-share-actions">
        <button type="button" class="btn primary" disabled={busy} onClick={() => void act('save')}>
          <Icon name="download" size={16} />
          {T('Save PNG')}
        </button>
        <button type="button" class="btn soft" disabled={busy} onClick={() => void act('copy')}>
          <Icon name="copy" size={16} />
          {T('Copy')}
        </button>
        <button type="button" class="btn ghost" disabled={busy} onClick={() => void act('share')}>
          <Icon name="folder" size={16} />
          {T('Save & show in {fm}', { fm })}
        </button>
      </div>
      <Toast message={toast} />
    </section>
  );
}

function Picker({ photos, picked, pick }: { photos: number[] | null; picked: readonly number[]; pick(id: number): void }) {
  if (photos === null) return <p class="p5-card-wait small muted">{T('Finding a few photos\u2026')}</p>;
  if (!photos.length) return <p class="small muted">{T('No photos to pick from yet.')}</p>;
  const full = picked.length >= MAX_PICKS;
  return (
    <div class="p5-pick-wrap">
      <div class="p5-picker">
        {photos.map((id) => {
          const place = picked.indexOf(id);
          const on = place >= 0;
          return (
            <button
              key={id}
              type="button"
              class={on ? 'p5-pick on' : 'p5-pick'}
              aria-pressed={on}
              aria-label={on ? T('Photo, picked {n}', { n: place + 1 }) : T('Photo')}
              disabled={!on && full}
              onClick={() => pick(id)}
            >
              <Thumb fileId={id} />
              {on ? <span class="p5-pick-n">{place + 1}</span> : null}
            </button>
          );
        })}
      </div>
      <p class="small muted">{T('{a} of {b} picked', { a: picked.length, b: MAX_PICKS })}</p>
    </div>
  );
}
