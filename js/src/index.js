// A client for the Vantrel relay: over TCP in Node, over WebSocket where there is one.
// The relay passes every frame a client sends on to every connected client, the sender
// included, whole and in one order for all.

import { Decoder, decodeMessage, encode } from "./frame.js";
import { ClosedError } from "./errors.js";

export { Frame, HEADER_SIZE, MAX_KIND, MAX_PAYLOAD, MAX_USER } from "./frame.js";
export {
  ClosedError, InvalidFrameError, ProtocolError, TruncatedFrameError, VantrelError,
} from "./errors.js";

export const DEFAULT_HOST = "127.0.0.1";
export const DEFAULT_PORT = 1958;

// Past this many payload bytes received and not yet taken, reading pauses, so a slow
// consumer is held back by TCP rather than by memory.
const HELD_MOST = 4 * 1024 * 1024;
// A WebSocket send waits while more than this is buffered, as it has no drain event.
const WS_BUFFERED_MOST = 1024 * 1024;
const WS_POLL_MS = 10;

class Connection {
  constructor() {
    this._frames = [];
    this._next = 0;
    this._held = 0;
    this._waiter = null;
    this._ended = false; // no more frames will come
    this._error = null; // thrown once the frames before it are taken
    this._closed = false; // closed here
  }

  // The next frame; at the end, a ClosedError (or the error that ended the connection).
  async recv() {
    const frame = await this._take();
    if (frame === null) throw new ClosedError("the connection has ended");
    return frame;
  }

  // Whole frames received and not yet taken.
  pending() {
    return this._frames.length - this._next;
  }

  async *[Symbol.asyncIterator]() {
    for (;;) {
      const frame = await this._take();
      if (frame === null) return;
      yield frame;
    }
  }

  async _take() {
    for (;;) {
      if (this._closed) return null;
      if (this._next < this._frames.length) {
        const frame = this._frames[this._next];
        this._frames[this._next++] = undefined;
        if (this._next > 1024 && this._next * 2 > this._frames.length) {
          this._frames = this._frames.slice(this._next);
          this._next = 0;
        }
        this._held -= frame.payload.byteLength;
        this._taken();
        return frame;
      }
      if (this._error) throw this._error;
      if (this._ended) return null;
      await new Promise((resolve) => { this._waiter = resolve; });
    }
  }

  _wake() {
    const waiter = this._waiter;
    this._waiter = null;
    if (waiter) waiter();
  }

  _received(count) {
    for (let i = this._frames.length - count; i < this._frames.length; ++i) {
      this._held += this._frames[i].payload.byteLength;
    }
    if (count) this._wake();
  }

  _end(error) {
    if (error && !this._error) this._error = error;
    this._ended = true;
    this._wake();
  }

  _checkOpen() {
    if (this._closed) throw new ClosedError("the connection was closed here");
    if (this._ended) throw new ClosedError("the connection has ended");
  }

  _taken() {}
}

class TcpConnection extends Connection {
  constructor(socket) {
    super();
    this._socket = socket;
    this._decoder = new Decoder();
    this._paused = false;
    this._gone = new Promise((resolve) => socket.once("close", resolve));
    socket.on("data", (chunk) => {
      const before = this._frames.length;
      this._decoder.feed(chunk, this._frames);
      this._received(this._frames.length - before);
      if (this._decoder.error) {
        this._end(this._decoder.error);
        socket.destroy();
      } else if (this._held > HELD_MOST && !this._paused) {
        this._paused = true;
        socket.pause();
      }
    });
    socket.on("error", (error) => this._end(error));
    socket.on("end", () => this._end(this._decoder.endError()));
    socket.on("close", () => this._end(null));
  }

  _taken() {
    if (this._paused && this._held <= HELD_MOST / 2) {
      this._paused = false;
      this._socket.resume();
    }
  }

  // Resolves once the frame has been handed to the system, or rejects.
  async send(payload, { kind = 0, user = 0 } = {}) {
    const [header, data] = encode(payload, kind, user);
    this._checkOpen();
    const socket = this._socket;
    return new Promise((resolve, reject) => {
      socket.cork();
      socket.write(header);
      socket.write(data, (error) => (error ? reject(error) : resolve()));
      socket.uncork();
    });
  }

  // Ends iteration here at once; resolves when what was sent is written and the socket shut.
  async close() {
    if (!this._closed) {
      this._closed = true;
      this._wake();
      if (!this._socket.destroyed) this._socket.end(() => this._socket.destroy());
    }
    await this._gone;
  }
}

class WebSocketConnection extends Connection {
  constructor(socket) {
    super();
    this._socket = socket;
    this._gone = new Promise((resolve) => socket.addEventListener("close", resolve));
    socket.addEventListener("message", (event) => {
      if (this._error || this._closed) return;
      let frame;
      try {
        const data = event.data;
        frame = decodeMessage(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
      } catch (error) {
        this._end(error);
        socket.close();
        return;
      }
      this._frames.push(frame);
      this._received(1);
    });
    socket.addEventListener("close", () => this._end(null));
  }

  // Resolves once the socket's buffer is below a megabyte again.
  async send(payload, { kind = 0, user = 0 } = {}) {
    const [header, data] = encode(payload, kind, user);
    this._checkOpen();
    const message = new Uint8Array(header.byteLength + data.byteLength);
    message.set(header);
    message.set(data, header.byteLength);
    this._socket.send(message);
    while (this._socket.bufferedAmount > WS_BUFFERED_MOST) {
      if (this._ended || this._closed) throw new ClosedError("the connection ended while sending");
      await new Promise((resolve) => setTimeout(resolve, WS_POLL_MS));
    }
  }

  async close() {
    if (!this._closed) {
      this._closed = true;
      this._wake();
      if (this._socket.readyState < 2) this._socket.close(1000);
    }
    await this._gone;
  }
}

async function connectTcp(host, port) {
  const net = await import("node:net");
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port, noDelay: true });
    const failed = (error) => reject(error);
    socket.once("error", failed);
    socket.once("connect", () => {
      socket.off("error", failed);
      resolve(new TcpConnection(socket));
    });
  });
}

function connectWebSocket(url, WebSocketClass) {
  if (typeof WebSocketClass !== "function") {
    throw new TypeError("no WebSocket here: use a browser or Node 22 and later (20.10 to 21 with " +
      "--experimental-websocket), pass " +
      "{WebSocket} in the options, or connect over TCP with {host, port}");
  }
  return new Promise((resolve, reject) => {
    const socket = new WebSocketClass(url);
    socket.binaryType = "arraybuffer";
    const failed = () => reject(new ClosedError(`the WebSocket connection to ${url} failed`));
    socket.addEventListener("error", failed);
    socket.addEventListener("close", failed);
    socket.addEventListener("open", () => {
      socket.removeEventListener("error", failed);
      socket.removeEventListener("close", failed);
      resolve(new WebSocketConnection(socket));
    });
  });
}

// {url} connects over WebSocket; otherwise {host, port} over TCP, by default 127.0.0.1:1958.
export async function connect(options = {}) {
  if (options.url !== undefined) {
    return connectWebSocket(String(options.url), "WebSocket" in options ? options.WebSocket : globalThis.WebSocket);
  }
  const { host = DEFAULT_HOST, port = DEFAULT_PORT } = options;
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new RangeError(`port must be 1 to 65535, not ${port}`);
  }
  return connectTcp(host, port);
}
