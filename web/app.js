'use strict';
// The panel page: one plain script of global functions over two records, `state` and `api`.

const REFRESH_MS = 5000;
const TOAST_MS = 3000;
const ACTION_RELOAD_MS = 1000;
const DOWNLOAD_POLL_MS = 2000;
const CHART_WINDOW = 60;
const CHART_STEP_S = 5;
const MIRROR_HOST = 'hf-mirror.com';
const HUB_HOST = 'huggingface.co';
const ROOT_GROUP = '__root__';

// ---------------------------------------------------------------- shared pieces

function storedUser() {
  try {
    return localStorage.getItem('qvkUser');
  } catch (e) {
    return null;
  }
}

const state = {
  page: 'overview',
  data: null,
  history: [],
  charts: {},
  user: storedUser(),
};

let refreshTimer = null;
let dlPoll = null;

function byId(id) {
  return document.getElementById(id);
}

async function jsonOrEmpty(res) {
  try {
    return await res.json();
  } catch (e) {
    return {};
  }
}

function errorText(body, fallback) {
  return body && typeof body.error === 'string' && body.error ? body.error : fallback;
}

const api = {
  async get(path) {
    const res = await fetch(path);
    if (res.status === 401 || res.status === 403) throw { code: 'auth', msg: '会话已过期' };
    if (!res.ok) {
      const body = await jsonOrEmpty(res);
      throw { code: res.status, msg: errorText(body, '请求失败') };
    }
    return res.json();
  },
  async post(path, body) {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body),
    });
    const answer = await jsonOrEmpty(res);
    if (res.status === 401 || res.status === 403) throw { code: 'auth', msg: errorText(answer, '会话已过期') };
    if (!res.ok) throw { code: res.status, msg: errorText(answer, '操作失败') };
    return answer;
  },
};

function isAuthFailure(e) {
  return Boolean(e && e.code === 'auth');
}

// The text of a failure that may be an error record or a thrown Error.
function failureText(e) {
  if (e && e.msg) return String(e.msg);
  if (e && e.message) return String(e.message);
  return String(e);
}

function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function toast(msg, isErr) {
  const el = byId('toast');
  el.textContent = msg === null || msg === undefined ? '' : String(msg);
  el.style.background = isErr ? 'var(--bad)' : 'var(--text)';
  el.classList.add('show');
  setTimeout(() => el.classList.remove('show'), TOAST_MS);
}

// A finite number, else 0: what the views put into markup for every numeric field.
function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function list(v) {
  return Array.isArray(v) ? v : [];
}

function record(v) {
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

function fmtGB(mb) {
  return (num(mb) / 1024).toFixed(1) + ' GB';
}

function barClass(pct) {
  if (pct >= 95) return 'bad';
  if (pct >= 80) return 'warn';
  return '';
}

// ---------------------------------------------------------------- views and navigation

function render() {
  const views = {
    overview: renderOverview,
    llama: renderLlama,
    envs: renderEnvs,
    procs: renderProcs,
    system: renderSystem,
    download: renderDownload,
  };
  const view = Object.prototype.hasOwnProperty.call(views, state.page) ? views[state.page] : renderOverview;
  byId('content').innerHTML = view();
  bindActions();
  if (state.page === 'overview') initCharts();
  else if (state.page === 'llama') loadLogs();
  else if (state.page === 'download') loadDownload();
}

function bindNav() {
  byId('nav').addEventListener('click', (e) => {
    const item = e.target.closest('.nav-item');
    if (!item) return;
    e.preventDefault();
    document.querySelectorAll('.nav-item').forEach((el) => el.classList.remove('active'));
    item.classList.add('active');
    state.page = item.dataset.page;
    render();
  });
  byId('loginBtn').addEventListener('click', doLogin);
  byId('logoutBtn').addEventListener('click', doLogout);
  byId('loginPass').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') doLogin();
  });
}

function bindActions() {
  byId('content').onclick = async (e) => {
    const button = e.target.closest('[data-action]');
    if (!button) return;
    const body = {
      action: button.dataset.action,
      name: button.dataset.name,
      engine: button.dataset.engine || 'LXC',
    };
    try {
      const answer = await api.post('/api/action', body);
      toast((answer && answer.detail) || '已执行');
      setTimeout(loadData, ACTION_RELOAD_MS);
    } catch (err) {
      if (isAuthFailure(err)) showLogin();
      else toast((err && err.msg) || '操作失败', true);
    }
  };
}

