// The fixture project: five plugins covering both contexts, every latency
// tag, a directory named apart from its manifest, a disabled plugin, editor
// hooks in three navigation positions and answer texts that try to inject markup.
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, writePlugin } from './harness.mjs';

export const HOSTILE = {
  description: `<img src=x onerror="window.__pwned='description'"> <script>window.__pwned='script'</script>`,
  navLabel: `<img src=x onerror="window.__pwned='nav'">`,
  widgetLabel: `<img src=x onerror="window.__pwned='widget-label'">`,
  widgetValue: `<img src=x onerror="window.__pwned='widget-value'">`,
};

// A TOML basic string: JSON's escapes of these texts are valid TOML escapes.
const q = (text) => JSON.stringify(text);

// `panelBase` is the base URL of the panel server that the plugins' panels name.
export function makeProject(panelBase) {
  const root = tempDir('kq-editor-project-');
  const pluginsDir = path.join(root, 'plugins');

  writePlugin(pluginsDir, 'alpha-physics', `
[plugin]
name = "alpha-physics"
version = "1.2.0"
description = "Rigid bodies and collision steps"
contexts = ["game"]
latency = "realtime"
`);

  writePlugin(pluginsDir, 'beta-tools', `
[plugin]
name = "beta-tools"
version = "0.3.1"
description = "Level tools for the editor"
contexts = ["editor"]
latency = "async"

[editor]
nav_icon = "🛠"
nav_label = "Beta Panel"
nav_position = "before:docs"
panel_url = "${panelBase}/beta/"
toolbar_actions = [
  { name = "rebuild", label = "Rebuild", icon = "🔨" },
  { name = "wipe", label = "Wipe" },
]
settings = [
  { key = "volume", label = "Volume", kind = "int", default = "5" },
  { key = "verbose", label = "Verbose", kind = "bool", default = "false" },
]
status_widgets = [
  { id = "fps", label = "FPS" },
  { id = "mode", label = ${q(HOSTILE.widgetLabel)} },
]
`);

  writePlugin(pluginsDir, 'delta-evil', `
[plugin]
name = "delta-evil"
version = "6.6.6"
description = ${q(HOSTILE.description)}
contexts = ["game"]
latency = "background"

[editor]
nav_label = ${q(HOSTILE.navLabel)}
nav_position = "after:nowhere"
panel_url = "${panelBase}/delta/"
`);

  writePlugin(pluginsDir, 'epsilon-dir', `
[plugin]
name = "epsilon"
version = "2.0.0"
description = "Debug drawing of Physics shapes"
contexts = ["editor"]
latency = "init"

[editor]
nav_icon = "🔭"
nav_label = "Epsilon Panel"
nav_position = "after:scene"
panel_url = "${panelBase}/epsilon/"
`);

  writePlugin(pluginsDir, 'gamma', `
[plugin]
name = "gamma-net"
version = "0.9.0"
contexts = ["game", "editor"]
latency = "async"
`, { disabled: true });

  return { root, pluginsDir };
}

export const NAMES_AZ = ['alpha-physics', 'beta-tools', 'delta-evil', 'epsilon', 'gamma-net'];
export const NAV_ORDER = [
  'Plugins', 'Events', 'Scene', 'Epsilon Panel', 'Assets', 'Performance', 'i18n', '|',
  'Beta Panel', HOSTILE.navLabel, 'Docs',
];

// The README of the inspection-view project: Markdown worth drawing (a table,
// a quote, a wide code block) and markup that must never run or load
// anything: a script, an image with an error handler, an inline frame and
// javascript: links.
export const README = `# Physics 2D

Rigid bodies for **platformers**.

| Shape | Cost |
|---|---|
| box | 1 |
| circle | 2 |

> Tuned for a 60 Hz step.

\`\`\`rust
fn step() { let _ = "${'-'.repeat(240)}"; }
\`\`\`

<script>window.__pwned = 'script'</script>

<img src="http://127.0.0.1:9/x-img" onerror="window.__pwned = 'img'">

An inline <iframe src="http://127.0.0.1:9/x-frame"></iframe> frame.

[Run me](javascript:window.__pwned='link') and ![pixel](javascript:window.__pwned='image')
`;

// Three plugins: kq-physics with the README above, alpha in a directory
// named apart from its manifest and without a README, and gamma, disabled.
// The first two have an empty editor table, so selecting them asks the shell
// for toolbar actions and settings that it has (none of either).
// `under` puts the plugins directory one folder deeper, in a folder of that name.
export function makeViewsProject({ under = null } = {}) {
  const root = tempDir('kq-editor-views-');
  const pluginsDir = under === null ? path.join(root, 'plugins') : path.join(root, under, 'plugins');
  const physics = writePlugin(pluginsDir, 'physics', `
[plugin]
name = "kq-physics"
version = "1.0.0"
description = "Rigid bodies"
contexts = ["game"]

[editor]
`);
  fs.writeFileSync(path.join(physics, 'README.md'), README);
  writePlugin(pluginsDir, 'alpha-dir', `
[plugin]
name = "alpha"
version = "0.1.0"
contexts = ["editor"]

[editor]
`);
  writePlugin(pluginsDir, 'gamma', `
[plugin]
name = "gamma"
version = "0.2.0"
contexts = ["game"]
`, { disabled: true });
  return { root, pluginsDir };
}
