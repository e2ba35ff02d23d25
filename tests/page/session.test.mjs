// A session that ends while the download view is open: a cancel and a repository start that
// the server refuses bring the login back with the refusal as an error toast, and after a new
// login the same view goes on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  curlOnlyPath, navTo, openPanelPage, startMirror, startPanel, toastAfter, typeInto,
} from './support.mjs';

const USER = 'admin';
const PASSWORD = 'pass-会话';
const REPO = 'owner/name';
const MiB = 1024 * 1024;
const MIRROR_RATE = 128 * 1024; // the big file takes about a minute: it is still running when cancelled
const REFUSED = '未登录或会话已过期';

describe('a session that ends on the download view', () => {
  let mirror;
  let panel;
  let browser;
  let page;

  before(async () => {
    mirror = await startMirror({ [REPO]: { 'big.gguf': 8 * MiB, 'small.gguf': 1000 } }, MIRROR_RATE);
    panel = await startPanel({
      users: [{ name: USER, password: PASSWORD }],
      env: { QVK_MIRROR_HOST: mirror.host, CURL_CA_BUNDLE: mirror.ca },
      path: curlOnlyPath(),
    });
    ({ browser, page } = await openPanelPage(panel, { ready: false }));
    await logIn();
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    await mirror?.stop();
  });

  async function logIn() {
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
    await page.fill('#loginUser', USER);
    await page.fill('#loginPass', PASSWORD);
    await page.click('#loginBtn');
    await page.locator('#mainLayout').waitFor({ state: 'visible' });
  }

  // The panel no longer knows the browser: its session cookie is gone.
  const endSession = () => browser.context.clearCookies();
  const overlayShown = () => page.locator('#loginOverlay').isVisible();

  test('a download started with a live session runs', async () => {
    await navTo(page, '模型下载');
    await page.click('#dl-mode-url');
    await typeInto(page, '#dl-url', `https://${mirror.host}/${REPO}/resolve/main/big.gguf`);
    await toastAfter(page, () => page.click('#dl-go'), '已启动（引擎 curl），保存到 models/big.gguf');
    await page.locator('#dl-stop').waitFor();
  });

  test('a refused cancel brings the login back with the error toast; the job goes on', async () => {
    await endSession();
    assert.equal(await toastAfter(page, () => page.click('#dl-stop'), REFUSED), true);
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#mainLayout').isVisible(), false);
    assert.equal((await panel.get('/api/download/status')).state, 'running');
  });

  test('a refused repository start brings the login back with the error toast', async () => {
    await logIn();
    await page.click('#dl-mode-repo');
    await typeInto(page, '#dl-repo', REPO);
    await page.click('#dl-repo-list');
    await page.locator('#dl-repo-files label', { hasText: 'small.gguf' }).click();
    await endSession();
    assert.equal(await overlayShown(), false);
    assert.equal(await toastAfter(page, () => page.click('#dl-repo-go'), REFUSED), true);
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#dl-repo-go').textContent(), '下载选中');
  });

  test('after a new login the same view cancels the job', async () => {
    await logIn();
    assert.equal(await toastAfter(page, () => page.click('#dl-stop'), '已取消'), false);
    assert.equal((await panel.get('/api/download/status')).state, 'canceled');
  });
});
