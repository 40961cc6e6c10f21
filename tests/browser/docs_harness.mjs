// Starting the documentation servers (kq-docs serve, kq-apidocs serve) for
// the page tests: each on a loopback port found free a moment before, since
// their start lines show the port as asked.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { repoRoot } from './harness.mjs';

export const DOCS_BINARY = process.env.KQ_DOCS || path.join(repoRoot, 'build', 'bin', 'kq-docs');
export const APIDOCS_BINARY = process.env.KQ_APIDOCS || path.join(repoRoot, 'build', 'bin', 'kq-apidocs');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs `binary` with `args` plus "--port <free port>" in `cwd` and resolves
// with its base URL once it has printed `startLines` lines on standard output.
// A port taken in the meantime is retried with another.
export async function startServer(binary, args, cwd, { startLines = 2, timeoutMs = 10000, tries = 5 } = {}) {
  if (!fs.existsSync(binary)) throw new Error(`${binary} not found (build it first)`);
  let lastError;
  for (let attempt = 0; attempt < tries; attempt++) {
    const port = await freePort();
    try {
      return await launch(binary, [...args, '--port', String(port)], cwd, port, startLines, timeoutMs);
    } catch (e) {
      lastError = e;
    }
  }
  throw lastError;
}

function launch(binary, args, cwd, port, startLines, timeoutMs) {
  const proc = spawn(binary, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
  let stdout = '';
  let stderr = '';
  proc.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const server = {
    proc,
    url: `http://127.0.0.1:${port}`,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      const killer = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(killer);
    },
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      server.stop().then(() => reject(new Error(`${binary} printed no start lines within ${timeoutMs} ms\n${stderr}`)));
    }, timeoutMs);
    proc.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.split('\n').length > startLines) {
        clearTimeout(timer);
        resolve(server);
      }
    });
    proc.once('error', (e) => { clearTimeout(timer); reject(e); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${binary} ended before it started (code ${code}, signal ${signal})\n${stderr}`));
    });
  });
}

// Runs a program to completion in `cwd`; resolves with its status and output.
export function runTool(binary, args, cwd) {
  return new Promise((resolve, reject) => {
    const proc = spawn(binary, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (c) => { stdout += c; });
    proc.stderr.on('data', (c) => { stderr += c; });
    proc.once('error', reject);
    proc.once('exit', (code) => resolve({ code, stdout, stderr }));
  });
}