// ---------------------------------------------------------------- data refresh and start-up

async function loadData() {
  let snapshot;
  let history;
  try {
    [snapshot, history] = await Promise.all([api.get('/api/state'), api.get('/api/history').catch(() => [])]);
  } catch (e) {
    if (isAuthFailure(e)) showLogin();
    else toast('状态获取失败: ' + failureText(e), true);
    return;
  }
  state.data = snapshot;
  state.history = Array.isArray(history) ? history : [];
  const d = record(snapshot);
  byId('userName').textContent = state.user || '—';
  byId('hostLabel').textContent = String(d.host ?? '') + (d.lan_ip ? ' · ' + d.lan_ip : '');
  byId('logoDot').style.background = d.llama_ok === true ? 'var(--ok)' : 'var(--bad)';
  if (state.page !== 'download') render();
}

function startRefresh() {
  if (refreshTimer === null) refreshTimer = setInterval(loadData, REFRESH_MS);
}

function showLogin() {
  byId('loginOverlay').style.display = 'flex';
  byId('mainLayout').style.display = 'none';
}

function showMain() {
  byId('loginOverlay').style.display = 'none';
  byId('mainLayout').style.display = 'flex';
}

async function doLogin() {
  const username = byId('loginUser').value.trim();
  const password = byId('loginPass').value;
  if (!username || !password) {
    toast('请输入用户名和密码', true);
    return;
  }
  // The answer's Set-Cookie carries the session, out of the page's reach.
  try {
    await api.post('/api/login', { username, password });
  } catch (e) {
    toast((e && e.msg) || '登录失败', true);
    return;
  }
  state.user = username;
  try {
    localStorage.setItem('qvkUser', username);
  } catch (e) {
    // A browser without storage keeps the name for this page only.
  }
  showMain();
  toast('登录成功');
  loadData();
  startRefresh();
}

async function doLogout() {
  try {
    await api.post('/api/logout');
  } catch (e) {
    // The page logs out all the same.
  }
  try {
    localStorage.removeItem('qvkUser');
  } catch (e) {
    // Nothing stored, nothing to remove.
  }
  state.user = null;
  showLogin();
}

async function boot() {
  let me = null;
  try {
    me = await api.get('/api/me');
  } catch (e) {
    // A panel without /api/me: go on as if logins exist.
  }
  if (me && me.noauth === true) {
    state.user = me.user || '本机用户';
    byId('logoutBtn').style.display = 'none';
    showMain();
    loadData();
    startRefresh();
    return;
  }
  if (state.user) {
    showMain();
    loadData();
    startRefresh();
    return;
  }
  showLogin();
}

function init() {
  bindNav();
  boot();
}

// ---------------------------------------------------------------- monitoring views

const LOADING = '<div class="empty">加载中…</div>';

function levelColour(value, warnAt, badAt, strict) {
  const bad = strict ? value > badAt : value >= badAt;
  const warn = strict ? value > warnAt : value >= warnAt;
  if (bad) return 'var(--bad)';
  if (warn) return 'var(--warn)';
  return 'var(--text)';
}

function progressBar(pct) {
  const p = num(pct);
  return `<div class="progress"><div class="progress-fill ${barClass(p)}" style="width:${p}%"></div></div>`;
}

function hasDisk(d) {
  return list(d.disk).length >= 3;
}

function diskCard(d, coloured) {
  const [used, avail, pct] = list(d.disk).map(num);
  const colour = coloured ? levelColour(pct, 75, 90, false) : 'var(--text)';
  return `<div class="card"><div class="card-label">磁盘 /</div>` +
    `<div class="card-value small" style="color:${colour}">${pct.toFixed(1)}%</div>` +
    `<div class="card-sub">已用 ${used.toFixed(1)} GB / 可用 ${avail.toFixed(1)} GB</div>${progressBar(pct)}</div>`;
}

function gpuUtil(g) {
  const n = parseInt(String(g.util ?? ''), 10);
  return Number.isNaN(n) ? 0 : n;
}

