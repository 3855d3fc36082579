// The command line as a process: verbs, configuration errors, start-up lines and the stop on
// a signal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { runBinary, startService, freePort, makeTempDir } from './harness.mjs';

const usage = 'Usage: builder-tandem-linux <run|register|unregister|update|update-no-restart|help|version>\n';

test('verbs without configuration', async () => {
  const cases = [
    { args: [], code: 1, stdout: usage, stderr: '' },
    { args: ['help'], code: 0, stdout: usage, stderr: '' },
    { args: ['--help'], code: 0, stdout: usage, stderr: '' },
    { args: ['version'], code: 0, stdout: '1.1.12\n', stderr: '' },
    { args: ['--verion'], code: 0, stdout: '1.1.12\n', stderr: '' },
    { args: ['version', 'extra'], code: 0, stdout: '1.1.12\n', stderr: '' },
    { args: ['Run'], code: 1, stdout: '', stderr: "Error: unknown argument 'Run'\n" },
    { args: ['--version'], code: 1, stdout: '', stderr: "Error: unknown argument '--version'\n" },
    { args: [''], code: 1, stdout: '', stderr: "Error: unknown argument ''\n" },
  ];
  for (const c of cases) {
    const r = await runBinary(c.args);
    assert.deepEqual({ code: r.code, stdout: r.stdout, stderr: r.stderr },
      { code: c.code, stdout: c.stdout, stderr: c.stderr }, `args ${JSON.stringify(c.args)}`);
  }
});

test('configuration errors end "run" before it serves', async () => {
  const port = await freePort();
  const cases = [
    { config: undefined, want: /^open .*\/config\.json: no such file or directory$/ },
    { config: '{', want: 'unexpected end of JSON input' },
    { config: '[1]', want: 'json: cannot unmarshal array into Go value of type main.Config' },
    { config: { Host: 'localhost', Port: -1 }, want: 'json: cannot unmarshal number -1 into Go struct field Config.Port of type uint64' },
    { config: { Host: 'localhost', Port: 8080.5 }, want: 'json: cannot unmarshal number 8080.5 into Go struct field Config.Port of type uint64' },
    { config: { Host: 'localhost', Port: '8080' }, want: 'json: cannot unmarshal string into Go struct field Config.Port of type uint64' },
    { config: { Host: '', Port: port }, want: 'valid host is required' },
    { config: { Port: port }, want: 'valid host is required' },
    { config: { Host: 'localhost' }, want: 'valid port is required' },
    { config: { Host: 'localhost', Port: port, McpPort: port }, want: 'MCP port must differ from service port' },
    { config: { Host: 'localhost', Port: port, McpSessionTimeout: 4 }, want: 'MCP session timeout must be at least 5 seconds' },
    { config: { Host: 'localhost', Port: port, McpSessionTimeout: 1 }, want: 'MCP session timeout must be at least 5 seconds' },
    { config: { Host: 'localhost', Port: port, CertBundlePath: '/x.pem' },
      want: 'both or none of certificate bundle path and private key path must be set' },
  ];
  for (const c of cases) {
    const r = await runBinary(['run'], { config: c.config });
    const label = JSON.stringify(c.config);
    assert.equal(r.code, 1, label);
    assert.equal(r.stdout, 'Starting service...\n', label);
    const prefix = 'Error: failed loading config: ';
    assert.ok(r.stderr.startsWith(prefix) && r.stderr.endsWith('\n'), `${label}: ${r.stderr}`);
    const reason = r.stderr.slice(prefix.length, -1);
    if (c.want instanceof RegExp) assert.match(reason, c.want, label);
    else assert.equal(reason, c.want, label);
  }
});

test('"run" with further arguments serves; keys load in any letter case', async () => {
  const port = await freePort();
  const svc = await startService({ host: 'localhost', PORT: port, mcpsessiontimeout: 5 }, { args: ['run', 'extra', '--flag'] });
  assert.equal(svc.port, port);
  assert.deepEqual(svc.stdout.slice(0, 2), ['Starting service...', `Listening on ws://0.0.0.0:${port} ...`]);
  assert.equal(await svc.stop(), 0);
});

test('SIGTERM stops the service once, also when a second one follows', async () => {
  const svc = await startService({});
  // The second signal arrives while the first is being handled.
  svc.proc.kill('SIGTERM');
  svc.proc.kill('SIGTERM');
  const code = await svc.stop();
  assert.equal(code, 0, svc.stderr.join('\n'));
  assert.deepEqual(svc.stdout, [
    'Starting service...',
    `Listening on ws://0.0.0.0:${svc.port} ...`,
    'Shutting down service...',
    'Done.',
  ]);
});

test('a stop after a signal during the stop keeps its exit code', async () => {
  const svc = await startService({});
  svc.proc.kill('SIGTERM');
  await svc.waitForLine(/^Shutting down service\.\.\.$/);
  svc.proc.kill('SIGTERM');
  assert.equal(await svc.stop(), 0);
  assert.equal(svc.stdout.filter((l) => l === 'Shutting down service...').length, 1);
  assert.equal(svc.stdout.filter((l) => l === 'Done.').length, 1);
  assert.equal(svc.stdout.at(-1), 'Done.');
});

