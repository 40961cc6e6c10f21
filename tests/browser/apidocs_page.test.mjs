// The API reference page that kq-apidocs generates and serves, end to end in
// headless Chromium, over a small workspace with a source file named with markup.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, openPage, skipReason, tempDir } from './harness.mjs';
import { APIDOCS_BINARY, runTool, startServer } from './docs_harness.mjs';

const skip = await skipReason();
if (skip) console.log(`browser tests skipped: ${skip}`);

const HOSTILE_STEM = `we"ird<img src=x onerror="window.__pwned=1">`;

function makeWorkspace() {
  const root = tempDir('kq-apidocs-workspace-');
  const write = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  };
  write('Cargo.toml', '[workspace]\nmembers = []\n');
  write('kernel/src/audio/mod.rs', '/// The mixer.\npub struct Mixer;\n/// Plays one sound.\npub fn play() { emit("audio:play"); }\n');
  write('kernel/src/scene/graph.rs', 'pub type NodeId = u64;\nlet k = event_kind("scene:<b>spawn</b>");\n');
  write(`kernel/src/${HOSTILE_STEM}.rs`, 'pub fn hostile() {}\n');
  write('sdk/kq_sdk/src/lib.rs', 'pub trait Plugin {}\n');
  return root;
}

if (skip) test('API reference page in headless Chromium', { skip }, () => {});
else describe('API reference page', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { if (browser) await browser.close(); });

  test('renders, marks the clicked link and runs nothing from names', async (t) => {
    const root = makeWorkspace();
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    const generated = await runTool(APIDOCS_BINARY, ['generate'], root);
    assert.equal(generated.code, 0, generated.stderr);
    const server = await startServer(APIDOCS_BINARY, ['serve'], root);
    const { page, log } = await openPage(browser.context);
    // The page names no icon: the browser's own favicon request is not found.
    const errors = [];
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const where = m.location().url || '';
      if (where && new URL(where).pathname === '/favicon.ico') return;
      errors.push(m.text());
    });
    t.after(async () => { await page.close().catch(() => {}); await server.stop(); });

    const response = await page.goto(server.url + '/');
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'API Reference — Zandrel');
    const sections = await page.$$eval('#sidebar .nav-section', (els) => els.map((e) => e.textContent));
    assert.deepEqual(sections, ['Kernel', 'SDK', 'Events']);
    const labels = await page.$$eval('#sidebar .nav-link', (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, ['audio', 'scene/graph', HOSTILE_STEM, 'lib', 'audio', 'scene']);

    // A click marks that link alone as active and brings its section into view.
    const link = page.locator('#sidebar .nav-link', { hasText: 'scene/graph' });
    await link.click();
    await page.waitForFunction(() => location.hash === '#kernel-scene-graph');
    const active = await page.$$eval('#sidebar .nav-link.active', (els) => els.map((e) => e.textContent));
    assert.deepEqual(active, ['scene/graph']);
    await page.locator('#sidebar .nav-link', { hasText: /^lib$/ }).click();
    assert.deepEqual(await page.$$eval('#sidebar .nav-link.active', (els) => els.map((e) => e.textContent)), ['lib']);

    // Names with markup are text: the hostile module's link reaches its section.
    const hostile = page.locator('#sidebar .nav-link').nth(2);
    const href = await hostile.getAttribute('href');
    assert.equal(href, '#' + `kernel/${HOSTILE_STEM}`.replaceAll('/', '-').replaceAll(' ', '-').toLowerCase());
    const heading = await page.evaluate((id) => document.getElementById(id).querySelector('h1').textContent, href.slice(1));
    assert.equal(heading, `kernel/${HOSTILE_STEM}`);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.locator('#event-scene td code').first().textContent(), 'scene:<b>spawn</b>');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    assert.deepEqual(log.errors.filter((e) => !e.includes('404')), []);
  });
});