function gpuCard(g) {
  const util = gpuUtil(g);
  const pct = num(g.pct);
  return `<div class="card"><div class="card-label">GPU ${esc(g.index)} · ${esc(g.name)}</div>` +
    `<div class="card-value" style="color:${levelColour(util, 80, 95, false)}">${util}%</div>` +
    `<div class="card-sub">显存 ${fmtGB(g.used)} / ${fmtGB(g.total)} (${pct}%) · ${esc(g.temp)}°C</div>` +
    `${progressBar(pct)}</div>`;
}

function chartCard(label, canvasId) {
  return `<div class="card"><div class="card-label">${label}</div>` +
    `<div class="chart-container"><canvas id="${canvasId}"></canvas></div></div>`;
}

function renderOverview() {
  if (!state.data) return LOADING;
  const d = record(state.data);
  const gpus = list(d.gpus).map(record);
  const mem = record(d.mem);
  const load = list(d.load);
  const ok = d.llama_ok === true;

  const model = d.llama_model ? ' · ' + esc(d.llama_model) : '';
  const summary = gpus.map((g) => `GPU${esc(g.index)}: ${esc(g.util)}%`).join(' · ');
  let html = `<div class="status-bar"><span class="status-dot ${ok ? 'ok' : 'bad'}"></span>` +
    `<span class="status-text" style="color:${ok ? 'var(--ok)' : 'var(--bad)'}">${ok ? '推理服务运行中' : '推理服务异常'}${model}</span>` +
    `<span class="status-sub">${esc(d.host)} · ${summary}</span></div>`;

  html += '<div class="grid grid-2">';
  html += gpus.length
    ? gpus.map(gpuCard).join('')
    : '<div class="card"><div class="card-label">GPU</div><div class="card-value small" style="color:var(--text-3)">未检测到</div></div>';
  html += '</div>';

  const loadShown = load.length ? load[0] : '0';
  const loadValue = num(parseFloat(loadShown));
  html += '<div class="grid grid-3">' +
    `<div class="card"><div class="card-label">内存</div><div class="card-value small">${fmtGB(mem.used_mb)}</div>` +
    `<div class="card-sub">共 ${fmtGB(mem.total_mb)} · ${num(mem.pct)}%</div>${progressBar(mem.pct)}</div>` +
    `<div class="card"><div class="card-label">CPU 负载</div>` +
    `<div class="card-value small" style="color:${levelColour(loadValue, 8, 16, true)}">${esc(loadShown)}</div>` +
    `<div class="card-sub">${num(d.cores)} 核 · 1/5/15: ${load.map(esc).join(' / ')}</div></div>` +
    (hasDisk(d) ? diskCard(d, true) : '') +
    '</div>';

  html += '<div class="section"><div class="section-title">实时趋势</div>' +
    `<div class="grid grid-2">${chartCard('CPU 负载', 'chartLoad')}${chartCard('内存使用率', 'chartMem')}</div>`;
  if (gpus.length) {
    html += '<div class="grid grid-2" style="margin-top:12px">' +
      chartCard(`GPU ${esc(gpus[0].index)} · 利用率 &amp; 显存`, 'chartGpu0') +
      (gpus.length > 1 ? chartCard(`GPU ${esc(gpus[1].index)} · 利用率 &amp; 显存`, 'chartGpu1') : '') +
      '</div>';
  }
  return html + '</div>';
}

function baseChartOptions() {
  return {
    responsive: true,
    maintainAspectRatio: false,
    animation: false,
    plugins: {
      legend: {
        display: true,
        position: 'top',
        labels: { boxWidth: 10, font: { size: 10 }, usePointStyle: true, padding: 8 },
      },
    },
    scales: {
      x: { display: true, ticks: { maxTicksLimit: 4, font: { size: 9 } }, grid: { display: false } },
      y: { min: 0, ticks: { font: { size: 9 }, maxTicksLimit: 5 }, grid: { color: '#f0f0f0' } },
    },
  };
}

function dataset(label, data, borderColor, backgroundColor, borderWidth) {
  return { label, data, borderColor, backgroundColor, borderWidth, fill: true, tension: 0.4, pointRadius: 0 };
}

function loadPoint(entry) {
  const first = list(entry.load)[0];
  return first !== undefined && first !== null && first !== '' ? 10 * num(first) : 0;
}

