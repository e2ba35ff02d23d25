// Shared pieces of the browser tests: a qvk-panel child process, the model-server stub,
// headless Chromium through playwright-core, and waits for what the page shows.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.QVK_SOURCE_DIR || path.resolve(here, '../..');
export const fixtureDir = path.join(sourceDir, 'tests/fixtures');
export const artifactDir = path.join(sourceDir, 'artifacts');
export const panelBinary = process.env.QVK_PANEL_BINARY || path.join(sourceDir, 'build/qvk-panel');
export const chromiumBinary = process.env.QVK_CHROMIUM || '/usr/bin/chromium';

export const VIEWPORT = { width: 1320, height: 880 };
export const MODEL_SERVER_PORT = 8008;
const START_TIMEOUT_MS = 20000;
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Colours of the style sheet as the browser computes them.
export const COLOUR = {
  text: 'rgb(23, 23, 23)',
  text3: 'rgb(107, 114, 128)',
  ok: 'rgb(22, 163, 74)',
  warn: 'rgb(217, 119, 6)',
  bad: 'rgb(220, 38, 38)',
};

const cleanups = [];
process.on('exit', () => {
  for (const fn of cleanups.splice(0)) {
    try { fn(); } catch { /* the process ends anyway */ }
  }
});

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function sha256Hex(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once `stream` has printed a match of `pattern`; rejects when the child ends first
// or the time is up.
function waitForLine(child, stream, pattern, what, logs) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const finish = (error, value) => {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
      if (error) reject(error);
      else resolve(value);
    };
    const onData = (chunk) => {
      seen += chunk.toString();
      const match = seen.match(pattern);
      if (match) finish(null, match);
    };
    const onExit = (code) => finish(new Error(`${what} ended (${code}) before it was ready:\n${logs.join('')}`));
    const timer = setTimeout(() => finish(new Error(`${what} did not start:\n${logs.join('')}`)), START_TIMEOUT_MS);
    stream.on('data', onData);
    child.on('exit', onExit);
  });
}

function childEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('QVK_') && !k.startsWith('FAKE_')) env[k] = v;
  return { ...env, ...extra };
}

// Kills the child when the test process ends; answers a function that stops it and waits.
export function stopperFor(child) {
  const kill = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  };
  cleanups.push(kill);
  return async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await gone;
  };
}

