// What the tests share: the real relay of this build, and bounded waits.
import { spawn } from "node:child_process";
import { once } from "node:events";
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

// A real vantrel-server on a port it chooses; its log is kept for failures.
export async function startRelay() {
  const child = spawn(serverPath(), ["--service", "--log-level", "debug", "--port", "0",
    "--bind", "127.0.0.1", "--send-deadline", "600"], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  const port = await within(new Promise((resolve, reject) => {
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => {
      log += text;
      const found = /listening on [0-9.]+:(\d+)$/m.exec(log);
      if (found) resolve(Number(found[1]));
    });
    child.once("error", reject);
    child.once("exit", (status) => reject(new Error(`the relay ended with status ${status}:\n${log}`)));
  }), "the relay to listen");
  return {
    port,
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
