// The page at the window's own sizes (its start size and its minimum), at tablet and phone
// widths: no view is wider than the window, and up to 768 px the sidebar is a bar across the
// top that stays there while the page scrolls.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  eventually, navTo, openPanelPage, screenshot, startMirror, startPanel, typeInto,
} from './support.mjs';

const SIZES = [
  { width: 320, height: 640 },
  { width: 390, height: 844 },
  { width: 768, height: 1024 },
  { width: 800, height: 600 },
  { width: 900, height: 600 },
  { width: 1320, height: 880 },
];
const NARROW_MAX = 768;
const BAR_MAX_HEIGHT = 80;
const VIEWS = ['总览', '推理服务', '虚拟环境', 'GPU 进程', '模型下载', '系统'];
const SHOT_VIEWS = { 总览: 'overview', 模型下载: 'download' };
const REPO = 'unsloth/Qwen3-8B-GGUF';
const REPO_FILES = {
  'UD-Q2_K_XL/Qwen3-8B-UD-Q2_K_XL-00001-of-00002.gguf': 3000,
  'UD-Q2_K_XL/Qwen3-8B-UD-Q2_K_XL-00002-of-00002.gguf': 3000,
  'Q4_K_M/Qwen3-8B-Q4_K_M.gguf': 2000,
  'README.md': 512,
};

describe('layout at every size', () => {
  let mirror;
  let panel;
  let browser;
  let page;

  before(async () => {
    mirror = await startMirror({ [REPO]: REPO_FILES }, 0);
    panel = await startPanel({ env: { QVK_NO_AUTH: '1', QVK_MIRROR_HOST: mirror.host, CURL_CA_BUNDLE: mirror.ca } });
    ({ browser, page } = await openPanelPage(panel));
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    await mirror?.stop();
  });

  const pageWidth = () => page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    viewport: window.innerWidth,
  }));
  const sidebarBox = () => page.locator('.sidebar').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, left: r.left, width: r.width, height: r.height };
  });

  // Each view as a user reaches it; the download view with a listed repository.
  async function show(view) {
    await navTo(page, view);
    if (view === '总览') {
      await page.locator('#chartMem').waitFor();
    } else if (view === '模型下载') {
      await typeInto(page, '#dl-repo', `https://huggingface.co/${REPO}/tree/main`);
      await page.click('#dl-repo-list');
      await page.locator('#dl-sel-info').waitFor();
    } else {
      await page.locator('#content .page-title').waitFor();
    }
  }

  async function expectBarAtTheTop(size, view) {
    const box = await sidebarBox();
    assert.equal(box.top, 0, `${view} at ${size.width}`);
    assert.equal(box.left, 0, `${view} at ${size.width}`);
    assert.equal(box.width, size.width, `${view} at ${size.width}`);
    assert.ok(box.height < BAR_MAX_HEIGHT, `${view} at ${size.width}: bar ${box.height} px high`);
  }

  for (const size of SIZES) {
    test(`${size.width}×${size.height}: no view is wider than the window`, async () => {
      await page.setViewportSize(size);
      const narrow = size.width <= NARROW_MAX;
      let scrolledOnce = false;
      for (const view of VIEWS) {
        await show(view);
        await page.evaluate(() => window.scrollTo(0, 0));
        const { scroll, viewport } = await pageWidth();
        assert.ok(scroll <= viewport, `${view} at ${size.width}: page ${scroll} px wide`);
        for (const height of await page.locator('#content .btn').evaluateAll((els) => els.map((el) => el.offsetHeight))) {
          assert.ok(height < 40, `${view} at ${size.width}: a button ${height} px high`);
        }
        if (SHOT_VIEWS[view]) await screenshot(page, `layout-${size.width}x${size.height}-${SHOT_VIEWS[view]}.png`);
        if (!narrow) continue;
        await expectBarAtTheTop(size, view);
        await page.mouse.move(size.width / 2, size.height - 100);
        await page.mouse.wheel(0, 600);
        const scrolled = await eventually(() => page.evaluate(() => window.scrollY > 0), 'the page scrolled', 3000)
          .catch(() => false);
        if (scrolled) {
          scrolledOnce = true;
          await expectBarAtTheTop(size, view);
        }
      }
      if (narrow) assert.ok(scrolledOnce, `no view at ${size.width} is long enough to scroll`);
    });
  }

  test('at the window size the sidebar is the fixed column beside the content', async () => {
    await page.setViewportSize({ width: 1320, height: 880 });
    await show('总览');
    const box = await sidebarBox();
    assert.deepEqual(box, { top: 0, left: 0, width: 240, height: 880 });
    const main = await page.locator('#content').evaluate((el) => el.getBoundingClientRect().left);
    assert.equal(main, 240);
  });
});
