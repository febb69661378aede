import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Decoder, OUTBOUND_SIGNATURE, encode, packHeader } from "../src/frame.js";
import { ClosedError, InvalidFrameError, ProtocolError, TruncatedFrameError } from "../src/index.js";

function outbound(payload, kind, user) {
  const bytes = typeof payload === "string" ? new TextEncoder().encode(payload) : payload;
  const header = packHeader(bytes.byteLength, kind, user, OUTBOUND_SIGNATURE);
  const frame = new Uint8Array(header.byteLength + bytes.byteLength);
  frame.set(header);
  frame.set(bytes, header.byteLength);
  return frame;
}

function concat(parts) {
  const all = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.byteLength;
  }
  return all;
}

const text = (bytes) => new TextDecoder().decode(bytes);

describe("encode", () => {
  test("lays out the header as the relay reads it", () => {
    const [header, data] = encode("hello", 7, 42);
    assert.deepEqual(Array.from(header), [0x07, 0x5a, 0x5a, 0x5a, 0x00, 0x05, 0x00, 0x00, 0x2a, 0, 0, 0]);
    assert.equal(text(data), "hello");
    const [high] = encode(new Uint8Array(0xffffff), 255, 0xffffffff);
    assert.deepEqual(Array.from(high), [0xff, 0x5a, 0x5a, 0x5a, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
  });

  test("takes every kind of payload, a string as UTF-8", () => {
    const bytes = new Uint8Array([1, 2, 3, 4]);
    const cases = [
      [bytes, [1, 2, 3, 4]],
      [bytes.buffer, [1, 2, 3, 4]],
      [bytes.subarray(1, 3), [2, 3]],
      [new Uint16Array([0x0201]), [1, 2]],
      [new DataView(bytes.buffer, 2), [3, 4]],
      ["é", [0xc3, 0xa9]],
    ];
    for (const [payload, expected] of cases) {
      const [header, data] = encode(payload);
      assert.deepEqual(Array.from(data), expected);
      assert.equal(header[5], expected.length);
    }
  });
});

describe("Decoder", () => {
  const frames = [outbound("a", 1, 10), outbound("bb", 2, 20), outbound(new Uint8Array(70000).fill(9), 3, 30)];
  const stream = concat(frames);

  function check(got) {
    assert.deepEqual(got.map((f) => [f.kind, f.user, f.payload.byteLength]), [[1, 10, 1], [2, 20, 2], [3, 30, 70000]]);
    assert.equal(text(got[1].payload), "bb");
    assert.ok(got[2].payload.every((b) => b === 9));
  }

  test("many frames in one chunk", () => {
    const decoder = new Decoder();
    const got = [];
    decoder.feed(concat(Array.from({ length: 1000 }, (_, i) => outbound(String(i), i % 256, i))), got);
    assert.equal(got.length, 1000);
    assert.deepEqual(got.map((f) => text(f.payload)), Array.from({ length: 1000 }, (_, i) => String(i)));
    assert.equal(got[999].user, 999);
    assert.equal(decoder.partial, false);
  });

  test("frames split at every size of chunk", () => {
    for (const step of [1, 5, 11, 12, 13, 4096]) {
      const decoder = new Decoder();
      const got = [];
      for (let at = 0; at < stream.byteLength; at += step) decoder.feed(stream.subarray(at, at + step), got);
      check(got);
      assert.equal(decoder.endError(), null);
    }
  });

  test("a payload does not change when the chunk it came in is reused", () => {
    const decoder = new Decoder();
    const got = [];
    const chunk = stream.slice();
    decoder.feed(chunk, got);
    chunk.fill(0);
    check(got);
  });

  test("refuses headers no relay frame carries, after the frames before them", () => {
    const cases = [
      ["the inbound signature", packHeader(1, 0, 0), /signature 5a 5a 5a where a5 a5 a5 belongs/],
      ["a signature half right", packHeader(1, 0, 0, 0xa5a55a), /signature 5a a5 a5/],
      ["an empty payload", packHeader(0, 0, 0, OUTBOUND_SIGNATURE), /empty payload/],
    ];
    for (const [what, header, message] of cases) {
      const decoder = new Decoder();
      const got = [];
      decoder.feed(concat([outbound("ok", 0, 0), header, new Uint8Array([1])]), got);
      assert.equal(got.length, 1, what);
      assert.ok(decoder.error instanceof ProtocolError, what);
      assert.match(decoder.error.message, message, what);
      assert.deepEqual(decoder.error.header, header, what);
      decoder.feed(outbound("later", 0, 0), got);
      assert.equal(got.length, 1, `${what}: nothing is taken after it`);
    }
  });

  test("an end inside a frame is a truncated frame", () => {
    const cases = [[5, /after 5 of its 12 header bytes/], [12 + 1 + 12 + 2 + 12 + 100, /after 100 of its 70000 payload bytes/]];
    for (const [cut, message] of cases) {
      const decoder = new Decoder();
      decoder.feed(stream.subarray(0, cut), []);
      const error = decoder.endError();
      assert.ok(error instanceof TruncatedFrameError);
      assert.ok(error instanceof ProtocolError && error instanceof ClosedError);
      assert.match(error.message, message);
    }
    assert.ok(!(new InvalidFrameError("x") instanceof ClosedError));
  });
});
