// The mascot's head, drawn once in a 512-unit square and reused by the page's
// mascot, the logo and the static picture files. `id` keeps the gradients of
// several drawings on one page apart; `amberEyes` gives the logo's flat irises.

export const MASCOT_VIEW_BOX = '70 80 372 352';

const PALE = ['#FAFAF4', '#CDD5D7'] as const;

function mirror(d: string): string {
  // Mirrors an absolute path across x = 256 (every x is the first of a pair).
  let i = 0;
  return d.replace(/-?\d+(\.\d+)?/g, (n) => (i++ % 2 === 0 ? String(512 - Number(n)) : n));
}

const EAR = 'M118 214 C108 170 112 124 128 94 C160 108 196 130 222 156 C190 170 150 190 118 214 Z';
const INNER_EAR = 'M134 190 C128 160 130 134 138 116 C160 128 180 142 196 158 C174 168 152 178 134 190 Z';
const HEAD =
  'M256 128 C330 128 388 158 404 226 C412 262 414 292 431 326 C420 330 410 330 400 328 ' +
  'C406 346 410 358 420 374 C408 376 398 374 388 370 C356 404 308 421 256 421 ' +
  'C204 421 156 404 124 370 C114 374 104 376 92 374 C102 358 106 346 112 328 ' +
  'C102 330 92 330 81 326 C98 292 100 262 108 226 C124 158 182 128 256 128 Z';
const STRIPE = 'M244 134 Q256 128 268 134 L262 236 Q256 248 250 236 Z';
const BROW = 'M160 206 C170 188 200 182 222 192 C214 206 190 214 160 206 Z';
const EYE_FUR = 'M140 266 C140 232 170 214 202 216 C232 218 248 240 246 268 C244 298 218 312 192 310 C162 308 140 294 140 266 Z';
const BROW_LINE = 'M166 228 Q192 214 220 226';
const MUZZLE = 'M256 288 C302 288 338 316 338 350 C338 386 300 404 256 404 C212 404 174 386 174 350 C174 316 210 288 256 288 Z';
const NOSE = 'M232 306 Q256 296 280 306 Q286 314 274 326 L263 335 Q256 340 249 335 L238 326 Q226 314 232 306 Z';

function Eye({ cx, id }: { cx: number; id: string }) {
  return (
    <g>
      <circle cx={cx} cy={264} r={29} fill="#15212B" />
      <circle cx={cx} cy={264} r={24} fill={`url(#${id}-iris)`} />
      <circle cx={cx} cy={264} r={11.5} fill="#0B1218" />
      <circle cx={cx + 8} cy={255} r={7} fill="#FFFDF4" />
      <circle cx={cx - 7} cy={273} r={3.2} fill="#FFFDF4" fill-opacity={0.85} />
    </g>
  );
}

export function MascotHead({ id, amberEyes = false }: { id: string; amberEyes?: boolean }) {
  return (
    <g class="marmix-head">
      <defs>
        <linearGradient id={`${id}-pale`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color={PALE[0]} />
          <stop offset="1" stop-color={PALE[1]} />
        </linearGradient>
        <linearGradient id={`${id}-fur`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#B9C2C8" />
          <stop offset="0.48" stop-color="#919DA7" />
          <stop offset="1" stop-color="#687783" />
        </linearGradient>
        <linearGradient id={`${id}-mask`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#56626D" />
          <stop offset="1" stop-color="#394653" />
        </linearGradient>
        {amberEyes ? (
          <linearGradient id={`${id}-iris`} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stop-color="#C38B42" />
            <stop offset="1" stop-color="#EAC881" />
          </linearGradient>
        ) : (
          <radialGradient id={`${id}-iris`} cx="0.42" cy="0.38" r="0.62">
            <stop offset="0" stop-color="#F6D58E" />
            <stop offset="0.6" stop-color="#E0A949" />
            <stop offset="1" stop-color="#A86F24" />
          </radialGradient>
        )}
        <linearGradient id={`${id}-nose`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#26323C" />
          <stop offset="1" stop-color="#090F16" />
        </linearGradient>
      </defs>
      <g fill={`url(#${id}-pale)`} stroke="#C7D6DE" stroke-width={2} stroke-linejoin="round">
        <path d={EAR} />
        <path d={mirror(EAR)} />
      </g>
      <g fill="#34424F">
        <path d={INNER_EAR} />
        <path d={mirror(INNER_EAR)} />
      </g>
      <path d={HEAD} fill={`url(#${id}-fur)`} stroke="#B9CDD6" stroke-width={2} stroke-linejoin="round" />
      <path d={STRIPE} fill="#74838E" fill-opacity={0.65} />
      <g fill={`url(#${id}-pale)`}>
        <path d={BROW} />
        <path d={mirror(BROW)} />
      </g>
      <g fill={`url(#${id}-mask)`}>
        <path d={EYE_FUR} />
        <path d={mirror(EYE_FUR)} />
      </g>
      <g class="marmix-eyes">
        <Eye cx={194} id={id} />
        <Eye cx={318} id={id} />
        <g fill="none" stroke="#26343F" stroke-opacity={0.7} stroke-width={4} stroke-linecap="round">
          <path d={BROW_LINE} />
          <path d={mirror(BROW_LINE)} />
        </g>
      </g>
      <path d={MUZZLE} fill={`url(#${id}-pale)`} />
      <path d={NOSE} fill={`url(#${id}-nose)`} stroke="#15212B" stroke-width={1.5} stroke-linejoin="round" />
      <path d="M244 307 Q256 302 268 306" fill="none" stroke="#7C8991" stroke-opacity={0.6} stroke-width={2.5} stroke-linecap="round" />
      <path d="M256 339 L256 354" stroke="#52606A" stroke-width={3} stroke-linecap="round" />
      <path d="M230 356 Q256 348 282 356 Q278 386 256 388 Q234 386 230 356 Z" fill="#2B2430" />
      <path d="M242 374 Q256 362 270 374 Q266 386 256 387 Q246 386 242 374 Z" fill="#E98C8C" />
    </g>
  );
}

/** The logo: the head on a rounded dark square. */
export function LogoDrawing({ id }: { id: string }) {
  return (
    <>
      <defs>
        <linearGradient id={`${id}-tile`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#20364C" />
          <stop offset="1" stop-color="#0C1728" />
        </linearGradient>
      </defs>
      <rect width={512} height={512} rx={108} fill={`url(#${id}-tile)`} />
      <rect x={9} y={9} width={494} height={494} rx={101} fill="none" stroke="#61758A" stroke-opacity={0.22} stroke-width={2} />
      <MascotHead id={id} amberEyes />
    </>
  );
}
