// The page's terminal: keystrokes go to the server as binary frames, the
// application's output comes back the same way, and size changes go as
// {"type":"resize","cols":C,"rows":R} text frames. The server's text frames
// carry {"type":"session","ticket":T}: the ticket brings a page whose
// connection dropped back to its application.
(function () {
  'use strict';

  const config = JSON.parse(document.getElementById('zelkor-config').textContent);

  // The token arrives in the address once; the page keeps it for its tab
  // (reloads included) and sends it to nothing but its own websocket. It
  // leaves the address bar and the tab's history at once.
  const TOKEN_KEY = 'zelkor-token';
  const params = new URLSearchParams(location.search);
  let token = params.get('token');
  if (token !== null) {
    try {
      sessionStorage.setItem(TOKEN_KEY, token);
    } catch (e) {
      // storage refused: the token lives in this page's memory only
    }
    params.delete('token');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
  } else {
    try {
      token = sessionStorage.getItem(TOKEN_KEY);
    } catch (e) {
      token = null;
    }
  }

  // The page's own font. The terminal does not wait for it (the first
  // screen would wait too): it starts with what the browser has and is
  // measured again once the font is there, which on a repeat visit is at
  // once (it is preloaded, and cached for good).
  const FONT = '"DejaVu Sans Mono"';
  start();

  // Marks of the page's start, read by the start-time benchmark.
  function mark(name) {
    if (performance.mark) performance.mark('zelkor-' + name);
  }

  function start() {
    const term = new Terminal({
      fontSize: config.fontSize,
      fontFamily: FONT + ', monospace',
      cursorBlink: true,
      scrollback: 0,
      // Box drawing and block characters drawn by the terminal itself, so
      // tables and borders join whatever the font.
      customGlyphs: true,
      theme: { background: '#0a0a0a' },
    });
    const fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon.WebLinksAddon());
    term.loadAddon(new ClipboardAddon.ClipboardAddon());
    term.open(document.getElementById('terminal'));
    // The WebGL renderer draws the custom glyphs; without WebGL (or when its
    // context is lost) the terminal keeps its DOM renderer. It is taken on
    // once the application has drawn its first screen: its script and its
    // context cost more than the first screen does.
    window.zelkorRenderer = 'dom';
    let webglAsked = false;
    function useWebgl() {
      if (webglAsked) return;
      webglAsked = true;
      const activate = () => {
        try {
          const webgl = new WebglAddon.WebglAddon();
          webgl.onContextLoss(() => {
            webgl.dispose();
            window.zelkorRenderer = 'dom';
          });
          term.loadAddon(webgl);
          window.zelkorRenderer = 'webgl';
        } catch (e) {
          window.zelkorRenderer = 'dom';
        }
      };
      if (typeof WebglAddon !== 'undefined') return activate();
      const link = document.getElementById('zelkor-webgl');
      if (!link) return;
      const script = document.createElement('script');
      script.src = link.href;
      script.onload = activate;
      document.head.appendChild(script);
    }
    fit.fit();
    term.focus();
    mark('terminal');
    const fontSpec = config.fontSize + 'px ' + FONT;
    if (document.fonts && document.fonts.load && !document.fonts.check(fontSpec)) {
      document.fonts.load(fontSpec).then(() => {
        // A new family makes the terminal measure its cells again.
        term.options.fontFamily = 'monospace';
        term.options.fontFamily = FONT + ', monospace';
        fit.fit();
        mark('font');
      }).catch(() => {});
    } else {
      mark('font');
    }
    // Tests read the screen through this.
    window.zelkorTerminal = term;

    // Shift+Enter and Alt+Enter break the line instead of sending the prompt:
    // the terminal alone would send a plain Enter for Shift+Enter and nothing
    // for Alt+Enter. Shift+Enter goes in its CSI u form (ESC [ 13 ; 2 u), which
    // the application reads as shift+enter; Alt+Enter as Ctrl+J, its line feed.
    const LINE_BREAKS = { shift: '\x1b[13;2u', alt: '\n' };
    term.attachCustomKeyEventHandler((e) => {
      if (e.key !== 'Enter' || e.ctrlKey || e.metaKey || e.isComposing) return true;
      const which = e.shiftKey && !e.altKey ? 'shift' : e.altKey && !e.shiftKey ? 'alt' : null;
      if (!which) return true;
      if (e.type === 'keydown') {
        e.preventDefault();
        sendBytes(encoder.encode(LINE_BREAKS[which]));
      }
      return false;
    });

    const encoder = new TextEncoder();
    let ws = null;
    let ticket = null;
    // Reconnecting after a drop: the server keeps the application for a grace
    // period; the page tries again with growing pauses until it has passed.
    const GRACE_MS = config.reconnectGraceMs;
    let lostAt = 0;
    let firstOutput = false;
    let attempt = 0;

    function sendBytes(bytes) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(bytes);
    }

    function sendResize() {
      if (ws && ws.readyState === WebSocket.OPEN) {
        ws.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
      }
    }

    function notice(text) {
      term.write('\r\n\x1b[0m' + text + '\r\n');
    }

    function connect() {
      // The first size travels with the handshake, so the application's first
      // frame already has the window's size.
      let url = config.websocketUrl + '?token=' + encodeURIComponent(token) + '&cols=' + term.cols + '&rows=' + term.rows;
      if (ticket) url += '&ticket=' + encodeURIComponent(ticket);
      const socket = new WebSocket(url);
      socket.binaryType = 'arraybuffer';
      ws = socket;
      socket.onopen = () => {
        mark('connected');
        attempt = 0;
        lostAt = 0;
        window.zelkorConnected = (window.zelkorConnected || 0) + 1;
        sendResize();
      };
      socket.onmessage = (event) => {
        if (typeof event.data === 'string') {
          try {
            const m = JSON.parse(event.data);
            if (m.type === 'session') ticket = m.ticket;
          } catch (e) {
            // not for this page
          }
          return;
        }
        if (!firstOutput) {
          firstOutput = true;
          mark('output');
          setTimeout(useWebgl, 50);
        }
        term.write(new Uint8Array(event.data));
      };
      socket.onclose = (event) => {
        if (ws !== socket) return;
        ws = null;
        const now = Date.now();
        // A clean end (the application exited, or the server ended it) is
        // final; a drop is tried again while the server still keeps the session.
        const dropped = event.code !== 1000 && event.code !== 1008 && event.code !== 1009 && event.code !== 4404;
        if (dropped && ticket) {
          if (!lostAt) {
            lostAt = now;
            notice('The connection was lost. Reconnecting\u2026');
          }
          if (now - lostAt < GRACE_MS) {
            const delay = Math.min(500 * 2 ** attempt, 8000);
            attempt += 1;
            setTimeout(connect, Math.min(delay, Math.max(0, lostAt + GRACE_MS - now)));
            return;
          }
        }
        const why = event.code === 1000 || event.code === 4404 ? 'The session has ended.' : 'The connection was lost.';
        notice(why + ' Reload the page to start a new one.');
        window.zelkorClosed = event.code;
      };
    }

    term.onData((text) => sendBytes(encoder.encode(text)));
    // Mouse reports in the X10 form are bytes, not text.
    term.onBinary((text) => sendBytes(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));
    term.onResize(sendResize);

    // Leaving the page ends its application at once: it will not come back.
    window.addEventListener('pagehide', () => {
      if (ws) ws.close(1000);
    });

    let pending = 0;
    window.addEventListener('resize', () => {
      clearTimeout(pending);
      pending = setTimeout(() => fit.fit(), 50);
    });
    window.addEventListener('focus', () => term.focus());

    if (token) {
      connect();
    } else {
      notice("Open the address that 'zelkor web' printed, with its token.");
      window.zelkorClosed = 0;
    }
  }
})();
