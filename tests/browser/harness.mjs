// Test harness for the editor page: fixture plugins directories, the real
// kq-editor-shell on an ephemeral loopback port, and headless Chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const artifactsDir = path.join(here, 'artifacts');

export const CHROMIUM = process.env.KQ_CHROMIUM || '/usr/bin/chromium';
export const SHELL_BINARY = process.env.KQ_EDITOR_SHELL || path.join(repoRoot, 'build', 'bin', 'kq-editor-shell');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
];

// Why the browser tests cannot run here, or null when they can.
export async function skipReason() {
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} not found`;
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core is not installed (run npm ci in tests/browser)';
  }
  return null;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Writes one plugin directory: plugin.toml from the given text, and the
// .disabled marker when asked.
export function writePlugin(pluginsDir, dirName, toml, { disabled = false } = {}) {
  const dir = path.join(pluginsDir, dirName);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'plugin.toml'), toml);
  if (disabled) fs.writeFileSync(path.join(dir, '.disabled'), '');
  return dir;
}

// Starts kq-editor-shell on port 0 over the plugins directory and resolves
// once its start line names the port it bound. `env` holds variables set
// (a string) or removed (undefined) on top of this process's environment.
export function startShell(pluginsDir, { timeoutMs = 10000, env = {} } = {}) {
  if (!fs.existsSync(SHELL_BINARY)) {
    return Promise.reject(new Error(`editor shell not found at ${SHELL_BINARY} (build kq-editor-shell or set KQ_EDITOR_SHELL)`));
  }
  const childEnv = { ...process.env };
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) delete childEnv[key];
    else childEnv[key] = value;
  }
  const proc = spawn(SHELL_BINARY, ['--port', '0', '--plugins-dir', pluginsDir], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: childEnv,
  });
  let stdout = '';
  let stderr = '';
  proc.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`editor shell printed no start line within ${timeoutMs} ms\nstdout: ${stdout}\nstderr: ${stderr}`));
    }, timeoutMs);
    proc.stdout.on('data', (chunk) => {
      stdout += chunk;
      const m = /running at (http:\/\/[^\s/]+:(\d+))/.exec(stdout);
      if (m && Number(m[2]) > 0) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.once('error', (e) => { clearTimeout(timer); reject(e); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`editor shell ended before it started (code ${code}, signal ${signal})\nstderr: ${stderr}`));
    });
  });
  const shell = {
    proc,
    url: null,
    get stderr() { return stderr; },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      const killer = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(killer);
    },
  };
  return started.then((url) => { shell.url = url; return shell; }, async (e) => { await shell.stop(); throw e; });
}

// A plugin's own panel server, as a plugin developer runs one beside the
// editor: any path answers a small page. Resolves with its base URL.
export function startPanelServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><html><head><title>Panel</title><link rel="icon" href="data:,"></head><body><p>Panel ' +
      req.url.replace(/[^a-z0-9/-]/gi, '') + '</p></body></html>');
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((done) => { server.closeAllConnections?.(); server.close(() => done()); }),
      });
    });
  });
}

// One persistent Chromium context in a fresh user-data directory.
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const userDataDir = tempDir('kq-browser-profile-');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 860 },
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens a page that records console errors (also with the address that each
// came from, in `errorSources`), uncaught page errors and every request URL
// (also those of frames inside the page).
export async function openPage(context) {
  const page = await context.newPage();
  const log = { errors: [], errorSources: [], console: [], requests: [] };
  page.on('console', (m) => {
    log.console.push(`${m.type()}: ${m.text()}`);
    if (m.type() === 'error') {
      log.errors.push(m.text());
      log.errorSources.push({ text: m.text(), url: m.location().url || '' });
    }
  });
  page.on('pageerror', (e) => log.errors.push(`page error: ${e.message}`));
  page.on('request', (r) => log.requests.push(r.url()));
  page.on('dialog', (d) => d.dismiss().catch(() => {}));
  return { page, log };
}

// Polls an async condition until it yields a truthy value or the time runs out.
export async function eventually(fn, { timeoutMs = 5000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

export async function postJson(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, data: await res.json() };
}

// A browser-side answer with a status other than 200, or a body in text.
export class Reply {
  constructor(status, body, { text = false } = {}) {
    this.status = status;
    this.body = body;
    this.text = text;
  }
}

// Answers the page's requests for the paths of `table` inside the browser,
// before they reach the shell. An entry is a JSON value (sent with status
// 200), a Reply, 'abort' (the request fails as a network error) or a
// function of the request returning one of those (or a promise of one). The
// table may be changed while the page runs; a path removed from it goes to
// the shell again.
export async function answerInBrowser(page, table) {
  await page.route((url) => Object.hasOwn(table, url.pathname), async (route) => {
    const pathname = new URL(route.request().url()).pathname;
    if (!Object.hasOwn(table, pathname)) return route.continue();
    let answer = table[pathname];
    if (typeof answer === 'function') answer = await answer(route.request());
    if (answer === 'abort') return route.abort('failed');
    const reply = answer instanceof Reply ? answer : new Reply(200, answer);
    return route.fulfill({
      status: reply.status,
      contentType: reply.text ? 'text/plain' : 'application/json',
      body: reply.text ? String(reply.body) : JSON.stringify(reply.body),
    });
  });
  return table;
}

// A fake `kq` for project creation: an executable named kq alone in `dir`,
// to be put first on PATH. Each call appends a JSON line {cwd, args} to
// `calls` (read back with `kq.calls()`); then, when the file `kq.failFile`
// exists, its text goes to standard error and the exit status is 1;
// otherwise "init <name>" creates the folder <name> in the working directory.
export function writeFakeKq(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const script = path.join(dir, 'kq');
  const callsFile = path.join(dir, 'calls.jsonl');
  const failFile = path.join(dir, 'fail');
  fs.writeFileSync(script, `#!${process.execPath}
const fs = require('fs');
const path = require('path');
const args = process.argv.slice(2);
fs.appendFileSync(${JSON.stringify(callsFile)}, JSON.stringify({ cwd: process.cwd(), args }) + '\\n');
if (fs.existsSync(${JSON.stringify(failFile)})) {
  process.stderr.write(fs.readFileSync(${JSON.stringify(failFile)}, 'utf8'));
  process.exit(1);
}
if (args[0] === 'init' && args[1]) {
  fs.mkdirSync(path.join(process.cwd(), args[1]));
  fs.writeFileSync(path.join(process.cwd(), args[1], 'game.toml'), '[game]\\nname = ' + JSON.stringify(args[1]) + '\\n');
  console.log('Created ' + args[1]);
}
`, { mode: 0o755 });
  return {
    dir,
    failFile,
    calls: () => (fs.existsSync(callsFile)
      ? fs.readFileSync(callsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    // The environment for a shell that finds this kq first.
    env: () => ({ PATH: `${dir}${path.delimiter}${process.env.PATH || ''}` }),
  };
}

// A fake issue tracker on 127.0.0.1: records each request (method, url,
// headers, body text) and answers with `tracker.answer`, { status, body }.
export function startFakeTracker() {
  const tracker = {
    requests: [],
    answer: { status: 201, body: { html_url: 'https://tracker.test/kq/editor/issues/1' } },
    url: null,
    close: null,
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      tracker.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const { status, body: answer } = tracker.answer;
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  tracker.close = () => new Promise((done) => { server.closeAllConnections?.(); server.close(() => done()); });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      tracker.url = `http://127.0.0.1:${server.address().port}`;
      resolve(tracker);
    });
  });
}
