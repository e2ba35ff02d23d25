// The monitoring views in no-login mode: overview cards and charts, thresholds, the service
// view's control buttons, the empty environment and GPU-process views, the system view.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  COLOUR, apiRequests, colourOf, eventually, fixtureDir, navTo, openPanelPage, screenshot, startModelServer,
  startPanel, tempDir, toastAfter, typeInto,
} from './support.mjs';

const MODEL = 'stub-model-7b';
const ACTION_PATH = `${path.join(fixtureDir, 'bin')}:${path.join(fixtureDir, 'action-bin')}:${process.env.PATH}`;

const texts = (locator) => locator.allTextContents();

let modelServer;
before(async () => {
  modelServer = await startModelServer(MODEL);
});
after(async () => {
  await modelServer?.stop();
});

describe('no-login mode with two GPUs and a model server', () => {
  let panel;
  let browser;
  let page;
  let host;
  let actionArgs;

  before(async () => {
    actionArgs = path.join(tempDir('qvk-page-args-'), 'action-args');
    panel = await startPanel({ env: { QVK_NO_AUTH: '1', FAKE_ACTION_ARGS: actionArgs }, path: ACTION_PATH });
    host = (await panel.get('/api/state')).host;
    ({ browser, page } = await openPanelPage(panel, { ready: false }));
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  test('the main layout opens at once for the local user, without a logout button', async () => {
    await page.locator('#content .status-bar').waitFor();
    assert.equal(await page.locator('#loginOverlay').isVisible(), false);
    assert.equal(await page.locator('#userName').textContent(), '本机用户');
    assert.equal(await page.locator('#logoutBtn').isVisible(), false);
    assert.deepEqual(apiRequests(page, '/api/login'), []);
    assert.deepEqual(await texts(page.locator('#nav .nav-item')), ['◉总览', '⊞推理服务', '▣虚拟环境', '⬢GPU 进程', '⬇模型下载', '⚙系统']);
    assert.equal(await page.locator('#nav .nav-item.active').getAttribute('data-page'), 'overview');
    assert.equal(await page.locator('#hostLabel').textContent(), host);
  });

  test('the status bar names the model and sums up the GPUs', async () => {
    const statusText = page.locator('.status-bar .status-text');
    await eventually(async () => (await statusText.textContent()) === `推理服务运行中 · ${MODEL}`, 'the model name');
    assert.equal(await colourOf(statusText), COLOUR.ok);
    assert.equal(await page.locator('.status-bar .status-dot').getAttribute('class'), 'status-dot ok');
    assert.equal(await page.locator('.status-bar .status-sub').textContent(), `${host} · GPU0: 7% · GPU1: 93%`);
    assert.equal(await page.locator('#logoDot').evaluate((el) => getComputedStyle(el).backgroundColor), COLOUR.ok);
  });

  test('each GPU has a card with its utilisation, memory and temperature', async () => {
    const cards = page.locator('#content > .grid-2').first().locator('.card');
    assert.deepEqual(await texts(cards.locator('.card-label')), ['GPU 0 · NVIDIA GeForce RTX 4090', 'GPU 1 · NVIDIA GeForce RTX 4090']);
    assert.deepEqual(await texts(cards.locator('.card-value')), ['7%', '93%']);
    assert.deepEqual(await texts(cards.locator('.card-sub')), [
      '显存 1.0 GB / 24.0 GB (4%) · 45°C',
      '显存 19.5 GB / 24.0 GB (81%) · 81°C',
    ]);
    assert.equal(await colourOf(cards.nth(0).locator('.card-value')), COLOUR.text);
    assert.equal(await colourOf(cards.nth(1).locator('.card-value')), COLOUR.warn);
    const fills = cards.locator('.progress-fill');
    assert.deepEqual(await fills.evaluateAll((els) => els.map((el) => [el.className, el.style.width])), [
      ['progress-fill ', '4%'],
      ['progress-fill warn', '81%'],
    ]);
  });

  test('the memory and CPU load cards, and no disk card for a one-number disk reading', async () => {
    const snapshot = await page.evaluate(() => state.data);
    const mem = snapshot.mem;
    const cards = page.locator('#content > .grid-3 .card');
    assert.deepEqual(await texts(cards.locator('.card-label')), ['内存', 'CPU 负载']);
    assert.deepEqual(await texts(cards.locator('.card-value')), [`${(mem.used_mb / 1024).toFixed(1)} GB`, '0']);
    assert.deepEqual(await texts(cards.locator('.card-sub')), [
      `共 ${(mem.total_mb / 1024).toFixed(1)} GB · ${mem.pct}%`,
      `${snapshot.cores} 核 · 1/5/15: `,
    ]);
    assert.equal(await colourOf(cards.nth(1).locator('.card-value')), COLOUR.text);
    assert.equal(snapshot.disk.length, 1);
  });

  test('the four trend charts are drawn from the history with their data sets and options', async () => {
    await eventually(() => page.evaluate(() => state.history.length >= 3 && !!Chart.getChart('chartGpu1')
      && Chart.getChart('chartGpu1').data.labels.length === state.history.length), 'three history samples', 90000);
    const drawn = await page.evaluate(() => {
      const charts = {};
      for (const id of ['chartLoad', 'chartMem', 'chartGpu0', 'chartGpu1']) {
        const chart = Chart.getChart(id);
        const canvas = document.getElementById(id);
        const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let painted = 0;
        for (let i = 3; i < pixels.length; i += 4) if (pixels[i]) painted++;
        charts[id] = {
          same: chart === state.charts[id],
          type: chart.config.type,
          labels: chart.data.labels,
          sets: chart.data.datasets.map((d) => ({
            label: d.label, data: d.data, borderColor: d.borderColor, backgroundColor: d.backgroundColor,
            borderWidth: d.borderWidth, fill: d.fill, tension: d.tension, pointRadius: d.pointRadius,
          })),
          options: (({ responsive, maintainAspectRatio, animation, plugins: { legend }, scales: { x, y } }) => ({
            responsive, maintainAspectRatio, animation,
            legend: {
              display: legend.display, position: legend.position, boxWidth: legend.labels.boxWidth,
              fontSize: legend.labels.font.size, usePointStyle: legend.labels.usePointStyle, padding: legend.labels.padding,
            },
            x: { display: x.display, maxTicksLimit: x.ticks.maxTicksLimit, fontSize: x.ticks.font.size, grid: x.grid.display },
            y: { min: y.min, max: y.max, fontSize: y.ticks.font.size, maxTicksLimit: y.ticks.maxTicksLimit, grid: y.grid.color },
          }))(chart.config.options),
          painted,
        };
      }
      const cardLabels = [...document.querySelectorAll('.section .card-label')].map((el) => el.textContent);
      return { charts, history: state.history, cardLabels };
    });
    const { charts, history } = drawn;
    assert.deepEqual(drawn.cardLabels, ['CPU 负载', '内存使用率', 'GPU 0 · 利用率 & 显存', 'GPU 1 · 利用率 & 显存']);
    const labels = history.map((_, i) => `${i * 5}s`);
    const series = (label, data, borderColor, backgroundColor, borderWidth) => ({
      label, data, borderColor, backgroundColor, borderWidth, fill: true, tension: 0.4, pointRadius: 0,
    });
    const gpuSets = (i) => [
      series('利用率', history.map((h) => Number(h.gpus[i].util)), '#16a34a', 'rgba(22,163,74,0.08)', 2.5),
      series('显存 %', history.map((h) => Math.round((h.gpus[i].used / h.gpus[i].total) * 100)), '#f59e0b', 'rgba(245,158,11,0.12)', 2),
    ];
    const expected = {
      chartLoad: [series('负载', history.map(() => 0), '#0a72ef', 'rgba(10,114,239,0.06)', 2)],
      chartMem: [series('内存 %', history.map((h) => h.mem.pct), '#6b7280', 'rgba(107,114,128,0.05)', 2)],
      chartGpu0: gpuSets(0),
      chartGpu1: gpuSets(1),
    };
    assert.deepEqual(gpuSets(1)[0].data.slice(0, 1), [93]);
    assert.deepEqual(gpuSets(1)[1].data.slice(0, 1), [81]);
    for (const [id, sets] of Object.entries(expected)) {
      const chart = charts[id];
      assert.equal(chart.same, true, id);
      assert.equal(chart.type, 'line', id);
      assert.deepEqual(chart.labels, labels, id);
      assert.deepEqual(chart.sets, sets, id);
      assert.ok(chart.painted > 0, `${id} has nothing drawn`);
      assert.deepEqual(chart.options, {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        legend: { display: true, position: 'top', boxWidth: 10, fontSize: 10, usePointStyle: true, padding: 8 },
        x: { display: true, maxTicksLimit: 4, fontSize: 9, grid: false },
        y: { min: 0, max: id === 'chartLoad' ? undefined : 100, fontSize: 9, maxTicksLimit: 5, grid: '#f0f0f0' },
      }, id);
    }
    await screenshot(page, 'overview.png');
  });

  test('the service view shows the model and the empty log', async () => {
    await navTo(page, '推理服务');
    assert.equal(await page.locator('#nav .nav-item.active').getAttribute('data-page'), 'llama');
    assert.equal(await page.locator('.page-title').textContent(), '推理服务');
    assert.equal(await page.locator('.page-sub').textContent(), 'llama-server · 端口 8008');
    assert.equal(await page.locator('.card .tag').textContent(), '运行中');
    assert.equal(await page.locator('.card .tag').getAttribute('class'), 'tag tag-ok');
    assert.equal(await page.locator('.card-value.small').textContent(), MODEL);
    await eventually(async () => (await page.locator('#logBox').textContent()) === '暂无日志', 'the empty log');
  });

  for (const [text, action] of [['启动', 'start'], ['重启', 'restart'], ['停止', 'stop']]) {
    test(`the service button ${text} posts its action and toasts 已执行`, async () => {
      fs.rmSync(actionArgs, { force: true });
      const sent = page.waitForRequest((r) => r.url().endsWith('/api/action'));
      const err = await toastAfter(page, () => page.locator('.card button', { hasText: text }).click(), '已执行');
      assert.equal(err, false);
      assert.equal((await sent).postData(), JSON.stringify({ action, name: 'llama-server', engine: 'SERVICE' }));
      assert.equal(fs.readFileSync(actionArgs, 'utf8'), `sudo\n-n\nsystemctl\n${action}\nllama-server\n`);
      await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    });
  }

  test('the environment and GPU-process views show their empty states', async () => {
    await navTo(page, '虚拟环境');
    assert.equal(await page.locator('.page-title').textContent(), '虚拟环境');
    assert.equal(await page.locator('.page-sub').textContent(), 'LXC / Docker 容器');
    assert.equal(await page.locator('.card .empty').textContent(), '暂无虚拟环境');
    await navTo(page, 'GPU 进程');
    assert.equal(await page.locator('.page-title').textContent(), 'GPU 进程');
    assert.equal(await page.locator('.page-sub').textContent(), 'GPU 上运行的进程');
    assert.equal(await page.locator('.card .empty').textContent(), 'GPU 上没有运行进程');
  });

  test('the system view lists host, cores, addresses and the local time', async () => {
    await navTo(page, '系统');
    const cores = (await page.evaluate(() => state.data)).cores;
    assert.equal(await page.locator('.page-title').textContent(), '系统信息');
    assert.equal(await page.locator('.page-sub').textContent(), '主机硬件与网络');
    assert.deepEqual(await texts(page.locator('.info-key')), ['主机名', 'CPU 核心', 'LAN IP', 'VPN IP', '时间']);
    const values = await texts(page.locator('.info-val'));
    assert.deepEqual(values.slice(0, 4), [host, `${cores} 核`, '—', '—']);
    assert.match(values[4], /^\d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d{2}:\d{2}$/);
    assert.equal(await page.locator('#content .card').count(), 1);
  });

  test('the 5 s refresh leaves the download view as typed but updates the sidebar', async () => {
    await navTo(page, '模型下载');
    await typeInto(page, '#dl-repo', 'owner/typed');
    const from = apiRequests(page, '/api/state').length;
    await eventually(() => apiRequests(page, '/api/state').length >= from + 2, 'two refreshes', 30000);
    await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    assert.equal(await page.locator('#dl-repo').inputValue(), 'owner/typed');
    assert.equal(await page.locator('#hostLabel').textContent(), host);
  });

  test('a model server that stops answering turns the status red', async () => {
    await navTo(page, '总览');
    await modelServer.stop();
    const statusText = page.locator('.status-bar .status-text');
    await eventually(async () => (await statusText.textContent()) === `推理服务异常 · ${MODEL}`, 'the failed status', 60000);
    assert.equal(await colourOf(statusText), COLOUR.bad);
    assert.equal(await page.locator('.status-bar .status-dot').getAttribute('class'), 'status-dot bad');
    assert.equal(await page.locator('#logoDot').evaluate((el) => getComputedStyle(el).backgroundColor), COLOUR.bad);
    await navTo(page, '推理服务');
    assert.equal(await page.locator('.card .tag').textContent(), '异常');
    assert.equal(await page.locator('.card .tag').getAttribute('class'), 'tag tag-bad');
  });
});

describe('threshold colours and GPU counts', () => {
  const MARKUP_NAME = `Card <i>A</i> & "q" 'r'`;
  let panel;
  let browser;
  let page;
  let gpuFile;

  before(async () => {
    gpuFile = path.join(tempDir('qvk-page-gpus-'), 'gpus.csv');
    // Utilisation 80 / 95 / 79 and memory 80 % / 95 % / 79 % of 10000 MiB.
    fs.writeFileSync(gpuFile, `0, ${MARKUP_NAME}, 8000, 10000, 80, 50\n1, Card B, 9500, 10000, 95, 60\n2, Card C, 7999, 10000, 79, 40\n`);
    panel = await startPanel({ env: { QVK_NO_AUTH: '1' }, gpuFile });
    ({ browser, page } = await openPanelPage(panel));
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  test('utilisation at 80 and 95 turns warn and bad, memory fills follow the same steps', async () => {
    const cards = page.locator('#content > .grid-2').first().locator('.card');
    assert.deepEqual(await texts(cards.locator('.card-value')), ['80%', '95%', '79%']);
    const colours = [];
    for (let i = 0; i < 3; i++) colours.push(await colourOf(cards.nth(i).locator('.card-value')));
    assert.deepEqual(colours, [COLOUR.warn, COLOUR.bad, COLOUR.text]);
    assert.deepEqual(await cards.locator('.progress-fill').evaluateAll((els) => els.map((el) => el.className)),
      ['progress-fill warn', 'progress-fill bad', 'progress-fill ']);
    const fillColours = await cards.locator('.progress-fill').evaluateAll((els) => els.map((el) => getComputedStyle(el).backgroundColor));
    assert.deepEqual(fillColours, [COLOUR.warn, COLOUR.bad, 'rgb(10, 114, 239)']);
  });

  test('a GPU name holding markup characters is shown as text', async () => {
    const label = page.locator('#content > .grid-2').first().locator('.card-label').first();
    assert.equal(await label.textContent(), `GPU 0 · ${MARKUP_NAME}`);
    assert.equal(await page.locator('#content i').count(), 0);
  });

  test('three GPUs give three cards and charts for the first two only', async () => {
    assert.deepEqual(await page.locator('#content canvas').evaluateAll((els) => els.map((el) => el.id)),
      ['chartLoad', 'chartMem', 'chartGpu0', 'chartGpu1']);
  });

  test('no GPUs: one card 未检测到, no GPU charts, the host alone in the status bar', async () => {
    fs.writeFileSync(gpuFile, '');
    const host = (await panel.get('/api/state')).host;
    const value = page.locator('#content > .grid-2 .card-value.small');
    await eventually(async () => (await value.count()) === 1 && (await value.textContent()) === '未检测到', 'the no-GPU card', 30000);
    assert.equal(await colourOf(value), COLOUR.text3);
    assert.equal(await page.locator('#content > .grid-2').first().locator('.card-label').textContent(), 'GPU');
    assert.equal(await page.locator('.status-bar .status-sub').textContent(), `${host} · `);
    assert.deepEqual(await page.locator('#content canvas').evaluateAll((els) => els.map((el) => el.id)), ['chartLoad', 'chartMem']);
  });
});

describe('a control action that the machine refuses', () => {
  let panel;
  let browser;
  let page;

  before(async () => {
    panel = await startPanel({
      env: { QVK_NO_AUTH: '1', FAKE_ACTION_EXIT: '1', FAKE_ACTION_STDERR: 'Failed to stop llama-server.service: Access denied' },
      path: ACTION_PATH,
    });
    ({ browser, page } = await openPanelPage(panel));
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  test('shows the server error text in the error toast and keeps the view', async () => {
    await navTo(page, '推理服务');
    const text = '执行失败：sudo -n systemctl stop llama-server（Failed to stop llama-server.service: Access denied）';
    assert.equal(await toastAfter(page, () => page.locator('.card button', { hasText: '停止' }).click(), text), true);
    assert.equal(await page.locator('#loginOverlay').isVisible(), false);
  });
});