function gpuUtilPoint(entry, i) {
  const g = record(list(entry.gpus)[i]);
  return num(g.util !== undefined ? g.util : g.pct);
}

function gpuMemPoint(entry, i) {
  const g = record(list(entry.gpus)[i]);
  const total = num(g.total);
  return total !== 0 && g.used !== undefined ? Math.round((num(g.used) / total) * 100) : 0;
}

function drawChart(canvasId, labels, datasets, yMax) {
  const canvas = byId(canvasId);
  if (!canvas) return;
  if (state.charts[canvasId]) state.charts[canvasId].destroy();
  const options = baseChartOptions();
  if (yMax !== undefined) options.scales.y.max = yMax;
  state.charts[canvasId] = new Chart(canvas.getContext('2d'), { type: 'line', data: { labels, datasets }, options });
}

function initCharts() {
  if (typeof Chart === 'undefined') return;
  const entries = state.history.slice(-CHART_WINDOW).map(record);
  const labels = entries.map((_, i) => i * CHART_STEP_S + 's');
  drawChart('chartLoad', labels,
    [dataset('负载', entries.map(loadPoint), '#0a72ef', 'rgba(10,114,239,0.06)', 2)]);
  drawChart('chartMem', labels,
    [dataset('内存 %', entries.map((e) => num(record(e.mem).pct)), '#6b7280', 'rgba(107,114,128,0.05)', 2)], 100);
  const gpuCount = list(record(state.data).gpus).length;
  for (let i = 0; i < Math.min(gpuCount, 2); i++) {
    drawChart('chartGpu' + i, labels, [
      dataset('利用率', entries.map((e) => gpuUtilPoint(e, i)), '#16a34a', 'rgba(22,163,74,0.08)', 2.5),
      dataset('显存 %', entries.map((e) => gpuMemPoint(e, i)), '#f59e0b', 'rgba(245,158,11,0.12)', 2),
    ], 100);
  }
}

function renderLlama() {
  if (!state.data) return LOADING;
  const d = record(state.data);
  const ok = d.llama_ok === true;
  const button = (cls, action, text) =>
    `<button class="${cls}" data-action="${action}" data-name="llama-server" data-engine="SERVICE">${text}</button>`;
  return '<div class="page-title">推理服务</div><div class="page-sub">llama-server · 端口 8008</div>' +
    '<div class="grid grid-2">' +
    '<div class="card"><div class="card-label">服务状态</div>' +
    `<div style="display:flex;align-items:center;gap:8px"><span class="status-dot ${ok ? 'ok' : 'bad'}"></span>` +
    (ok ? '<span class="tag tag-ok">运行中</span>' : '<span class="tag tag-bad">异常</span>') + '</div></div>' +
    `<div class="card"><div class="card-label">当前模型</div><div class="card-value small">${d.llama_model ? esc(d.llama_model) : '未知'}</div></div>` +
    '</div>' +
    '<div class="card" style="margin-bottom:20px"><div class="card-label">控制</div>' +
    '<div style="display:flex;flex-wrap:wrap;gap:8px">' +
    button('btn btn-primary', 'start', '启动') + button('btn', 'restart', '重启') + button('btn btn-danger', 'stop', '停止') +
    '</div></div>' +
    '<div class="section"><div class="section-title">服务日志</div><div id="logBox" class="log-box">加载中…</div></div>';
}

async function loadLogs() {
  let lines;
  try {
    lines = await api.get('/api/logs');
  } catch (e) {
    return;
  }
  const box = byId('logBox');
  if (!box || !Array.isArray(lines)) return;
  box.innerHTML = lines.length
    ? lines.map((l) => (/error|fatal|critical/i.test(String(l)) ? `<span class="err">${esc(l)}</span>` : esc(l))).join('\n')
    : '<span style="color:#6b7280">暂无日志</span>';
}

function envRunning(status) {
  return /run|up|started/i.test(String(status ?? ''));
}

