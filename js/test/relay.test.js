// The TCP face against the real relay of this build.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { packHeader } from "../src/frame.js";
import { ClosedError, InvalidFrameError, MAX_PAYLOAD, connect } from "../src/index.js";
import { joined, startRelay, take, text, within } from "../support/relay.js";

describe("against the relay", () => {
  let relay;
  before(async () => { relay = await startRelay(); });
  after(async () => {
    const status = await relay.stop();
    assert.equal(status, 0, `the relay exited with status ${status}:\n${relay.log()}`);
  });

  test("frames reach every client, the sender included, in one order", async () => {
    const clients = await Promise.all([0, 1, 2].map(() => connect({ port: relay.port })));
    try {
      await joined(clients);
      const each = 300;
      const readers = clients.map((conn) => within(take(conn, 2 * each), "every frame"));
      await Promise.all([0, 1].map(async (sender) => {
        for (let i = 0; i < each; ++i) {
          await clients[sender].send(`${sender}:${i}`, { kind: 10 + sender, user: i * 1000003 >>> 0 });
        }
      }));
      const seen = await Promise.all(readers);
      const order = seen.map((frames) => frames.map((f) => `${f.kind}/${f.user}/${text(f.payload)}`));
      assert.deepEqual(order[1], order[0]);
      assert.deepEqual(order[2], order[0]);
      for (const sender of [0, 1]) {
        const own = seen[0].filter((f) => f.kind === 10 + sender);
        assert.deepEqual(own.map((f) => text(f.payload)), Array.from({ length: each }, (_, i) => `${sender}:${i}`));
        assert.deepEqual(own.map((f) => f.user), Array.from({ length: each }, (_, i) => i * 1000003 >>> 0));
      }
    } finally {
      await Promise.all(clients.map((conn) => conn.close()));
    }
  });

  test("many frames written at once arrive whole, and the largest payload both ways", async () => {
    const reader = await connect({ port: relay.port });
    const raw = net.connect({ port: relay.port, host: "127.0.0.1" });
    try {
      await joined([reader]);
      const count = 2000;
      const parts = [];
      for (let i = 0; i < count; ++i) {
        const payload = new TextEncoder().encode(`n${i}`);
        parts.push(packHeader(payload.byteLength, 5, i), payload);
      }
      // One write of every frame: they reach the reader as many frames to a chunk.
      raw.write(Buffer.concat(parts));
      const got = await within(take(reader, count), "the frames written at once");
      assert.deepEqual(got.map((f) => text(f.payload)), Array.from({ length: count }, (_, i) => `n${i}`));
      assert.deepEqual(got.map((f) => f.user), Array.from({ length: count }, (_, i) => i));

      const largest = new Uint8Array(MAX_PAYLOAD);
      for (let i = 0; i < largest.length; i += 4093) largest[i] = (i / 4093) & 0xff;
      largest[largest.length - 1] = 0x77;
      const sent = reader.send(largest, { kind: 255, user: 0xffffffff });
      const [frame] = await within(take(reader, 1), "the largest frame");
      await sent;
      assert.equal(frame.kind, 255);
      assert.equal(frame.user, 0xffffffff);
      assert.equal(frame.payload.byteLength, MAX_PAYLOAD);
      assert.ok(Buffer.from(frame.payload).equals(Buffer.from(largest)), "the payload came back unchanged");
    } finally {
      raw.destroy();
      await reader.close();
    }
  });

  test("send refuses what cannot be a frame, and the connection stays usable", async () => {
    const conn = await connect({ port: relay.port });
    try {
      const cases = [
        ["an empty payload", [new Uint8Array(0)], InvalidFrameError, /empty/],
        ["an empty string", [""], InvalidFrameError, /empty/],
        ["a payload too long", [new Uint8Array(MAX_PAYLOAD + 1)], InvalidFrameError, /16777216 bytes/],
        ["a number as payload", [42], TypeError, /payload must be/],
        ["null as payload", [null], TypeError, /not null/],
        ["a plain array", [[1, 2]], TypeError, /not Array/],
        ["kind -1", ["x", { kind: -1 }], InvalidFrameError, /kind must be 0 to 255, not -1/],
        ["kind 256", ["x", { kind: 256 }], InvalidFrameError, /kind must be 0 to 255, not 256/],
        ["kind 1.5", ["x", { kind: 1.5 }], TypeError, /kind must be an integer/],
        ["kind as string", ["x", { kind: "1" }], TypeError, /kind must be an integer, not string/],
        ["user -1", ["x", { user: -1 }], InvalidFrameError, /user must be 0 to 4294967295/],
        ["user 2^32", ["x", { user: 2 ** 32 }], InvalidFrameError, /user must be 0 to 4294967295/],
        ["user NaN", ["x", { user: NaN }], TypeError, /user must be an integer/],
        ["user as bigint", ["x", { user: 1n }], TypeError, /user must be an integer, not bigint/],
      ];
      for (const [what, args, type, message] of cases) {
        await assert.rejects(conn.send(...args), (error) => {
          assert.ok(error instanceof type, `${what}: ${error}`);
          assert.match(error.message, message, what);
          return true;
        }, what);
      }
      await joined([conn]);
      await conn.send("after", { kind: 0, user: 0xffffffff });
      const [frame] = await within(take(conn, 1), "the frame after the refusals");
      assert.equal(text(frame.payload), "after");
      assert.equal(frame.user, 0xffffffff);
    } finally {
      await conn.close();
    }
  });

  test("closing here ends an iteration at once, and send after it is refused", async () => {
    const conn = await connect({ port: relay.port });
    const iterating = (async () => { for await (const _ of conn); return "ended"; })();
    await conn.close();
    assert.equal(await within(iterating, "the iteration to end"), "ended");
    await assert.rejects(conn.send("x"), ClosedError);
    await assert.rejects(conn.recv(), ClosedError);
  });

  test("a connection to no relay is refused by the system", async () => {
    const probe = net.createServer();
    await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
    const { port } = probe.address();
    await new Promise((resolve) => probe.close(resolve));
    await assert.rejects(connect({ port }), { code: "ECONNREFUSED" });
  });
});

test("the relay stopping ends the iteration of every client", async () => {
  const relay = await startRelay();
  const clients = await Promise.all([0, 1].map(() => connect({ port: relay.port })));
  await joined(clients);
  const ends = clients.map((conn) => (async () => { let n = 0; for await (const _ of conn) ++n; return n; })());
  assert.equal(await relay.stop(), 0, relay.log());
  assert.deepEqual(await within(Promise.all(ends), "the iterations to end"), [0, 0]);
  await assert.rejects(clients[0].recv(), ClosedError);
  await Promise.all(clients.map((conn) => conn.close()));
});
