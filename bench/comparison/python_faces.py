"""Inside one cell of bench/libraries: a sender and a receiver of the Python package, each a
process of its own, through the relay on port 1958 of the cell's network."""

import asyncio
import multiprocessing
import socket
import time

import vantrel
import vantrel.aio

BATCH = 64  # frames between two looks at the window, and per send_many
DRAIN = 3.0  # how long the receiver waits for the rest once nothing comes
PROBE_KIND = 1  # each side's first frame, which says it has been taken in; not counted
PORT = 1958


class Shared:
    """What sender and receiver tell each other across their two processes."""

    def __init__(self):
        self.received = multiprocessing.RawValue("q", 0)
        self.total = multiprocessing.RawValue("q", -1)  # set once the sender is done
        self.ready = multiprocessing.Semaphore(0)
        self.go = multiprocessing.Event()


def drain_blocking(conn):
    try:
        while True:
            conn.recv(timeout=0)
    except TimeoutError:
        pass


def raw_sender(shared, size, seconds, window):
    """Writes the same run of frames, encoded once, as fast as the window lets it: a sender
    that costs next to nothing, to find what a face's receiver can take."""
    frames = vantrel._blocking.batch([(bytes(size), 0, 0)] * BATCH)
    assert len(frames) == 1
    blob = frames[0]
    sink = bytearray(1 << 20)
    sock = socket.create_connection(("127.0.0.1", PORT), 10)
    with sock:
        sock.settimeout(None)  # blocking, so that MSG_DONTWAIT is what decides
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        probe = vantrel._blocking.batch([(b"sender", PROBE_KIND, 0)])[0]
        sock.sendall(probe)
        got = 0
        while got < len(probe):
            got += sock.recv_into(sink)
        shared.ready.release()
        shared.go.wait(10)

        def drain():
            try:
                while sock.recv_into(sink, 0, socket.MSG_DONTWAIT):
                    pass
            except BlockingIOError:
                pass

        sent = 0
        held = 0.0
        start = time.perf_counter()
        deadline = start + seconds
        while True:
            now = time.perf_counter()
            if now >= deadline:
                break
            if sent - shared.received.value > window:
                drain()
                time.sleep(0.0001)
                held += time.perf_counter() - now
                continue
            sock.sendall(blob)
            sent += BATCH
            drain()
        elapsed = time.perf_counter() - start
    shared.total.value = sent
    return {"sent": sent, "sent_fps": sent / elapsed, "held": held / elapsed}


def blocking_sender(shared, mode, size, seconds, window):
    payload = bytes(size)
    batch = [(payload, 0, 0)] * BATCH
    with vantrel.connect(port=PORT, timeout=10) as conn:
        conn.send(b"sender", kind=PROBE_KIND)
        conn.recv()
        shared.ready.release()
        shared.go.wait(10)
        sent = 0
        held = 0.0
        start = time.perf_counter()
        deadline = start + seconds
        while True:
            now = time.perf_counter()
            if now >= deadline:
                break
            if sent - shared.received.value > window:
                drain_blocking(conn)
                time.sleep(0.0001)
                held += time.perf_counter() - now
                continue
            if mode == "send":
                send = conn.send
                for _ in range(BATCH):
                    send(payload)
            else:
                conn.send_many(batch)
            sent += BATCH
            drain_blocking(conn)
        elapsed = time.perf_counter() - start
    shared.total.value = sent
    return {"sent": sent, "sent_fps": sent / elapsed, "held": held / elapsed}


class Tally:
    """The receiver's count. Every 256 frames it is told to the sender and timed: the rate
    is taken between the first and the last of those marks."""

    def __init__(self, shared):
        self.shared = shared
        self.count = 0
        self.target = -1  # the sender's total, once it is known
        self.first = self.last = None
        self.first_count = self.last_count = 0

    def mark(self):
        now = time.perf_counter()
        if self.first is None:
            self.first, self.first_count = now, self.count
        self.last, self.last_count = now, self.count
        self.shared.received.value = self.count
        self.target = self.shared.total.value

    def idle(self, since):
        """After a wait that ran out: whether the receiver is done."""
        self.target = self.shared.total.value
        return self.count == self.target or time.perf_counter() - since > DRAIN

    def result(self):
        self.shared.received.value = self.count
        rate = None
        if self.first is not None and self.last > self.first:
            rate = (self.last_count - self.first_count) / (self.last - self.first)
        return {"received": self.count, "received_fps": rate}


