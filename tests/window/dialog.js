// Added to the page by photo-marmix-check when PM_WINDOW_CHECK names this file
// (tests only; run_dialog.sh fills in the folder). Opens the folder picker
// three times, as the Import step does (no starting folder); the runner
// picks the folder by typing its path, cancels, picks it again, and clicks
// and tabs through the page after each answer.
(() => {
  const FOLDER = '@FOLDER@';
  const host = window.webkit.messageHandlers.pmcheck;
  const pm = window.webkit.messageHandlers.pm;
  const say = (m) => host.postMessage(m);
  const check = (name, pass, got) => say({ print: { check: name, pass: !!pass, got: got === undefined ? null : got } });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const call = async (cmd, args) => {
    const reply = await pm.postMessage({ cmd, args });
    return typeof reply === 'string' ? JSON.parse(reply) : reply;
  };

  async function run() {
    await sleep(1500);
    const rounds = [
      ['a picked folder is answered', 'pick', { ok: FOLDER }],
      ['a cancelled picker answers nothing', 'cancel', { ok: null }],
      ['the picker opens again and answers', 'pick', { ok: FOLDER }],
    ];
    for (const [name, act, want] of rounds) {
      const answer = call('plugin:dialog|open', { options: { directory: true, title: 'Choose a folder' } });
      say({ print: { dialog: act } });
      const got = await answer;
      check(name, JSON.stringify(got) === JSON.stringify(want), got);
      // The runner clicks in the page and tabs through it now.
      say({ print: { poke: act } });
      await sleep(4000);
    }
    say({ quit: 0 });
  }
  run().catch((e) => {
    check('the dialog script ran', false, String(e && e.stack ? e.stack : e));
    say({ quit: 1 });
  });
})();
