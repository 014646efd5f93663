// A scripted MCP server for the client's fault tests. Over stdio by default;
// "http" serves streamable HTTP on a free loopback port, written to the file
// named by SCRIPTED_PORT_FILE. Every message received is appended, one JSON
// text a line, to the file named by SCRIPTED_LOG (when set).
//
// Tools: echo, crash, hang, huge, badjson, notify_first, ask, rpc_error,
// is_error, content, progress (its steps SCRIPTED_PROGRESS_MS apart, 20 by
// default), grow (adds a tool "grown"). tools/list is served in pages of two.
// SCRIPTED_RELIST_MS: once it has announced a list change, each page of
// tools/list is answered that many milliseconds late (a slow listing).
// SCRIPTED_MODE: "crash_on_start" exits at once; "hang_on_initialize" never
// answers initialize; "expire_once" (http) answers 404 to the first request
// after the handshake; "break_stream" (http) cuts a tools/call stream after
// its first event and serves the rest on a GET with Last-Event-ID.
'use strict';
const fs = require('fs');

const mode = process.env.SCRIPTED_MODE || '';
const log = (m) => { if (process.env.SCRIPTED_LOG) fs.appendFileSync(process.env.SCRIPTED_LOG, JSON.stringify(m) + '\n'); };
if (mode === 'crash_on_start') process.exit(7);

const TOOLS = ['echo', 'crash', 'hang', 'huge', 'badjson', 'notify_first', 'ask', 'rpc_error', 'is_error', 'content', 'progress', 'grow']
  .map((name) => ({
    name,
    description: 'scripted ' + name,
    inputSchema: { type: 'object', properties: { text: { type: 'string' }, bytes: { type: 'number' } } },
    annotations: { readOnlyHint: name === 'echo' },
  }));
TOOLS.push({ name: 'bad.schema name', description: 'a name to mangle', inputSchema: 'not a schema' });

let nextServerId = 1000;
let announced = false; // a list change was sent
const relistDelay = Number(process.env.SCRIPTED_RELIST_MS || 0);
const waiting = new Map(); // server-to-client request id -> resolve

function text(t) { return { content: [{ type: 'text', text: t }] }; }

