// The frame and its header, the one place in this package that spells those bytes.
// A 12-byte little-endian header, then the payload:
//   0      kind        passed through
//   1..3   signature   5A 5A 5A from clients, A5 A5 A5 from the relay
//   4      spare       sent as 0, ignored on receipt
//   5..7   payload length, 1 to 16,777,215
//   8..11  user word   passed through

import { InvalidFrameError, ProtocolError, TruncatedFrameError } from "./errors.js";

export const HEADER_SIZE = 12;
export const MAX_PAYLOAD = 0xffffff;
export const MAX_KIND = 0xff;
export const MAX_USER = 0xffffffff;
export const INBOUND_SIGNATURE = 0x5a5a5a;
export const OUTBOUND_SIGNATURE = 0xa5a5a5;

export class Frame {
  constructor(payload, kind = 0, user = 0) {
    this.payload = payload;
    this.kind = kind;
    this.user = user;
  }
}

// A header with these fields, unchecked: tests forge bad ones with it.
export function packHeader(length, kind = 0, user = 0, signature = INBOUND_SIGNATURE) {
  const header = new Uint8Array(HEADER_SIZE);
  const view = new DataView(header.buffer);
  view.setUint32(0, ((kind & 0xff) | (signature << 8)) >>> 0, true);
  view.setUint32(4, (length << 8) >>> 0, true);
  view.setUint32(8, user >>> 0, true);
  return header;
}

const encoder = new TextEncoder();

function bytesOf(payload) {
  if (typeof payload === "string") return encoder.encode(payload);
  if (payload instanceof Uint8Array) return payload;
  if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
  if (ArrayBuffer.isView(payload)) {
    return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
  }
  const what = payload === null ? "null" : typeof payload === "object"
    ? payload.constructor?.name ?? "object" : typeof payload;
  throw new TypeError(`the payload must be a Uint8Array, ArrayBuffer, typed array or string, not ${what}`);
}

function checkNumber(name, value, most) {
  if (typeof value !== "number" || !Number.isInteger(value)) {
    const what = typeof value === "number" ? String(value) : typeof value;
    throw new TypeError(`${name} must be an integer, not ${what}`);
  }
  if (value < 0 || value > most) {
    throw new InvalidFrameError(`${name} must be 0 to ${most}, not ${value}`);
  }
}

// The inbound header and the payload's bytes, after every check the relay would make.
export function encode(payload, kind = 0, user = 0) {
  const data = bytesOf(payload);
  const length = data.byteLength;
  if (length === 0) {
    throw new InvalidFrameError("the payload is empty; a frame carries 1 to 16777215 bytes");
  }
  if (length > MAX_PAYLOAD) {
    throw new InvalidFrameError(`the payload is ${length} bytes; a frame carries at most 16777215`);
  }
  checkNumber("kind", kind, MAX_KIND);
  checkNumber("user", user, MAX_USER);
  return [packHeader(length, kind, user), data];
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");
}

function wordAt(bytes, at) {
  return (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24) >>> 0;
}

// Why a header can start no relay frame, or null when it can.
function refusal(header) {
  const first = wordAt(header, 0);
  if (first >>> 8 !== OUTBOUND_SIGNATURE) {
    return new ProtocolError(`the relay sent a header with the signature ${hex(header.subarray(1, 4))} ` +
      `where a5 a5 a5 belongs, which is no relay frame (header ${hex(header)})`, header.slice());
  }
  if (wordAt(header, 4) >>> 8 === 0) {
    return new ProtocolError("the relay sent a header with an empty payload, which is no relay " +
      `frame (header ${hex(header)})`, header.slice());
  }
  return null;
}

// One WebSocket message: exactly one outbound frame, header and payload.
export function decodeMessage(message) {
  if (!(message instanceof Uint8Array)) {
    throw new ProtocolError("the relay sent a text message; each of its messages is one binary frame");
  }
  if (message.byteLength < HEADER_SIZE) {
    throw new ProtocolError(`the relay sent a message of ${message.byteLength} bytes, ` +
      "shorter than a frame's header", message.slice());
  }
  const header = message.subarray(0, HEADER_SIZE);
  const refused = refusal(header);
  if (refused) throw refused;
  const length = wordAt(header, 4) >>> 8;
  if (message.byteLength !== HEADER_SIZE + length) {
    throw new ProtocolError(`the relay sent a message of ${message.byteLength} bytes holding a frame ` +
      `of ${HEADER_SIZE + length}; each message is exactly one frame`, header.slice());
  }
  return new Frame(message.subarray(HEADER_SIZE), header[0], wordAt(header, 8));
}

// Turns the relay's byte stream, in chunks of any size, into frames. Each byte is copied
// once: a frame whole in one chunk is sliced out of it, a longer one is gathered into a
// buffer of its own size. After a refused header `error` is set and nothing more is taken.
export class Decoder {
  constructor() {
    this.error = null;
    this._header = new Uint8Array(HEADER_SIZE);
    this._headerHeld = 0;
    this._payload = null; // the frame being gathered, once its header is known
    this._payloadHeld = 0;
  }

  get partial() {
    return this._headerHeld > 0;
  }

  // Appends every frame these bytes complete to `frames`.
  feed(chunk, frames) {
    if (this.error) return;
    let at = 0;
    const size = chunk.byteLength;
    while (at < size) {
      if (this._payload) {
        const take = Math.min(size - at, this._payload.byteLength - this._payloadHeld);
        this._payload.set(chunk.subarray(at, at + take), this._payloadHeld);
        this._payloadHeld += take;
        at += take;
        if (this._payloadHeld === this._payload.byteLength) this._finish(this._payload, frames);
        continue;
      }
      let header;
      if (this._headerHeld === 0 && size - at >= HEADER_SIZE) {
        header = chunk.subarray(at, at + HEADER_SIZE);
        at += HEADER_SIZE;
      } else {
        const take = Math.min(size - at, HEADER_SIZE - this._headerHeld);
        this._header.set(chunk.subarray(at, at + take), this._headerHeld);
        this._headerHeld += take;
        at += take;
        if (this._headerHeld < HEADER_SIZE) return;
        header = this._header;
      }
      const refused = refusal(header);
      if (refused) {
        this.error = refused;
        return;
      }
      if (header !== this._header) this._header.set(header);
      this._headerHeld = HEADER_SIZE;
      const length = wordAt(header, 4) >>> 8;
      if (size - at >= length) {
        this._finish(chunk.slice(at, at + length), frames);
        at += length;
      } else {
        this._payload = new Uint8Array(length);
        this._payloadHeld = 0;
      }
    }
  }

  _finish(payload, frames) {
    frames.push(new Frame(payload, this._header[0], wordAt(this._header, 8)));
    this._headerHeld = 0;
    this._payload = null;
    this._payloadHeld = 0;
  }

  // At the end of the stream: the error for a frame left unfinished, or null.
  endError() {
    if (this.error || this._headerHeld === 0) return null;
    const where = this._headerHeld < HEADER_SIZE
      ? `after ${this._headerHeld} of its ${HEADER_SIZE} header bytes`
      : `after ${this._payloadHeld} of its ${this._payload.byteLength} payload bytes`;
    return new TruncatedFrameError("the relay closed the connection inside a frame, " + where);
  }
}
