// The page in a real browser: Debian's chromium, driven by playwright-core
// (no browser download), against the web server with the stand-in terminal
// program behind it.
//   node page_test.cjs WEB_TEST_SERVER STANDIN
// Exit status 77 (skipped) when chromium or playwright-core is missing.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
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

const [serverBin, standin] = process.argv.slice(2);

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

    await check('a wrong token is refused', async () => {
      const fresh = await chromium.launch({ executablePath: CHROMIUM, headless: true,
        args: ['--no-sandbox', '--disable-gpu'] });
      try {
        const p = await fresh.newPage();
        const r = await p.goto(`${base}/?token=wrong-token-0123456789abcdef`);
        assert(r.status() === 403, `status ${r.status()}`);
        const r2 = await p.goto(`${base}/`);
        assert(r2.status() === 403, `status without token ${r2.status()}`);
      } finally {
        await fresh.close();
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
  const failed = results.filter(([, ok]) => !ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.log(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
