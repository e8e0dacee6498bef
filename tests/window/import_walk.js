// Added to the page by photo-marmix-check when PM_WINDOW_CHECK names this file
// (tests only; run_import_walk.sh fills in the two tree paths). Walks the
// Import step as a person would: a typed path that is refused, the small
// tree added and scanned to its summary, the big tree added and its scan
// cancelled. Asks the runner for a screenshot at each state.
(() => {
  const SMALL = '@SMALL@';
  const BIG = '@BIG@';
  const host = window.webkit.messageHandlers.pmcheck;
  const say = (m) => host.postMessage(m);
  const check = (name, pass, got) => say({ print: { check: name, pass: !!pass, got: got === undefined ? null : got } });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond, ms) => {
    for (let t = 0; t < ms; t += 50) {
      if (cond()) return true;
      await sleep(50);
    }
    return !!cond();
  };
  const q = (s) => document.querySelector(s);
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text && b.offsetParent !== null);
  const shot = async (name) => {
    say({ print: { shot: name } });
    await sleep(1500); // the runner takes it now
  };
  const visibleText = () => document.body.innerText;
  // What a person must never read: bare codes and system error texts.
  const RAW = /\b(not_absolute|not_found|not_allowed|not_a_folder|unknown_source|busy)\b|os error|errno|No such file or directory|invalid args/;

  /** Problems of the layout: the top bar on one row, nothing pushed sideways or cut. */
  const layoutProblems = () => {
    const found = [];
    const bar = q('.topbar');
    if (!bar) found.push('no top bar');
    else {
      const mids = [...bar.children].map((k) => {
        const r = k.getBoundingClientRect();
        return (r.top + r.bottom) / 2;
      });
      if (mids.some((m) => Math.abs(m - mids[0]) > 4)) found.push('top bar is not one row');
      for (const li of bar.querySelectorAll('.stepper > li')) if (li.getBoundingClientRect().height > 34) found.push('a step wraps');
    }
    if (document.documentElement.scrollWidth > innerWidth) found.push(`page scrolls sideways (${document.documentElement.scrollWidth} > ${innerWidth})`);
    for (const el of document.querySelectorAll('.import button, .import .src-name, .import .tag, .import .meter-row > span')) {
      if (el.scrollWidth > el.clientWidth + 1) found.push(`cut: ${el.className || el.tagName} "${el.textContent.trim().slice(0, 40)}"`);
    }
    const RAWTEXT = visibleText();
    if (RAW.test(RAWTEXT)) found.push(`raw text shown: ${RAWTEXT.match(RAW)[0]}`);
    return found;
  };
  const looks = async (name) => {
    await shot(name);
    const problems = layoutProblems();
    check(`${name}: laid out at ${innerWidth} px`, problems.length === 0, problems);
  };

  const typePath = async (path) => {
    const input = q('.path-field input');
    input.value = path;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await sleep(50);
    q('.path-field').requestSubmit();
  };
  const filesSeen = () => {
    const m = /([\d,.\s\u00a0\u202f]+) files seen/.exec(q('.scan-meter')?.textContent ?? '');
    return m ? Number(m[1].replace(/\D/g, '')) : null;
  };

  async function run() {
    check('the Import step is shown', await until(() => q('.import'), 20000));
    // A first start greets with the welcome: close it as a person would.
    if (await until(() => button('Skip'), 3000)) button('Skip').click();
    check('the welcome closes', await until(() => !q('.modal'), 3000));
    check('no source yet', await until(() => q('.src.empty'), 5000));
    check('Scan is disabled with no source', button('Scan')?.disabled === true);
    await looks('1100-empty');

    say({ resize: [860, 720] });
    await sleep(800);
    check('the window is 860 wide', innerWidth === 860, innerWidth);

    await typePath('Photos');
    check('a relative path is refused in words', await until(() => /Pick a folder or a full path\./.test(q('.err-note')?.textContent ?? ''), 5000), q('.err-note')?.textContent);
    await typePath(SMALL + '/no-such-folder');
    check('a missing folder is explained', await until(() => /no file or folder at that path/.test(q('.err-note')?.textContent ?? ''), 5000), q('.err-note')?.textContent);
    await looks('860-error');

    await typePath(SMALL);
    check('the small tree is listed', await until(() => [...document.querySelectorAll('.src-name')].some((n) => n.textContent === 'tree-small'), 5000));
    check('the error clears when a source is added', !q('.err-note'));
    check('the typed path is emptied', q('.path-field input').value === '');
    await looks('860-sources');

    button('Scan').click();
    const seen = new Set();
    const ended = await until(() => {
      const n = filesSeen();
      if (n !== null) seen.add(n);
      return button('See the plan');
    }, 60000);
    check('the first scan ends', ended);
    check('progress counts move', seen.size >= 2, [...seen]);
    check('the summary shows: Scan again and the plan', button('Scan again') && button('See the plan'));
    check('the meter says finished', q('.scan-meter .eta')?.textContent === 'Finished', q('.scan-meter .eta')?.textContent);
    // The list is read again after the scan; the count's grouping follows the system's locale.
    const counted = () => /^2\D?500 files$/.test(q('.src-stats')?.textContent ?? '');
    check('the source row counts its files', await until(counted, 5000), q('.src-stats')?.textContent);
    check('no early stop on a complete scan', !/Stopped early/.test(visibleText()));
    await looks('860-done');

    await typePath(BIG);
    check('the big tree is listed', await until(() => document.querySelectorAll('.src').length === 2, 5000));
    // The scan is held while the screenshot is taken, so the cancel below
    // lands mid-scan however fast the machine reads the tree.
    say({ hold_scans: true });
    button('Scan again').click();
    check('the second scan starts', await until(() => button('Cancel'), 30000));
    check('add buttons are disabled while scanning', button('Add folder')?.disabled && button('Add Takeout zip')?.disabled);
    check('the teaser hides while scanning', !q('.p5-leave-card'));
    await looks('860-scanning');
    say({ hold_scans: false });
    check('the second scan runs', await until(() => button('Cancel') && (filesSeen() ?? 0) > 0, 30000));
    button('Cancel').click();
    check('the cancelled scan stops', await until(() => button('Scan again'), 30000));
    check('it says it stopped early', await until(() => /Stopped early\. Scan again to pick up where it left off\./.test(visibleText()), 5000));
    await looks('860-stopped');

    say({ resize: [1100, 720] });
    await sleep(800);
    await looks('1100-stopped');
    say({ print: { walked: true } });
    say({ quit: 0 });
  }

  run().catch((e) => {
    check('the walk ran', false, String(e && e.stack ? e.stack : e));
    say({ quit: 1 });
  });
})();
