// The page's terminal: keystrokes go to the server as binary frames, the
// application's output comes back the same way, and size changes go as
// {"type":"resize","cols":C,"rows":R} text frames.
(function () {
  'use strict';

  const config = JSON.parse(document.getElementById('zelkor-config').textContent);
  const term = new Terminal({
    fontSize: config.fontSize,
    cursorBlink: true,
    scrollback: 0,
    theme: { background: '#0a0a0a' },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new WebLinksAddon.WebLinksAddon());
  term.loadAddon(new ClipboardAddon.ClipboardAddon());
  term.open(document.getElementById('terminal'));
  fit.fit();
  term.focus();
  // Tests read the screen through this.
  window.zelkorTerminal = term;

  // The first size travels with the handshake, so the application's first
  // frame already has the window's size.
  const ws = new WebSocket(config.websocketUrl + '?cols=' + term.cols + '&rows=' + term.rows);
  ws.binaryType = 'arraybuffer';
  const encoder = new TextEncoder();

  function sendResize() {
    if (ws.readyState === WebSocket.OPEN) {
      ws.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
    }
  }

  function sendBytes(bytes) {
    if (ws.readyState === WebSocket.OPEN) ws.send(bytes);
  }

  ws.onopen = sendResize;
  ws.onmessage = (event) => term.write(new Uint8Array(event.data));
  ws.onclose = (event) => {
    const why = event.code === 1000 ? 'The session has ended.' : 'The connection was lost.';
    term.write('\r\n\x1b[0m' + why + ' Reload the page to start a new one.\r\n');
    window.zelkorClosed = event.code;
  };

  term.onData((text) => sendBytes(encoder.encode(text)));
  // Mouse reports in the X10 form are bytes, not text.
  term.onBinary((text) => sendBytes(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));
  term.onResize(sendResize);

  let pending = 0;
  window.addEventListener('resize', () => {
    clearTimeout(pending);
    pending = setTimeout(() => fit.fit(), 50);
  });
  window.addEventListener('focus', () => term.focus());
})();