function renderEnvs() {
  if (!state.data) return LOADING;
  const envs = list(record(state.data).envs).map(record);
  const head = '<div class="page-title">虚拟环境</div><div class="page-sub">LXC / Docker 容器</div>';
  if (!envs.length) return head + '<div class="card"><div class="empty">暂无虚拟环境</div></div>';
  const rows = envs.map((env) => {
    const attrs = `data-name="${esc(env.name)}" data-engine="${esc(env.engine)}"`;
    return `<tr><td><b>${esc(env.name)}</b></td><td><span class="tag tag-neutral">${esc(env.engine)}</span></td>` +
      `<td><span class="tag ${envRunning(env.status) ? 'tag-ok' : 'tag-neutral'}">${esc(env.status)}</span></td>` +
      `<td><button class="btn btn-sm" data-action="start" ${attrs}>启</button> ` +
      `<button class="btn btn-sm" data-action="restart" ${attrs}>重</button> ` +
      `<button class="btn btn-sm btn-danger" data-action="stop" ${attrs}>停</button></td></tr>`;
  }).join('');
  return head + '<div class="card"><div class="table-wrap"><table>' +
    '<thead><tr><th>名称</th><th>引擎</th><th>状态</th><th>操作</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div></div>`;
}

function renderProcs() {
  if (!state.data) return LOADING;
  const procs = list(record(state.data).gpu_procs).map(record);
  const head = '<div class="page-title">GPU 进程</div><div class="page-sub">GPU 上运行的进程</div>';
  if (!procs.length) return head + '<div class="card"><div class="empty">GPU 上没有运行进程</div></div>';
  const rows = procs.map((p) =>
    `<tr><td>GPU ${num(p.gpu)}</td><td><b>${esc(p.cmd)}</b></td><td>${fmtGB(p.mem)}</td>` +
    `<td>${esc(p.kind)}${p.env ? ' · ' + esc(p.env) : ''}</td></tr>`).join('');
  return head + '<div class="card"><div class="table-wrap"><table>' +
    '<thead><tr><th>GPU</th><th>程序</th><th>显存</th><th>归属</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div></div>`;
}

function infoRow(key, value) {
  return `<div class="info-row"><span class="info-key">${key}</span><span class="info-val">${value}</span></div>`;
}

function renderSystem() {
  if (!state.data) return LOADING;
  const d = record(state.data);
  return '<div class="page-title">系统信息</div><div class="page-sub">主机硬件与网络</div>' +
    '<div class="card" style="margin-bottom:16px"><div class="info-list">' +
    infoRow('主机名', esc(d.host)) +
    infoRow('CPU 核心', num(d.cores) + ' 核') +
    infoRow('LAN IP', d.lan_ip ? esc(d.lan_ip) : '—') +
    infoRow('VPN IP', d.vpn_ip ? esc(d.vpn_ip) : '—') +
    infoRow('时间', esc(new Date().toLocaleString('zh-CN'))) +
    '</div></div>' +
    (hasDisk(d) ? diskCard(d, false) : '');
}

// ---------------------------------------------------------------- download view

function renderDownload() {
  const mode = state.dlMode || 'repo';
  const dir = state.dlDir || 'models';
  const shown = (m) => (mode === m ? 'block' : 'none');
  const modeClass = (m) => (mode === m ? 'btn btn-sm btn-primary' : 'btn btn-sm');
  return '<div class="page-title">模型下载</div>' +
    '<div class="page-sub">整个仓库一次下完（自动列文件、选量化档），aria2c 16 线程</div>' +
    '<div id="dl-engine" class="card" style="margin-bottom:14px"><div class="card-label">下载引擎</div>' +
    '<div class="card-sub">检测中…</div></div>' +
    '<div class="card" style="margin-bottom:14px">' +
    '<div style="display:flex;gap:8px;margin-bottom:14px">' +
    `<button id="dl-mode-repo" class="${modeClass('repo')}">整个仓库</button>` +
    `<button id="dl-mode-url" class="${modeClass('url')}">单个文件</button></div>` +
    `<div id="dl-repo-panel" style="display:${shown('repo')}">` +
    '<div style="display:flex;gap:8px;align-items:center">' +
    '<input id="dl-repo" class="input" style="flex:1;margin-bottom:0" placeholder="用户名/仓库名，例如 unsloth/Qwen3-8B-GGUF">' +
    '<button id="dl-repo-list" class="btn btn-primary">列出文件</button></div>' +
    '<div id="dl-repo-files" style="margin-top:12px"></div></div>' +
    `<div id="dl-url-panel" style="display:${shown('url')}">` +
    '<div style="display:flex;gap:8px;align-items:center">' +
    `<input id="dl-url" class="input" style="flex:1;margin-bottom:0" placeholder="https://${MIRROR_HOST}/用户名/仓库/resolve/main/模型.gguf">` +
    '<button id="dl-go" class="btn btn-primary">开始下载</button></div></div>' +
    '<div style="display:flex;gap:8px;align-items:center;margin-top:12px">' +
    `<input id="dl-dir" class="input" style="flex:1;margin-bottom:0" value="${esc(dir)}" placeholder="保存目录">` +
    '<span class="card-sub" style="white-space:nowrap;margin-top:0">相对启动目录</span></div>' +
    `<div class="card-sub" style="margin-top:10px">官方 ${HUB_HOST} 国内常连不上，本页自动走 <b>${MIRROR_HOST}</b>。</div>` +
    '</div>' +
    '<div id="dl-progress"></div>';
}

