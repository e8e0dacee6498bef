// Added to the page by photo-marmix-check when PM_WINDOW_CHECK names this file
// (tests only). Drives the real page and host, posting each finding to the
// host, which prints it as one JSON line.
(() => {
  const host = window.webkit.messageHandlers.pmcheck;
  const pm = window.webkit.messageHandlers.pm;
  const say = (m) => host.postMessage(m);
  const check = (name, pass, got) => say({ print: { check: name, pass: !!pass, got: got === undefined ? null : got } });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond, ms) => {
    for (let t = 0; t < ms; t += 50) {
      if (cond()) return true;
      await sleep(50);
    }
    return cond();
  };
  // Key order is not kept when messages cross to the host: compare sorted.
  const canon = (v) => JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x));
  const call = async (cmd, args) => {
    const reply = await pm.postMessage({ cmd, args });
    return typeof reply === 'string' ? JSON.parse(reply) : reply;
  };
  // Width and height from a JPEG's frame header: what the pixels are, before
  // any orientation tag a viewer might honour.
  const jpegSize = (b) => {
    if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return null;
    for (let i = 2; i + 9 < b.length; ) {
      if (b[i] !== 0xff) return null;
      const marker = b[i + 1];
      if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) return [(b[i + 7] << 8) | b[i + 8], (b[i + 5] << 8) | b[i + 6]];
      i += 2 + ((b[i + 2] << 8) | b[i + 3]);
    }
    return null;
  };
  const PHOTOS = '@PHOTOS@';

  async function run() {
    const root = document.getElementById('root');
    const drawn = await until(() => root && root.childElementCount > 0, 20000);
    check('page drawn from the table', drawn && location.href === 'app://localhost/index.html', location.href);
    check('page title', document.title === 'Photo Marmix', document.title);
    say({ print: { rendered: true } });
    await sleep(3000);  // the runner takes its screenshot now
    const sheets = [...document.styleSheets].map((x) => x.href);
    check('style sheet loaded', sheets.some((h) => /\/assets\/index-.*\.css$/.test(h || '')), sheets);
    const body = getComputedStyle(document.body);
    check('style sheet applied', body.marginTop === '0px', [body.marginTop, body.backgroundColor]);
    check('viewport is the window', innerWidth === 1100 && innerHeight === 720, [innerWidth, innerHeight]);
    say({ window_size: true });

    const rows = [
      ['a command answers its exact error text', 'open_url', { url: 'http://example.com/' }, { err: 'not_https' }],
      ['a command without its argument', 'log_ui', { level: 'error' }, null],
      ['the version', 'plugin:app|version', {}, { ok: '0.9.1' }],
      ['a message box is refused', 'plugin:dialog|message', { message: 'hi' }, { err: 'platform call `plugin:dialog|message` is not allowed' }],
      ['exiting is refused', 'plugin:process|exit', { code: 0 }, { err: 'platform call `plugin:process|exit` is not allowed' }],
      ['setting the title is refused', 'plugin:window|set_title', { value: 'x' }, { err: 'platform call `plugin:window|set_title` is not allowed' }],
    ];
    for (const [name, cmd, args, want] of rows) {
      const got = await call(cmd, args);
      const pass = want === null ? typeof got.err === 'string' && got.err.startsWith('invalid args `message` for command `log_ui`') : canon(got) === canon(want);
      check(name, pass, got);
    }
    const malformed = await pm.postMessage('not a call');
    check('a malformed call is answered', typeof malformed === 'string' && JSON.parse(malformed).err !== undefined, malformed);

    // Events arrive as arguments: text that would break out of a script
    // string arrives intact.
    const payload = { text: "</script><b>x</b> \"q\" ' \\ \u2028 ${1}", n: [1, null, true] };
    let seen = null;
    const prev = window.__pmEvent;
    window.__pmEvent = (name, p) => {
      if (name === 'check-event') seen = p;
      else if (prev) prev(name, p);
    };
    say({ emit: { name: 'check-event', payload } });
    await until(() => seen !== null, 5000);
    check('an emitted event reaches the page', canon(seen) === canon(payload), seen);
    window.__pmEvent = prev;

    let evalBlocked = false;
    try {
      eval('1');
    } catch (e) {
      evalBlocked = true;
    }
    check('the policy forbids eval', evalBlocked);
    const index = await fetch('/');
    check('index carries the policy', index.status === 200 && (index.headers.get('content-security-policy') || '').startsWith("default-src 'self'; script-src 'self'"), index.headers.get('content-security-policy'));
    const rows404 = ['/no-such-file.js', '/card/x.png'];
    for (const p of rows404) {
      const r = await fetch(p);
      check('not in the table: ' + p, r.status === 404, r.status);
    }

    // The one photo of the runner's tree: the first run scans it through
    // the bridge, the second finds it scanned. A fresh job database gives
    // its file the id 1.
    let summary = (await call('scan_summary', {})).ok;
    if (!summary) {
      const added = await call('add_source', { path: PHOTOS });
      const started = await call('start_scan', {});
      let ended = false;
      for (let t = 0; t < 60000 && !ended; t += 100) {
        await sleep(100);
        ended = (await call('scan_running', {})).ok === false;
      }
      summary = (await call('scan_summary', {})).ok;
      if (!ended || !summary) check('the scan ran', false, [added, started, ended]);
    }
    check('the photo is scanned', summary && summary.summary.files === 1, summary && summary.summary);
    const thumb = await fetch('/thumb/1?v=check');
    const type = thumb.headers.get('content-type') || '';
    const bytes = new Uint8Array(await thumb.arrayBuffer());
    check('a scanned photo has a thumbnail', thumb.status === 200 && /^image\//.test(type) && bytes.length > 0, [thumb.status, type, bytes.length]);
    const pixels = jpegSize(bytes);
    check('the thumbnail is stored upright', pixels !== null && pixels[1] > pixels[0], pixels);
    const img = new Image();
    img.src = '/thumb/1?v=check';
    const shown = await img.decode().then(() => [img.naturalWidth, img.naturalHeight], (e) => String(e));
    check('the thumbnail shows upright', Array.isArray(shown) && shown[1] > shown[0], shown);
    for (const [name, p] of [
      ['a file that is not in the job has no thumbnail', '/thumb/999999?v=check'],
      ['a card that was never made is not found', '/card/card-1-2.png'],
    ]) {
      const r = await fetch(p);
      check(name, r.status === 404, r.status);
    }
    const logo = await (await fetch('/logo.svg')).text();
    const icon = await (await fetch('/favicon.svg')).text();
    check('logo and page icon are the same bytes', logo.length > 0 && logo === icon, logo.length);

    const opened = window.open('https://example.com/', '_blank');
    check('no new windows', opened === null, String(opened));

    const key = 'pm.window-check';
    const found = localStorage.getItem(key);
    if (found === null) {
      const token = String(Date.now()) + Math.random().toString(16).slice(2);
      localStorage.setItem(key, token);
      say({ print: { stored: token } });
    } else {
      say({ print: { found } });
    }

    say({ resize: [400, 300] });
    await sleep(700);
    say({ window_size: true });

    // Last: a foreign navigation must leave the page where it is.
    location.href = 'https://example.com/';
    await sleep(1500);
    check('a foreign navigation is refused', location.href === 'app://localhost/index.html', location.href);
    say({ quit: 0 });
  }

  run().catch((e) => {
    check('the check script ran', false, String(e && e.stack ? e.stack : e));
    say({ quit: 1 });
  });
})();
