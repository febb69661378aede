// The WebSocket face against the real relay's WebSocket listener, with the TCP face on the
// same hub. Needs the standard WebSocket: Node 22 and later, or Node 20.10 to 21 with
// --experimental-websocket (CTest passes it where that is what it takes).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { OUTBOUND_SIGNATURE, packHeader } from "../src/frame.js";
import { ClosedError, MAX_PAYLOAD, connect } from "../src/index.js";
import { freePort, joined, startRelay, take, text, within } from "../support/relay.js";

const NO_WEBSOCKET = typeof globalThis.WebSocket === "function" ? false
  : `this Node (${process.version}) has no global WebSocket: use Node 22 or later, or ` +
    "Node 20.10 to 21 with --experimental-websocket";

// The standard WebSocket, keeping the close event that the connection only reports as an end.
class WatchedWebSocket extends (globalThis.WebSocket ?? class {}) {
  static last = null;

  constructor(url) {
    super(url);
    WatchedWebSocket.last = this;
    this.closed = new Promise((resolve) => this.addEventListener("close", resolve));
  }
}

async function watched(url) {
  const conn = await within(connect({ url, WebSocket: WatchedWebSocket }), "a WebSocket connection");
  return [conn, WatchedWebSocket.last];
}

// One relay frame as bytes, with any header; what the client would never send itself.
function rawFrame(payload, { length = payload.length, signature } = {}) {
  return new Uint8Array(Buffer.concat([packHeader(length, 0, 0, signature), Buffer.from(payload)]));
}

const describeWs = NO_WEBSOCKET ? (name, body) => describe(name, { skip: NO_WEBSOCKET }, body) : describe;