// Starts qvk-panel in a fresh working (and data) directory on a free port.
// users: [{name, password}] written to users.json; env: extra variables; path: the whole PATH
// (default: the fake nvidia-smi first, then the inherited PATH).
export async function startPanel({ users, env = {}, path: searchPath, gpuFile } = {}) {
  const dir = tempDir('qvk-page-panel-');
  if (users) {
    const accounts = users.map((u) => ({ name: u.name, pass_hash: sha256Hex(u.password) }));
    fs.writeFileSync(path.join(dir, 'users.json'), JSON.stringify(accounts));
  }
  // The free port may be taken by someone else before the panel binds it: try another.
  for (let attempt = 1; ; attempt++) {
    try {
      return await spawnPanel(dir, await freePort(), {
        PATH: searchPath || `${path.join(fixtureDir, 'bin')}:${process.env.PATH}`,
        FAKE_NVIDIA_SMI_FILE: gpuFile || path.join(fixtureDir, 'two-gpus.csv'),
        ...env,
      });
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

async function spawnPanel(dir, port, env) {
  const logs = [];
  const child = spawn(panelBinary, [], {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: childEnv({ ...env, QVK_PORT: String(port) }),
  });
  child.stdout.on('data', (c) => logs.push(c.toString()));
  child.stderr.on('data', (c) => logs.push(c.toString()));
  const stop = stopperFor(child);
  await waitForLine(child, child.stderr, /listening on/, 'qvk-panel', logs);
  const url = `http://127.0.0.1:${port}/`;
  return {
    url,
    port,
    dir,
    logs,
    stop,
    async get(p) {
      const res = await fetch(new URL(p, url));
      return res.json();
    },
  };
}

// The local model server's stand-in on the fixed port 8008 (tests that use it run with a loopback of their own).
export async function startModelServer(model) {
  const logs = [];
  const child = spawn('python3', [path.join(fixtureDir, 'model_server.py'), '--port', String(MODEL_SERVER_PORT), '--model', model], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr.on('data', (c) => logs.push(c.toString()));
  const stop = stopperFor(child);
  await waitForLine(child, child.stdout, /ready/, 'model_server.py', logs);
  return { stop };
}

// Repository files under root/<repo>/, each of its size, filled with a byte of its own.
function writeRepository(root, repo, files) {
  for (const [name, size] of Object.entries(files)) {
    const file = path.join(root, repo, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.alloc(size, name.length % 251));
  }
}

// The local HTTPS mirror (mirror.py) on a free port, serving `repositories` ({ "owner/name":
// { file: size } }) and sending file bodies at `rate` bytes/s.
export async function startMirror(repositories, rate) {
  const root = tempDir('qvk-page-mirror-');
  for (const [repo, files] of Object.entries(repositories)) writeRepository(root, repo, files);
  const child = spawn('python3', [path.join(fixtureDir, 'mirror.py'), '--root', root, '--rate', String(rate)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stop = stopperFor(child);
  const errors = [];
  child.stderr.on('data', (c) => errors.push(c.toString()));
  const lines = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`mirror.py did not start:\n${errors.join('')}`)), START_TIMEOUT_MS);
    child.stdout.on('data', (c) => {
      out += c.toString();
      const parts = out.split('\n');
      if (parts.length > 3) {
        clearTimeout(timer);
        resolve(parts);
      }
    });
  });
  return { host: `127.0.0.1:${lines[0].trim()}`, ca: lines[1].trim(), stop };
}

// A PATH of the fake nvidia-smi, curl and sh only: no aria2c, so the curl engine is used.
export function curlOnlyPath() {
  const bin = tempDir('qvk-page-bin-');
  const links = { 'nvidia-smi': path.join(fixtureDir, 'bin/nvidia-smi'), curl: '/usr/bin/curl', sh: '/bin/sh', cat: '/bin/cat' };
  for (const [name, target] of Object.entries(links)) fs.symlinkSync(target, path.join(bin, name));
  return bin;
}

// Headless Chromium with a new empty profile and the window's size.
export async function openBrowser() {
  const profile = tempDir('qvk-page-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBinary,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: VIEWPORT,
    locale: 'zh-CN',
  });
  context.setDefaultTimeout(30000);
  await context.addInitScript(recordToasts);
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.requests = [];
      page.on('request', (r) => page.requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() }));
      page.pageErrors = [];
      page.on('pageerror', (e) => page.pageErrors.push(String(e)));
      return page;
    },
    close: () => context.close(),
  };
}

// A browser with the panel's page open; with `ready`, once the overview has drawn.
export async function openPanelPage(panel, { ready = true } = {}) {
  const browser = await openBrowser();
  const page = await browser.newPage();
  await page.goto(panel.url);
  if (ready) await page.locator('#content .status-bar').waitFor();
  return { browser, page };
}

export function apiRequests(page, apiPath) {
  return page.requests.filter((r) => r.path === apiPath);
}

// Every toast the page shows, recorded as it appears: {text, err, shown}.
function recordToasts() {
  window.__toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('toast');
    new MutationObserver(() => {
      if (el.textContent) {
        window.__toasts.push({ text: el.textContent, err: el.style.background === 'var(--bad)', shown: el.classList.contains('show') });
      }
    }).observe(el, { childList: true });
  });
}

// Runs action (clicks, key presses) and waits for a toast reading exactly `text`;
// answers whether it was drawn in the error colour.
export async function toastAfter(page, action, text) {
  const before = await page.evaluate(() => window.__toasts.length);
  await action();
  let handle;
  try {
    handle = await page.waitForFunction(([n, t]) => {
      const hit = window.__toasts.slice(n).find((x) => x.text === t);
      return hit ? { err: hit.err, shown: hit.shown } : null;
    }, [before, text]);
  } catch (e) {
    const seen = await page.evaluate((n) => window.__toasts.slice(n).map((x) => x.text), before);
    throw new Error(`no toast "${text}"; toasts since: ${JSON.stringify(seen)}`);
  }
  const { err, shown } = await handle.jsonValue();
  if (!shown) throw new Error(`toast "${text}" was not shown`);
  return err;
}

export async function colourOf(locator) {
  return locator.evaluate((el) => getComputedStyle(el).color);
}

export async function typeInto(page, selector, text) {
  await page.click(selector);
  await page.keyboard.type(text);
}

export async function navTo(page, label) {
  await page.locator('#nav .nav-item', { hasText: label }).click();
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, name) });
}

// Polls fn (async, answering a truthy value) until it answers or the time is up.
export async function eventually(fn, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
