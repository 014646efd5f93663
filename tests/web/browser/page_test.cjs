// The page in a real browser: Debian's chromium, driven by playwright-core
// (no browser download), against the web server with the stand-in terminal
// program behind it, then against `zelkor web` itself with the application
// behind it and a scripted chat endpoint in this script.
//   node page_test.cjs WEB_TEST_SERVER STANDIN ZELKOR
// Exit status 77 (skipped) when chromium or playwright-core is missing.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.ZELKOR_CHROMIUM || '/usr/bin/chromium';
const TOKEN = 'browser-test-token-0123456789abcdef';

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.log('SKIP: playwright-core is not installed (run scripts/setup.sh)');
  process.exit(77);
}
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (run scripts/setup.sh)`);
  process.exit(77);
}

const [serverBin, standin, zelkorBin] = process.argv.slice(2);

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, [standin, '--token', TOKEN], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/PORT (\d+)/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    return false;
  }
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
}

// Live (not zombie) processes below `root`, from /proc.
function descendants(root) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] !== 'Z') parent.set(Number(d), Number(fields[1]));
    } catch (e) {
      // gone meanwhile
    }
  }
  const found = [];
  let frontier = [root];
  while (frontier.length) {
    const next = [];
    for (const [pid, ppid] of parent) if (frontier.includes(ppid)) next.push(pid);
    found.push(...next);
    frontier = next;
  }
  return found;
}

// A chat-completions endpoint that lists one model and answers every chat
// request with one streamed reply; it keeps the request bodies. `answer` is
// the reply's text, or a function of the parsed request body giving the
// reply's delta and finish reason.
function startChatEndpoint(answer) {
  const reply = typeof answer === 'function' ? answer : () => ({ delta: { content: answer }, finish: 'stop' });
  const bodies = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'test-model', object: 'model' }] }));
        return;
      }
      if (req.method === 'POST' && req.url.endsWith('/chat/completions')) bodies.push(body);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const chunk = (delta, finish) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      let parsed = {};
      try { parsed = JSON.parse(body); } catch (e) { /* not a chat request */ }
      const { delta, finish } = reply(parsed);
      res.end(chunk(delta, null) + chunk({}, finish) + 'data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, bodies, port: server.address().port })));
}

// The approval dialog in the browser: the page is the application, so a call
// waits in the same dialog and the same keys answer it.
async function approvalInTheBrowser(bin) {
  const endpoint = await startChatEndpoint((parsed) => {
    const answered = (parsed.messages || []).some((m) => m.role === 'tool');
    if (parsed.tools && !answered) {
      const call = { index: 0, id: 'b1', type: 'function',
                     function: { name: 'bash', arguments: JSON.stringify({ command: 'printf browser-approved' }) } };
      return { delta: { tool_calls: [call] }, finish: 'tool_calls' };
    }
    return { delta: { content: 'BROWSER TURN OVER' }, finish: 'stop' };
  });
  const { server: chat, bodies, port: chatPort } = endpoint;
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-browser-approval-'));
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    model: 'test-model', provider_url: `http://127.0.0.1:${chatPort}/v1`, provider_api_key: 'k', approval: 'ask' }));
  const port = await freePort();
  const env = { ...process.env, ZELKOR_WEB_TOKEN: TOKEN, ZELKOR_DATA_DIR: dataDir, TERM: 'xterm',
                ZELKOR_VERSION_URL: 'http://127.0.0.1:9/v', ZELKOR_CATALOG_URL: `http://127.0.0.1:${chatPort}/catalog` };
  delete env.COLORTERM;
  const web = spawn(bin, ['web', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  web.stdout.on('data', (d) => { out += d; });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-chromium-'));
  let context;
  try {
    await until('the start line', async () => out.includes('?token='));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
      viewport: { width: 1000, height: 600 },
    });
    const page = await context.newPage();
    await check('zelkor web: a call waits in the approval dialog and y runs it', async () => {
      await page.goto(`http://127.0.0.1:${port}/?token=${TOKEN}`);
      await until('the prompt input', async () => (await screen(page)).includes('Type your message...'), 15000);
      assert((await screen(page)).includes(' ask '), 'no ask badge');
      await page.keyboard.type('run it in the browser');
      await page.keyboard.press('Enter');
      await until('the dialog', async () => (await screen(page)).includes('Allow bash?'), 20000);
      assert((await screen(page)).includes('$ printf browser-approved'), await screen(page));
      await page.keyboard.press('y');
      await until('the answer', async () => (await screen(page)).includes('BROWSER TURN OVER'), 20000);
      const results = bodies.map((b) => JSON.parse(b)).flatMap((b) => b.messages || [])
        .filter((m) => m.role === 'tool').map((m) => m.content);
      assert(results.includes('browser-approved'), `tool results: ${JSON.stringify(results)}`);
    });
  } finally {
    if (context) await context.close();
    web.kill('SIGTERM');
    chat.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

// A TCP relay in front of the server, as a network is: it counts the
// requests for the page's files and can cut every connection at once.
function startRelay(targetPort) {
  const sockets = new Set();
  const relay = { staticRequests: [], cutAll: null, server: null, port: 0 };
  relay.server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    let first = true;
    client.on('data', (d) => {
      if (first) {
        first = false;
        const line = d.toString('latin1').split('\r\n')[0];
        const m = line.match(/^GET (\/static\/\S+)/);
        if (m) relay.staticRequests.push(m[1]);
      }
    });
    client.pipe(upstream);
    upstream.pipe(client);
    const end = () => { client.destroy(); upstream.destroy(); sockets.delete(client); sockets.delete(upstream); };
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', end);
    upstream.on('close', end);
  });
  relay.cutAll = () => { for (const s of sockets) s.destroy(); sockets.clear(); };
  return new Promise((resolve) => relay.server.listen(0, '127.0.0.1', () => {
    relay.port = relay.server.address().port;
    resolve(relay);
  }));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, fn, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The terminal's screen as text, one line per row.
