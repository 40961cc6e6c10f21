// The page kq-docs serves, end to end in headless Chromium: a scaffolded
// project with a document whose file name is markup.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, openPage, skipReason, tempDir } from './harness.mjs';
import { DOCS_BINARY, runTool, startServer } from './docs_harness.mjs';

const skip = await skipReason();
if (skip) console.log(`browser tests skipped: ${skip}`);

const HOSTILE_NAME = `<img src=x onerror="window.__pwned=1">.md`;

if (skip) test('docs page in headless Chromium', { skip }, () => {});
else describe('docs page', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { if (browser) await browser.close(); });

  async function session(t) {
    const project = tempDir('kq-docs-project-');
    const scaffold = await runTool(DOCS_BINARY, ['new', 'Star Raid'], project);
    assert.equal(scaffold.code, 0, scaffold.stderr);
    fs.writeFileSync(path.join(project, 'docs', HOSTILE_NAME), '# Hostile\n\nJust <b>text</b>.\n');
    const server = await startServer(DOCS_BINARY, ['serve'], project);
    const { page, log } = await openPage(browser.context);
    // The page names no icon, so the browser's own favicon request gets the
    // not-found page; every other error counts.
    const errors = [];
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const where = m.location().url || '';
      if (where && new URL(where).pathname === '/favicon.ico') return;
      errors.push(m.text());
    });
    page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
    log.unexpected = () => errors;
    t.after(async () => {
      await page.close().catch(() => {});
      await server.stop();
      fs.rmSync(project, { recursive: true, force: true });
    });
    return { page, log, origin: server.url };
  }

  test('renders the scaffolded project and its links reach their sections', async (t) => {
    const { page, log, origin } = await session(t);
    const response = await page.goto(origin + '/');
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), "Quennet's Guide");
    const links = await page.$$eval('nav a.nav-item', (els) => els.map((e) => e.textContent));
    // Byte order: "<" sorts before the capitals.
    assert.deepEqual(links, [
      HOSTILE_NAME, 'ART-BIBLE.md', 'AUDIO-BIBLE.md', 'CHANGELOG.md', 'CHARACTERS.md', 'DESIGN.md', 'MECHANICS.md',
      'WORLD.md', 'dialogue.toml', 'enemies.toml', 'items.toml', 'levels.toml',
    ]);
    assert.equal(await page.locator('nav .nav-section').textContent(), 'Specs');

    // Every link names a section that exists, and a click brings it into view.
    const targets = await page.$$eval('nav a.nav-item', (els) => els.map((e) => e.getAttribute('href')));
    for (const href of targets) {
      const id = href.slice(1);
      assert.equal(await page.evaluate((i) => !!document.getElementById(i), id), true, href);
    }
    for (const [name, id] of [['levels.toml', 'spec-levels-toml'], ['CHARACTERS.md', 'characters-md']]) {
      await page.locator('nav a.nav-item', { hasText: name }).click();
      await page.waitForFunction((i) => location.hash === '#' + i, id);
      const box = await page.evaluate((i) => {
        const r = document.getElementById(i).getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, height: innerHeight };
      }, id);
      assert.ok(box.top >= -1 && box.top < box.height && box.bottom > 0, `${name}: ${JSON.stringify(box)}`);
    }
    assert.ok(await page.evaluate(() => scrollY > 0));

    // Rendered content: the design document's title, a spec table with the float shown whole.
    assert.equal(await page.locator('#design-md h1').textContent(), 'Star Raid — Game Design Document');
    const headers = await page.$$eval('#spec-enemies-toml th', (els) => els.map((e) => e.textContent));
    assert.deepEqual(headers, ['behavior', 'damage', 'description', 'hp', 'name', 'speed']);
    assert.equal(await page.locator('#spec-enemies-toml td').last().textContent(), '1');
    assert.equal(await page.locator('#characters-md table').count(), 2);
    assert.deepEqual(log.unexpected(), []);
  });

  test('a document named with markup shows as text and runs nothing', async (t) => {
    const { page, log, origin } = await session(t);
    await page.goto(origin + '/');
    const link = page.locator('nav a.nav-item').first();
    assert.equal(await link.textContent(), HOSTILE_NAME);
    assert.equal(await page.locator('nav img, main img').count(), 0);
    await link.click();
    const section = await page.evaluate((name) => {
      const id = name.replaceAll('.', '-').toLowerCase();
      const el = document.getElementById(id);
      return el && el.querySelector('h1').textContent;
    }, HOSTILE_NAME);
    assert.equal(section, 'Hostile');
    assert.equal(await page.locator('main p', { hasText: 'Just' }).textContent(), 'Just <b>text</b>.');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(log.unexpected(), []);
  });

  test('other paths get the not-found page', async (t) => {
    const { page, origin } = await session(t);
    const response = await page.goto(origin + '/docs');
    assert.equal(response.status(), 404);
    assert.equal(await page.locator('h1').textContent(), '404 — Page Not Found');
    await page.locator('a', { hasText: 'Return to the Guide' }).click();
    await page.waitForURL(origin + '/');
    assert.equal(await page.title(), "Quennet's Guide");
  });
});