function engineTag(r) {
  if (r.aria2c === true) return '<span class="tag tag-ok">aria2c（16 线程）</span>';
  if (r.curl === true) return '<span class="tag tag-warn">curl（单线程）</span>';
  return '<span class="tag tag-bad">无</span>';
}

function setDownloadMode(mode) {
  state.dlMode = mode;
  render();
}

async function loadDownload() {
  try {
    const r = record(await api.get('/api/download/engines'));
    const card = byId('dl-engine');
    if (card) {
      card.innerHTML = '<div class="card-label">下载引擎</div>' +
        `<div style="margin:8px 0">${engineTag(r)}</div><div class="card-sub">${esc(r.note)}</div>`;
    }
  } catch (e) {
    // The card keeps "检测中…".
  }
  // Handlers are properties, so a second pass over the same elements binds nothing twice.
  const bind = (id, handler) => {
    const el = byId(id);
    if (el) el.onclick = handler;
  };
  bind('dl-go', () => startDownload());
  bind('dl-mode-repo', () => setDownloadMode('repo'));
  bind('dl-mode-url', () => setDownloadMode('url'));
  bind('dl-repo-list', () => loadRepoFiles());
  pollDownload();
  if (dlPoll === null) dlPoll = setInterval(pollDownload, DOWNLOAD_POLL_MS);
}

function jobStateTag(s) {
  switch (s) {
    case 'done': return '<span class="tag tag-ok">已完成</span>';
    case 'running': return '<span class="tag tag-neutral">下载中</span>';
    case 'canceled': return '<span class="tag tag-bad">已取消</span>';
    default: return '<span class="tag tag-bad">出错</span>';
  }
}

async function pollDownload() {
  let s;
  try {
    s = record(await api.get('/api/download/status'));
  } catch (e) {
    return;
  }
  const box = byId('dl-progress');
  if (!box) return;
  if (!s.active) {
    box.innerHTML = '';
    return;
  }
  const running = s.state === 'running';
  const pct = num(s.pct);
  const fill = running || s.state === 'done' ? '' : ' bad';
  box.innerHTML = '<div class="card" style="margin-bottom:14px">' +
    '<div style="display:flex;justify-content:space-between;align-items:center">' +
    `<div class="card-label" style="margin-bottom:0">${esc(s.filename)}</div>${jobStateTag(s.state)}</div>` +
    `<div style="font-size:22px;font-weight:600;margin:12px 0 6px">${pct}%</div>` +
    `<div class="progress"><div class="progress-fill${fill}" style="width:${pct}%"></div></div>` +
    '<div class="card-sub" style="display:flex;justify-content:space-between;margin-top:10px">' +
    `<span>${esc(s.size_h)} / ${s.total_h ? esc(s.total_h) : '未知'}</span>` +
    `<span>${running ? esc(s.speed_h) : ''}</span>` +
    `<span>${running ? '剩余 ' + esc(s.eta_h) : ''}</span></div>` +
    `<div class="card-sub" style="margin-top:6px">引擎 ${esc(s.engine)} · 保存到 ${esc(s.path)}</div>` +
    (s.error ? `<div class="card-sub" style="margin-top:6px;color:var(--bad)">${esc(s.error)}</div>` : '') +
    (running ? '<button id="dl-stop" class="btn btn-danger btn-sm" style="margin-top:12px">取消下载</button>' : '') +
    '</div>';
  const stop = byId('dl-stop');
  if (stop) stop.onclick = cancelDownload;
}