function screen(page) {
  return page.evaluate(() => {
    const t = window.zelkorTerminal;
    if (!t) return '';
    const b = t.buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
    return lines.join('\n');
  });
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAILED - ${name}: ${e.message}`);
  }
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// `zelkor web` with the application behind it: a prompt typed in the page
// reaches the endpoint and its answer comes back; closing the tab ends the
// application.
async function realApplication(bin) {
  const ANSWER = 'ANSWER FROM THE ENDPOINT';
  const chat = await startChatEndpoint(ANSWER);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-browser-data-'));
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    model: 'test-model', provider_url: `http://127.0.0.1:${chat.port}/v1`, provider_api_key: 'k' }));
  const port = await freePort();
  const env = { ...process.env, ZELKOR_WEB_TOKEN: TOKEN, ZELKOR_DATA_DIR: dataDir, TERM: 'xterm',
                ZELKOR_VERSION_URL: 'http://127.0.0.1:9/v', ZELKOR_CATALOG_URL: `http://127.0.0.1:${chat.port}/catalog` };
  delete env.COLORTERM;
  const web = spawn(bin, ['web', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  web.stdout.on('data', (d) => { out += d; });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-chromium-'));
  let context;
  let relay;
  try {
    await until('the start line', async () => out.includes('?token='));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
      viewport: { width: 1000, height: 600 },
    });
    relay = await startRelay(port);
    const base = `http://127.0.0.1:${relay.port}`;
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await check('zelkor web: the application shows its prompt input', async () => {
      const r = await page.goto(`${base}/?token=${TOKEN}`);
      assert(r.status() === 200, `status ${r.status()}`);
      await until('the prompt input', async () => (await screen(page)).includes('Type your message...'), 15000);
    });
    await check('zelkor web: the page draws with WebGL and its own font', async () => {
      await until('the WebGL renderer', async () => (await page.evaluate(() => window.zelkorRenderer)) === 'webgl');
      const [renderer, glyphs, font] = await page.evaluate(() => [window.zelkorRenderer,
        window.zelkorTerminal.options.customGlyphs, document.fonts.check('16px "DejaVu Sans Mono"')]);
      assert(renderer === 'webgl', `renderer ${renderer}`);
      assert(glyphs === true, 'custom glyphs are off');
      assert(font, 'the page font is not loaded');
      assert(relay.staticRequests.some((u) => /DejaVuSansMono\.[0-9a-f]{12}\.ttf$/.test(u)), relay.staticRequests.join(' '));
      assert(problems.length === 0, problems.join(' | '));
    });
    await check('zelkor web: Shift+Enter and Alt+Enter break the line, Enter sends', async () => {
      await page.keyboard.type('line one');
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type('line two');
      await page.keyboard.press('Alt+Enter');
      await page.keyboard.type('hello from the browser');
      await until('three lines in the input', async () => {
        const t = await screen(page);
        return t.includes('line one') && t.includes('line two') && t.includes('hello from the browser');
      });
      assert(chat.bodies.length === 0, 'a line break sent the prompt');
      await page.keyboard.press('Enter');
      await until('the answer', async () => (await screen(page)).includes(ANSWER), 20000);
      const sent = chat.bodies.map((b) => JSON.parse(b)).flatMap((b) => b.messages.map((m) => m.content));
      assert(sent.includes('line one\nline two\nhello from the browser'), `sent: ${JSON.stringify(sent)}`);
    });
    await check('zelkor web: the help names what replaces the keys the browser keeps', async () => {
      await page.keyboard.press('F1');
      await until('the help', async () => (await screen(page)).includes('/new'));
      const t = await screen(page);
      assert(/\/new +New session/.test(t) && !t.includes('Ctrl+N'), t);
      await page.keyboard.press('Escape');
      await until('the help to close', async () => !(await screen(page)).includes('/new'));
    });
    await check('zelkor web: a cut connection comes back to the same application, redrawn', async () => {
      const before = descendants(web.pid);
      assert(before.length > 0, 'no application process');
      await page.keyboard.type('a draft not sent');
      await until('the draft', async () => (await screen(page)).includes('a draft not sent'));
      relay.cutAll();
      await until('the notice', async () => (await screen(page)).includes('Reconnecting'));
      // Wipe the page's screen: what shows after the reconnect is drawn anew.
      await page.evaluate(() => window.zelkorTerminal.reset());
      await until('the reconnect', async () => (await page.evaluate(() => window.zelkorConnected)) === 2, 15000);
      try {
        await until('the redrawn screen', async () => {
          const t = await screen(page);
          return t.includes('a draft not sent') && t.includes(ANSWER);
        }, 10000);
      } catch (e) {
        throw new Error(`${e.message}: ${await screen(page)}`);
      }
      const after = descendants(web.pid);
      assert(JSON.stringify(after.sort()) === JSON.stringify(before.sort()), `processes ${before} became ${after}`);
    });
    await check('zelkor web: a repeat load takes the page files from the cache', async () => {
      const p2 = await context.newPage();
      relay.staticRequests.length = 0;
      await p2.goto(`${base}/?token=${TOKEN}`);
      await until('the prompt input', async () => (await screen(p2)).includes('Type your message...'), 15000);
      assert(relay.staticRequests.length === 0, `asked again: ${relay.staticRequests.join(' ')}`);
      await p2.close();
    });
    await check('zelkor web: a 40-column page shows the whole first screen', async () => {
      const phone = await context.newPage();
      await phone.bringToFront();  // a tab in the background gets its timers slowed
      try {
        await phone.setViewportSize({ width: 420, height: 700 });
        await phone.goto(`${base}/?token=${TOKEN}`);
        await until('the prompt input', async () => (await screen(phone)).includes('Type your message'), 15000);
        // Measured in the page's own font by its final renderer, once both are there.
        await until('the font', async () => phone.evaluate(() => document.fonts.check('16px "DejaVu Sans Mono"')));
        await until('the WebGL renderer', async () => (await phone.evaluate(() => window.zelkorRenderer)) === 'webgl');
        // The narrowest width that holds 40 columns.
        let cols = 0;
        for (let w = 300; w < 600 && cols < 40; w += 2) {
          await phone.setViewportSize({ width: w, height: 700 });
          await phone.waitForTimeout(250);
          cols = await phone.evaluate(() => window.zelkorTerminal.cols);
        }
        assert(cols === 40, `no width gives 40 columns (${cols})`);
        await until('the banner at 40 columns', async () => {
          const t = await screen(phone);
          return ['zelkor run "prompt"', 'zelkor web', 'zelkor help', 'Modes (Ctrl+B to switch)',
                  'build \u00b7 full tools: edit, run, explore', 'hello@zelkor.dev'].every((x) => t.includes(x));
        });
      } finally {
        await phone.close();
      }
    });
    await check('zelkor web: closing the tab ends the application', async () => {
      const below = descendants(web.pid);
      assert(below.length > 0, 'no application process under the server');
      await page.close();
      await until('the application to end', async () => descendants(web.pid).length === 0, 15000);
    });
  } finally {
    if (context) await context.close();
    if (relay) relay.server.close();
    web.kill('SIGTERM');
    chat.server.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

(async () => {
  const { child, port } = await startServer();
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 1000, height: 600 },
  });
  const problems = [];
  const base = `http://127.0.0.1:${port}`;
  try {
    const page = await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    page.on('pageerror', (e) => problems.push(String(e)));

    await check('the page loads and the terminal shows the first frame', async () => {
      const response = await page.goto(`${base}/?token=${TOKEN}&fontsize=18`);
      assert(response.status() === 200, `status ${response.status()}`);
      assert(new URL(page.url()).search === '?fontsize=18', `the token is still in the address: ${page.url()}`);
      assert(await page.title() === 'Zelkor', `title ${await page.title()}`);
      await until('the first frame', async () => (await screen(page)).includes('STAND-IN READY'));
      const text = await screen(page);
      assert(text.includes('TERM=xterm-256color COLORTERM=truecolor'), text);
      assert(await page.evaluate(() => window.zelkorTerminal.options.fontSize) === 18, 'font size');
      // The first frame already has the window's size, not 80x24.
      const size = await page.evaluate(() => [window.zelkorTerminal.cols, window.zelkorTerminal.rows]);
      assert(text.includes(`SIZE ${size[0]}x${size[1]}`) && size[0] !== 80, `size ${size} in ${text}`);
    });

    await check('typing reaches the program and its echo comes back', async () => {
      await page.keyboard.type('typed in the browser');
      await page.keyboard.press('Enter');
      await until('the echo', async () => (await screen(page)).includes('typed in the browser'));
      // ZELKOR_WEB_SCREENSHOT=file.png keeps a picture of the page for a person to look at.
      if (process.env.ZELKOR_WEB_SCREENSHOT) await page.screenshot({ path: process.env.ZELKOR_WEB_SCREENSHOT });
    });

    await check('a window resize reaches the program', async () => {
      await page.setViewportSize({ width: 700, height: 400 });
      const size = await until('the new size', async () => {
        const s = await page.evaluate(() => [window.zelkorTerminal.cols, window.zelkorTerminal.rows]);
        return (await screen(page)).includes(`SIZE ${s[0]}x${s[1]}`) && s[0] < 80 ? s : null;
      });
      assert(size, 'no resize');
    });

    await check('no script or policy errors on the page', async () => {
      assert(problems.length === 0, problems.join(' | '));
    });

    await check('a wrong token is refused; without one the page asks for the printed address', async () => {
      const fresh = await chromium.launch({ executablePath: CHROMIUM, headless: true,
        args: ['--no-sandbox', '--disable-gpu'] });
      try {
        const p = await fresh.newPage();
        const r = await p.goto(`${base}/?token=wrong-token-0123456789abcdef`);
        assert(r.status() === 403, `status ${r.status()}`);
        const sockets = [];
        p.on('websocket', (w) => sockets.push(w.url()));
        const r2 = await p.goto(`${base}/`);
        assert(r2.status() === 200, `status without token ${r2.status()}`);
        await until('the advice', async () => (await screen(p)).includes("Open the address that 'zelkor web' printed"));
        assert(sockets.length === 0, `a websocket was opened without a token: ${sockets}`);
      } finally {
        await fresh.close();
      }
    });

    await check('without WebGL the page keeps its DOM renderer and works', async () => {
      const plain = await chromium.launch({ executablePath: CHROMIUM, headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-webgl', '--disable-3d-apis'] });
      try {
        const p = await plain.newPage();
        const errors = [];
        p.on('pageerror', (e) => errors.push(String(e)));
        await p.goto(`${base}/?token=${TOKEN}`);
        await until('the first frame', async () => (await screen(p)).includes('STAND-IN READY'));
        await p.waitForTimeout(300);  // past the moment WebGL would be taken on
        assert(await p.evaluate(() => window.zelkorRenderer) === 'dom', 'not the DOM renderer');
        await p.keyboard.type('typed without webgl');
        await until('the echo', async () => (await screen(p)).includes('typed without webgl'));
        assert(errors.length === 0, errors.join(' | '));
      } finally {
        await plain.close();
      }
    });

    await check('the token reaches no other server of the host', async () => {
      // Another local server, as any program may run one: it records what
      // the browser sends it, after the page has been used and reloaded.
      const seen = [];
      const other = http.createServer((req, res) => {
        seen.push({ url: req.url, cookie: req.headers.cookie || '', referer: req.headers.referer || '' });
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<p>other</p>');
      });
      await new Promise((r) => other.listen(0, '127.0.0.1', r));
      try {
        const p = await context.newPage();
        await p.goto(`${base}/?token=${TOKEN}`);
        await until('the first frame', async () => (await screen(p)).includes('STAND-IN READY'));
        await p.reload();
        await until('the first frame after a reload', async () => (await screen(p)).includes('STAND-IN READY'));
        assert(!p.url().includes(TOKEN), `the token is in the address: ${p.url()}`);
        const otherBase = `http://127.0.0.1:${other.address().port}`;
        await p.goto(`${otherBase}/page`);
        await p.goto(`http://localhost:${other.address().port}/page2`);
        assert(seen.length >= 2, `the other server saw ${seen.length} requests`);
        for (const r of seen) {
          assert(!r.cookie.includes(TOKEN) && !r.referer.includes(TOKEN), `the token was sent along: ${JSON.stringify(r)}`);
        }
        const cookies = await context.cookies();
        assert(!cookies.some((c) => c.value.includes(TOKEN)), 'the browser keeps the token in a cookie');
        await p.close();
      } finally {
        other.close();
      }
    });

    await check('closing the tab ends the program', async () => {
      const text = await screen(page);
      const m = text.match(/PID (\d+)/);
      assert(m, 'no PID on screen');
      const pid = Number(m[1]);
      assert(alive(pid), 'not running before the close');
      await page.close();
      await until('the program to end', async () => !alive(pid), 15000);
    });
  } finally {
    await context.close();
    child.kill('SIGTERM');
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  if (zelkorBin) await realApplication(zelkorBin);
  if (zelkorBin) await approvalInTheBrowser(zelkorBin);
  const failed = results.filter(([, ok]) => !ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.log(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
