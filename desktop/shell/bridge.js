// The shell's page-side bridge, served as /__shell/bridge.js into every page
// of both doors. It defines window.velmoraShell and nothing else the page
// can use: invoke, listen, dialog.open, dialog.save and openUrl.
//
// In the window, calls go to the "velmora" script message handler and the
// shell answers through a receiver it calls itself. In a browser (--serve)
// calls are POSTs to /__shell/invoke carrying the run's key, and answers and
// events arrive on one Server-Sent Events stream, so long calls never hold a
// connection of their own.
(() => {
  "use strict";
  if (window.velmoraShell) return;

  const LOST = "the connection to the shell was lost";
  const pending = new Map();
  const listeners = new Map();
  let nextId = 0;

  function receive(message) {
    if (message.type === "result") {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
    } else if (message.type === "event") {
      for (const handler of [...(listeners.get(message.event) || [])]) {
        try {
          handler({ event: message.event, payload: message.payload });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    }
  }

  function failAll(reason) {
    const calls = [...pending.values()];
    pending.clear();
    for (const call of calls) call.reject(reason);
  }

  // What a call carries: an object of arguments, or bytes (which no
  // command takes; only the fact that they were bytes goes along).
  function envelope(id, cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return { id, cmd, bytes: true };
    return { id, cmd, args: args === undefined ? {} : args };
  }

  const windowDoor = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  let send;

  if (windowDoor) {
    Object.defineProperty(window, "__velmoraShellReceive", {
      value: (text) => receive(JSON.parse(text)),
      writable: false,
      enumerable: false,
      configurable: false,
    });
    send = (id, cmd, args) => {
      windowDoor.postMessage(JSON.stringify(envelope(id, cmd, args)));
    };
  } else {
    const KEY_ITEM = "velmora.shellKey";
    const match = /^#k=([0-9a-f]{64})$/.exec(location.hash);
    if (match) {
      sessionStorage.setItem(KEY_ITEM, match[1]);
      history.replaceState(null, "", location.pathname + location.search);
    }
    const key = sessionStorage.getItem(KEY_ITEM) || "";
    let client = null;
    let ready = null;
    let opened = null;

    const connect = () => {
      ready = new Promise((resolve) => { opened = resolve; });
      const stream = new EventSource("/__shell/events?k=" + encodeURIComponent(key));
      stream.onmessage = (e) => {
        const message = JSON.parse(e.data);
        if (message.type === "hello") {
          client = message.client;
          opened(true);
        } else {
          receive(message);
        }
      };
      stream.onerror = () => {
        // A dropped stream loses the answers it would have carried.
        client = null;
        opened(false);
        failAll(LOST);
        if (stream.readyState === EventSource.CLOSED) {
          ready = Promise.resolve(false);
        } else {
          ready = new Promise((resolve) => { opened = resolve; });
        }
      };
    };
    connect();

    send = async (id, cmd, args) => {
      if (!(await ready) || !client) throw LOST;
      const body = JSON.stringify({ client, ...envelope(id, cmd, args) });
      let response;
      try {
        response = await fetch("/__shell/invoke", {
          method: "POST",
          headers: { "content-type": "application/json", "x-velmora-key": key },
          body,
        });
      } catch (error) {
        throw LOST;
      }
      if (response.status !== 202) throw await response.text();
    };
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = ++nextId;
      pending.set(id, { resolve, reject });
      Promise.resolve()
        .then(() => send(id, cmd, args))
        .catch((reason) => {
          if (pending.delete(id)) reject(typeof reason === "string" ? reason : String(reason));
        });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a function");
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e) => handler(e);
    listeners.get(event).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(entry);
    });
  }

  Object.defineProperty(window, "velmoraShell", {
    value: Object.freeze({
      invoke,
      listen,
      dialog: Object.freeze({
        open: (options) => invoke("shell|dialog_open", { options: options || {} }),
        save: (options) => invoke("shell|dialog_save", { options: options || {} }),
      }),
      openUrl: (url) => invoke("shell|open_url", { url }),
    }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