// Handles one client message; `out` sends a message back, `end` (http) marks
// the answer to the request as the last message of its stream.
function handle(m, out) {
  log(m);
  if (m.id !== undefined && m.method === undefined) {
    const resolve = waiting.get(m.id);
    if (resolve) { waiting.delete(m.id); resolve(m); }
    return;
  }
  if (m.id === undefined) return; // notifications
  const reply = (result) => out({ jsonrpc: '2.0', id: m.id, result });
  switch (m.method) {
    case 'initialize':
      if (mode === 'hang_on_initialize') return;
      // A notification before the answer: it must not be taken for it.
      out({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hello' } });
      return reply({ protocolVersion: m.params.protocolVersion === '2025-11-25' ? '2025-06-18' : '2025-03-26',
        capabilities: { tools: { listChanged: true } }, serverInfo: { name: 'scripted', version: '1' } });
    case 'ping':
      return reply({});
    case 'tools/list': {
      const start = m.params && m.params.cursor ? Number(m.params.cursor) : 0;
      const page = { tools: TOOLS.slice(start, start + 2) };
      if (start + 2 < TOOLS.length) page.nextCursor = String(start + 2);
      if (announced && relistDelay) return setTimeout(() => reply(page), relistDelay);
      return reply(page);
    }
    case 'tools/call':
      return call(m, out, reply);
    default:
      return out({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
  }
}

function call(m, out, reply) {
  const args = m.params.arguments || {};
  const token = m.params._meta && m.params._meta.progressToken;
  switch (m.params.name) {
    case 'echo': return reply(text('echo: ' + (args.text || '')));
    case 'crash': process.exit(3);
    case 'hang': return;
    case 'huge': return reply(text('x'.repeat(args.bytes || 3000000)));
    case 'badjson':
      out('this is not JSON {');
      return reply(text('after the noise'));
    case 'notify_first':
      if (token !== undefined) out({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: 1, total: 2, message: 'half' } });
      out({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'working' } });
      announced = true;
      out({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      return reply(text('done'));
    case 'ask': {
      const pingId = nextServerId++, sampleId = nextServerId++;
      const answers = [];
      const got = (a) => { answers.push(a); if (answers.length === 2) reply(text(JSON.stringify(answers.sort((x, y) => x.id - y.id)))); };
      waiting.set(pingId, got);
      waiting.set(sampleId, got);
      out({ jsonrpc: '2.0', id: pingId, method: 'ping' });
      out({ jsonrpc: '2.0', id: sampleId, method: 'sampling/createMessage', params: { messages: [], maxTokens: 1 } });
      return;
    }
    case 'grow':
      // A new tool, announced before the answer.
      TOOLS.push({ name: 'grown', description: 'added while running', inputSchema: { type: 'object' } });
      announced = true;
      out({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      return reply(text('grew'));
    case 'rpc_error': return out({ jsonrpc: '2.0', id: m.id, error: { code: -32000, message: 'it broke' } });
    case 'is_error': return reply({ content: [{ type: 'text', text: 'bad input' }], isError: true });
    case 'content':
      return reply({ content: [
        { type: 'text', text: 'one' },
        { type: 'image', data: 'AAAA', mimeType: 'image/png' },
        { type: 'audio', data: 'AAAAAA==', mimeType: 'audio/wav' },
        { type: 'resource_link', uri: 'file:///x.txt', name: 'x.txt' },
        { type: 'resource', resource: { uri: 'file:///y.txt', text: 'embedded' } },
        { type: 'resource', resource: { uri: 'file:///z.bin', mimeType: 'application/octet-stream', blob: 'AA==' } },
        { type: 'text', text: 'two' },
      ], structuredContent: { ignored: true } });
    case 'progress': {
      let n = 0;
      const tick = () => {
        n += 1;
        out({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: n, total: 3, message: 'step ' + n } });
        if (n === 3) reply({ content: [], structuredContent: { steps: 3 } });
        else setTimeout(tick, Number(process.env.SCRIPTED_PROGRESS_MS || 20));
      };
      return tick();
    }
    default:
      return reply({ content: [{ type: 'text', text: 'unknown tool' }], isError: true });
  }
}

if (process.argv[2] !== 'http') {
  let buf = '';
  const send = (m) => process.stdout.write((typeof m === 'string' ? m : JSON.stringify(m)) + '\n');
  process.stdin.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (line.trim()) handle(JSON.parse(line), send);
    }
  });
  process.stdin.on('end', () => { process.stderr.write('stdin closed\n'); process.exit(0); });
  process.stderr.write('scripted server on stdio\n');
} else {
  const http = require('http');
  let session = null;
  let expired = false;
  const streams = new Map(); // event id -> the rest of a cut stream
  let eventSeq = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      log({ http: req.method, session: req.headers['mcp-session-id'] || null, version: req.headers['mcp-protocol-version'] || null, lastEventId: req.headers['last-event-id'] || null });
      if (req.method === 'DELETE') { session = null; res.writeHead(200); return res.end(); }
      if (req.method === 'GET') {
        const rest = streams.get(req.headers['last-event-id']);
        if (!rest) { res.writeHead(405); return res.end(); }
        streams.delete(req.headers['last-event-id']);
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        for (const m of rest) res.write('id: ' + (++eventSeq) + '\ndata: ' + JSON.stringify(m) + '\n\n');
        return res.end();
      }
      const m = JSON.parse(body);
      if (m.method !== 'initialize') {
        if (req.headers['mcp-session-id'] !== session) { res.writeHead(404); return res.end(); }
        if (mode === 'expire_once' && !expired && m.method === 'tools/call') {
          expired = true; session = null; res.writeHead(404); return res.end();
        }
      }
      if (m.id === undefined || m.method === undefined) { handle(m, () => {}); res.writeHead(202); return res.end(); }
      const headers = { 'Content-Type': 'text/event-stream' };
      if (m.method === 'initialize') { session = 'sess-' + Math.random().toString(16).slice(2); headers['Mcp-Session-Id'] = session; }
      res.writeHead(200, headers);
      const cut = mode === 'break_stream' && m.method === 'tools/call';
      let sent = 0;
      const held = [];
      let lastId = null;
      handle(m, (msg) => {
        if (cut && sent >= 1) { held.push(msg); } else {
          lastId = String(++eventSeq);
          res.write('id: ' + lastId + '\n' + (cut ? 'retry: 50\n' : '') + 'data: ' + JSON.stringify(msg) + '\n\n');
          sent += 1;
        }
        const isAnswer = typeof msg === 'object' && msg.id === m.id && msg.method === undefined;
        if (isAnswer) {
          // Cut after what was written has gone out.
          if (cut) { streams.set(lastId, held); setTimeout(() => res.destroy(), 100); } else res.end();
        }
      });
    });
  });
  server.listen(0, '127.0.0.1', () => {
    fs.writeFileSync(process.env.SCRIPTED_PORT_FILE, String(server.address().port));
  });
}
