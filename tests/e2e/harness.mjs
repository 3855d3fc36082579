// Shared helpers of the end-to-end tests: a throw-away MariaDB, builder data folders with
// project databases, free ports, and the built service started from its own folder.
//
// Everything a test file starts is torn down when that file's process exits, also when a test
// forgets to: services are killed, MariaDB servers stopped, temp folders removed.
import { spawn, spawnSync, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { waitListening } from './builder_client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const libSh = path.join(repoRoot, 'scripts', 'lib.sh');
const fixtures = path.join(repoRoot, 'tests', 'fixtures');

// The binary under test: TANDEM_BINARY, else the default build folder of the repository.
export const binaryPath = path.resolve(
  process.env.TANDEM_BINARY || path.join(repoRoot, 'build', 'builder-tandem-linux'),
);

// ---------------------------------------------------------------------------------------------
// Teardown at exit

const liveServices = new Set(); // child processes of startService
const liveMariaDbs = new Set(); // folders of running MariaDB servers
const tempDirs = new Set(); // folders to remove

// A new temp folder, removed when the test file's process exits.
export function makeTempDir(prefix = 'tandem-e2e-') {
  return tempDir(prefix);
}

function tempDir(prefix) {
  // Under /tmp: a MariaDB socket path must stay short.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

function cleanupSync() {
  for (const proc of liveServices) {
    try {
      proc.kill('SIGKILL');
    } catch {}
  }
  liveServices.clear();
  for (const dir of liveMariaDbs) runLibSync('tandem_mariadb_stop', dir);
  liveMariaDbs.clear();
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
  tempDirs.clear();
}

process.on('exit', cleanupSync);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    cleanupSync();
    process.exit(128 + os.constants.signals[sig]);
  });
}

// ---------------------------------------------------------------------------------------------
// Ports

const handedOut = new Set();

