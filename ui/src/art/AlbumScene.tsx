// The picture of the long jobs: Marmix leaning over a stack of albums. The
// form sets what the paws and arms do: `scan` turns a page, `sort` stacks
// prints, `compare` holds two prints up under a magnifying glass. Motions are
// in the style sheet, each about a point given in the scene's own units.
import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';
import { MascotHead, MASCOT_VIEW_BOX } from './head';

export type SceneForm = 'scan' | 'compare' | 'sort';

const PICTURES = [
  ['#9FC5E8', '#6AA36F'],
  ['#F2B880', '#C9674F'],
  ['#BFE0EA', '#4E8FA8'],
  ['#F4C7C3', '#B7736A'],
] as const;

/** A white print with a two-band picture, centred on (x, y). */
function Print({ x, y, w, h, turn = 0, look = 0, class: cls }: { x: number; y: number; w: number; h: number; turn?: number; look?: number; class?: string }) {
  const [sky, ground] = PICTURES[look % PICTURES.length];
  const m = Math.max(2, w * 0.08);
  const pw = w - 2 * m;
  const ph = h - 2 * m - m;
  return (
    <g class={cls} transform={`translate(${x} ${y}) rotate(${turn})`}>
      <rect x={-w / 2} y={-h / 2} width={w} height={h} rx={2} fill="#FFFDF7" stroke="#D9CFBC" stroke-width={1.5} />
      <rect x={-w / 2 + m} y={-h / 2 + m} width={pw} height={ph * 0.6} fill={sky} />
      <rect x={-w / 2 + m} y={-h / 2 + m + ph * 0.6} width={pw} height={ph * 0.4} fill={ground} />
    </g>
  );
}

function Paw({ x, y, class: cls }: { x: number; y: number; class?: string }) {
  return (
    <g class={cls} transform={`translate(${x} ${y})`}>
      <ellipse cx={0} cy={0} rx={20} ry={13} fill="#687783" stroke="#B9CDD6" stroke-width={1.5} />
      <path d="M-8 -4 L-9 6 M0 -6 L0 7 M8 -4 L9 6" stroke="#4B5863" stroke-width={1.6} stroke-linecap="round" />
    </g>
  );
}

function Album({ y, h, color, label }: { y: number; h: number; color: string; label: string }) {
  return (
    <g>
      <rect x={338} y={y} width={214} height={h} rx={6} fill={color} />
      <rect x={540} y={y + 5} width={10} height={h - 10} rx={2} fill="#F3EAD8" />
      <rect x={420} y={y + h / 2 - 6} width={44} height={12} rx={2} fill={label} />
    </g>
  );
}