describeWs("the WebSocket face against the relay", () => {
  let relay;
  before(async () => { relay = await startRelay({ websocket: true }); });
  after(async () => {
    const status = await relay.stop();
    assert.equal(status, 0, `the relay exited with status ${status}:\n${relay.log()}`);
  });

  test("frames go both ways whole, one a message, and reach a TCP client alike", async () => {
    const ws = await connect({ url: relay.url });
    const tcp = await connect({ port: relay.port });
    try {
      await joined([ws, tcp]);
      // Messages (12 bytes of header, then the payload) on each side of the bounds of the
      // WebSocket's 7-bit, 16-bit and 64-bit lengths, and the largest frame.
      const cases = [
        [1, 0, 0], [125 - 12, 7, 42], [126 - 12, 255, 0xffffffff], [65535 - 12, 3, 3],
        [65536 - 12, 4, 4], [1 << 20, 5, 0x80000000], [MAX_PAYLOAD, 6, 6],
      ];
      const payloads = cases.map(([length], i) => {
        const payload = new Uint8Array(length);
        for (let at = 0; at < length; at += 997) payload[at] = (at / 997 + i) & 0xff;
        payload[length - 1] = 0xa5;
        return payload;
      });
      const readers = [ws, tcp].map((conn) => within(take(conn, cases.length), "every frame"));
      for (const [i, [, kind, user]] of cases.entries()) await ws.send(payloads[i], { kind, user });
      for (const [side, got] of [["ws", await readers[0]], ["tcp", await readers[1]]]) {
        assert.deepEqual(got.map((f) => [f.payload.byteLength, f.kind, f.user]), cases, side);
        for (const [i, frame] of got.entries()) {
          assert.ok(Buffer.from(frame.payload).equals(Buffer.from(payloads[i])), `${side}: payload ${i}`);
        }
      }
      // And from TCP to WebSocket.
      await tcp.send("from tcp", { kind: 9, user: 99 });
      const [back] = await within(take(ws, 1), "the TCP client's frame");
      assert.deepEqual([back.kind, back.user, text(back.payload)], [9, 99, "from tcp"]);
    } finally {
      await Promise.all([ws.close(), tcp.close()]);
    }
  });

  test("WebSocket and TCP clients on one hub see one order", async () => {
    const clients = [
      await connect({ url: relay.url }), await connect({ port: relay.port }),
      await connect({ url: relay.url }),
    ];
    try {
      await joined(clients);
      const each = 300;
      const readers = clients.map((conn) => within(take(conn, 3 * each), "every frame"));
      await Promise.all(clients.map(async (conn, sender) => {
        for (let i = 0; i < each; ++i) await conn.send(`${sender}:${i}`, { kind: 10 + sender, user: i });
      }));
      const seen = await Promise.all(readers);
      const order = seen.map((frames) => frames.map((f) => `${f.kind}/${f.user}/${text(f.payload)}`));
      assert.deepEqual(order[1], order[0], "the TCP client's order");
      assert.deepEqual(order[2], order[0], "the second WebSocket client's order");
      for (const sender of [0, 1, 2]) {
        const own = seen[0].filter((f) => f.kind === 10 + sender).map((f) => text(f.payload));
        assert.deepEqual(own, Array.from({ length: each }, (_, i) => `${sender}:${i}`), `sender ${sender}`);
      }
    } finally {
      await Promise.all(clients.map((conn) => conn.close()));
    }
  });

  test("closing here ends an iteration at once and shuts the socket with 1000", async () => {
    const [conn, socket] = await watched(relay.url);
    const other = await connect({ port: relay.port });
    try {
      await joined([conn, other]);
      const iterating = (async () => { for await (const _ of conn); return "ended"; })();
      await within(conn.close(), "the close to finish");
      assert.equal(await within(iterating, "the iteration to end"), "ended");
      const event = await within(socket.closed, "the close event");
      assert.equal(event.code, 1000);
      assert.ok(event.wasClean, "a clean close: the relay answered it");
      await assert.rejects(conn.send("x"), ClosedError);
      await assert.rejects(conn.recv(), ClosedError);
      // The hub goes on without it.
      await other.send("still here");
      const [frame] = await within(take(other, 1), "a frame after the close");
      assert.equal(text(frame.payload), "still here");
    } finally {
      await other.close();
    }
  });

  test("a message that is no single relay frame closes the connection with its code", async () => {
    const cases = [
      ["a text message", "hello", 1003],
      ["two frames in one message", Buffer.concat([rawFrame("one"), rawFrame("two")]), 1007],
      ["a frame cut short", rawFrame("cut short").subarray(0, 20), 1007],
      ["less than a header", rawFrame("short").subarray(0, 5), 1007],
      ["a header announcing more", rawFrame("more", { length: 5 }), 1007],
      ["the outbound signature", rawFrame("back", { signature: OUTBOUND_SIGNATURE }), 1007],
      ["an empty payload", rawFrame(""), 1007],
    ];
    // A TCP client sees what of each was relayed: the good frame before it, nothing of it.
    const watcher = await connect({ port: relay.port });
    try {
      await joined([watcher]);
      for (const [i, [what, message, code]] of cases.entries()) {
        const socket = new WatchedWebSocket(relay.url);
        await within(new Promise((resolve, reject) => {
          socket.addEventListener("open", resolve);
          socket.addEventListener("error", reject);
        }), `${what}: the connection`);
        socket.send(rawFrame(`good ${i}`));
        socket.send(message);
        const event = await within(socket.closed, `${what}: the relay to close`);
        assert.equal(event.code, code, `${what}: close code`);
        await watcher.send(`marker ${i}`);
        const seen = await within(take(watcher, 2), `${what}: the frames relayed`);
        assert.deepEqual(seen.map((f) => text(f.payload)), [`good ${i}`, `marker ${i}`], what);
      }
    } finally {
      await watcher.close();
    }
  });
});

describeWs("the relay stopping", () => {
  test("ends every WebSocket client's iteration, with close 1001", async () => {
    const relay = await startRelay({ websocket: true });
    const watchedOnes = [await watched(relay.url), await watched(relay.url)];
    const clients = watchedOnes.map(([conn]) => conn);
    await joined(clients);
    const ends = clients.map((conn) => (async () => { let n = 0; for await (const _ of conn) ++n; return n; })());
    assert.equal(await relay.stop(), 0, relay.log());
    assert.deepEqual(await within(Promise.all(ends), "the iterations to end"), [0, 0]);
    for (const [, socket] of watchedOnes) {
      assert.equal((await within(socket.closed, "the close event")).code, 1001);
    }
    await assert.rejects(clients[0].recv(), ClosedError);
    await Promise.all(clients.map((conn) => conn.close()));
  });
});

test("a WebSocket connection to no relay is refused", { skip: NO_WEBSOCKET }, async () => {
  const port = await freePort();
  await assert.rejects(within(connect({ url: `ws://127.0.0.1:${port}/` }), "the refusal"), ClosedError);
});
