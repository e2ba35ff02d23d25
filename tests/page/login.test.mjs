// Sign-in on a panel with accounts: the overlay, its refusals, success, logout, and the
// page's behaviour when a stored name no longer has a session.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  apiRequests, fixtureDir, navTo, openBrowser, openPanelPage, screenshot, startPanel, tempDir, toastAfter,
  typeInto,
} from './support.mjs';

const USER = 'admin';
const PASSWORD = 'correct horse 马';
// Control actions run the recording stand-ins of sudo, docker and lxc.
const ACTION_PATH = `${path.join(fixtureDir, 'bin')}:${path.join(fixtureDir, 'action-bin')}:${process.env.PATH}`;

describe('login overlay', () => {
  let panel;
  let browser;
  let page;
  let actionArgs;

  before(async () => {
    actionArgs = path.join(tempDir('qvk-page-args-'), 'action-args');
    panel = await startPanel({
      users: [{ name: USER, password: PASSWORD }], env: { FAKE_ACTION_ARGS: actionArgs }, path: ACTION_PATH,
    });
    ({ browser, page } = await openPanelPage(panel, { ready: false }));
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  const overlayShown = () => page.locator('#loginOverlay').isVisible();
  const mainShown = () => page.locator('#mainLayout').isVisible();

  async function clearAndType(selector, text) {
    await page.click(selector, { clickCount: 3 });
    await page.keyboard.press('Backspace');
    if (text) await page.keyboard.type(text);
  }

  test('a browser without a stored name sees the overlay and asks for no data', async () => {
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
    assert.equal(await mainShown(), false);
    assert.equal(await page.locator('.login-card h1').textContent(), 'Quorvane');
    assert.equal(await page.locator('.login-card p').textContent(), '设备管理面板 · 请输入账号登录');
    assert.equal(await page.locator('#loginBtn').textContent(), '登 录');
    assert.equal(await page.title(), 'Quorvane · 设备管理');
    await screenshot(page, 'login-overlay.png');
    assert.deepEqual(apiRequests(page, '/api/state'), []);
    assert.deepEqual(apiRequests(page, '/api/history'), []);
  });

  test('an empty user name or password gives the error toast and sends nothing', async () => {
    const empty = '请输入用户名和密码';
    assert.equal(await toastAfter(page, () => page.click('#loginBtn'), empty), true);
    await typeInto(page, '#loginUser', USER);
    await page.click('#loginPass');
    assert.equal(await toastAfter(page, () => page.keyboard.press('Enter'), empty), true);
    await clearAndType('#loginUser', '   ');
    await typeInto(page, '#loginPass', PASSWORD);
    assert.equal(await toastAfter(page, () => page.click('#loginBtn'), empty), true);
    assert.deepEqual(apiRequests(page, '/api/login'), []);
  });

  test('a wrong password gives the server text as an error toast and keeps the overlay', async () => {
    await clearAndType('#loginUser', USER);
    await clearAndType('#loginPass', 'wrong');
    assert.equal(await toastAfter(page, () => page.keyboard.press('Enter'), '用户名或密码错误'), true);
    assert.equal(await overlayShown(), true);
    const sent = apiRequests(page, '/api/login');
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].body), { username: USER, password: 'wrong' });
  });

  test('a correct login opens the main layout, stores the name and the session cookie', async () => {
    await clearAndType('#loginUser', `  ${USER} `);
    await clearAndType('#loginPass', PASSWORD);
    assert.equal(await toastAfter(page, () => page.click('#loginBtn'), '登录成功'), false);
    await page.locator('#mainLayout').waitFor({ state: 'visible' });
    assert.equal(await overlayShown(), false);
    await page.locator('#content .status-bar').waitFor();
    assert.equal(await page.locator('#userName').textContent(), USER);
    assert.equal(await page.locator('#logoutBtn').isVisible(), true);
    const cookies = await browser.context.cookies(panel.url);
    const session = cookies.find((c) => c.name === 'qvk_session');
    assert.match(session.value, /^[0-9a-f]{64}$/);
    assert.equal(session.sameSite, 'Strict');
    assert.equal(await page.evaluate(() => localStorage.getItem('qvkUser')), USER);
  });

  // A page served on another port of this machine shares the cookie jar of 127.0.0.1.
  test('the session cookie comes from the server, stays out of the page\'s reach and goes with an action', async () => {
    const session = (await browser.context.cookies(panel.url)).find((c) => c.name === 'qvk_session');
    assert.equal(session.httpOnly, true);
    assert.equal(session.path, '/');
    assert.equal(await page.evaluate(() => document.cookie.includes('qvk_session')), false);

    await navTo(page, '推理服务');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/action'));
    assert.equal(await toastAfter(page, () => page.click('button[data-action="restart"]'), '已执行'), false);
    assert.match(await (await sent).headerValue('cookie'), new RegExp(`(^|; )qvk_session=${session.value}($|;)`));
    assert.equal(fs.readFileSync(actionArgs, 'utf8'), 'sudo\n-n\nsystemctl\nrestart\nllama-server\n');
    await navTo(page, '总览');
  });

  test('logout shows the overlay and forgets the name and the cookie', async () => {
    await page.click('#logoutBtn');
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
    assert.equal(await mainShown(), false);
    assert.equal(apiRequests(page, '/api/logout').length, 1);
    const cookies = await browser.context.cookies(panel.url);
    assert.equal(cookies.find((c) => c.name === 'qvk_session'), undefined);
    assert.equal(await page.evaluate(() => localStorage.getItem('qvkUser')), null);
  });

  test('a second login in the same page keeps one refresh every 5 s', async () => {
    await clearAndType('#loginPass', PASSWORD);
    await toastAfter(page, () => page.click('#loginBtn'), '登录成功');
    const from = apiRequests(page, '/api/state').length;
    await page.waitForTimeout(11000);
    const refreshes = apiRequests(page, '/api/state').length - from;
    // The login's own load plus two or three refreshes; a doubled timer gives five or more.
    assert.ok(refreshes >= 1 && refreshes <= 4, `${refreshes} state requests in 11 s`);
    await page.click('#logoutBtn');
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
  });

  test('five failures lock the address: the next login is refused with the lock-out text', async () => {
    await clearAndType('#loginUser', USER);
    // The successful logins cleared the earlier failure: five from here reach the limit.
    for (let i = 0; i < 5; i++) {
      await clearAndType('#loginPass', `wrong-${i}`);
      await toastAfter(page, () => page.keyboard.press('Enter'), '用户名或密码错误');
    }
    await clearAndType('#loginPass', PASSWORD);
    assert.equal(await toastAfter(page, () => page.click('#loginBtn'), '尝试次数过多，请 10 分钟后重试'), true);
    assert.equal(await overlayShown(), true);
  });
});