// The starts, the listing and the cancel answer {"ok":false,...} with a refusal status, so
// their body is read whatever the status; only a reply that is not a JSON object fails, and a
// refused session throws the error record of `api`.
async function postForBody(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const answer = await res.json();
  if (!answer || typeof answer !== 'object') throw new Error('回复不是 JSON 对象');
  if (res.status === 401 || res.status === 403) throw { code: 'auth', msg: answer.message || errorText(answer, '会话已过期') };
  return answer;
}

// The session is gone: the login comes back, and the server's text says why.
function loginAgain(e) {
  toast(e.msg, true);
  showLogin();
}

async function cancelDownload() {
  try {
    const r = await postForBody('/api/download/cancel', {});
    if (r.ok === false) toast(r.message || '取消失败');
    else toast('已取消');
  } catch (e) {
    // Any other failure: nothing to say; the card is refreshed below.
    if (isAuthFailure(e)) loginAgain(e);
  }
  pollDownload();
}

async function postStart(button, idleText, path, body) {
  button.disabled = true;
  button.textContent = '启动中…';
  try {
    const r = await postForBody(path, body);
    if (r.ok === true) {
      toast(r.message || '');
      pollDownload();
    } else {
      toast(r.message || '启动失败');
    }
  } catch (e) {
    if (isAuthFailure(e)) loginAgain(e);
    else toast('启动失败：' + String(e));
  } finally {
    button.disabled = false;
    button.textContent = idleText;
  }
}

function dirField() {
  return byId('dl-dir').value || 'models';
}

async function startDownload() {
  const url = byId('dl-url').value;
  const dir = dirField();
  if (!url.trim()) {
    toast('请填下载链接');
    return;
  }
  await postStart(byId('dl-go'), '开始下载', '/api/download/start', { url: url.trim(), dir: dir.trim() });
}

async function loadRepoFiles() {
  const repo = byId('dl-repo').value;
  if (!repo.trim()) {
    toast('请填仓库名，例如 unsloth/Qwen3-8B-GGUF');
    return;
  }
  byId('dl-repo-files').innerHTML = '<div class="card-sub">正在列出文件…</div>';
  state.dlRepo = repo.trim();
  let r;
  let failure = null;
  try {
    r = await postForBody('/api/download/repo/list', { repo: repo.trim() });
  } catch (e) {
    failure = e;
  }
  const box = byId('dl-repo-files');
  if (!box) return;
  if (failure) box.innerHTML = `<div class="card-sub" style="color:var(--bad)">出错了：${esc(failureText(failure))}</div>`;
  else if (r.ok === true) renderRepoFiles(r);
  else box.innerHTML = `<div class="card-sub" style="color:var(--bad)">${esc(r.error || '列出失败')}</div>`;
}

function humanSize(n) {
  let v = Number(n);
  if (!v) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let steps = 0;
  while (v >= 1024 && steps < 4) {
    v /= 1024;
    steps++;
  }
  return steps === 0 ? v + ' B' : v.toFixed(1) + ' ' + units[steps];
}

// Files by the folder before their first "/"; UD- quantisation levels first, the root last,
// smaller totals first within each class.
function groupRepoFiles(files) {
  const groups = [];
  const byName = new Map();
  for (const f of files) {
    const name = String(f.name ?? '');
    const slash = name.indexOf('/');
    const groupName = slash > 0 ? name.slice(0, slash) : '';
    let g = byName.get(groupName);
    if (!g) {
      g = { name: groupName, id: groupName || ROOT_GROUP, label: groupName || '根目录文件', files: [], total: 0 };
      byName.set(groupName, g);
      groups.push(g);
    }
    const size = num(f.size);
    g.files.push({ name, size });
    g.total += size;
  }
  const rank = (g) => (g.name.startsWith('UD-') ? 0 : g.name === '' ? 2 : 1);
  return groups.sort((a, b) => rank(a) - rank(b) || a.total - b.total);
}

