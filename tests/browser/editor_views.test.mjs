// The editor page's inspection views (Events, Scene, Assets, Performance,
// i18n, Docs) in headless Chromium against the real kq-editor-shell. The
// shell program has no live game state, so the live answers of a running
// game are served inside the browser (request interception); the empty and
// unavailable states, the Docs view and the security audit come from the shell.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  Reply, answerInBrowser, artifactsDir, eventually, launchBrowser, openPage, skipReason, startShell,
} from './harness.mjs';
import { makeViewsProject } from './fixtures.mjs';

const skip = await skipReason();
if (skip) console.log(`browser tests skipped: ${skip}`);

// Texts that try to become markup, and the hook they would set if they did.
const EVIL = `<img src=x onerror="window.__pwned=1">`;

// '#58a6ff' -> 'rgb(88, 166, 255)', as computed styles give colours.
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

if (skip) test('editor views in headless Chromium', { skip }, () => {});
else describe('editor views', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { if (browser) await browser.close(); });

  // A fresh project, a shell over it and a page on it (with the answers of
  // `table` served in the browser); all undone after the test.
  async function session(t, table = {}) {
    const project = makeViewsProject();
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
    const answers = await answerInBrowser(page, table);
    const origin = shell.url;
    await page.goto(origin + '/');
    await page.waitForFunction(() => document.querySelectorAll('#pl-grid .card').length === 3);
    return { project, shell, page, log, origin, answers };
  }

  const open = (page, label) => page.locator('#nav .nav-item', { hasText: label }).click();
  const refresh = (page, view) => page.click(`[data-refresh="${view}"]`);
  const visible = (page, view) => page.locator(`[data-view-el="${view}"]`);
  async function screenshot(page, name) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, name) });
  }
  // Console errors other than the one the page always causes: the shell has
  // no trust-count route, so the Performance view's request for it is a 404.
  // `alsoFrom` names more addresses whose failures the test caused itself.
  const otherErrors = (log, origin, alsoFrom = []) => log.errorSources.filter((e) =>
    !(e.url === origin + '/api/registry/trust' && /404/.test(e.text)) && !alsoFrom.includes(e.url));
  const untouched = async (page) => {
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'injected markup ran');
    assert.equal(await page.locator('#content img[onerror], #content iframe, #content script').count(), 0);
  };

  test('events: spinner, namespace pills and colours, filter, versions', async (t) => {
    let release;
    const held = new Promise((r) => { release = r; });
    const events = [
      { kind_id: 1, name: 'ui:click', version: 2 },
      { kind_id: 2, name: 'ui:hover' },
      { kind_id: 3, name: 'ready', version: 1 },
      { kind_id: 4, name: 'audio:play' },
      { kind_id: 5, name: `${EVIL}:boom` },
    ];
    const { page, log, origin, answers } = await session(t, {
      '/api/events': async () => { await held; return { count: events.length, events }; },
    });

    await open(page, 'Events');
    await visible(page, 'events').locator('#ev-list .spinner').waitFor();
    release();
    await page.waitForFunction(() => document.querySelectorAll('#ev-list .ev-row').length === 5);
    assert.equal(await page.locator('#ev-count').textContent(), '(5)');
    await page.waitForFunction(() => document.getElementById('sb-events').textContent === '5 events');

    const pills = page.locator('#ev-pills .pill');
    assert.deepEqual(await pills.allTextContents(), ['ui', 'audio', EVIL]);
    // A pill shows its colour in its text, or filled in when it is on.
    const pillColours = () => pills.evaluateAll((els) => els.map((e) =>
      e.classList.contains('on') ? getComputedStyle(e).backgroundColor : getComputedStyle(e).color));
    assert.deepEqual(await pillColours(), ['#58a6ff', '#a78bfa', '#2dd4bf'].map(rgb));

    // Rows: "#" and the kind id, the namespace coloured and bold, the rest
    // with its colon; "v" and the version only when there is one.
    const rows = () => page.locator('#ev-list .ev-row').evaluateAll((els) => els.map((e) => {
      const ns = e.querySelector('.ev-ns');
      return [e.querySelector('.ev-id').textContent, e.querySelector('.ev-name').textContent,
        ns ? [ns.textContent, getComputedStyle(ns).color, getComputedStyle(ns).fontWeight] : null,
        e.querySelector('.ev-ver')?.textContent ?? null];
    }));
    assert.deepEqual(await rows(), [
      ['#1', 'ui:click', ['ui', rgb('#58a6ff'), '700'], 'v2'],
      ['#2', 'ui:hover', ['ui', rgb('#58a6ff'), '700'], null],
      ['#3', 'ready', null, 'v1'],
      ['#4', 'audio:play', ['audio', rgb('#a78bfa'), '700'], null],
      ['#5', `${EVIL}:boom`, [EVIL, rgb('#2dd4bf'), '700'], null],
    ]);
    const names = () => page.locator('#ev-list .ev-name').allTextContents();

    // One pill on at most; clicking it again shows everything.
    await pills.filter({ hasText: /^ui$/ }).click();
    assert.deepEqual(await names(), ['ui:click', 'ui:hover']);
    await pills.filter({ hasText: /^audio$/ }).click();
    assert.deepEqual(await names(), ['audio:play']);
    assert.deepEqual(await page.locator('#ev-pills .pill.on').allTextContents(), ['audio']);
    await pills.filter({ hasText: /^audio$/ }).click();
    assert.equal(await page.locator('#ev-pills .pill.on').count(), 0);
    assert.equal((await names()).length, 5);

    // The filter text: any letter case, combined with the pill.
    await page.fill('#ev-search', 'HOVER');
    assert.deepEqual(await names(), ['ui:hover']);
    await pills.filter({ hasText: /^audio$/ }).click();
    assert.equal(await page.locator('#ev-list').textContent(), 'No events matched the current filters.');
    await screenshot(page, 'events-no-match.png');

    // Selection and filter survive another view; a reload keeps each
    // namespace's colour even when the order of first appearance changes.
    await page.fill('#ev-search', '');
    await open(page, 'Assets');
    events.reverse();
    await open(page, 'Events');
    await page.waitForFunction((evil) => document.querySelector('#ev-pills .pill')?.textContent === evil, EVIL);
    assert.deepEqual(await names(), ['audio:play']);
    assert.deepEqual(await pills.allTextContents(), [EVIL, 'audio', 'ui']);
    assert.deepEqual(await pillColours(), ['#2dd4bf', '#a78bfa', '#58a6ff'].map(rgb));
    await pills.filter({ hasText: /^audio$/ }).click();
    await screenshot(page, 'events-view.png');

    // A refresh reloads; a namespace that is gone leaves no selection behind.
    await pills.filter({ hasText: /^ui$/ }).click();
    answers['/api/events'] = { count: 1, events: [{ kind_id: 9, name: 'net:join' }] };
    await refresh(page, 'events');
    await page.waitForFunction(() => document.getElementById('ev-count').textContent === '(1)');
    assert.deepEqual(await names(), ['net:join']);
    assert.equal(await page.locator('#ev-pills .pill.on').count(), 0);
    assert.deepEqual(await pillColours(), ['#fb923c'].map(rgb));

    await untouched(page);
    assert.deepEqual(otherErrors(log, origin), []);
  });

  test('scene: tree guides and icons, skipped and looping children, flat form, entities, stacking', async (t) => {
    const scene = {
      '/api/scene/nodes': { count: 5, nodes: [
        { entity_id: 1, parent: null, children: [2, 3, 99], depth: 0 },
        { entity_id: 2, parent: 1, children: [4], depth: 1 },
        { entity_id: 3, parent: 1, children: [], depth: 1 },
        { entity_id: 4, parent: 2, children: [2], depth: 2 },
        { entity_id: 7, children: [], depth: 0 },
      ] },
      '/api/ecs/entities': { count: 3, entities: [
        { entity_id: 1, components: [{ label: 'Transform', type_hash: 1 }, { type_hash: 3735928559 }] },
        { entity_id: 12, components: [{ label: EVIL, type_hash: 2 }] },
        { entity_id: 13, components: [] },
      ] },
    };
    const { page, log, origin, answers } = await session(t, scene);
    await open(page, 'Scene');
    await page.waitForFunction(() => document.querySelectorAll('#sc-tree .tree-row').length > 0);

    const treeRows = () => page.locator('#sc-tree .tree-row').evaluateAll((els) => els.map((e) =>
      [...e.children].map((c) => c.textContent)));
    assert.deepEqual(await treeRows(), [
      ['├─ ', '🌳', 'Node #1', '3 children'],
      ['│  ├─ ', '🌿', 'Node #2', '1 child'],
      ['│  │  └─ ', '🌿', 'Node #4', '1 child'],
      ['│  └─ ', '🍂', 'Node #3', 'leaf'],
      ['└─ ', '🌳', 'Node #7', 'leaf'],
    ]);
    assert.equal(await page.locator('#sc-nodes').textContent(), '5 nodes');
    assert.equal(await page.locator('#sc-entities').textContent(), '3 entities');
    const entityRows = () => page.locator('#sc-ecs .tree-row').evaluateAll((els) => els.map((e) => [
      e.querySelector('.guide').textContent, e.querySelector('.tree-icon').textContent,
      e.querySelector('.tree-label').textContent, [...e.querySelectorAll('.ctag')].map((c) => c.textContent),
      e.querySelector('.tree-meta').textContent]));
    assert.deepEqual(await entityRows(), [
      ['── ', '⚙️', '#1', ['Transform', '0xdeadbeef'], '2 comp'],
      ['── ', '⚙️', '#12', [EVIL], '1 comp'],
      ['── ', '⚙️', '#13', [], '0 comp'],
    ]);
    await page.waitForFunction(() => document.getElementById('sb-entities').textContent === '3 entities');

    // Side by side at 1440 px; stacked below 820 px of window width.
    const panelBoxes = () => page.locator('[data-view-el="scene"] .panel').evaluateAll((els) =>
      els.map((e) => e.getBoundingClientRect()).map((b) => ({ top: b.top, bottom: b.bottom, left: b.left })));
    let [a, b] = await panelBoxes();
    assert.ok(b.left > a.left && b.top === a.top, 'side by side');
    await screenshot(page, 'scene-view.png');
    await page.setViewportSize({ width: 819, height: 860 });
    [a, b] = await panelBoxes();
    assert.ok(b.top >= a.bottom && b.left === a.left, 'stacked');
    await screenshot(page, 'scene-view-narrow.png');
    await page.setViewportSize({ width: 820, height: 860 });
    [a, b] = await panelBoxes();
    assert.ok(b.left > a.left, 'side by side again at 820 px');
    await page.setViewportSize({ width: 1440, height: 860 });

    // No node without a parent: every node listed flat with its depth.
    answers['/api/scene/nodes'] = { count: 2, nodes: [
      { entity_id: 5, parent: 6, children: [6], depth: 3 },
      { entity_id: 6, parent: 5, children: [5], depth: 4 },
    ] };
    await refresh(page, 'scene');
    await page.waitForFunction(() => document.getElementById('sc-nodes').textContent === '2 nodes');
    assert.deepEqual(await treeRows(), [
      ['── ', '🍂', 'Node #5', 'depth 3'],
      ['── ', '🍂', 'Node #6', 'depth 4'],
    ]);

    // A loop through the roots themselves: 1 -> 2 -> 1 draws each node once.
    answers['/api/scene/nodes'] = { count: 2, nodes: [
      { entity_id: 1, parent: null, children: [2], depth: 0 },
      { entity_id: 2, parent: 1, children: [1], depth: 1 },
    ] };
    await refresh(page, 'scene');
    await page.waitForFunction(() => document.getElementById('sc-nodes').textContent === '2 nodes' &&
      document.querySelector('#sc-tree .tree-label')?.textContent === 'Node #1');
    assert.deepEqual(await treeRows(), [
      ['└─ ', '🌳', 'Node #1', '1 child'],
      ['   └─ ', '🌿', 'Node #2', '1 child'],
    ]);

    // The shell's own answers: no nodes, no entities.
    delete answers['/api/scene/nodes'];
    delete answers['/api/ecs/entities'];
    await refresh(page, 'scene');
    await page.waitForFunction(() => document.getElementById('sc-nodes').textContent === '0 nodes');
    assert.equal(await page.locator('#sc-tree .empty-title').textContent(), 'No scene nodes found.');
    assert.equal(await page.locator('#sc-tree .dim-line').textContent(), 'The universe has yet to be populated.');
    assert.equal(await page.locator('#sc-ecs').textContent(), 'No ECS entities are currently tracked.');
    assert.equal(await page.locator('#sc-entities').textContent(), '0 entities');
    await screenshot(page, 'scene-view-empty.png');

    await untouched(page);
    assert.deepEqual(otherErrors(log, origin), []);
  });

  test('assets: icons by extension, names and sizes, search on every keystroke, empty state', async (t) => {
    const assets = [
      { id: 1, path: 'sprites/Hero.PNG', size_bytes: 1536, mime_type: 'image/png' },
      { id: 2, path: 'audio/theme.ogg', size_bytes: 1048576 },
      { id: 3, path: 'models/ship.glb', size_bytes: 1023 },
      { id: 4, path: 'textures/png-atlas', size_bytes: 0 },
      { id: 5, path: 'plugins/core.wasm', size_bytes: 5242880, mime_type: 'application/wasm' },
      { id: 6, path: 'LICENSE', size_bytes: 10 },
      { id: 7, path: `levels/${EVIL}.json`, size_bytes: 2048 },
    ];
    const { page, log, origin, answers } = await session(t, { '/api/assets': { assets, count: assets.length } });
    await open(page, 'Assets');
    await page.waitForFunction(() => document.querySelectorAll('#as-body .acard').length === 7);
    assert.equal(await page.locator('#as-count').textContent(), '(7)');

    const cards = () => page.locator('#as-body .acard').evaluateAll((els) => els.map((e) => [
      e.querySelector('.a-icon').textContent, e.querySelector('.a-name').textContent,
      e.querySelector('.a-name').getAttribute('title'), e.querySelector('.a-meta').textContent,
      e.querySelector('.a-id').textContent]));
    assert.deepEqual(await cards(), [
      ['🖼️', 'Hero.PNG', 'sprites/Hero.PNG', 'image/png · 1.5 KB', 'id: 1'],
      ['🔊', 'theme.ogg', 'audio/theme.ogg', 'ogg · 1.0 MB', 'id: 2'],
      ['📐', 'ship.glb', 'models/ship.glb', 'glb · 1023 B', 'id: 3'],
      ['🖼️', 'png-atlas', 'textures/png-atlas', 'textures/png-atlas · 0 B', 'id: 4'],
      ['🧩', 'core.wasm', 'plugins/core.wasm', 'application/wasm · 5.0 MB', 'id: 5'],
      ['📁', 'LICENSE', 'LICENSE', 'license · 10 B', 'id: 6'],
      ['📄', `${EVIL}.json`, `levels/${EVIL}.json`, 'json · 2.0 KB', 'id: 7'],
    ]);
    await screenshot(page, 'assets-view.png');

    // Every keystroke filters by path, in any letter case.
    await page.locator('#as-search').pressSequentially('HER');
    assert.deepEqual((await cards()).map((c) => c[1]), ['Hero.PNG']);
    await page.keyboard.press('Backspace');
    assert.deepEqual((await cards()).map((c) => c[1]), ['Hero.PNG', 'theme.ogg']);
    await page.fill('#as-search', 'nothing here');
    assert.equal(await page.locator('#as-body .empty-title').textContent(), 'No assets loaded');
    await page.fill('#as-search', '');

    // The shell's own answer: no assets at all.
    delete answers['/api/assets'];
    await refresh(page, 'assets');
    await page.waitForFunction(() => document.getElementById('as-count').textContent === '(0)');
    assert.deepEqual(await page.locator('#as-body .empty > div').allTextContents(),
      ['🎨', 'No assets loaded', 'Assets appear here once plugins register them with the Dodedavira system.']);

    await untouched(page);
    assert.deepEqual(otherErrors(log, origin), []);
  });

  test('performance: summary and trust cards, budget bars with their fall-backs and colours', async (t) => {
    const budget = { plugins: [
      { name: 'kq-physics', trust_tier: 'Kestrowan Community', budget: { memory_mb: 512, cpu_ms_per_frame: 12, events_mode: 'declared' } },
      { name: 'mid', trust_tier: 'Sideloaded', budget: { memory_mb: 128, cpu_ms_per_frame: 4, events_mode: 'any' } },
      { name: 'bare', trust_tier: `${EVIL} Restricted` },
      { name: 'zeroes', budget: { memory_mb: 0, cpu_ms_per_frame: 0 } },
    ] };
    const { page, log, origin, answers } = await session(t, { '/api/registry/budget': budget });
    await open(page, 'Performance');
    await page.waitForFunction(() => document.querySelectorAll('#pf-body .bcard').length === 4);

    // The trust answer is the shell's not-found object: one key, so the
    // three trust cards show 0.
    const stats = () => page.locator('#pf-stats .stat').evaluateAll((els) => els.map((e) => [
      e.querySelector('.stat-cap').textContent, e.querySelector('.stat-val').textContent,
      e.querySelector('.stat-sub').textContent, getComputedStyle(e.querySelector('.stat-val')).color]));
    const t1 = rgb('#e6edf3');
    assert.deepEqual(await stats(), [
      ['📦 Total', '4', 'registered plugins', t1],
      ['✅ Active', '2', 'currently enabled', t1],
      ['📖 Community', '0', 'trust tier', rgb('#3fb950')],
      ['📋 Sideloaded', '0', 'trust tier', rgb('#d29922')],
      ['🔒 Restricted', '0', 'trust tier', rgb('#f85149')],
    ]);
    assert.equal(await page.locator('.sub-head').textContent(), 'Capability Budgets (4)');
    assert.ok(log.requests.includes(origin + '/api/security/audit'), 'the audit is requested');

    const bars = () => page.locator('#pf-body .bcard').evaluateAll((els) => els.map((e) => {
      const bar = (i) => {
        const box = e.querySelectorAll('.bar-box')[i];
        const fill = box.querySelector('.bar-fill');
        return [box.querySelector('.bar-line').textContent, fill.style.width, getComputedStyle(fill).backgroundColor];
      };
      const badge = e.querySelector('.badge');
      return [e.querySelector('.bcard-title').textContent, e.querySelector('.bcard-title').getAttribute('title'),
        badge ? [badge.textContent, badge.className] : null, bar(0), bar(1), e.querySelector('.b-events').textContent];
    }));
    const [green, amber, red] = ['#3fb950', '#d29922', '#f85149'].map(rgb);
    assert.deepEqual(await bars(), [
      ['physics', 'kq-physics', ['Community', 'badge community'], ['Memory512 MB', '100%', red], ['CPU / frame12 ms', '75%', amber], 'Events: declared'],
      ['mid', 'mid', ['Sideloaded', 'badge sideloaded'], ['Memory128 MB', '50%', amber], ['CPU / frame4 ms', '25%', green], 'Events: any'],
      ['bare', 'bare', [`${EVIL} Restricted`, 'badge restricted'], ['Memory64 MB', '25%', green], ['CPU / frame2 ms', '12.5%', green], 'Events: –'],
      ['zeroes', 'zeroes', null, ['Memory64 MB', '25%', green], ['CPU / frame2 ms', '12.5%', green], 'Events: –'],
    ]);
    await screenshot(page, 'performance-view.png');

    // A trust answer with counts: the first non-zero of each tier's keys.
    answers['/api/registry/trust'] = { kestrowan_community: 0, 'Kestrowan Community': 3, Community: 5, Sideloaded: 2 };
    await refresh(page, 'perf');
    await page.waitForFunction(() => document.querySelectorAll('#pf-stats .stat-val')[2]?.textContent === '3');
    assert.deepEqual((await stats()).map((s) => s[1]), ['4', '2', '3', '2', '0']);
    // An empty object, or a trust request that fails: no trust cards.
    for (const trust of [{}, 'abort']) {
      answers['/api/registry/trust'] = trust;
      await refresh(page, 'perf');
      await page.waitForFunction(() => document.querySelectorAll('#pf-stats .stat').length === 2);
    }

    // The shell's own budget answer: an empty registry.
    delete answers['/api/registry/budget'];
    delete answers['/api/registry/trust'];
    await refresh(page, 'perf');
    await page.locator('#pf-body .empty-title', { hasText: 'No budget data' }).waitFor();
    assert.deepEqual(await page.locator('#pf-body .empty > div').allTextContents(), ['📊', 'No budget data', 'No budget data is available yet.']);
    assert.equal(await page.locator('.sub-head').textContent(), 'Capability Budgets (0)');
    assert.equal(await page.locator('#pf-stats .stat').count(), 5);

    await untouched(page);
    assert.deepEqual(otherErrors(log, origin, [origin + '/api/registry/trust']), []);
    assert.ok(log.errorSources.some((e) => /404/.test(e.text)), 'the trust request met the shell\'s 404');
  });

  test('i18n: unavailable from the shell, a snapshot, a sparse snapshot', async (t) => {
    const { page, log, origin, answers } = await session(t);
    await open(page, 'i18n');
    await page.waitForFunction(() => document.getElementById('i18n-state').textContent === 'unavailable');
    assert.deepEqual(await page.locator('#i18n-body .empty > div').allTextContents(),
      ['🌐', 'Localization unavailable', 'No i18n snapshot is currently connected.']);
    await screenshot(page, 'i18n-unavailable.png');

    const cards = () => page.locator('#i18n-body .stat').evaluateAll((els) => els.map((e) =>
      [...e.children].map((c) => c.textContent)));
    const details = () => page.locator('#i18n-body .i18n-details').textContent();

    answers['/api/i18n/status'] = {
      active_locale: 'fr', fallback_locale: 'en', loaded_locales: ['fr', 'en', EVIL], total_strings: 1234,
      system_locale: 'de_DE.UTF-8', asset_overrides_count: 3,
    };
    await refresh(page, 'i18n');
    await page.waitForFunction(() => document.getElementById('i18n-state').textContent === 'fr');
    assert.deepEqual(await cards(), [
      ['Active locale', 'fr', 'currently selected'],
      ['Fallback locale', 'en', 'used when strings are missing'],
      ['Loaded locales', '3', `fr, en, ${EVIL}`],
      ['Total strings', '1234', 'localized entries'],
    ]);
    assert.equal(await details(), 'Runtime detailsSystem locale: de_DE.UTF-8Asset overrides: 3');
    assert.equal(await page.locator('#i18n-body code').count(), 2);
    await screenshot(page, 'i18n-view.png');

    answers['/api/i18n/status'] = { loaded_locales: [] };
    await refresh(page, 'i18n');
    await page.waitForFunction(() => document.getElementById('i18n-state').textContent === 'ready');
    assert.deepEqual(await cards(), [
      ['Active locale', '–', 'currently selected'],
      ['Fallback locale', '–', 'used when strings are missing'],
      ['Loaded locales', '0', 'none'],
      ['Total strings', '0', 'localized entries'],
    ]);
    assert.equal(await details(), 'Runtime detailsSystem locale: –Asset overrides: 0');

    answers['/api/i18n/status'] = { status: 'loading', active_locale: 'ja' };
    await refresh(page, 'i18n');
    await page.waitForFunction(() => document.getElementById('i18n-state').textContent === 'loading');

    await untouched(page);
    assert.deepEqual(otherErrors(log, origin), []);
  });

  test('docs: select a plugin first; its README drawn, and nothing in it runs or loads', async (t) => {
    const { page, log, origin } = await session(t);
    await open(page, 'Docs');
    assert.equal(await page.locator('#doc-title').textContent(), 'README.md');
    assert.deepEqual(await page.locator('#doc-body .empty > div').allTextContents(),
      ['📖', 'Select a plugin first', 'Pick a plugin in the Plugins view, then open Docs to read its README.']);
    await screenshot(page, 'docs-no-selection.png');

    await open(page, 'Plugins');
    await page.locator('#pl-grid .card', { hasText: 'kq-physics' }).locator('.desc').click();
    await open(page, 'Docs');
    assert.equal(await page.locator('#doc-title').textContent(), 'kq-physics · README.md');
    await page.locator('#doc-body .markdown h1').waitFor();
    const doc = page.locator('#doc-body .markdown');
    assert.equal(await doc.locator('h1').textContent(), 'Physics 2D');
    assert.deepEqual(await doc.locator('table td').allTextContents(), ['box', '1', 'circle', '2']);
    assert.equal(await doc.locator('td').first().evaluate((e) => getComputedStyle(e).borderTopStyle), 'solid');
    assert.equal(await doc.locator('blockquote').evaluate((e) => getComputedStyle(e).borderLeftColor), rgb('#a78bfa'));
    const pre = await doc.locator('pre').evaluate((e) => [getComputedStyle(e).overflowX, e.scrollWidth > e.clientWidth]);
    assert.deepEqual(pre, ['auto', true], 'a wide code block scrolls inside itself');
    await screenshot(page, 'docs-view.png');

    // The raw markup never reached the page; the links lead nowhere.
    assert.equal(await doc.locator('script, img[onerror], iframe').count(), 0);
    // The unsafe link is left without a target; a link out opens apart from the editor.
    const link = doc.locator('a', { hasText: 'Run me' });
    assert.equal(await link.getAttribute('href'), null);
    await link.click();
    await untouched(page);
    assert.equal(await page.locator('#doc-title').textContent(), 'kq-physics · README.md', 'the link navigated');
    const outside = log.requests.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('data:'));
    assert.deepEqual(outside, [], 'the README asked for something outside the shell');
    assert.deepEqual(log.requests.filter((u) => /x-img|x-frame/.test(u)), []);

    // A plugin without a README, in a directory named apart from its manifest.
    await open(page, 'Plugins');
    await page.locator('#pl-grid .card', { hasText: 'alpha' }).locator('.desc').click();
    await open(page, 'Docs');
    assert.equal(await page.locator('#doc-title').textContent(), 'alpha · README.md');
    await page.locator('#doc-body .doc-missing').waitFor();
    assert.equal(await page.locator('#doc-body').textContent(),
      'No README.md found for this plugin. Create one at plugins/alpha-dir/README.md.');
    assert.equal(await page.locator('#doc-body code').textContent(), 'plugins/alpha-dir/README.md');
    assert.deepEqual(otherErrors(log, origin), []);
  });

  test('a failing request shows each view\'s failure text and stops nothing else', async (t) => {
    const failing = {
      '/api/events': new Reply(500, { error: `events down ${EVIL}` }),
      '/api/scene/nodes': 'abort',
      '/api/assets': new Reply(200, 'not json at all', { text: true }),
      '/api/registry/budget': new Reply(500, { error: 'budget down' }),
      '/api/i18n/status': 'abort',
    };
    const { page, origin, answers } = await session(t, failing);

    await open(page, 'Events');
    await page.locator('#ev-list .fail-line').waitFor();
    assert.equal(await page.locator('#ev-list').textContent(), `Failed: events down ${EVIL}`);
    // Typing in the filter keeps the failure on show.
    await page.fill('#ev-search', 'x');
    assert.equal(await page.locator('#ev-list').textContent(), `Failed: events down ${EVIL}`);
    await page.fill('#ev-search', '');

    await open(page, 'Scene');
    await page.locator('#sc-tree .fail-line').waitFor();
    assert.match(await page.locator('#sc-tree').textContent(), /^Error: .+/);

    await open(page, 'Assets');
    await page.locator('#as-body .warn-state').waitFor();
    assert.match(await page.locator('#as-body .warn-state').textContent(), /^⚠️ Failed.+JSON/);

    await open(page, 'Performance');
    await page.locator('#pf-body .warn-state').waitFor();
    assert.equal(await page.locator('#pf-body .warn-state').textContent(), '⚠️ Errorbudget down');

    await open(page, 'i18n');
    await page.waitForFunction(() => document.getElementById('i18n-state').textContent === 'error');
    assert.match(await page.locator('#i18n-body').textContent(), /^Failed to load i18n status: .+/);
    await screenshot(page, 'i18n-failed.png');

    // Docs with a failing request, then the same plugin once it answers.
    await open(page, 'Plugins');
    await page.locator('#pl-grid .card', { hasText: 'kq-physics' }).locator('.desc').click();
    answers['/api/plugins/physics/docs'] = 'abort';
    await open(page, 'Docs');
    await page.locator('#doc-body .fail-line').waitFor();
    assert.match(await page.locator('#doc-body').textContent(), /^Failed to load docs: .+/);

    // The poll goes on and the plugin list still loads.
    await page.waitForFunction(() => document.getElementById('sb-engine').textContent === 'Engine online');
    const polls = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/api/health')).length);
    await page.waitForFunction((n) => performance.getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/api/health')).length > n, polls, { timeout: 9000 });
    await open(page, 'Plugins');
    await page.waitForFunction(() => document.querySelectorAll('#pl-grid .card').length === 3);

    // Each view recovers with its next load.
    for (const key of Object.keys(answers)) delete answers[key];
    await open(page, 'Events');
    await page.waitForFunction(() => document.getElementById('ev-list').textContent === 'No events matched the current filters.');
    await open(page, 'i18n');
    await page.waitForFunction(() => document.getElementById('i18n-state').textContent === 'unavailable');
    await open(page, 'Docs');
    await page.locator('#doc-body .markdown h1').waitFor();
    await untouched(page);
    assert.ok(origin);
  });
});
