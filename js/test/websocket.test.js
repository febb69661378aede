// The WebSocket face's framing, against a test-local stand-in for the standard WebSocket:
// one frame a message both ways, and a message that is not exactly one frame refused.
import assert from "node:assert/strict";
import { test } from "node:test";

import { OUTBOUND_SIGNATURE, packHeader } from "../src/frame.js";
import { ClosedError, ProtocolError, connect } from "../src/index.js";
import { within } from "../support/relay.js";

class FakeWebSocket extends EventTarget {
  static last = null;

  constructor(url) {
    super();
    this.url = url;
    this.binaryType = "blob";
    this.readyState = 0;
    this.bufferedAmount = 0;
    this.sent = [];
    FakeWebSocket.last = this;
    queueMicrotask(() => {
      this.readyState = 1;
      this.dispatchEvent(new Event("open"));
    });
  }

  send(data) {
    this.sent.push(new Uint8Array(data).slice());
  }

  close() {
    if (this.readyState >= 2) return;
    this.readyState = 3;
    queueMicrotask(() => this.dispatchEvent(new Event("close")));
  }

  // What the relay's side would deliver, as the binaryType asks.
  deliver(bytes) {
    const data = typeof bytes === "string" ? bytes : bytes.slice().buffer;
    this.dispatchEvent(new MessageEvent("message", { data }));
  }
}

function outbound(payload, kind = 0, user = 0) {
  const body = Buffer.from(payload);
  return new Uint8Array(Buffer.concat([packHeader(body.length, kind, user, OUTBOUND_SIGNATURE), body]));
}

async function open() {
  const conn = await within(connect({ url: "ws://relay.test/", WebSocket: FakeWebSocket }), "open");
  return [conn, FakeWebSocket.last];
}

test("each frame is one binary message, both ways", async () => {
  const [conn, socket] = await open();
  assert.equal(socket.binaryType, "arraybuffer");
  await conn.send("hello", { kind: 7, user: 42 });
  await conn.send(new Uint8Array([1, 2, 3]));
  assert.deepEqual(socket.sent.map((m) => Array.from(m)), [
    [0x07, 0x5a, 0x5a, 0x5a, 0, 5, 0, 0, 42, 0, 0, 0, ...Buffer.from("hello")],
    [0x00, 0x5a, 0x5a, 0x5a, 0, 3, 0, 0, 0, 0, 0, 0, 1, 2, 3],
  ]);
  socket.deliver(outbound("one", 1, 11));
  socket.deliver(outbound("two", 2, 0xffffffff));
  const first = await conn.recv();
  const second = await conn.recv();
  assert.deepEqual([first.kind, first.user, Buffer.from(first.payload).toString()], [1, 11, "one"]);
  assert.deepEqual([second.kind, second.user, Buffer.from(second.payload).toString()], [2, 0xffffffff, "two"]);
  socket.close();
  await assert.rejects(within(conn.recv(), "the end"), ClosedError);
});

test("a message that is not exactly one relay frame is a protocol error", async () => {
  const good = outbound("ok");
  const cases = [
    ["two frames", Buffer.concat([outbound("a"), outbound("b")]), /exactly one frame/],
    ["a frame cut short", good.subarray(0, good.length - 1), /exactly one frame/],
    ["less than a header", good.subarray(0, 7), /shorter than a frame's header/],
    ["the inbound signature", Buffer.concat([packHeader(2), Buffer.from("ok")]), /signature 5a 5a 5a/],
    ["an empty payload", packHeader(0, 0, 0, OUTBOUND_SIGNATURE), /empty payload/],
    ["a text message", "hello", /text message/],
  ];
  for (const [what, message, pattern] of cases) {
    const [conn, socket] = await open();
    socket.deliver(outbound("before"));
    socket.deliver(typeof message === "string" ? message : new Uint8Array(message));
    socket.deliver(outbound("after"));
    assert.equal(Buffer.from((await conn.recv()).payload).toString(), "before", what);
    await assert.rejects(conn.recv(), (error) => {
      assert.ok(error instanceof ProtocolError, `${what}: ${error}`);
      assert.match(error.message, pattern, what);
      return true;
    });
    await assert.rejects(conn.recv(), ProtocolError, `${what}: again`);
    assert.ok(socket.readyState >= 2, `${what}: the socket is closed`);
    await conn.close();
  }
});

test("without a WebSocket the error says what to do", async () => {
  await assert.rejects(connect({ url: "ws://relay.test/", WebSocket: null }), /no WebSocket here/);
});