describe('a stored name without a live session', () => {
  let panel;
  let browser;
  let page;

  before(async () => {
    panel = await startPanel({ users: [{ name: USER, password: PASSWORD }] });
    browser = await openBrowser();
    await browser.context.addInitScript((name) => localStorage.setItem('qvkUser', name), USER);
    page = await browser.newPage();
    await page.goto(panel.url);
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  test('the main layout opens and fills from the open read routes', async () => {
    await page.locator('#content .status-bar').waitFor();
    assert.equal(await page.locator('#loginOverlay').isVisible(), false);
    assert.equal(await page.locator('#userName').textContent(), USER);
  });

  test('a control action answered 403 brings the overlay back without a toast', async () => {
    await navTo(page, '推理服务');
    const toasts = () => page.evaluate(() => window.__toasts.length);
    const before = await toasts();
    await page.click('button[data-action="restart"]');
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
    assert.deepEqual(apiRequests(page, '/api/action').length, 1);
    assert.equal(await toasts(), before);
    assert.equal(await page.evaluate(() => localStorage.getItem('qvkUser')), USER);
  });

  test('a download start refused for authorisation brings the overlay back with the server text', async () => {
    await page.reload();
    await page.locator('#content .status-bar').waitFor();
    await navTo(page, '模型下载');
    await page.click('#dl-mode-url');
    await typeInto(page, '#dl-url', 'https://example.invalid/o/r/resolve/main/a.gguf');
    assert.equal(await toastAfter(page, () => page.click('#dl-go'), '未登录或会话已过期'), true);
    await page.locator('#loginOverlay').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#dl-go').textContent(), '开始下载');
  });
});
