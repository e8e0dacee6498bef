// A loopback HTTPS release server for the updater, with a certificate
// authority and a minisign key the test makes itself (openssl, Debian's
// minisign), so the host trusts it only through that CA file and nothing
// reaches the internet.
//
//   const server = await startReleaseServer(dir);
//   server.offer({ version: '0.9.2', file: bytes, signature: server.sign(bytes, '0.9.2') });
//   server.holdAt(0.4);         // the download stops there until release()
//   server.release();
//   await server.stop();
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

function run(tool, args) {
  execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** A CA, and a certificate for 127.0.0.1 it signed, in `dir`. */
function makeAuthority(dir) {
  const d = (name) => join(dir, name);
  writeFileSync(d('ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', d('ca.key'), '-out', d('ca.pem'), '-days', '2', '-subj', '/CN=Update Test CA']);
  run('openssl', ['req', ...ec, '-keyout', d('server.key'), '-out', d('server.csr'), '-subj', '/CN=127.0.0.1']);
  run('openssl', ['x509', '-req', '-in', d('server.csr'), '-CA', d('ca.pem'), '-CAkey', d('ca.key'), '-CAcreateserial',
    '-out', d('server.pem'), '-days', '2', '-extfile', d('ext.cnf')]);
  return { caFile: d('ca.pem'), cert: readFileSync(d('server.pem')), key: readFileSync(d('server.key')) };
}

/**
 * Starts serving `/releases/latest.json` and `/release.bin` on a free
 * loopback port; the release is what offer() last set.
 */
export async function startReleaseServer(dir) {
  const authority = makeAuthority(dir);
  run('minisign', ['-G', '-W', '-p', join(dir, 'key.pub'), '-s', join(dir, 'key.sec')]);
  const publicKey = readFileSync(join(dir, 'key.pub')).toString('base64');

  let release = null;
  let holdShare = null;
  let held = null;
  const requests = [];

  const server = createServer({ cert: authority.cert, key: authority.key }, async (req, res) => {
    requests.push(req.url);
    if (req.url === '/releases/latest.json' && release) {
      const { port } = server.address();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(
        JSON.stringify({
          version: release.version,
          notes: 'Faster',
          pub_date: '2026-12-01T10:00:00Z',
          platforms: { [release.target]: { url: `https://127.0.0.1:${port}/release.bin`, signature: release.signature } },
        }),
      );
      return;
    }
    if (req.url === '/release.bin' && release) {
      const bytes = release.file;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(bytes.length) });
      const cut = holdShare === null ? bytes.length : Math.floor(bytes.length * holdShare);
      res.write(bytes.subarray(0, cut));
      if (cut < bytes.length) {
        await new Promise((ok) => (held = ok));
        held = null;
      }
      res.end(bytes.subarray(cut));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const { port } = server.address();

  return {
    caFile: authority.caFile,
    publicKey,
    endpoint: `https://127.0.0.1:${port}/releases/latest.json`,
    requests,
    /**
     * The minisign signature of `bytes` as the release description carries it,
     * vouching for `version` in its trusted comment as a release is signed.
     */
    sign(bytes, version, legacy = false) {
      const file = join(dir, 'release.bin');
      const sig = join(dir, 'release.minisig');
      writeFileSync(file, bytes);
      run('minisign', ['-S', '-s', join(dir, 'key.sec'), '-m', file, '-x', sig, '-t', `version:${version}`, ...(legacy ? ['-l'] : [])]);
      return readFileSync(sig).toString('base64');
    },
    offer({ version, file, signature, target }) {
      release = { version, file, signature, target };
    },
    /** Downloads stop after this share of the file until release(); null lets them run. */
    holdAt(share) {
      holdShare = share;
    },
    release() {
      holdShare = null;
      held?.();
    },
    stop() {
      held?.();
      server.closeAllConnections?.();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}
