// The errors of both faces, under one base class, VantrelError. A payload of the wrong
// type, or a kind or user word that is no integer, throws the built-in TypeError; the
// system's socket errors (ECONNREFUSED and its kin) pass through as Node gives them.

export class VantrelError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// What was handed to send cannot be a frame; nothing of it is sent.
export class InvalidFrameError extends VantrelError {}

// The peer sent something that is no relay frame. The frames before it come first; every
// later receive throws it again. `header` holds the refused bytes, up to 12 of them.
export class ProtocolError extends VantrelError {
  constructor(message, header = null) {
    super(message);
    this.header = header;
  }
}

// The connection has ended: the relay closed it, or it was closed here.
export class ClosedError extends VantrelError {
  // A truncated frame is both a protocol fault and an end, as in the Python package;
  // JavaScript has one base class, so instanceof is taught the second.
  static [Symbol.hasInstance](value) {
    return Function.prototype[Symbol.hasInstance].call(this, value) ||
      (this === ClosedError && value instanceof TruncatedFrameError);
  }
}

// The relay closed the connection in the middle of a frame.
export class TruncatedFrameError extends ProtocolError {}