export function AlbumScene({ form, width = 300, children }: { form: SceneForm; width?: number; children?: ComponentChildren }) {
  const id = `sc${useId().replace(/[^A-Za-z0-9]/g, '')}`;
  const fur = `url(#${id}-fur)`;
  return (
    <div class={`album-scene is-${form}`} aria-hidden="true">
      <svg class="scene-art" viewBox="0 0 640 512" width={width} height={(width * 512) / 640} focusable="false">
        <defs>
          <linearGradient id={`${id}-fur`} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stop-color="#B9C2C8" />
            <stop offset="0.55" stop-color="#919DA7" />
            <stop offset="1" stop-color="#687783" />
          </linearGradient>
        </defs>
        <ellipse cx={330} cy={478} rx={230} ry={16} fill="#000" fill-opacity={0.22} />

        <g class="scene-tail">
          <path d="M215 400 C150 430 92 400 96 332 C100 278 160 262 176 304" fill="none" stroke="#C7D6DE" stroke-opacity={0.35} stroke-width={62} stroke-linecap="round" />
          <path d="M215 400 C150 430 92 400 96 332 C100 278 160 262 176 304" fill="none" stroke={fur} stroke-width={56} stroke-linecap="round" />
          <path d="M215 400 C150 430 92 400 96 332 C100 278 160 262 176 304" fill="none" stroke="#34424F" stroke-width={56} stroke-dasharray="12 40" stroke-dashoffset={-30} />
          <circle cx={176} cy={304} r={22} fill="#34424F" />
          <path d="M200 392 C150 410 112 386 114 336" fill="none" stroke="#fff" stroke-opacity={0.25} stroke-width={3} stroke-linecap="round" />
        </g>

        <g class="scene-body">
          <ellipse cx={230} cy={452} rx={52} ry={26} fill="#687783" />
          <path d="M150 452 C128 372 170 300 252 282 C322 266 398 270 432 300 L430 340 C392 352 372 404 376 468 L172 474 C160 468 154 462 150 452 Z" fill={fur} stroke="#B9CDD6" stroke-width={2} stroke-linejoin="round" />
          <path d="M262 456 C240 404 256 336 312 318 C350 310 372 330 366 370 C360 410 344 446 330 462 Z" fill="#F2F3EE" fill-opacity={0.95} />
          <ellipse cx={320} cy={462} rx={44} ry={18} fill={fur} stroke="#B9CDD6" stroke-width={1.5} />
          <path d="M300 466 L300 474 M316 467 L316 476 M332 466 L332 474" stroke="#4B5863" stroke-width={1.6} stroke-linecap="round" />
        </g>

        <g class="scene-shoebox">
          <Print class="fan fan-1" x={574} y={366} w={44} h={56} turn={-16} look={0} />
          <Print class="fan fan-2" x={592} y={360} w={44} h={56} turn={4} look={1} />
          <Print class="fan fan-3" x={610} y={368} w={44} h={56} turn={18} look={3} />
          <rect x={548} y={384} width={88} height={90} rx={5} fill="#D9A35A" />
          <rect x={548} y={384} width={88} height={16} rx={4} fill="#C48D45" />
          <rect x={572} y={424} width={40} height={20} rx={3} fill="#F3E3C3" />
        </g>

        <g class="scene-albums">
          <Album y={424} h={52} color="#8E4A3A" label="#F3EAD8" />
          <Album y={376} h={48} color="#2F5D7C" label="#F3EAD8" />
          <Album y={332} h={44} color="#C98B3A" label="#F3EAD8" />
          <path d="M326 330 L446 318 L560 330 L556 342 L446 334 L330 342 Z" fill="#7A3B2E" />
          <path d="M336 326 L440 274 L446 318 L338 334 Z" fill="#FBF5E6" />
          <path d="M446 318 L440 274 L552 262 L556 326 Z" fill="#F6EEDA" />
          <path d="M440 274 L446 318" stroke="#D8CBB0" stroke-width={2} />
          <Print x={364} y={322} w={26} h={20} turn={-10} look={0} />
          <Print x={404} y={318} w={26} h={20} turn={-8} look={1} />
          <Print x={480} y={286} w={30} h={24} turn={-6} look={2} />
          <Print x={522} y={296} w={30} h={24} turn={-4} look={3} />
        </g>

        {form === 'sort' ? (
          <g class="scene-stacks">
            {[0, 1, 2, 3].map((i) => (
              <Print key={`l${i}`} x={386 - i} y={300 - i * 4} w={34} h={28} turn={-20 + i * 3} look={i} />
            ))}
            {[0, 1, 2].map((i) => (
              <Print key={`r${i}`} x={500 + i} y={290 - i * 4} w={34} h={28} turn={-4 + i * 4} look={i + 1} />
            ))}
            <Print class="scene-landing" x={502} y={278} w={34} h={28} turn={2} look={3} />
          </g>
        ) : null}

        {form === 'scan' ? (
          <g class="scene-page">
            <path d="M446 318 L440 274 L552 262 L556 326 Z" fill="#FFFAEE" stroke="#E3D6BB" stroke-width={1.5} />
            <Print x={498} y={294} w={40} h={32} turn={-4} look={2} />
          </g>
        ) : null}

        <g class="scene-lean">
          {form === 'compare' ? (
            <g class="scene-arms-up">
              <path d="M352 300 C330 260 300 220 292 176" fill="none" stroke={fur} stroke-width={30} stroke-linecap="round" />
              <path d="M470 300 C510 262 560 226 566 180" fill="none" stroke={fur} stroke-width={30} stroke-linecap="round" />
            </g>
          ) : (
            <g class="scene-arms">
              <path d="M350 306 C370 300 384 300 396 304" fill="none" stroke={fur} stroke-width={30} stroke-linecap="round" />
              <path d="M420 300 C470 290 500 290 520 292" fill="none" stroke={fur} stroke-width={30} stroke-linecap="round" />
            </g>
          )}
          <g transform="rotate(12 423 197)">
            <svg x={316} y={96} width={214} height={202} viewBox={MASCOT_VIEW_BOX} overflow="visible" class="scene-head">
              <MascotHead id={`${id}-h`} />
            </svg>
          </g>
        </g>

        {form !== 'compare' ? (
          <g class="scene-paws">
            <Paw x={398} y={306} class="scene-paw-left" />
            <Paw x={528} y={288} class="scene-paw-right" />
          </g>
        ) : null}

        {form === 'compare' ? (
          <g class="scene-compare">
            <Print class="held held-left" x={290} y={150} w={70} h={86} turn={-8} look={0} />
            <Print class="held held-right" x={570} y={150} w={70} h={86} turn={7} look={0} />
            <g class="scene-glass" transform="translate(430 190)">
              <path d="M22 22 L52 56" stroke="#6B4A2B" stroke-width={12} stroke-linecap="round" />
              <circle cx={0} cy={0} r={32} fill="#DDEFF6" fill-opacity={0.55} stroke="#E0A949" stroke-width={7} />
            </g>
          </g>
        ) : null}
      </svg>
      {children}
    </div>
  );
}

