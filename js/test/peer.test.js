// The TCP face against a stand-in peer that sends what no relay would.
import assert from "node:assert/strict";
import net from "node:net";
import { test } from "node:test";

import { OUTBOUND_SIGNATURE, packHeader } from "../src/frame.js";
import { ClosedError, ProtocolError, TruncatedFrameError, connect } from "../src/index.js";
import { within } from "../support/relay.js";

// A server that writes `bytes` to the first client, then ends the connection when `end`.
async function peer(bytes, end) {
  const server = net.createServer((socket) => {
    socket.on("error", () => {});
    socket.write(bytes);
    if (end) socket.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

function frame(payload, signature = OUTBOUND_SIGNATURE) {
  const body = Buffer.from(payload);
  return Buffer.concat([packHeader(body.length, 3, 4, signature), body]);
}

const cases = [
  ["the inbound signature", Buffer.concat([frame("ok"), frame("bad", 0x5a5a5a)]), false, ProtocolError, /signature 5a 5a 5a/],
  ["an empty payload", Buffer.concat([frame("ok"), packHeader(0, 0, 0, OUTBOUND_SIGNATURE)]), false, ProtocolError, /empty payload/],
  ["an end inside a header", Buffer.concat([frame("ok"), Buffer.alloc(5)]), true, TruncatedFrameError, /after 5 of its 12 header/],
  ["an end inside a payload", Buffer.concat([frame("ok"), frame("long payload").subarray(0, 15)]), true, TruncatedFrameError, /after 3 of its 12 payload/],
];

for (const [what, bytes, end, type, message] of cases) {
  test(`a peer sending ${what}: the frame before it, then the error, again on every receive`, async () => {
    const server = await peer(bytes, end);
    const conn = await connect({ port: server.address().port });
    try {
      const got = [];
      await assert.rejects(within((async () => { for await (const f of conn) got.push(f); })(), what), (error) => {
        assert.ok(error instanceof type, `${what}: ${error}`);
        assert.match(error.message, message);
        return true;
      });
      assert.equal(got.length, 1);
      assert.equal(Buffer.from(got[0].payload).toString(), "ok");
      assert.deepEqual([got[0].kind, got[0].user], [3, 4]);
      await assert.rejects(conn.recv(), type);
      if (type === TruncatedFrameError) await assert.rejects(conn.recv(), ClosedError);
    } finally {
      await conn.close();
      server.close();
    }
  });
}