// A TCP port that is free on this machine now (never the same one twice in one process).
export async function freePort() {
  for (;;) {
    const srv = net.createServer();
    srv.unref();
    srv.listen(0, '0.0.0.0');
    await once(srv, 'listening');
    const { port } = srv.address();
    await new Promise((resolve) => srv.close(resolve));
    if (!handedOut.has(port)) {
      handedOut.add(port);
      return port;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// MariaDB

function runLib(fn, dir) {
  return new Promise((resolve, reject) => {
    execFile('bash', ['-c', 'source "$1" && "$2" "$3"', 'bash', libSh, fn, dir], (err, stdout, stderr) => {
      if (err) reject(new Error(`${fn} ${dir} failed: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

function runLibSync(fn, dir) {
  return spawnSync('bash', ['-c', 'source "$1" && "$2" "$3"', 'bash', libSh, fn, dir], { stdio: 'ignore' });
}

// DIR/env holds KEY='value' lines (a quote inside written as '\'').
function readEnvFile(file) {
  const env = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq < 0) continue;
    let value = line.slice(eq + 1);
    if (value.length >= 2 && value.startsWith("'") && value.endsWith("'")) {
      value = value.slice(1, -1).replaceAll("'\\''", "'");
    }
    env[line.slice(0, eq)] = value;
  }
  return env;
}

// A value as an SQL literal. Texts go in as hexadecimal, so no quoting can go wrong.
function sqlLiteral(v) {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'boolean') return v ? '1' : '0';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new Error(`not a finite number: ${v}`);
    return String(v);
  }
  if (typeof v === 'bigint') return v.toString();
  if (Buffer.isBuffer(v)) return `X'${v.toString('hex')}'`;
  return `_utf8mb4 X'${Buffer.from(String(v), 'utf8').toString('hex')}'`;
}

// Replaces each ? outside quotes and backticks by the next parameter.
function bindParams(sql, params) {
  let out = '';
  let quote = null;
  let next = 0;
  for (let i = 0; i < sql.length; i++) {
    const ch = sql[i];
    if (quote) {
      out += ch;
      if (ch === '\\' && quote !== '`' && i + 1 < sql.length) out += sql[++i];
      else if (ch === quote) quote = null;
    } else if (ch === "'" || ch === '"' || ch === '`') {
      quote = ch;
      out += ch;
    } else if (ch === '?') {
      if (next >= params.length) throw new Error(`too few parameters for: ${sql}`);
      out += sqlLiteral(params[next++]);
    } else {
      out += ch;
    }
  }
  if (next !== params.length) throw new Error(`expected ${next} parameters, got ${params.length}`);
  return out;
}

function xmlText(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|lt|gt|amp|quot|apos);/g, (_, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" }[e];
  });
}

// Rows of the client's XML output as objects (column name to text, NULL as null).
function parseXmlRows(xml) {
  const rows = [];
  for (const [, body] of xml.matchAll(/<row>([\s\S]*?)<\/row>/g)) {
    const row = {};
    for (const m of body.matchAll(/<field name="([^"]*)"(?:\s+xsi:nil="true"\s*\/>|\s*\/>|>([\s\S]*?)<\/field>)/g)) {
      const isNil = m[0].includes('xsi:nil="true"');
      row[xmlText(m[1])] = isNil ? null : xmlText(m[2] ?? '');
    }
    rows.push(row);
  }
  return rows;
}

// Starts a private MariaDB server with database `tandem` and its `auth` table. One per test file
// is plenty; close() stops it and removes its data.
export async function startMariaDb() {
  const dir = tempDir('tandem-e2e-mysql-');
  await runLib('tandem_mariadb_start', dir);
  liveMariaDbs.add(dir);
  const env = readEnvFile(path.join(dir, 'env'));
  const db = {
    dir,
    socket: env.TANDEM_MYSQL_SOCKET,
    port: Number(env.TANDEM_MYSQL_PORT),
    user: env.TANDEM_MYSQL_USER,
    password: env.TANDEM_MYSQL_PASSWORD,
    database: env.TANDEM_MYSQL_DATABASE,

    // Runs one statement, `params` bound to its "?"; resolves to the rows as objects.
    query(sql, params = []) {
      const text = bindParams(sql, params);
      const args = ['--no-defaults', '--protocol=socket', `--socket=${db.socket}`, `--user=${db.user}`,
        '--default-character-set=utf8mb4', '--xml', db.database, '-e', text];
      return new Promise((resolve, reject) => {
        execFile('mariadb', args, { env: { ...process.env, MYSQL_PWD: db.password }, maxBuffer: 64 << 20 },
          (err, stdout, stderr) => {
            if (err) reject(new Error(`query failed: ${stderr.trim() || err.message}\n${sql}`));
            else resolve(parseXmlRows(stdout));
          });
      });
    },
    addLogin(loginHash, domain, baseDomain = domain) {
      return db.query('INSERT INTO `auth` (`login_hash`, `domain`, `base_domain`) VALUES (?, ?, ?)',
        [loginHash, domain, baseDomain]);
    },
    // Stops the server; start() brings it back with the same data, port and socket.
    async stop() {
      await runLib('tandem_mariadb_stop', dir);
      liveMariaDbs.delete(dir);
    },
    async start() {
      await runLib('tandem_mariadb_start', dir);
      liveMariaDbs.add(dir);
    },
    async close() {
      await db.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      tempDirs.delete(dir);
    },
  };
  return db;
}

// ---------------------------------------------------------------------------------------------
// Builder data

// Shard levels of a domain's folder: its first two characters, seven of them by name, as the
// service finds them in every root.
const codedChars = { ' ': 'spc', '*': 'str', '-': 'dsh', '.': 'dot', '/': 'fsl', '\\': 'bsl', '|': 'pip' };
function shardLevels(domain) {
  const chars = Array.from(domain);
  return [chars[0] ?? '', chars[1] ?? ''].map((c) => codedChars[c] ?? c);
}

// Makes a builder folder with BuilderPath/data/<c1>/<c2>/<domain>/dat/project.db for each
// domain, built from tests/fixtures/schema.sql and seed.sql with the sqlite3 CLI.
export function makeBuilderPath(domains = []) {
  const builderPath = tempDir('tandem-e2e-builder-');
  const siteDir = (domain) => path.join(builderPath, 'data', ...shardLevels(domain), domain);
  const dbPath = (domain) => path.join(siteDir(domain), 'dat', 'project.db');
  const sqlFiles = ['schema.sql', 'seed.sql'].map((f) => path.join(fixtures, f)).filter((f) => fs.existsSync(f));
  const script = sqlFiles.map((f) => fs.readFileSync(f, 'utf8')).join('\n');
  for (const domain of domains) {
    const file = dbPath(domain);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (script) {
      const r = spawnSync('sqlite3', ['-bail', file], { input: script, encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`sqlite3 ${file} failed: ${r.stderr || r.error}`);
    } else {
      fs.writeFileSync(file, '');
    }
  }
  return { builderPath, dbPath, siteDir };
}

// ---------------------------------------------------------------------------------------------
// The service

function linkBinary(dir) {
  if (!fs.existsSync(binaryPath)) throw new Error(`no binary at ${binaryPath} (set TANDEM_BINARY)`);
  const link = path.join(dir, 'builder-tandem-linux');
  fs.symlinkSync(binaryPath, link);
  return link;
}

function findKey(obj, name) {
  return Object.keys(obj).find((k) => k.toLowerCase() === name.toLowerCase());
}

// Collects the lines of one stream and wakes those who wait for a line.
function lineCollector(stream) {
  const lines = [];
  const waiters = new Set();
  readline.createInterface({ input: stream, crlfDelay: Infinity }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters) w();
  });
  return { lines, waiters, ended: once(stream, 'close').catch(() => {}) };
}

// Starts `<dir>/builder-tandem-linux run` from a temp folder with config.json written there:
// Host "localhost", a free Port, BuilderPath, the "local" Db entry on the MariaDB socket, then
// the caller's keys (which win, whatever their letter case). AdminPort or McpPort given as true
// get a free port. Resolves once "Listening on ws" (or wss) was written.
export async function startService(config = {}, { builderPath, mysql, args = ['run'], env, timeoutMs = 20000 } = {}) {
  const dir = tempDir('tandem-e2e-svc-');
  linkBinary(dir);
  const caller = { ...config };
  for (const key of ['AdminPort', 'McpPort']) {
    const k = findKey(caller, key);
    if (k && caller[k] === true) caller[k] = await freePort();
  }
  const base = {
    Host: 'localhost',
    Port: await freePort(),
    BuilderPath: builderPath ?? makeBuilderPath([]).builderPath,
  };
  if (mysql) {
    base.Db = [{ Id: 'local', Driver: 'mysql', Socket: mysql.socket, User: mysql.user,
      Password: mysql.password, Database: mysql.database }];
  }
  for (const k of Object.keys(caller)) {
    const ours = findKey(base, k);
    if (ours) delete base[ours];
  }
  const full = { ...base, ...caller };
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(full, null, 2));

  const get = (name) => full[findKey(full, name)];
  const port = Number(get('Port'));
  const tls = Boolean(get('CertBundlePath') && get('PrivateKeyPath'));
  const adminPort = get('AdminPort') ? Number(get('AdminPort')) : null;
  const mcpPort = get('McpPort') ? Number(get('McpPort')) : null;

  const proc = spawn(path.join(dir, 'builder-tandem-linux'), args, {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  liveServices.add(proc);
  // The test file's process must be able to exit while a service still runs; exit kills it.
  proc.unref();
  proc.stdout.unref?.();
  proc.stderr.unref?.();
  const out = lineCollector(proc.stdout);
  const err = lineCollector(proc.stderr);
  let exitCode;
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      liveServices.delete(proc);
      exitCode = code ?? 128 + (os.constants.signals[signal] ?? 0);
      for (const w of [...out.waiters, ...err.waiters]) w();
      resolve(exitCode);
    });
  });

  // Resolves with the first line of `stream` that matches, counting lines from `from` on (all
  // lines so far by default); fails on timeout or when the process ended without it.
  function waitForLine(regex, stream = 'stdout', timeoutMs = 10000, from = 0) {
    const c = stream === 'stderr' ? err : out;
    return new Promise((resolve, reject) => {
      let seen = from;
      const check = () => {
        for (; seen < c.lines.length; seen++) {
          if (regex.test(c.lines[seen])) {
            done();
            resolve(c.lines[seen]);
            return;
          }
        }
        if (exitCode !== undefined) {
          // Lines written just before the exit may still be on their way.
          c.ended.then(() => {
            for (; seen < c.lines.length; seen++) if (regex.test(c.lines[seen])) return resolve(c.lines[seen]);
            done();
            reject(new Error(`service exited (${exitCode}) without a ${stream} line matching ${regex}\n` +
              `stdout:\n${out.lines.join('\n')}\nstderr:\n${err.lines.join('\n')}`));
          });
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no ${stream} line matching ${regex} within ${timeoutMs} ms\n` +
          `stdout:\n${out.lines.join('\n')}\nstderr:\n${err.lines.join('\n')}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        c.waiters.delete(check);
      };
      c.waiters.add(check);
      check();
    });
  }

  // Sends `signal` (unless the process already ended) and resolves with the exit code once the
  // process and both of its streams have ended; kills it after 15 s.
  async function stop(signal = 'SIGTERM') {
    // Keep the event loop alive while waiting for the end.
    proc.ref();
    proc.stdout.ref?.();
    proc.stderr.ref?.();
    if (exitCode === undefined) {
      proc.kill(signal);
      const killer = setTimeout(() => proc.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(killer);
    }
    await Promise.all([out.ended, err.ended]);
    return exitCode;
  }

  // Resolves with the exit code once the process ended by itself; fails after `timeoutMs`.
  async function waitForExit(timeoutMs = 10000) {
    proc.ref();
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`service still running after ${timeoutMs} ms`)), timeoutMs);
    });
    try {
      await Promise.race([exited, timeout]);
      await Promise.all([out.ended, err.ended]);
      return exitCode;
    } finally {
      clearTimeout(timer);
    }
  }

  const svc = {
    proc,
    dir,
    config: full,
    port,
    wsUrl: `${tls ? 'wss' : 'ws'}://127.0.0.1:${port}/`,
    mcpUrl: mcpPort ? `${tls ? 'https' : 'http'}://127.0.0.1:${mcpPort}/mcp` : null,
    adminPort,
    stdout: out.lines,
    stderr: err.lines,
    waitForLine,
    waitForExit,
    stop,
  };
  try {
    await waitForLine(/^Listening on wss?:\/\//, 'stdout', timeoutMs);
  } catch (e) {
    await stop('SIGKILL');
    throw new Error(`service did not start: ${e.message}`);
  }
  return svc;
}

