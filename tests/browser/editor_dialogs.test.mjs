// The editor page's new-game and feedback dialogs and its toast, in headless
// Chromium on the real kq-editor-shell: first with the answers of the project
// and feedback routes served inside the browser, which lets each case choose
// them exactly, then against the shell itself with a fake kq first on PATH
// and a fake issue tracker.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  Reply, answerInBrowser, artifactsDir, eventually, launchBrowser, openPage, skipReason, startFakeTracker, startShell,
  tempDir, writeFakeKq,
} from './harness.mjs';
import { makeViewsProject } from './fixtures.mjs';

const skip = await skipReason();
if (skip) console.log(`browser tests skipped: ${skip}`);

const EVIL = `<img src=x onerror="window.__pwned=1">`;
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
const CONTEXT_KEYS = ['view', 'active_plugin', 'enabled_plugins', 'engine_status', 'plugin_count', 'url', 'timestamp'];

if (skip) test('editor dialogs in headless Chromium', { skip }, () => {});
else describe('editor dialogs', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { if (browser) await browser.close(); });

  // A project, a shell over it and a page on it, with `table` answered in
  // the browser; `posts` collects the page's POST requests by path.
  async function session(t, table = {}, { project = makeViewsProject(), env = {} } = {}) {
    let shell;
    try {
      shell = await startShell(project.pluginsDir, { env });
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
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
    });
    const answers = await answerInBrowser(page, table);
    const origin = shell.url;
    await page.goto(origin + '/');
    await page.waitForFunction(() => document.querySelectorAll('#pl-grid .card').length === 3);
    return { project, shell, page, log, origin, answers, posts };
  }

  // A promise the test resolves when an answer held back may go.
  function gate() {
    let open;
    const promise = new Promise((r) => { open = r; });
    return { promise, open };
  }
  const postsTo = (posts, p) => posts.filter((x) => x.path === p);
  const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? null);
  async function screenshot(page, name) {
    // A toast on show is shot once it has faded in.
    await page.waitForFunction(() => [...document.querySelectorAll('.toast')]
      .every((e) => getComputedStyle(e).opacity === '1' || e.classList.contains('leaving')));
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, name) });
  }
  const untouched = async (page) => {
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'injected markup ran');
    assert.equal(await page.locator('img').count(), 0);
  };

  const ng = {
    modal: (page) => page.locator('#ng-modal'),
    status: (page) => page.locator('#ng-status'),
    submit: (page) => page.locator('#ng-submit'),
    open: async (page) => {
      await page.click('#new-game-btn');
      await page.locator('#ng-modal').waitFor();
    },
  };
  // The status line: its text and whether it is red or green.
  const statusLine = (page) => page.locator('#ng-status').evaluate((e) =>
    [e.textContent, getComputedStyle(e).color]);

  test('new game: the blank-name check, Enter, creating, the green line, reload and close', async (t) => {
    const held = gate();
    const { page, log, posts, answers } = await session(t, {
      '/api/projects/new': async () => {
        await held.promise;
        return new Reply(201, { created: true, name: 'space-game', path: `/games/${EVIL}/space-game`, preset: 'platformer' });
      },
    });
    assert.equal(await ng.modal(page).isVisible(), false);
    await ng.open(page);
    assert.deepEqual(await page.locator('#ng-modal h3').textContent(), '✨ New Game');
    await eventually(async () => (await focusedId(page)) === 'ng-name', { what: 'the name field to take focus' });
    assert.equal(await page.locator('#ng-name').getAttribute('maxlength'), '64');
    assert.equal(await page.locator('#ng-name').getAttribute('placeholder'), 'my-game');
    assert.deepEqual(await page.locator('#ng-preset option').evaluateAll((els) => els.map((o) => [o.value, o.textContent])), [
      ['starter', 'Starter'], ['sandbox', 'Sandbox'], ['platformer', 'Platformer'], ['menu-shell', 'Menu Shell'],
      ['text-adventure', 'Text Adventure']]);
    assert.equal(await page.locator('#ng-preset').inputValue(), 'starter');
    assert.match(await page.locator('#ng-modal .what').textContent(),
      /Runs kq init in the current workspace behind the scenes and creates a fresh project folder next to your plugins directory\./);
    await screenshot(page, 'new-game-dialog.png');

    // Spaces only: the required line, no request.
    await page.fill('#ng-name', '   ');
    await ng.submit(page).click();
    assert.deepEqual(await statusLine(page), ['Project name is required.', rgb('#f85149')]);
    assert.equal(await focusedId(page), 'ng-name');
    assert.deepEqual(postsTo(posts, '/api/projects/new'), []);

    // Enter in the name field submits the trimmed name with the preset.
    await page.fill('#ng-name', '  space-game ');
    await page.selectOption('#ng-preset', 'platformer');
    await page.locator('#ng-name').press('Enter');
    await page.waitForFunction(() => document.getElementById('ng-submit').textContent === 'Creating...');
    assert.equal(await ng.submit(page).isDisabled(), true);
    assert.equal(await ng.status(page).textContent(), 'Scaffolding project…');
    await eventually(() => postsTo(posts, '/api/projects/new').length === 1, { what: 'the post' });
    assert.deepEqual(JSON.parse(postsTo(posts, '/api/projects/new')[0].body), { name: 'space-game', preset: 'platformer' });

    // Timings of the green line and of the close, taken in the page.
    await page.evaluate(() => {
      window.__ng = {};
      new MutationObserver(() => {
        if (document.getElementById('ng-status').classList.contains('ok') && !window.__ng.ok) window.__ng.ok = performance.now();
        if (document.getElementById('ng-modal').hidden && !window.__ng.closed) window.__ng.closed = performance.now();
      }).observe(document.body, { attributes: true, subtree: true, attributeFilter: ['class', 'hidden'] });
    });
    const listLoadsBefore = log.requests.filter((u) => u.endsWith('/api/plugins')).length;
    held.open();
    await page.waitForFunction(() => document.getElementById('ng-status').classList.contains('ok'));
    assert.deepEqual(await statusLine(page), [`Created space-game at /games/${EVIL}/space-game`, rgb('#3fb950')]);
    await screenshot(page, 'new-game-created.png');
    await page.waitForFunction(() => window.__ng.closed);
    const { ok, closed } = await page.evaluate(() => window.__ng);
    assert.ok(closed - ok >= 880, `closed ${closed - ok} ms after the green line`);
    assert.ok(log.requests.filter((u) => u.endsWith('/api/plugins')).length > listLoadsBefore, 'the plugin list is loaded again');
    assert.equal(postsTo(posts, '/api/projects/new').length, 1);

    // Opening again: the fields keep their values, the status line is clear.
    delete answers['/api/projects/new'];
    await ng.open(page);
    assert.equal(await page.locator('#ng-name').inputValue(), '  space-game ');
    assert.equal(await page.locator('#ng-preset').inputValue(), 'platformer');
    assert.equal(await ng.status(page).textContent(), '');
    assert.deepEqual([await ng.submit(page).textContent(), await ng.submit(page).isEnabled()], ['Create project', true]);
    await untouched(page);
  });

  test('new game: failures in red with the dialog kept open; a double click posts once; ✕, Cancel, backdrop', async (t) => {
    const { page, posts, answers } = await session(t);
    await ng.open(page);
    await page.fill('#ng-name', 'demo');
    const red = rgb('#f85149');
    const cases = [
      [new Reply(409, { error: 'project already exists' }), 'project already exists'],
      [new Reply(400, { error: EVIL }), EVIL],
      [new Reply(500, {}), 'Project creation failed'],
      [new Reply(500, { error: 42 }), 'Project creation failed'],
      [new Reply(201, '<html>not json</html>', { text: true }), /^Unexpected token/],
      ['abort', 'Failed to fetch'],
    ];
    for (const [answer, expected] of cases) {
      answers['/api/projects/new'] = answer;
      await ng.submit(page).click();
      await page.waitForFunction(() => document.getElementById('ng-status').classList.contains('err'));
      const [text, colour] = await statusLine(page);
      if (expected instanceof RegExp) assert.match(text, expected);
      else assert.equal(text, expected);
      assert.equal(colour, red);
      assert.deepEqual([await ng.submit(page).textContent(), await ng.submit(page).isEnabled()], ['Create project', true]);
      assert.equal(await ng.modal(page).isVisible(), true);
      await page.evaluate(() => { document.getElementById('ng-status').className = 'modal-status'; });
    }
    await screenshot(page, 'new-game-error.png');
    assert.equal(postsTo(posts, '/api/projects/new').length, cases.length);
    await untouched(page);

    // No Escape handling; ✕, Cancel and the backdrop close and clear the status.
    await page.keyboard.press('Escape');
    assert.equal(await ng.modal(page).isVisible(), true);
    for (const close of [() => page.click('#ng-close'), () => page.click('#ng-cancel'), () => page.mouse.click(8, 8)]) {
      await close();
      await page.locator('#ng-modal').waitFor({ state: 'hidden' });
      await ng.open(page);
      assert.equal(await ng.status(page).textContent(), '');
    }
    // A press inside the card that ends on the backdrop does not close it.
    const box = await page.locator('#ng-name').boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(8, 8);
    await page.mouse.up();
    assert.equal(await ng.modal(page).isVisible(), true);

    // A double click, and Enter while the request runs, post once.
    const held = gate();
    answers['/api/projects/new'] = async () => { await held.promise; return new Reply(409, { error: 'project already exists' }); };
    const before = postsTo(posts, '/api/projects/new').length;
    await ng.submit(page).dblclick();
    await page.locator('#ng-name').press('Enter');
    held.open();
    await page.waitForFunction(() => document.getElementById('ng-status').textContent === 'project already exists');
    assert.equal(postsTo(posts, '/api/projects/new').length, before + 1);
  });

  const fb = {
    modal: (page) => page.locator('#fb-modal'),
    submit: (page) => page.locator('#fb-submit'),
    context: async (page) => JSON.parse(await page.locator('#fb-context').textContent()),
    open: async (page, kind) => {
      await page.click(kind === 'bug' ? '#fab-bug' : '#fab-idea');
      await page.locator('#fb-modal').waitFor();
    },
  };
  const toastOf = (page) => page.locator('.toast').evaluateAll((els) => els.map((e) =>
    [e.textContent, e.classList.contains('error'), getComputedStyle(e).color, getComputedStyle(e).borderTopColor]));

  test('feedback: the context captured at opening, both kinds, the required title, keys only while open', async (t) => {
    const { page, origin, posts, answers } = await session(t, {
      '/api/feedback': new Reply(201, { issue_url: 'https://tracker.example/issues/7' }),
    });
    await page.waitForFunction(() => document.getElementById('sb-engine').textContent === 'Engine online');
    await page.locator('#pl-grid .card', { hasText: 'kq-physics' }).locator('.desc').click();

    // Closed, the keys do nothing.
    await page.keyboard.press('Control+Enter');
    await page.keyboard.press('Escape');
    assert.deepEqual(postsTo(posts, '/api/feedback'), []);

    assert.equal(await page.locator('#fab-bug').getAttribute('title'), 'Report a bug');
    assert.equal(await page.locator('#fab-idea').getAttribute('title'), 'Share an idea');
    await fb.open(page, 'bug');
    assert.equal(await page.locator('#fb-head').textContent(), '🐛 Report a bug');
    assert.equal(await fb.submit(page).textContent(), 'Report bug');
    assert.equal(await fb.submit(page).evaluate((e) => getComputedStyle(e).backgroundColor), rgb('#f85149'));
    await eventually(async () => (await focusedId(page)) === 'fb-title', { what: 'the title field to take focus' });
    assert.deepEqual(await page.locator('#fb-title').evaluate((e) => [e.maxLength, e.placeholder]), [120, 'Short summary…']);
    assert.deepEqual(await page.locator('#fb-desc').evaluate((e) => [e.maxLength, e.placeholder]),
      [4000, 'Describe what happened or what you\'d like to see…']);

    const shown = await fb.context(page);
    assert.deepEqual(Object.keys(shown), CONTEXT_KEYS);
    assert.equal(await page.locator('#fb-context').textContent(), JSON.stringify(shown, null, 2));
    assert.deepEqual({ ...shown, timestamp: 0 }, {
      view: 'plugins', active_plugin: 'kq-physics', enabled_plugins: ['alpha', 'kq-physics'],
      engine_status: 'Engine online', plugin_count: 3, url: origin + '/', timestamp: 0,
    });
    assert.match(shown.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    await screenshot(page, 'feedback-bug-dialog.png');

    // An empty title is not sent: a red border until the user types.
    await page.fill('#fb-desc', 'It fell over.');
    await fb.submit(page).click();
    // The border colour eases in and out: wait for it to settle.
    const border = (red) => page.waitForFunction(([want, on]) =>
      (getComputedStyle(document.getElementById('fb-title')).borderTopColor === want) === on, [rgb('#f85149'), red]);
    await border(true);
    assert.equal(await focusedId(page), 'fb-title');
    assert.deepEqual(postsTo(posts, '/api/feedback'), []);
    await page.keyboard.type(' ');
    await border(false);
    await page.keyboard.press('Control+Enter');
    await border(true);
    assert.deepEqual(postsTo(posts, '/api/feedback'), [], 'a title of spaces is empty');

    // The view changes behind the dialog: the context stays as captured.
    await page.locator('#nav .nav-item[data-view="scene"]').evaluate((e) => e.click());
    await page.fill('#fb-title', '  Crash on save  ');
    await page.keyboard.press('Control+Enter');
    await page.locator('#fb-modal').waitFor({ state: 'hidden' });
    assert.equal(postsTo(posts, '/api/feedback').length, 1);
    assert.deepEqual(JSON.parse(postsTo(posts, '/api/feedback')[0].body),
      { kind: 'bug', title: 'Crash on save', description: 'It fell over.', context: shown });
    assert.deepEqual(await toastOf(page), [['Bug reported!', false, rgb('#e6edf3'), rgb('#2d2a3d')]]);
    await screenshot(page, 'feedback-toast.png');
    await page.locator('.toast').waitFor({ state: 'detached', timeout: 8000 });

    // The idea: fields cleared, amber button; Cmd+Enter sends it.
    await fb.open(page, 'idea');
    assert.equal(await page.locator('#fb-head').textContent(), '💡 Share an idea');
    assert.equal(await fb.submit(page).textContent(), 'Submit idea');
    assert.equal(await fb.submit(page).evaluate((e) => getComputedStyle(e).backgroundColor), rgb('#d29922'));
    assert.deepEqual([await page.locator('#fb-title').inputValue(), await page.locator('#fb-desc').inputValue()], ['', '']);
    assert.equal((await fb.context(page)).view, 'scene');
    await screenshot(page, 'feedback-idea-dialog.png');
    await page.fill('#fb-title', 'Dark mode for panels');
    await page.keyboard.press('Meta+Enter');
    await page.locator('.toast', { hasText: 'Idea submitted!' }).waitFor();
    assert.equal(JSON.parse(postsTo(posts, '/api/feedback')[1].body).description, '');

    // Escape, ✕, Cancel and the backdrop close it, with nothing sent.
    delete answers['/api/feedback'];
    for (const close of [() => page.keyboard.press('Escape'), () => page.click('#fb-close'),
      () => page.click('#fb-cancel'), () => page.mouse.click(8, 8)]) {
      await fb.open(page, 'bug');
      await page.fill('#fb-title', 'never sent');
      await close();
      await page.locator('#fb-modal').waitFor({ state: 'hidden' });
    }
    assert.equal(postsTo(posts, '/api/feedback').length, 2);
  });

  test('feedback: any answer but 201 is a red toast and the button comes back; one post per click', async (t) => {
    const { page, posts, answers } = await session(t);
    await fb.open(page, 'idea');
    await page.fill('#fb-title', 'Something');
    const cases = [
      [new Reply(200, { issue_url: 'https://tracker.example/issues/8' }), 'Submission failed'],
      [new Reply(502, { error: 'github api error: 422' }), 'github api error: 422'],
      [new Reply(503, { error: EVIL }), EVIL],
      [new Reply(500, '', { text: true }), 'Submission failed'],
      [new Reply(500, 'oops', { text: true }), 'Submission failed'],
      ['abort', 'Failed to fetch'],
    ];
    for (const [answer, expected] of cases) {
      answers['/api/feedback'] = answer;
      const before = postsTo(posts, '/api/feedback').length;
      await fb.submit(page).click();
      await eventually(() => postsTo(posts, '/api/feedback').length === before + 1, { what: 'the post' });
      await page.waitForFunction((text) => document.querySelector('.toast.error')?.textContent === text &&
        !document.getElementById('fb-submit').disabled, expected);
      assert.deepEqual(await toastOf(page), [[expected, true, rgb('#ffa198'), rgb('#f85149')]], 'one toast at a time');
      assert.equal(await fb.submit(page).textContent(), 'Submit idea');
      assert.equal(await fb.modal(page).isVisible(), true);
    }
    await screenshot(page, 'feedback-error-toast.png');
    await untouched(page);

    // A double click while the post runs sends it once; the button says so meanwhile.
    const held = gate();
    answers['/api/feedback'] = async () => { await held.promise; return new Reply(201, { issue_url: 'x' }); };
    const before = postsTo(posts, '/api/feedback').length;
    await fb.submit(page).dblclick();
    await page.keyboard.press('Control+Enter');
    assert.deepEqual([await fb.submit(page).textContent(), await fb.submit(page).isDisabled()], ['Sending...', true]);
    held.open();
    await page.locator('.toast', { hasText: 'Idea submitted!' }).waitFor();
    assert.equal(postsTo(posts, '/api/feedback').length, before + 1);

    // An answer that comes after the dialog was closed and opened again
    // leaves the new one open with what the user typed.
    const late = gate();
    answers['/api/feedback'] = async () => { await late.promise; return new Reply(201, { issue_url: 'x' }); };
    await fb.open(page, 'bug');
    await page.fill('#fb-title', 'first');
    await fb.submit(page).click();
    await page.click('#fb-close');
    await fb.open(page, 'bug');
    await page.fill('#fb-title', 'second, still typing');
    late.open();
    await page.locator('.toast', { hasText: 'Bug reported!' }).waitFor();
    assert.equal(await fb.modal(page).isVisible(), true);
    assert.equal(await page.locator('#fb-title').inputValue(), 'second, still typing');
    assert.deepEqual([await fb.submit(page).textContent(), await fb.submit(page).isEnabled()], ['Report bug', true]);
  });

  // Against the shell itself: project creation through a fake kq first on
  // PATH, feedback through a fake tracker.
  test('new game on the shell: a fake kq creates the project beside the plugins directory', async (t) => {
    const kq = writeFakeKq(tempDir('kq-fake-kq-'));
    t.after(() => fs.rmSync(kq.dir, { recursive: true, force: true }));
    const project = makeViewsProject({ under: EVIL });
    const base = path.dirname(project.pluginsDir);
    const { page, origin, posts } = await session(t, {}, { project, env: kq.env() });
    await ng.open(page);

    await page.fill('#ng-name', ' ');
    await page.locator('#ng-name').press('Enter');
    assert.equal(await ng.status(page).textContent(), 'Project name is required.');
    assert.deepEqual(postsTo(posts, '/api/projects/new'), []);

    await page.fill('#ng-name', 'space-game');
    await page.selectOption('#ng-preset', 'platformer');
    await ng.submit(page).dblclick();
    await page.waitForFunction(() => document.getElementById('ng-status').classList.contains('ok'));
    assert.deepEqual(await statusLine(page), [`Created space-game at ${path.join(base, 'space-game')}`, rgb('#3fb950')]);
    assert.deepEqual(kq.calls(), [{ cwd: base, args: ['init', 'space-game', '--preset', 'platformer'] }]);
    assert.equal(postsTo(posts, '/api/projects/new').length, 1, 'a double click posts once');
    assert.ok(fs.statSync(path.join(base, 'space-game')).isDirectory());
    await page.locator('#ng-modal').waitFor({ state: 'hidden' });
    const pending = await (await fetch(origin + '/api/events/pending')).json();
    assert.ok(pending.events.includes('project_created:space-game'));

    // The same name again: the shell refuses before running kq.
    await ng.open(page);
    await ng.submit(page).click();
    await page.waitForFunction(() => document.getElementById('ng-status').classList.contains('err'));
    assert.deepEqual(await statusLine(page), ['project already exists', rgb('#f85149')]);
    assert.equal(await ng.modal(page).isVisible(), true);
    assert.equal(kq.calls().length, 1);

    // The starter preset passes no preset; kq's own failure text is shown as text.
    fs.writeFileSync(kq.failFile, `  kq: template ${EVIL} is missing\n`);
    await page.fill('#ng-name', 'other');
    await page.selectOption('#ng-preset', 'starter');
    await ng.submit(page).click();
    await page.waitForFunction(() => document.getElementById('ng-status').classList.contains('err') &&
      document.getElementById('ng-status').textContent !== 'project already exists');
    assert.deepEqual(await statusLine(page), [`kq: template ${EVIL} is missing`, rgb('#f85149')]);
    assert.deepEqual(kq.calls()[1], { cwd: base, args: ['init', 'other'] });
    await untouched(page);
  });

  test('feedback on the shell: the tracker gets the report and its failures are red toasts', async (t) => {
    const tracker = await startFakeTracker();
    t.after(() => tracker.close());
    const env = { KQ_GITHUB_FEEDBACK_TOKEN: 'test-token', KQ_GITHUB_API_URL: `${tracker.url}/repos/kq/editor/issues` };
    const { page } = await session(t, {}, { env });
    await page.waitForFunction(() => document.getElementById('sb-engine').textContent === 'Engine online');

    await fb.open(page, 'bug');
    const shown = await fb.context(page);
    await page.locator('#nav .nav-item[data-view="assets"]').evaluate((e) => e.click());
    await page.fill('#fb-title', ' Crash on save ');
    await page.fill('#fb-desc', 'Steps:\n1. save');
    await fb.submit(page).click();
    await page.locator('.toast', { hasText: 'Bug reported!' }).waitFor();
    assert.equal(await fb.modal(page).isVisible(), false);
    assert.equal(tracker.requests.length, 1);
    const sent = tracker.requests[0];
    assert.equal(sent.method, 'POST');
    assert.equal(sent.url, '/repos/kq/editor/issues');
    assert.equal(sent.headers.authorization, 'Bearer test-token');
    const issue = JSON.parse(sent.body);
    assert.deepEqual([issue.title, issue.labels], ['Crash on save', ['bug', 'from-studio']]);
    const fenced = /```json\n([\s\S]*)\n```$/.exec(issue.body);
    assert.ok(issue.body.startsWith('Kind: bug\n\nDescription:\nSteps:\n1. save\n\nContext:\n'), issue.body);
    assert.deepEqual(JSON.parse(fenced[1]), shown, 'the context captured at opening');
    assert.equal(shown.view, 'plugins');

    // The tracker answers 200: a failure, shown in a red toast.
    tracker.answer = { status: 200, body: { html_url: 'https://tracker.test/kq/editor/issues/2' } };
    await fb.open(page, 'idea');
    await page.fill('#fb-title', 'Dark mode');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => document.querySelector('.toast.error')?.textContent === 'github api error: 200');
    assert.equal(await fb.modal(page).isVisible(), true);
    assert.deepEqual([await fb.submit(page).textContent(), await fb.submit(page).isEnabled()], ['Submit idea', true]);
    assert.equal(tracker.requests.length, 2);
  });

  test('feedback on a shell without a token: "feedback not configured"', async (t) => {
    const tracker = await startFakeTracker();
    t.after(() => tracker.close());
    const env = { KQ_GITHUB_FEEDBACK_TOKEN: undefined, KQ_GITHUB_API_URL: `${tracker.url}/issues` };
    const { page } = await session(t, {}, { env });
    await fb.open(page, 'bug');
    await page.fill('#fb-title', 'Anything');
    await fb.submit(page).click();
    await page.waitForFunction(() => document.querySelector('.toast.error')?.textContent === 'feedback not configured');
    assert.equal(await fb.modal(page).isVisible(), true);
    assert.deepEqual(tracker.requests, []);
  });
});