function updateSelectionCount() {
  const ticked = [...document.querySelectorAll('.dl-file-cb')].filter((cb) => cb.checked);
  const sum = ticked.reduce((acc, cb) => acc + num(cb.dataset.size), 0);
  const info = byId('dl-sel-info');
  if (info) info.textContent = ticked.length + (sum ? ' 个（' + humanSize(sum) + '）' : ' 个');
}

function tickGroup(groupId, ticked) {
  document.querySelectorAll('.dl-file-cb').forEach((cb) => {
    if (groupId === null || cb.dataset.group === groupId) cb.checked = ticked;
  });
  updateSelectionCount();
}

function renderRepoFiles(r) {
  const box = byId('dl-repo-files');
  if (!box) return;
  const files = list(r.files).map(record);
  if (!files.length) {
    box.innerHTML = '<div class="card-sub">这个仓库没有可下载文件</div>';
    return;
  }
  const groups = groupRepoFiles(files);
  const fileRow = (g, f) =>
    '<label style="display:flex;align-items:center;gap:10px;padding:6px 0 6px 14px;border-bottom:1px solid var(--line)">' +
    `<input type="checkbox" class="dl-file-cb" data-name="${esc(f.name)}" data-size="${f.size}" data-group="${esc(g.id)}">` +
    `<span style="font-size:12px;word-break:break-all;flex:1">${esc(f.name.split('/').pop())}</span>` +
    `<span class="card-sub" style="white-space:nowrap;margin-top:0">${esc(humanSize(f.size))}</span></label>`;
  const groupBlock = (g) =>
    '<div style="margin-top:10px">' +
    '<div style="display:flex;justify-content:space-between;align-items:center;padding:7px 8px;' +
    'background:var(--bg2, rgba(127,127,127,.08));border-radius:6px">' +
    `<div><b style="font-size:13px">${esc(g.label)}</b>` +
    `<span class="card-sub"> · ${g.files.length} 个文件 · ${esc(humanSize(g.total))}</span></div>` +
    '<div style="display:flex;gap:6px">' +
    `<button class="btn btn-sm dl-sel-group" data-group="${esc(g.id)}">选整档</button>` +
    `<button class="btn btn-sm dl-sel-group-no" data-group="${esc(g.id)}">清空</button></div></div>` +
    g.files.map((f) => fileRow(g, f)).join('') +
    '</div>';
  box.innerHTML =
    `<div class="card-sub" style="margin-bottom:4px">共 ${files.length} 个文件，${groups.length} 组。` +
    '点「选整档」会选中该档全部分片（分片缺一个模型就加载失败）。</div>' +
    `<div style="max-height:380px;overflow-y:auto">${groups.map(groupBlock).join('')}</div>` +
    '<div style="display:flex;justify-content:space-between;align-items:center;margin-top:10px">' +
    '<span class="card-sub" style="margin-top:0">已选 <b id="dl-sel-info">0</b></span>' +
    '<div style="display:flex;gap:6px"><button id="dl-sel-none" class="btn btn-sm">清空全选</button>' +
    '<button id="dl-repo-go" class="btn btn-sm btn-primary">下载选中</button></div></div>';

  box.onchange = (e) => {
    if (e.target.classList.contains('dl-file-cb')) updateSelectionCount();
  };
  box.onclick = (e) => {
    const on = e.target.closest('.dl-sel-group');
    const off = e.target.closest('.dl-sel-group-no');
    if (on) tickGroup(on.dataset.group, true);
    else if (off) tickGroup(off.dataset.group, false);
  };
  byId('dl-sel-none').onclick = () => tickGroup(null, false);
  byId('dl-repo-go').onclick = () => startRepoDownload();
  updateSelectionCount();
}

async function startRepoDownload() {
  const ticked = [...document.querySelectorAll('.dl-file-cb')].filter((cb) => cb.checked);
  if (!ticked.length) {
    toast('先勾选要下的文件');
    return;
  }
  const dir = dirField();
  const repo = state.dlRepo || byId('dl-repo').value || '';
  const files = ticked.map((cb) => {
    const size = parseInt(cb.dataset.size, 10);
    return { name: cb.dataset.name, size: Number.isNaN(size) ? 0 : size };
  });
  state.dlDir = dir.trim();
  await postStart(byId('dl-repo-go'), '下载选中', '/api/download/repo/start', { repo: repo.trim(), files, dir: dir.trim() });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