def blocking_receiver(shared):
    tally = Tally(shared)
    with vantrel.connect(port=PORT, timeout=10) as conn:
        conn.send(b"receiver", kind=PROBE_KIND)
        conn.recv()
        shared.ready.release()
        conn.timeout = 0.2
        idle_since = None
        while tally.count != tally.target:
            try:
                count = tally.count
                for frame in conn:
                    if frame.kind:
                        continue
                    count += 1
                    if count & 255 == 0 or count == tally.target:
                        tally.count = count
                        tally.mark()
                        if count == tally.target:
                            break
                tally.count = count
                idle_since = None
            except TimeoutError:
                tally.count = count
                idle_since = idle_since or time.perf_counter()
                if tally.idle(idle_since):
                    break
    return tally.result()


async def async_sender(shared, mode, size, seconds, window):
    payload = bytes(size)
    batch = [(payload, 0, 0)] * BATCH
    conn = await vantrel.aio.connect(port=PORT, timeout=10)
    async with conn:
        await conn.send(b"sender", kind=PROBE_KIND)
        await conn.recv()
        conn.timeout = None

        async def drain():
            async for _ in conn:
                pass

        drainer = asyncio.ensure_future(drain())
        shared.ready.release()
        while not shared.go.is_set():
            await asyncio.sleep(0.001)
        sent = 0
        held = 0.0
        start = time.perf_counter()
        deadline = start + seconds
        while True:
            now = time.perf_counter()
            if now >= deadline:
                break
            if sent - shared.received.value > window:
                await asyncio.sleep(0.0001)
                held += time.perf_counter() - now
                continue
            if mode == "send":
                send = conn.send
                for _ in range(BATCH):
                    await send(payload)
            else:
                await conn.send_many(batch)
            sent += BATCH
            await asyncio.sleep(0)  # the reader of its own frames gets a turn
        elapsed = time.perf_counter() - start
        drainer.cancel()
    shared.total.value = sent
    return {"sent": sent, "sent_fps": sent / elapsed, "held": held / elapsed}


async def async_receiver(shared):
    tally = Tally(shared)
    conn = await vantrel.aio.connect(port=PORT, timeout=10)
    async with conn:
        await conn.send(b"receiver", kind=PROBE_KIND)
        await conn.recv()
        shared.ready.release()
        conn.timeout = 0.2
        idle_since = None
        while tally.count != tally.target:
            try:
                count = tally.count
                async for frame in conn:
                    if frame.kind:
                        continue
                    count += 1
                    if count & 255 == 0 or count == tally.target:
                        tally.count = count
                        tally.mark()
                        if count == tally.target:
                            break
                tally.count = count
                idle_since = None
            except TimeoutError:
                tally.count = count
                idle_since = idle_since or time.perf_counter()
                if tally.idle(idle_since):
                    break
    return tally.result()


def child(results, role, face, mode, size, seconds, window, shared):
    try:
        if role == "sender" and mode == "raw":
            result = raw_sender(shared, size, seconds, window)
        elif face == "blocking":
            result = (blocking_sender(shared, mode, size, seconds, window) if role == "sender"
                      else blocking_receiver(shared))
        else:
            result = asyncio.run(async_sender(shared, mode, size, seconds, window)
                                 if role == "sender" else async_receiver(shared))
    except BaseException as error:
        result = {"error": "%s: %s: %s" % (role, type(error).__name__, error)}
        if role == "sender":
            shared.total.value = 0
    results.put((role, result))


def run_python_cell(face, mode, size, seconds, window_bytes):
    context = multiprocessing.get_context("fork")
    shared = Shared()
    results = context.Queue()
    window = max(BATCH, window_bytes // (vantrel.HEADER_SIZE + size))
    receiver = context.Process(target=child, args=(results, "receiver", face, mode, size,
                                                   seconds, window, shared))
    receiver.start()
    if not shared.ready.acquire(timeout=10):
        return {"error": "the receiver was not taken in"}
    sender = context.Process(target=child, args=(results, "sender", face, mode, size, seconds,
                                                 window, shared))
    sender.start()
    if not shared.ready.acquire(timeout=10):
        return {"error": "the sender was not taken in"}
    shared.go.set()
    combined = {}
    for _ in range(2):
        role, result = results.get(timeout=seconds + DRAIN + 30)
        combined.update(result)
    sender.join(10)
    receiver.join(10)
    if "error" not in combined and combined["received"] != combined["sent"]:
        combined["error"] = "sent %d frames, received %d" % (combined["sent"],
                                                              combined["received"])
    return combined
