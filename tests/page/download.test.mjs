// The download view against a local HTTPS mirror with the curl engine: engine card, a
// repository listed in groups, selection, a start, the moving progress card, cancel, URL mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  apiRequests, curlOnlyPath, eventually, navTo, openPanelPage, screenshot, startMirror, startPanel, toastAfter,
  typeInto,
} from './support.mjs';

const REPO = 'unsloth/Tiny-GGUF';
const MiB = 1024 * 1024;
const MIRROR_RATE = 128 * 1024; // bytes per second: the 6 MiB level takes about 48 s, ample to cancel
// The repository, in the example's shape: two UD- levels, a plain folder and root files.
const REPO_FILES = {
  'UD-Q2_K_XL/model-00001-of-00002.gguf': 3 * MiB,
  'UD-Q2_K_XL/model-00002-of-00002.gguf': 3 * MiB,
  'UD-Q4_K_XL/model.gguf': 2 * MiB,
  'big/c.gguf': 1536,
  'README.md': 512,
  'd.gguf': 1000,
  '.gitattributes': 10,
};
const ODD_REPO = 'owner/odd';
const ODD_NAME = 'a<b>"q\'.gguf';

describe('download view with the curl engine and a local mirror', () => {
  let mirror;
  let panel;
  let browser;
  let page;

  before(async () => {
    mirror = await startMirror({ [REPO]: REPO_FILES, [ODD_REPO]: { [ODD_NAME]: 64 } }, MIRROR_RATE);
    panel = await startPanel({
      env: { QVK_NO_AUTH: '1', QVK_MIRROR_HOST: mirror.host, CURL_CA_BUNDLE: mirror.ca },
      path: curlOnlyPath(),
    });
    ({ browser, page } = await openPanelPage(panel));
    await navTo(page, '模型下载');
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    await mirror?.stop();
  });

  const groupHeaders = () => page.locator('#dl-repo-files b').evaluateAll((els) =>
    els.filter((el) => el.id !== 'dl-sel-info').map((el) => el.parentElement.textContent));
  const counter = () => page.locator('#dl-sel-info').textContent();
  const group = (label) => page.locator('#dl-repo-files > div > div', { has: page.locator('b', { hasText: label }) });

  test('the view shows its form and the curl engine card', async () => {
    assert.equal(await page.locator('.page-title').textContent(), '模型下载');
    assert.equal(await page.locator('.page-sub').textContent(), '整个仓库一次下完（自动列文件、选量化档），aria2c 16 线程');
    const card = page.locator('#dl-engine');
    await eventually(async () => (await card.locator('.tag').count()) === 1, 'the engine answer');
    assert.equal(await card.locator('.card-label').textContent(), '下载引擎');
    assert.equal(await card.locator('.tag').textContent(), 'curl（单线程）');
    assert.equal(await card.locator('.tag').getAttribute('class'), 'tag tag-warn');
    assert.equal(await card.locator('.card-sub').textContent(), '只有 curl（单线程，约 4-5 MB/s）。装 aria2c 可快 2-3 倍');
    assert.equal(await page.locator('#dl-mode-repo').getAttribute('class'), 'btn btn-sm btn-primary');
    assert.equal(await page.locator('#dl-mode-url').getAttribute('class'), 'btn btn-sm');
    assert.equal(await page.locator('#dl-repo-panel').isVisible(), true);
    assert.equal(await page.locator('#dl-url-panel').isVisible(), false);
    assert.equal(await page.locator('#dl-dir').inputValue(), 'models');
    assert.equal(await page.locator('#dl-repo').getAttribute('placeholder'), '用户名/仓库名，例如 unsloth/Qwen3-8B-GGUF');
    assert.equal(await page.locator('#dl-progress').innerHTML(), '');
  });

  test('an empty repository field toasts and sends nothing; a malformed name shows the refusal', async () => {
    assert.equal(await toastAfter(page, () => page.click('#dl-repo-list'), '请填仓库名，例如 unsloth/Qwen3-8B-GGUF'), false);
    assert.deepEqual(apiRequests(page, '/api/download/repo/list'), []);
    await typeInto(page, '#dl-repo', 'justowner');
    await page.click('#dl-repo-list');
    const refusal = page.locator('#dl-repo-files div', { hasText: '仓库名格式应为' });
    await refusal.waitFor();
    assert.equal(await refusal.textContent(), '仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF');
    assert.equal(await refusal.evaluate((el) => getComputedStyle(el).color), 'rgb(220, 38, 38)');
  });

  test('a listed repository is grouped: UD- levels by size, then folders, then the root files', async () => {
    await page.click('#dl-repo', { clickCount: 3 });
    await page.keyboard.type(` ${REPO} `);
    await page.click('#dl-repo-list');
    await page.locator('#dl-sel-info').waitFor();
    assert.equal(await page.locator('#dl-repo-files > .card-sub').textContent(),
      '共 6 个文件，4 组。点「选整档」会选中该档全部分片（分片缺一个模型就加载失败）。');
    assert.deepEqual(await groupHeaders(), [
      'UD-Q4_K_XL · 1 个文件 · 2.0 MB',
      'UD-Q2_K_XL · 2 个文件 · 6.0 MB',
      'big · 1 个文件 · 1.5 KB',
      '根目录文件 · 2 个文件 · 1.5 KB',
    ]);
    const rows = await page.locator('#dl-repo-files label').evaluateAll((els) => els.map((el) => {
      const cb = el.querySelector('input');
      return [cb.dataset.name, cb.dataset.size, cb.dataset.group, el.textContent];
    }));
    assert.deepEqual(rows, [
      ['UD-Q4_K_XL/model.gguf', String(2 * MiB), 'UD-Q4_K_XL', 'model.gguf2.0 MB'],
      ['UD-Q2_K_XL/model-00001-of-00002.gguf', String(3 * MiB), 'UD-Q2_K_XL', 'model-00001-of-00002.gguf3.0 MB'],
      ['UD-Q2_K_XL/model-00002-of-00002.gguf', String(3 * MiB), 'UD-Q2_K_XL', 'model-00002-of-00002.gguf3.0 MB'],
      ['big/c.gguf', '1536', 'big', 'c.gguf1.5 KB'],
      ['d.gguf', '1000', '__root__', 'd.gguf1000 B'],
      ['README.md', '512', '__root__', 'README.md512 B'],
    ]);
    assert.equal(await counter(), '0 个');
  });

  test('选整档, 清空 and 清空全选 tick and untick, and the counter follows', async () => {
    assert.equal(await toastAfter(page, () => page.click('#dl-repo-go'), '先勾选要下的文件'), false);
    await group('UD-Q2_K_XL').locator('.dl-sel-group').click();
    assert.equal(await counter(), '2 个（6.0 MB）');
    await page.locator('#dl-repo-files label', { hasText: 'README.md' }).click();
    assert.equal(await counter(), '3 个（6.0 MB）');
    await group('根目录文件').locator('.dl-sel-group').click();
    await page.locator('#dl-repo-files label', { hasText: 'c.gguf' }).click();
    assert.equal(await counter(), '5 个（6.0 MB）');
    await group('根目录文件').locator('.dl-sel-group-no').click();
    assert.equal(await counter(), '3 个（6.0 MB）');
    await page.click('#dl-sel-none');
    assert.equal(await counter(), '0 个');
    assert.equal(await page.locator('.dl-file-cb:checked').count(), 0);
    await page.locator('#dl-repo-files label', { hasText: 'README.md' }).click();
    await page.locator('#dl-repo-files label', { hasText: 'c.gguf' }).click();
    assert.equal(await counter(), '2 个（2.0 KB）');
    await page.click('#dl-sel-none');
  });

  test('a start of a whole level sends its files and the progress card moves', async () => {
    await group('UD-Q2_K_XL').locator('.dl-sel-group').click();
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/download/repo/start'));
    assert.equal(await toastAfter(page, () => page.click('#dl-repo-go'), '开始下载：2（引擎 curl）'), false);
    assert.deepEqual(JSON.parse((await sent).postData()), {
      repo: REPO,
      files: [
        { name: 'UD-Q2_K_XL/model-00001-of-00002.gguf', size: 3 * MiB },
        { name: 'UD-Q2_K_XL/model-00002-of-00002.gguf', size: 3 * MiB },
      ],
      dir: 'models',
    });
    assert.equal(await page.locator('#dl-repo-go').textContent(), '下载选中');
    assert.equal(await page.locator('#dl-repo-go').isEnabled(), true);

    const card = page.locator('#dl-progress .card');
    const pct = async () => parseFloat(await card.locator('div[style*="22px"]').textContent());
    await eventually(async () => (await pct()) > 0, 'the first bytes', 60000);
    const first = await pct();
    await eventually(async () => (await pct()) > first, 'the progress moving', 60000);
    assert.equal(await card.locator('.card-label').textContent(), `2 个文件（${REPO}）`);
    assert.equal(await card.locator('.tag').textContent(), '下载中');
    assert.equal(await card.locator('.tag').getAttribute('class'), 'tag tag-neutral');
    assert.equal(await card.locator('.progress-fill').getAttribute('class'), 'progress-fill');
    const [sizes, speed, eta] = await card.locator('.card-sub').first().locator('span').allTextContents();
    assert.match(sizes, /^[\d.]+ (B|KB|MB) \/ 6\.0 MB$/);
    assert.match(speed, /^[\d.]+ (B|KB|MB)\/s$/);
    assert.match(eta, /^剩余 /);
    assert.equal(await card.locator('.card-sub').nth(1).textContent(), '引擎 curl · 保存到 models');
    assert.equal(await page.locator('#dl-stop').textContent(), '取消下载');
    await page.mouse.move(700, 500);
    await page.mouse.wheel(0, 1000);
    await eventually(() => page.evaluate(() => window.scrollY > 0), 'the page scrolled');
    await screenshot(page, 'download-running.png');
  });

  test('a second start while one runs shows the busy message from the refusal body', async () => {
    await page.click('#dl-mode-url');
    await typeInto(page, '#dl-url', `https://${mirror.host}/${REPO}/resolve/main/d.gguf`);
    assert.equal(await toastAfter(page, () => page.click('#dl-go'), '已有下载在进行，先等它完成或取消'), false);
    assert.equal(await page.locator('#dl-go').textContent(), '开始下载');
  });

  test('cancel stops the job: the card turns 已取消 with a red fill and no cancel button', async () => {
    await page.locator('#dl-stop').waitFor();
    assert.equal(await toastAfter(page, () => page.click('#dl-stop'), '已取消'), false);
    const card = page.locator('#dl-progress .card');
    await eventually(async () => (await card.locator('.tag').textContent()) === '已取消', 'the canceled state');
    assert.equal(await card.locator('.tag').getAttribute('class'), 'tag tag-bad');
    assert.equal(await card.locator('.progress-fill').getAttribute('class'), 'progress-fill bad');
    assert.equal(await page.locator('#dl-stop').count(), 0);
    const [, speed, eta] = await card.locator('.card-sub').first().locator('span').allTextContents();
    assert.deepEqual([speed, eta], ['', '']);
  });

  test('URL mode: an empty link toasts; a file link downloads into the chosen folder', async () => {
    assert.equal(await page.locator('#dl-url-panel').isVisible(), true);
    assert.equal(await page.locator('#dl-repo-panel').isVisible(), false);
    assert.equal(await page.locator('#dl-mode-url').getAttribute('class'), 'btn btn-sm btn-primary');
    assert.equal(await page.locator('#dl-url').getAttribute('placeholder'), 'https://hf-mirror.com/用户名/仓库/resolve/main/模型.gguf');
    await page.click('#dl-url', { clickCount: 3 });
    await page.keyboard.press('Backspace');
    assert.equal(await toastAfter(page, () => page.click('#dl-go'), '请填下载链接'), false);
    assert.deepEqual(apiRequests(page, '/api/download/start').length, 1);

    await typeInto(page, '#dl-url', `https://${mirror.host}/${REPO}/resolve/main/d.gguf`);
    await page.click('#dl-dir', { clickCount: 3 });
    await page.keyboard.type('single');
    const message = '已启动（引擎 curl），保存到 single/d.gguf';
    assert.equal(await toastAfter(page, () => page.click('#dl-go'), message), false);
    const card = page.locator('#dl-progress .card');
    await eventually(async () => (await card.locator('.tag').textContent()) === '已完成', 'the finished file');
    assert.equal(await card.locator('.tag').getAttribute('class'), 'tag tag-ok');
    assert.equal(await card.locator('.card-label').textContent(), 'd.gguf');
    assert.equal(await card.locator('div[style*="22px"]').textContent(), '100%');
    assert.equal(await card.locator('.card-sub').nth(1).textContent(), '引擎 curl · 保存到 single/d.gguf');
    assert.equal(fs.statSync(path.join(panel.dir, 'single/d.gguf')).size, REPO_FILES['d.gguf']);
  });

  test('a file name with markup characters is shown as text and sent back unchanged', async () => {
    await page.click('#dl-mode-repo');
    await typeInto(page, '#dl-repo', ODD_REPO);
    await page.click('#dl-repo-list');
    const row = page.locator('#dl-repo-files label');
    await row.waitFor();
    assert.equal(await row.locator('span').first().textContent(), ODD_NAME);
    assert.equal(await row.locator('input').getAttribute('data-name'), ODD_NAME);
    await row.click();
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/download/repo/start'));
    assert.equal(await toastAfter(page, () => page.click('#dl-repo-go'), '没有选中任何文件'), false);
    assert.deepEqual(JSON.parse((await sent).postData()).files, [{ name: ODD_NAME, size: 64 }]);
  });
});