/** The small pictures of the tidy-up celebration, each in a 24-unit square. */
export function TidyPicture({ kind, size = 24 }: { kind: 'portrait' | 'sunset' | 'film' | 'album'; size?: number }) {
  return (
    <svg class={`tidy-pic tidy-${kind}`} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {kind === 'portrait' ? (
        <g>
          <rect x={5} y={2} width={14} height={20} rx={1.5} fill="#fff" stroke="#b9ad97" />
          <rect x={7} y={4} width={10} height={9} fill="#9fc5e8" />
          <rect x={7} y={13} width={10} height={5} fill="#6aa36f" />
        </g>
      ) : kind === 'sunset' ? (
        <g>
          <rect x={2} y={5} width={20} height={14} rx={1.5} fill="#fff" stroke="#b9ad97" />
          <rect x={4} y={7} width={16} height={6} fill="#f2b880" />
          <circle cx={15} cy={11} r={2.2} fill="#e8a13a" />
          <rect x={4} y={13} width={16} height={4} fill="#c9674f" />
        </g>
      ) : kind === 'film' ? (
        <g>
          <rect x={2} y={6} width={20} height={12} rx={1} fill="#3a3330" />
          {[4, 8, 12, 16, 20].map((x) => (
            <g key={x} fill="#efe6d6">
              <rect x={x - 1} y={7} width={1.6} height={1.4} />
              <rect x={x - 1} y={15.6} width={1.6} height={1.4} />
            </g>
          ))}
          <rect x={4} y={9.5} width={7} height={5} fill="#c98b3a" fill-opacity={0.8} />
          <rect x={13} y={9.5} width={7} height={5} fill="#7b8fb0" fill-opacity={0.8} />
        </g>
      ) : (
        <g>
          <rect x={3} y={3} width={17} height={18} rx={2} fill="#8e4a3a" stroke="#5e2f24" />
          <rect x={19} y={5} width={2.5} height={14} fill="#f3ead8" />
          <rect x={7} y={9} width={9} height={4} rx={0.8} fill="#e0a949" />
        </g>
      )}
    </svg>
  );
}
