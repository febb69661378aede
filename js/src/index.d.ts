/** One frame: its payload and the two numbers the relay passes on unread. */
export class Frame {
  constructor(payload: Uint8Array, kind?: number, user?: number);
  /** 1 to 16,777,215 bytes. */
  readonly payload: Uint8Array;
  /** 0 to 255. */
  readonly kind: number;
  /** 0 to 4,294,967,295. */
  readonly user: number;
}

export const HEADER_SIZE: 12;
export const MAX_PAYLOAD: 16777215;
export const MAX_KIND: 255;
export const MAX_USER: 4294967295;
export const DEFAULT_HOST: "127.0.0.1";
export const DEFAULT_PORT: 1958;

/** Base class of every error this package throws of its own. */
export class VantrelError extends Error {}
/** What was handed to send cannot be a frame; nothing of it was sent. */
export class InvalidFrameError extends VantrelError {}
/** The peer sent something that is no relay frame; `header` holds the refused bytes. */
export class ProtocolError extends VantrelError {
  constructor(message: string, header?: Uint8Array | null);
  readonly header: Uint8Array | null;
}
/** The connection has ended: the relay closed it, or it was closed here. */
export class ClosedError extends VantrelError {}
/** The relay closed the connection inside a frame; also an instanceof ClosedError. */
export class TruncatedFrameError extends ProtocolError {}

export type Payload = Uint8Array | ArrayBuffer | ArrayBufferView | string;

export interface SendOptions {
  /** 0 to 255, by default 0. */
  kind?: number;
  /** 0 to 4,294,967,295, by default 0. */
  user?: number;
}

export interface Connection extends AsyncIterable<Frame> {
  /**
   * Sends one frame; a string goes as UTF-8. Resolves once it is written (TCP) or the
   * socket's buffer has room again (WebSocket); the payload must stay unchanged until then.
   * Rejects with InvalidFrameError or TypeError for what cannot be a frame, ClosedError
   * after the end.
   */
  send(payload: Payload, options?: SendOptions): Promise<void>;
  /** The next frame; rejects with ClosedError at the end. */
  recv(): Promise<Frame>;
  /** Whole frames received and not yet taken. */
  pending(): number;
  /** Ends iteration at once; resolves when the connection is shut. */
  close(): Promise<void>;
}

export interface TcpOptions {
  /** By default 127.0.0.1. */
  host?: string;
  /** By default 1958. */
  port?: number;
  url?: undefined;
}

/** The least of the standard WebSocket this client uses. */
export interface WebSocketLike {
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(data: Uint8Array): void;
  close(code?: number): void;
  addEventListener(type: string, listener: (event: any) => void): void;
  removeEventListener(type: string, listener: (event: any) => void): void;
}

export interface WebSocketOptions {
  /** ws:// or wss://; each binary message carries exactly one frame. */
  url: string | URL;
  /** By default the global WebSocket (browsers; Node 22 and later, 20.10 to 21 with --experimental-websocket). */
  WebSocket?: new (url: string) => WebSocketLike;
}

/** Over WebSocket with {url}, else over TCP (Node only). */
export function connect(options?: TcpOptions | WebSocketOptions): Promise<Connection>;