test('a port that is taken ends "run" with the serve error', async () => {
  const first = await startService({});
  const r = await runBinary(['run'], { config: { Host: 'localhost', Port: first.port } });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: .*address already in use\n$/);
  assert.equal(await first.stop(), 0);
});

test('with the console and the MCP endpoint, the stop closes each in order', async () => {
  const svc = await startService({ AdminPort: true, McpPort: true });
  await svc.waitForLine(/^Admin listening on tcp:\/\//);
  await svc.waitForLine(/^MCP listening on /);
  assert.ok(svc.stdout.includes(`Admin listening on tcp://127.0.0.1:${svc.adminPort} ...`), svc.stdout.join('\n'));
  assert.ok(svc.stdout.includes(`MCP listening on http://0.0.0.0:${new URL(svc.mcpUrl).port}/mcp ...`), svc.stdout.join('\n'));
  // Written right after the listening line, which may come in a read of its own.
  await svc.waitForLine(/^MCP endpoint requires no authorization: no token is configured$/);
  assert.equal(await svc.stop(), 0);
  const stopLines = svc.stdout.slice(svc.stdout.indexOf('Shutting down service...'));
  assert.deepEqual(stopLines, [
    'Shutting down service...',
    'Shutting down admin service...',
    'Shutting down MCP service...',
    'Done.',
  ]);
  assert.ok(!svc.stderr.some((l) => l.startsWith('Failed accepting Admin connections')), svc.stderr.join('\n'));
});

// A self-signed certificate for `cn` and its key, written into `dir`.
function selfSigned(dir, cn) {
  const cert = path.join(dir, `${cn}.pem`);
  const key = path.join(dir, `${cn}.key`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${cn}`,
    '-days', '1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { cert, key };
}

test('a certificate and key make the ports wss and https', async () => {
  const svcDir = makeTempDir('tandem-e2e-tls-');
  const { cert, key } = selfSigned(svcDir, 'localhost');
  const svc = await startService({ CertBundlePath: cert, PrivateKeyPath: key, McpPort: true, McpToken: 'secret-token' });
  assert.ok(svc.wsUrl.startsWith('wss://'));
  assert.ok(svc.stdout.includes(`Listening on wss://0.0.0.0:${svc.port} ...`), svc.stdout.join('\n'));
  const mcpLine = await svc.waitForLine(/^MCP listening on /);
  assert.equal(mcpLine, `MCP listening on https://0.0.0.0:${new URL(svc.mcpUrl).port}/mcp ...`);
  assert.ok(!svc.stdout.some((l) => l.startsWith('MCP endpoint requires no authorization')));
  assert.equal(await svc.stop(), 0);
});

test('both TLS ports word handshake failures alike and answer plain HTTP with 400', async () => {
  const svcDir = makeTempDir('tandem-e2e-tls-');
  const { cert, key } = selfSigned(svcDir, 'localhost');
  // A certificate authority that did not sign the service's certificate.
  const otherCa = selfSigned(svcDir, 'other').cert;
  const svc = await startService({ CertBundlePath: cert, PrivateKeyPath: key, McpPort: true, McpToken: 'secret-token' });
  try {
    await svc.waitForLine(/^MCP listening on /);
    const ports = [svc.port, Number(new URL(svc.mcpUrl).port)];
    const alertLine = /^http: TLS handshake error from 127\.0\.0\.1:\d+: remote error: tls: unknown certificate authority$/;
    for (const port of ports) {
      // A client that does not trust the certificate says so with an alert, which is logged. It
      // gives up with the rest of the server's first flight unread, so its socket is reset, and
      // at times the reset overtakes the alert: the server then reads the reset, a line the
      // filter drops as noise. Another try then shows the alert.
      let alerted = false;
      for (let attempt = 0; attempt < 5 && !alerted; attempt++) {
        const from = svc.stderr.length;
        spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-verify_return_error',
          '-CAfile', otherCa], { input: '', timeout: 10000 });
        alerted = await svc.waitForLine(alertLine, 'stderr', 3000, from).then(() => true, () => false);
      }
      assert.ok(alerted, `no alert line for port ${port}:\n${svc.stderr.join('\n')}`);
      // Plain HTTP gets the plain answer.
      const answer = await new Promise((resolve, reject) => {
        const s = net.connect(port, '127.0.0.1', () => s.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n'));
        let got = '';
        s.on('data', (d) => { got += d; });
        s.on('end', () => resolve(got));
        s.on('error', reject);
      });
      assert.equal(answer, 'HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n');
    }
    // A connect and close is noise: its ": EOF" line is dropped, as is the HTTP one.
    await new Promise((resolve) => net.connect(svc.port, '127.0.0.1', function () { this.end(); resolve(); }));
    await new Promise((r) => setTimeout(r, 300));
    const handshakeLines = svc.stderr.filter((l) => l.startsWith('http: TLS handshake error') && !alertLine.test(l));
    assert.deepEqual(handshakeLines, []);
  } finally {
    assert.equal(await svc.stop(), 0);
  }
});
