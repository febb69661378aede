// What the tests share: the real relay of this build, and bounded waits.
import { spawn } from "node:child_process";
import { once } from "node:events";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

// Every wait is bounded by this, so that a fault fails rather than hangs.
export const BOUND_MS = 30000;

export function serverPath() {
  const given = process.env.VANTREL_SERVER;
  if (given) return given;
  return path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build/vantrel-server");
}

export async function within(promise, what, bound = BOUND_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up after ${bound} ms waiting for ${what}`)), bound);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A port free now: --websocket takes no port 0 to choose one itself.
export async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// A real vantrel-server on a port it chooses; its log is kept for failures. With
// `websocket`, its WebSocket listener too, at `wsPort`.
export async function startRelay({ websocket = false } = {}) {
  const args = ["--service", "--log-level", "debug", "--port", "0", "--bind", "127.0.0.1",
    "--send-deadline", "600"];
  if (websocket) args.push("--websocket", `127.0.0.1:${await freePort()}`);
  const child = spawn(serverPath(), args, { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  const [port, wsPort] = await within(new Promise((resolve, reject) => {
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => {
      log += text;
      const tcp = /listening on [0-9.]+:(\d+)$/m.exec(log);
      const ws = /listening for WebSocket on [0-9.]+:(\d+)$/m.exec(log);
      if (tcp && (ws || !websocket)) resolve([Number(tcp[1]), ws && Number(ws[1])]);
    });
    child.once("error", reject);
    child.once("exit", (status) => reject(new Error(`the relay ended with status ${status}:\n${log}`)));
  }), "the relay to listen");
  return {
    port,
    wsPort,
    url: wsPort && `ws://127.0.0.1:${wsPort}/`,
    log: () => log,
    // Stops it in order and returns its exit status.
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const exited = once(child, "exit");
      child.kill("SIGTERM");
      const [status] = await within(exited, "the relay to stop on SIGTERM");
      return status;
    },
  };
}

// Reads frames until `count` have come, or the connection ends.
export async function take(conn, count) {
  const frames = [];
  if (count === 0) return frames;
  for await (const frame of conn) {
    frames.push(frame);
    if (frames.length === count) break;
  }
  return frames;
}

export const text = (bytes) => new TextDecoder().decode(bytes);

// Each client sends a probe and waits for its echo, so every one is in the relay's
// fan-out; then `first` sends a marker, and everything before it is dropped by each.
export async function joined(clients) {
  for (const [i, conn] of clients.entries()) {
    await conn.send(`probe ${i}`, { kind: 1 });
    for (;;) {
      const frame = await within(conn.recv(), `client ${i}'s probe`);
      if (text(frame.payload) === `probe ${i}`) break;
    }
  }
  await clients[0].send("marker", { kind: 2 });
  for (const [i, conn] of clients.entries()) {
    for (;;) {
      const frame = await within(conn.recv(), `the marker at client ${i}`);
      if (frame.kind === 2) break;
    }
  }
}