// startService with the MCP endpoint (McpPort a free port unless the config gives one); resolves
// once the endpoint has written its listening line and, since that line comes just before the
// port is bound, accepts connections. A test that counts the endpoint's connections passes
// `probe: false` and waits for the line alone.
export async function startMcpService(config = {}, { probe = true, ...options } = {}) {
  const svc = await startService({ McpPort: true, ...config }, options);
  await svc.waitForLine(/^MCP listening on https?:\/\/0\.0\.0\.0:\d+\/mcp \.\.\.$/);
  if (probe) await waitListening(Number(new URL(svc.mcpUrl).port));
  return svc;
}

// Runs the binary once with `args` from `dir` (a new temp folder by default, with the binary
// linked in). `config`: an object is written as config.json, a string as its raw text.
// Resolves with {code, signal, stdout, stderr}.
export async function runBinary(args = [], { dir, config, env, timeoutMs = 30000 } = {}) {
  if (!dir) {
    dir = tempDir('tandem-e2e-run-');
    linkBinary(dir);
  } else if (!fs.existsSync(path.join(dir, 'builder-tandem-linux'))) {
    linkBinary(dir);
  }
  if (config !== undefined) {
    const text = typeof config === 'string' ? config : JSON.stringify(config, null, 2);
    fs.writeFileSync(path.join(dir, 'config.json'), text);
  }
  return new Promise((resolve) => {
    execFile(path.join(dir, 'builder-tandem-linux'), args,
      { cwd: dir, env: { ...process.env, ...env }, timeout: timeoutMs, killSignal: 'SIGKILL' },
      (error, stdout, stderr) => {
        const code = error ? (typeof error.code === 'number' ? error.code : null) : 0;
        resolve({ code, signal: error?.signal ?? null, stdout, stderr });
      });
  });
}
