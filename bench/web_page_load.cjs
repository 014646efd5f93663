// Start-time figures of `zelkor web` in headless Chromium: from navigation
// to a usable prompt (the prompt input's placeholder on the page's screen),
// for a first load (a fresh browser profile, nothing cached) and a repeat
// load (a reload of the same tab). Every binary given is measured in the
// same run, interleaved, so the figures compare as ratios:
//   NODE_PATH=web/node_modules node bench/web_page_load.cjs ZELKOR [ZELKOR_REFERENCE] [ROUNDS]
// The first binary is the one measured, the second its reference (say, the
// build of an earlier commit).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.ZELKOR_CHROMIUM || '/usr/bin/chromium';
const TOKEN = 'bench-token-0123456789abcdefghij';
const ARGS = ['--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

const [measured, reference, roundsArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg || 7);

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The model endpoint the applications talk to: a model list and nothing else.
function startEndpoint() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ object: 'list', data: [{ id: 'bench-model', object: 'model' }] }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function startWeb(bin, endpointPort) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-data-'));
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    model: 'bench-model', provider_url: `http://127.0.0.1:${endpointPort}/v1`, provider_api_key: 'k' }));
  const port = await freePort();
  const env = { ...process.env, ZELKOR_WEB_TOKEN: TOKEN, ZELKOR_DATA_DIR: dataDir,
    ZELKOR_VERSION_URL: 'http://127.0.0.1:9/v', ZELKOR_CATALOG_URL: `http://127.0.0.1:${endpointPort}/catalog` };
  const child = spawn(bin, ['web', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('?token=')) resolve();
    });
  });
  return { child, port, dataDir };
}

const usable = () => {
  const t = window.zelkorTerminal;
  if (!t) return false;
  const b = t.buffer.active;
  for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes('Type your message')) return true;
  return false;
};

// The page's own marks (web/app.js), in ms since its navigation started.
const MARKS = ['font', 'terminal', 'connected', 'output'];
function marksOf(page) {
  return page.evaluate((names) => names.map((n) => {
    const m = performance.getEntriesByName('zelkor-' + n)[0];
    return m ? m.startTime : NaN;
  }), MARKS);
}

// Bytes the page's requests took from the network (bodies as sent, so
// compressed where they were; nothing for what came from the cache).
function countBytes(page) {
  const counter = { bytes: 0, pending: [] };
  page.on('requestfinished', (req) => {
    counter.pending.push(req.sizes().then((s) => { counter.bytes += s.responseBodySize + s.responseHeadersSize; })
      .catch(() => {}));
  });
  return counter;
}

async function timeToPrompt(page, navigate, marks, counter, bytes) {
  await Promise.all(counter.pending);
  const before = counter.bytes;
  const t0 = performance.now();
  await navigate();
  await page.waitForFunction(usable, null, { polling: 5, timeout: 20000 });
  const took = performance.now() - t0;
  marks.push(await marksOf(page));
  await page.waitForTimeout(200);  // late requests (the prefetched renderer) count too
  await Promise.all(counter.pending);
  bytes.push(counter.bytes - before);
  return took;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

(async () => {
  const endpoint = await startEndpoint();
  const bins = [measured, reference].filter(Boolean);
  const servers = [];
  for (const bin of bins) servers.push(await startWeb(bin, endpoint.address().port));
  const figures = bins.map(() => ({ first: [], repeat: [], firstMarks: [], repeatMarks: [], firstBytes: [],
    repeatBytes: [] }));
  try {
    for (let round = 0; round < ROUNDS; round++) {
      for (let i = 0; i < bins.length; i++) {
        const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-chromium-'));
        const context = await chromium.launchPersistentContext(profile, {
          executablePath: CHROMIUM, headless: true, args: ARGS, viewport: { width: 1000, height: 600 } });
        try {
          const page = context.pages()[0] || await context.newPage();
          const counter = countBytes(page);
          const url = `http://127.0.0.1:${servers[i].port}/?token=${TOKEN}`;
          const f = figures[i];
          f.first.push(await timeToPrompt(page, () => page.goto(url), f.firstMarks, counter, f.firstBytes));
          f.repeat.push(await timeToPrompt(page, () => page.reload(), f.repeatMarks, counter, f.repeatBytes));
        } finally {
          await context.close();
          fs.rmSync(profile, { recursive: true, force: true });
        }
      }
    }
  } finally {
    for (const s of servers) {
      s.child.kill('SIGTERM');
      fs.rmSync(s.dataDir, { recursive: true, force: true });
    }
    endpoint.close();
  }
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`navigation to a usable prompt, median of ${ROUNDS} (load average ${load}):`);
  bins.forEach((bin, i) => {
    console.log(`  ${i === 0 ? 'measured ' : 'reference'} ${bin}: first load ${median(figures[i].first).toFixed(0)} ms,` +
                ` repeat load ${median(figures[i].repeat).toFixed(0)} ms`);
    for (const kind of ['first', 'repeat']) {
      const marks = figures[i][kind + 'Marks'];
      const shown = MARKS.map((n, k) => [n, median(marks.map((m) => m[k]))]).filter(([, v]) => !Number.isNaN(v));
      const kb = (median(figures[i][kind + 'Bytes']) / 1024).toFixed(0);
      console.log(`    ${kind}: ${kb} KB from the network; marks (ms): ` +
                  shown.map(([n, v]) => `${n} ${v.toFixed(0)}`).join(', '));
    }
  });
  if (bins.length === 2) {
    const r = (k) => (median(figures[0][k]) / median(figures[1][k])).toFixed(2);
    console.log(`  ratio measured/reference: first load ${r('first')}, repeat load ${r('repeat')}`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
