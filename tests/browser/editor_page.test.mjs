// The editor page served by kq-editor-shell, end to end in headless Chromium.
// Each test starts its own shell over its own fixture project, so every test
// has its own origin (and so its own local storage) and its own files.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  artifactsDir, eventually, launchBrowser, openPage, postJson, skipReason, startPanelServer, startShell,
} from './harness.mjs';
import { HOSTILE, NAMES_AZ, NAV_ORDER, makeProject } from './fixtures.mjs';

const skip = await skipReason();
if (skip) console.log(`browser tests skipped: ${skip}`);

if (skip) test('editor page in headless Chromium', { skip }, () => {});
else describe('editor page', () => {
  let browser;
  let panels;
  before(async () => {
    browser = await launchBrowser();
    panels = await startPanelServer();
  });
  after(async () => {
    if (browser) await browser.close();
    if (panels) await panels.close();
  });

  // A fresh project, a shell over it and a page on it; all undone after the test.
  async function session(t) {
    const project = makeProject(panels.url);
    let shell;
    try {
      shell = await startShell(project.pluginsDir);
    } catch (e) {
      fs.rmSync(project.root, { recursive: true, force: true });
      throw e;
    }
    const { page, log } = await openPage(browser.context);
    t.after(async () => {
      await page.close().catch(() => {});
      await shell.stop();
      fs.rmSync(project.root, { recursive: true, force: true });
    });
    return { project, shell, page, log, origin: shell.url };
  }

  async function loaded(page, origin, cards = 5) {
    await page.goto(origin + '/');
    await page.waitForFunction((n) => document.querySelectorAll('#pl-grid .card').length === n, cards);
  }

  const text = (page, selector) => page.locator(selector).textContent();
  const gridNames = (page) => page.$$eval('#pl-grid .card .pname', (els) => els.map((e) => e.textContent));
  const listNames = (page) => page.$$eval('#pl-list .row .pname', (els) => els.map((e) => e.textContent));
  const cardOf = (page, name) => page.locator('#pl-grid .card', {
    has: page.locator('.pname', { hasText: new RegExp(`^${name}$`) }),
  });

  // Collects the pending events of the shell (each read drains its queue).
  function pendingEvents(origin) {
    const seen = [];
    return {
      seen,
      async waitFor(event) {
        await eventually(async () => {
          const res = await fetch(origin + '/api/events/pending');
          seen.push(...(await res.json()).events);
          return seen.includes(event);
        }, { what: `pending event ${event}` });
      },
    };
  }

  test('loads cleanly, orders the navigation and sandboxes plugin panels', async (t) => {
    const { page, log, origin } = await session(t);
    await loaded(page, origin);
    assert.equal(await page.title(), 'RA Vadeve — Plugin Manager | Zandrel');

    // The hook items are placed once the editor hooks have arrived.
    await page.waitForFunction(() => document.querySelectorAll('#nav .plugin-nav').length === 3);
    const nav = await page.$$eval('#nav > *', (els) => els.map((e) =>
      e.classList.contains('nav-divider') ? '|' : e.querySelector('.nav-label').textContent));
    assert.deepEqual(nav, NAV_ORDER);
    assert.equal(await page.locator('#nav .nav-item.active .nav-label').textContent(), 'Plugins');

    await page.waitForFunction(() => document.getElementById('sb-engine').textContent === 'Engine online');
    assert.equal(await text(page, '#tb-engine'), '● Online');
    await page.waitForFunction(() => document.querySelectorAll('#widget-strip .widget').length === 2);

    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, 'plugins-view.png') });

    // The plugin panel: a sandboxed frame over the panel route, created on the first visit.
    await page.locator('#nav .nav-item', { hasText: 'Beta Panel' }).click();
    const frame = page.locator('#content .panel-view:not([hidden]) iframe');
    await frame.waitFor();
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-forms');
    assert.equal(await frame.getAttribute('referrerpolicy'), 'no-referrer');
    assert.equal(await frame.getAttribute('loading'), 'lazy');
    assert.equal(await frame.getAttribute('src'), '/api/plugins/beta-tools/panel');
    assert.equal(await page.locator('#pl-grid').isVisible(), false);

    const panel = await eventually(() => page.frames().find((f) => f.url() === origin + '/api/plugins/beta-tools/panel'),
      { what: 'the panel frame' });
    await panel.waitForLoadState('load');
    const reach = await panel.evaluate(() => {
      try { return window.parent.document.title; } catch { return 'blocked'; }
    });
    assert.equal(reach, 'blocked', 'a panel frame must not reach into the editor page');

    // Leaving and coming back shows the same frame without loading it again.
    await frame.evaluate((el) => { el.dataset.mark = 'first'; });
    await page.locator('#nav .nav-item', { hasText: 'Plugins' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#pl-grid .card').length === 5);
    await page.locator('#nav .nav-item', { hasText: 'Beta Panel' }).click();
    assert.equal(await frame.getAttribute('data-mark'), 'first');
    assert.equal(log.requests.filter((u) => u.endsWith('/api/plugins/beta-tools/panel')).length, 1);

    // The panel frame shows the plugin's own panel server; nothing else lies outside the origin.
    assert.ok(log.requests.includes(panels.url + '/beta/'), 'the panel frame loads the plugin\'s panel');
    const outside = log.requests.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('data:') &&
      u !== panels.url + '/beta/');
    assert.deepEqual(outside, [], 'the page asked for something outside its origin');
    assert.deepEqual(log.errors, [], 'console errors');
  });

  test('counts, search, pills and sort; sort and view mode survive a reload', async (t) => {
    const { page, origin } = await session(t);
    await loaded(page, origin);

    assert.equal(await text(page, '#pl-count'), '(5/5)');
    await page.waitForFunction(() => document.getElementById('tb-plugins').textContent === '5');
    assert.equal(await text(page, '#tb-active'), '4');
    assert.equal(await text(page, '#sb-plugins'), '5 plugins (4 active)');

    // Defaults without stored preferences: grid, Name A–Z.
    assert.equal(await page.locator('#pl-sort').inputValue(), 'name-az');
    assert.match(await page.locator('#btn-grid').getAttribute('class'), /\bon\b/);
    assert.deepEqual(await gridNames(page), NAMES_AZ);

    // Cards: disabled look, description fallback, tags.
    assert.match(await cardOf(page, 'gamma-net').getAttribute('class'), /\boff\b/);
    assert.equal(await cardOf(page, 'gamma-net').locator('.desc').textContent(), 'No description.');
    const tags = (name) => cardOf(page, name).locator('.tag').allTextContents();
    assert.deepEqual(await tags('alpha-physics'), ['game', 'rt']);
    assert.deepEqual(await tags('beta-tools'), ['editor', 'async']);
    assert.deepEqual(await tags('gamma-net'), ['game', 'editor', 'async']);
    assert.deepEqual(await tags('epsilon'), ['editor']);

    // Search: name or description, any letter case.
    await page.fill('#pl-search', 'PHYSICS');
    await page.waitForFunction(() => document.getElementById('pl-count').textContent === '(2/5)');
    assert.deepEqual(await gridNames(page), ['alpha-physics', 'epsilon']);
    await page.fill('#pl-search', 'no such plugin');
    await page.locator('#pl-empty').waitFor();
    assert.match(await text(page, '#pl-empty'), /Nothing to see here/);
    assert.equal(await page.locator('#pl-grid').isVisible(), false);
    await page.fill('#pl-search', '');

    const pill = async (filter, expected) => {
      await page.click(`.pill[data-filter="${filter}"]`);
      assert.deepEqual(await gridNames(page), expected, filter);
      assert.equal(await page.locator('.pill.on').count(), 1);
    };
    await pill('game', ['alpha-physics', 'delta-evil', 'gamma-net']);
    await pill('editor', ['beta-tools', 'epsilon', 'gamma-net']);
    await pill('disabled', ['gamma-net']);
    await pill('enabled', ['alpha-physics', 'beta-tools', 'delta-evil', 'epsilon']);
    await pill('all', NAMES_AZ);
    assert.equal(await text(page, '#pl-count'), '(5/5)');

    await page.selectOption('#pl-sort', 'name-za');
    assert.deepEqual(await gridNames(page), [...NAMES_AZ].reverse());
    await page.selectOption('#pl-sort', 'enabled-first');
    assert.deepEqual(await gridNames(page), ['alpha-physics', 'beta-tools', 'delta-evil', 'epsilon', 'gamma-net']);
    await page.selectOption('#pl-sort', 'disabled-first');
    const disabledFirst = ['gamma-net', 'alpha-physics', 'beta-tools', 'delta-evil', 'epsilon'];
    assert.deepEqual(await gridNames(page), disabledFirst);

    await page.click('#btn-list');
    assert.deepEqual(await listNames(page), disabledFirst);
    assert.equal(await page.locator('#pl-grid').isVisible(), false);

    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#pl-list .row').length === 5);
    assert.equal(await page.locator('#pl-sort').inputValue(), 'disabled-first');
    assert.match(await page.locator('#btn-list').getAttribute('class'), /\bon\b/);
    assert.deepEqual(await listNames(page), disabledFirst);
    assert.equal(await page.locator('#pl-grid').isVisible(), false);
  });

  test('a switch posts to the directory route, writes the marker and updates the card', async (t) => {
    const { page, origin, project } = await session(t);
    await loaded(page, origin);
    const marker = path.join(project.pluginsDir, 'epsilon-dir', '.disabled');
    const card = cardOf(page, 'epsilon');
    const toggled = () => page.waitForRequest((r) => r.method() === 'POST' && r.url().includes('/api/plugins/'));

    let request = toggled();
    await card.locator('.switch').click();
    assert.equal(new URL((await request).url()).pathname, '/api/plugins/epsilon-dir/disable');
    await eventually(() => fs.existsSync(marker), { what: '.disabled' });
    await page.waitForFunction(() => document.getElementById('tb-active').textContent === '3');
    assert.match(await card.getAttribute('class'), /\boff\b/);
    assert.equal(await card.locator('.switch input').isChecked(), false);
    assert.equal(await page.locator('#sel-area').textContent(), '', 'the switch does not select the plugin');

    request = toggled();
    await card.locator('.switch').click();
    assert.equal(new URL((await request).url()).pathname, '/api/plugins/epsilon-dir/enable');
    await eventually(() => !fs.existsSync(marker), { what: '.disabled to go' });
    await page.waitForFunction(() => document.getElementById('tb-active').textContent === '4');
    assert.match(await card.getAttribute('class'), /\bon\b/);
    assert.equal(await card.locator('.switch input').isChecked(), true);
  });

  test('toolbar actions queue events; settings save or show the error; hot reload toggles', async (t) => {
    const { page, log, origin, project } = await session(t);
    const pending = pendingEvents(origin);
    await loaded(page, origin);

    await cardOf(page, 'beta-tools').locator('.desc').click();
    assert.match(await cardOf(page, 'beta-tools').getAttribute('class'), /\bselected\b/);
    const figures = await page.$$eval('#sel-area .fig', (els) => els.map((e) =>
      [e.querySelector('.fig-cap').textContent, e.querySelector('.fig-val').textContent]));
    assert.deepEqual(figures, [['Plugin', 'beta-tools'], ['Version', 'v0.3.1'], ['Trust', 'Unknown'], ['Latency', 'async']]);

    const rebuild = page.locator('#sel-area .mini-btn', { hasText: 'Rebuild' });
    await rebuild.waitFor();
    assert.equal(await rebuild.textContent(), '🔨 Rebuild');
    await rebuild.click();
    await pending.waitFor('toolbar_action:beta-tools:rebuild');
    await eventually(() => log.console.includes('log: toolbar_action emitted: toolbar_action:beta-tools:rebuild'),
      { what: 'the console line' });

    const settingsFile = path.join(project.pluginsDir, 'beta-tools', '.settings.json');
    const saved = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    const volume = page.locator('#sel-area .set-row', { hasText: 'Volume' });
    assert.equal(await volume.locator('input').inputValue(), '5');
    await volume.locator('input').fill('12');
    await volume.locator('button').click();
    await volume.locator('.set-msg.ok', { hasText: 'Saved!' }).waitFor();
    assert.equal(saved().volume, '12');
    await pending.waitFor('setting_updated:beta-tools:volume');

    await volume.locator('input').fill('12.5');
    await volume.locator('button').click();
    await volume.locator('.set-msg.err', { hasText: "invalid value for setting 'volume'" }).waitFor();
    assert.equal(saved().volume, '12');

    const verbose = page.locator('#sel-area .set-row', { hasText: 'Verbose' });
    assert.equal(await verbose.locator('input').isChecked(), false);
    await verbose.locator('input').check();
    await verbose.locator('button').click();
    await verbose.locator('.set-msg.ok', { hasText: 'Saved!' }).waitFor();
    assert.equal(saved().verbose, 'true');

    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, 'plugin-selected.png') });

    const hot = page.locator('#hot-reload-btn');
    assert.equal(await hot.textContent(), '🔥 Hot Reload: OFF');
    await hot.click();
    await page.waitForFunction(() => document.getElementById('hot-reload-btn').textContent === '🔥 Hot Reload: ON');
    await pending.waitFor('hot_reload:enabled');

    // Another view clears the selected-plugin area.
    await page.locator('#nav .nav-item', { hasText: 'Events' }).click();
    assert.equal(await page.locator('#sel-area').textContent(), '');
  });

  test('at 1,400 × 900 the selected plugin\'s controls scroll into reach with their arrow', async (t) => {
    const { page, origin, project } = await session(t);
    await page.setViewportSize({ width: 1400, height: 900 });
    await loaded(page, origin);
    await cardOf(page, 'beta-tools').locator('.desc').click();
    const rows = page.locator('#sel-area .set-row');
    await eventually(async () => (await rows.count()) === 2, { what: 'the settings rows' });
    const save = rows.last().locator('button', { hasText: 'Save' });

    // Whether the button lies wholly inside the strip's visible part and the window.
    const shown = () => save.evaluate((el) => {
      const b = el.getBoundingClientRect();
      const s = el.closest('.controls').getBoundingClientRect();
      return b.left >= s.left - 0.5 && b.right <= s.right + 0.5 && b.right <= window.innerWidth;
    });
    const more = page.locator('#sel-area .ctl-scroll[title="More controls"]');
    assert.equal(await shown(), false, 'the fixture must not fit: the test would prove nothing');
    assert.equal(await more.isVisible(), true, 'a visible affordance says there is more');
    assert.equal(await page.locator('#sel-area .ctl-box').evaluate((el) => el.classList.contains('more-right')), true);

    // Follow the arrow, as a user would, until the last Save is in sight.
    const scrollLeft = () => page.locator('#sel-area .controls').evaluate((el) => el.scrollLeft);
    for (let i = 0; i < 30 && !(await shown()); i++) {
      const from = await scrollLeft();
      await more.click();
      await eventually(async () => (await scrollLeft()) > from, { what: 'the strip to scroll' });
      let last = -1;
      await eventually(async () => { const now = await scrollLeft(); const still = now === last; last = now; return still; },
        { what: 'the scroll to settle' });
    }
    assert.equal(await shown(), true, 'the arrow reaches the last setting');

    // A plain click at the button's place hits it (nothing lies over it).
    const box = await save.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    assert.equal(await page.evaluate(([px, py]) => document.elementFromPoint(px, py).textContent, [x, y]), 'Save');
    await page.mouse.click(x, y);
    await rows.last().locator('.set-msg.ok', { hasText: 'Saved!' }).waitFor();
    const settings = JSON.parse(fs.readFileSync(path.join(project.pluginsDir, 'beta-tools', '.settings.json'), 'utf8'));
    assert.equal(settings.verbose, 'false');
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, 'controls-scrolled-1400.png') });
  });

  test('keyboard: cards take focus and select with Enter; focus outlives the poll and a redraw', async (t) => {
    const { page, origin } = await session(t);
    await loaded(page, origin);
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return el ? { label: el.getAttribute('aria-label'), text: el.textContent, off: el.classList.contains('off'),
        inSel: !!el.closest('#sel-area'), card: el.classList.contains('card') } : null;
    });
    // Waits for a poll's plugin list to arrive and be drawn.
    const nextPoll = async () => {
      const res = await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/plugins', { timeout: 8000 });
      await res.finished();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };

    await page.click('#pl-search');
    for (let i = 0; i < 40 && (await focused()).label !== 'beta-tools'; i++) await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), { label: 'beta-tools', text: (await cardOf(page, 'beta-tools').textContent()),
      off: false, inSel: false, card: true });
    await page.keyboard.press('Enter');
    await page.locator('#sel-area .fig-val', { hasText: 'beta-tools' }).waitFor();
    assert.match(await cardOf(page, 'beta-tools').getAttribute('class'), /\bselected\b/);

    await nextPoll();
    assert.equal((await focused()).label, 'beta-tools', 'a poll that changes nothing keeps the focus');

    // Someone else disables the plugin: the next poll redraws its card, and
    // the focus moves to the new one.
    assert.equal((await postJson(origin + '/api/plugins/beta-tools/disable', {})).status, 200);
    await eventually(async () => /\boff\b/.test(await cardOf(page, 'beta-tools').getAttribute('class')),
      { timeoutMs: 9000, what: 'the redrawn card' });
    assert.deepEqual(await focused().then((f) => [f.label, f.off, f.card]), ['beta-tools', true, true]);
    assert.match(await cardOf(page, 'beta-tools').getAttribute('class'), /\bselected\b/);

    // Backwards from the list, the keyboard reaches the selected plugin's last Save.
    for (let i = 0; i < 40; i++) {
      const f = await focused();
      if (f.inSel && f.text === 'Save') break;
      await page.keyboard.press('Shift+Tab');
    }
    assert.deepEqual(await focused().then((f) => [f.inSel, f.text]), [true, 'Save']);
    await page.keyboard.press('Enter');
    await page.locator('#sel-area .set-row').last().locator('.set-msg.ok', { hasText: 'Saved!' }).waitFor();
  });

  test('status-widget values posted over HTTP reach the strip, as plain text', async (t) => {
    const { page, origin } = await session(t);
    await loaded(page, origin);
    await page.waitForFunction(() => document.querySelectorAll('#widget-strip .widget').length === 2);
    assert.equal(await page.locator('#widget-strip .widget:visible').count(), 0, 'empty values are hidden');

    const post = (id, value) => postJson(origin + '/api/plugins/beta-tools/status-widgets', { id, value });
    assert.equal((await post('fps', '60')).status, 200);
    const visibleWidgets = () => page.$$eval('#widget-strip .widget', (els) =>
      els.filter((e) => !e.hidden).map((e) => e.textContent));
    // The strip refreshes every 500 ms: the value shows well within two seconds.
    await page.waitForFunction(() => [...document.querySelectorAll('#widget-strip .widget')]
      .some((e) => !e.hidden && e.textContent === 'FPS:60'), null, { timeout: 2000 });

    assert.equal((await post('mode', HOSTILE.widgetValue)).status, 200);
    await page.waitForFunction(() => [...document.querySelectorAll('#widget-strip .widget')]
      .filter((e) => !e.hidden).length === 2, null, { timeout: 2000 });
    assert.deepEqual(await visibleWidgets(), ['FPS:60', `${HOSTILE.widgetLabel}:${HOSTILE.widgetValue}`]);

    assert.equal((await post('fps', '')).status, 200);
    await page.waitForFunction(() => [...document.querySelectorAll('#widget-strip .widget')]
      .filter((e) => !e.hidden).length === 1, null, { timeout: 2000 });
    assert.equal(await page.locator('#widget-strip img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('hostile answer texts are shown as text and never run', async (t) => {
    const { page, log, origin } = await session(t);
    await loaded(page, origin);
    await page.waitForFunction(() => document.querySelectorAll('#nav .plugin-nav').length === 3);

    const evil = cardOf(page, 'delta-evil');
    assert.equal(await evil.locator('.desc').textContent(), HOSTILE.description);
    await evil.locator('.desc').click();
    await page.locator('#sel-area .fig-val', { hasText: 'delta-evil' }).waitFor();
    await page.click('#btn-list');
    const row = page.locator('#pl-list .row', { hasText: 'delta-evil' });
    assert.equal(await row.locator('.desc').getAttribute('title'), HOSTILE.description);
    assert.equal(await page.locator('#nav .plugin-nav .nav-label', { hasText: 'onerror' }).textContent(), HOSTILE.navLabel);

    // Let one more poll redraw the list before looking for any effect.
    const polls = log.requests.filter((u) => u.endsWith('/api/plugins')).length;
    await eventually(() => log.requests.filter((u) => u.endsWith('/api/plugins')).length > polls,
      { timeoutMs: 6000, what: 'the next poll' });
    await page.waitForFunction(() => document.querySelectorAll('#pl-list .row').length === 5);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(log.requests.filter((u) => u === origin + '/x'), [], 'an injected image was requested');
  });

  test('a plugins directory that cannot be read shows the failure state', async (t) => {
    const { page, origin, project } = await session(t);
    fs.rmSync(project.pluginsDir, { recursive: true, force: true });
    await page.goto(origin + '/');
    await page.locator('#pl-fail').waitFor();
    assert.match(await text(page, '#pl-fail'), /Failed to load plugins/);
    assert.match(await text(page, '#pl-fail-detail'), /failed to read/);
    assert.equal(await page.locator('#pl-grid').isVisible(), false);
    // The navigation keeps its own items.
    assert.equal(await page.locator('#nav .nav-item').count(), 7);
  });

  test('a link on another site opens the editor page but reaches none of its API', async (t) => {
    const { page, origin } = await session(t);
    assert.equal((await postJson(origin + '/api/dev/hot-reload/toggle', {})).status, 200);
    // A page of another site, with links to the shell.
    await page.route('http://other.example/**', (route) => route.fulfill({
      contentType: 'text/html',
      body: `<!DOCTYPE html><a id="api" href="${origin}/api/events/pending">events</a>` +
        `<a id="page" href="${origin}/">editor</a>`,
    }));
    const follow = async (link) => {
      await page.goto('http://other.example/');
      const [answer] = await Promise.all([page.waitForNavigation(), page.click(link)]);
      return answer;
    };
    const refused = await follow('#api');
    assert.equal(refused.status(), 403);
    assert.equal(await page.textContent('body'), '{"error":"cross-site request not allowed"}');
    const editor = await follow('#page');
    assert.equal(editor.status(), 200);
    await page.locator('#pl-grid .card').first().waitFor();
    // The followed link drained nothing.
    const res = await fetch(origin + '/api/events/pending');
    assert.deepEqual((await res.json()).events, ['hot_reload:enabled']);
  });

  test('shows the offline state soon after the server stops', async (t) => {
    const { page, origin, shell } = await session(t);
    await loaded(page, origin);
    await page.waitForFunction(() => document.getElementById('sb-engine').textContent === 'Engine online');

    await shell.stop();
    // The health poll runs every 4 s.
    await page.waitForFunction(() => document.getElementById('sb-engine').textContent === 'Engine offline',
      null, { timeout: 6000 });
    assert.equal(await text(page, '#tb-engine'), '○ Offline');
    assert.equal(await page.locator('#sb-dot').getAttribute('class'), 'dot');
    // The last list stays on screen.
    assert.equal(await page.locator('#pl-grid .card').count(), 5);
  });
});
