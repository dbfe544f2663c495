#!/usr/bin/env python3
"""A bounded soak of a quelvane binary on loopback.

Starts quelvane with routes to backends of its own, runs a mixed load through
it for the given time (short request/response connections, long transfers,
idle pairs that ping now and then, half-closes, resets from either side,
clients that fail the handshake, clients that send nothing), checks every byte
that comes back by hash, samples quelvane's RSS and descriptors every few
seconds, and at the end prints a summary and writes the samples as CSV.

Usage: soak.py BINARY MINUTES OUTDIR
Exit status 0 when no byte went wrong and nothing unexpected happened.
"""

import asyncio
import collections
import csv
import hashlib
import json
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

MIB = 1 << 20
SAMPLE_EVERY = 5.0
STEP_TIMEOUT = 60.0  # for any single step of a healthy connection

# ---------------------------------------------------------------------------
# Protocol bytes


def varint(value):
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def handshake(address, protocol=765, port=25565, next_state=1):
    data = address.encode()
    body = varint(0) + varint(protocol) + varint(len(data)) + data + struct.pack(">H", port) + varint(next_state)
    return varint(len(body)) + body


def chunks(seed, total, size=64 * 1024):
    """`total` reproducible bytes from `seed`, in pieces."""
    rng = random.Random(seed)
    while total > 0:
        n = min(size, total)
        yield rng.randbytes(n)
        total -= n


# ---------------------------------------------------------------------------
# The process under test


def listening_port(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    kinds = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kinds["socket" if link.startswith("socket:") else "pipe" if link.startswith("pipe:") else "other"] += 1
    return rss, sum(kinds.values()), kinds["socket"], kinds["pipe"]


class Stats:
    def __init__(self):
        self.done = collections.Counter()  # connections finished, by kind
        self.checked = 0  # bytes compared by hash
        self.errors = collections.Counter()
        self.examples = []
        self.open_clients = 0

    def error(self, kind, what):
        self.errors[kind] += 1
        if len(self.examples) < 20:
            self.examples.append(f"{kind}: {what}")


STATS = Stats()
STOP = asyncio.Event()


def running():
    # Checked by every load loop: before Python 3.12, wait_for() can swallow
    # a cancellation, so cancelling alone does not end a loop for sure.
    return not STOP.is_set()


# ---------------------------------------------------------------------------
# Backends


async def echo_backend(reader, writer):
    """Sends every byte back; passes the end of stream on."""
    try:
        while data := await reader.read(256 * 1024):
            writer.write(data)
            await writer.drain()
        writer.write_eof()
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def reply_backend(reader, writer):
    """Reads the request up to its end of stream, then answers with a reply
    whose seed and size the request's header gives."""
    try:
        first = handshake("reply.soak")
        head = await reader.readexactly(len(first) + 12)
        seed, size = struct.unpack(">QI", head[len(first) :])
        while await reader.read(256 * 1024):
            pass
        for piece in chunks(seed, size):
            writer.write(piece)
            await writer.drain()
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def resetting_backend(reader, writer):
    """Echoes a little, then resets while the client is still sending."""
    try:
        got = 0
        limit = random.randint(1, 512) * 1024
        while got < limit:
            data = await reader.read(64 * 1024)
            if not data:
                break
            got += len(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        abort(writer)


def abort(writer):
    """Closes with a reset (SO_LINGER 0) instead of an end of stream."""
    sock = writer.get_extra_info("socket")
    try:
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


# ---------------------------------------------------------------------------
# Clients


class Client:
    def __init__(self, port):
        self.port = port

    async def __aenter__(self):
        self.reader, self.writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), STEP_TIMEOUT)
        STATS.open_clients += 1
        return self

    async def __aexit__(self, *exc):
        STATS.open_clients -= 1
        if not self.writer.is_closing():
            self.writer.close()
        return False


async def echo_round(port, first, seed, size, kind, half_close=True):
    """Sends `first` and `size` bytes, reads the echo of all of it, compares."""
    async with Client(port) as c:
        sent = hashlib.sha256(first)
        got = hashlib.sha256()
        total = len(first) + size

        async def send():
            c.writer.write(first)
            for piece in chunks(seed, size):
                sent.update(piece)
                c.writer.write(piece)
                await c.writer.drain()
            if half_close:
                c.writer.write_eof()

        async def receive():
            n = 0
            while n < total:
                data = await c.reader.read(256 * 1024)
                if not data:
                    break
                got.update(data)
                n += len(data)
            return n

        sender = asyncio.create_task(send())
        try:
            n = await asyncio.wait_for(receive(), STEP_TIMEOUT + size / MIB)
            await sender
        finally:
            sender.cancel()
        if half_close:
            tail = await asyncio.wait_for(c.reader.read(1), STEP_TIMEOUT)
            if tail:
                STATS.error(kind, "bytes after the echo")
        if n != total or got.digest() != sent.digest():
            STATS.error(kind, f"echo differs: {n} of {total} bytes")
        else:
            STATS.checked += total
            STATS.done[kind] += 1


async def short_connections(port, rng):
    while running():
        await echo_round(port, handshake("echo.soak"), rng.getrandbits(48), rng.randint(0, 64 * 1024), "short")
        await asyncio.sleep(0.02)


async def long_transfers(port, rng):
    while running():
        await echo_round(port, handshake("echo.soak"), rng.getrandbits(48), rng.randint(4, 32) * MIB, "long")
        await asyncio.sleep(rng.uniform(0.5, 2))


async def half_close_replies(port, rng):
    """The client ends its side; the reply comes only after that end."""
    while running():
        seed, size, request = rng.getrandbits(48), rng.randint(0, 512 * 1024), rng.randint(0, 128 * 1024)
        async with Client(port) as c:
            c.writer.write(handshake("reply.soak") + struct.pack(">QI", seed, size))
            for piece in chunks(seed + 1, request):
                c.writer.write(piece)
            await c.writer.drain()
            c.writer.write_eof()
            want = hashlib.sha256()
            for piece in chunks(seed, size):
                want.update(piece)
            got = hashlib.sha256()
            n = 0
            while data := await asyncio.wait_for(c.reader.read(256 * 1024), STEP_TIMEOUT):
                got.update(data)
                n += len(data)
            if (n, got.digest()) != (size, want.digest()):
                STATS.error("half-close", f"reply differs: {n} of {size} bytes")
            else:
                STATS.checked += size
                STATS.done["half-close"] += 1
        await asyncio.sleep(0.05)


async def idle_pair(port, rng):
    """A pair that mostly waits: a small ping every few seconds, echoed."""
    async with Client(port) as c:
        first = handshake("echo.soak")
        c.writer.write(first)
        if await asyncio.wait_for(c.reader.readexactly(len(first)), STEP_TIMEOUT) != first:
            STATS.error("idle", "handshake echo differs")
            return
        end = time.monotonic() + rng.uniform(10, 90)
        while time.monotonic() < end:
            await asyncio.sleep(rng.uniform(2, 15))
            ping = rng.randbytes(rng.randint(1, 2048))
            c.writer.write(ping)
            if await asyncio.wait_for(c.reader.readexactly(len(ping)), STEP_TIMEOUT) != ping:
                STATS.error("idle", "ping echo differs")
                return
            STATS.checked += len(ping)
        c.writer.write_eof()
        if await asyncio.wait_for(c.reader.read(1), STEP_TIMEOUT) != b"":
            STATS.error("idle", "bytes after the end")
            return
        STATS.done["idle"] += 1


IDLE = set()


async def idle_pairs(port, rng, count):
    while running():
        while len(IDLE) < count:
            t = asyncio.create_task(guard("idle", idle_pair(port, random.Random(rng.getrandbits(64)))))
            IDLE.add(t)
            t.add_done_callback(IDLE.discard)
        await asyncio.sleep(0.2)


async def abrupt(port, rng):
    """Faults on purpose: clients that reset mid-stream (after a half-close or
    not), and backends that reset mid-stream. Only the bytes that did arrive
    are checked: they must be an unchanged start of what was sent."""
    while running():
        kind = rng.choice(["client-reset", "client-half-close-reset", "backend-reset"])
        first = handshake("reset.soak" if kind == "backend-reset" else "echo.soak")
        size = rng.randint(16, 512) * 1024
        seed = rng.getrandbits(48)
        expected = first + b"".join(chunks(seed, size))
        # A client reads a random part of the echo before it resets; against
        # a resetting backend it reads until the end comes.
        want = rng.randint(1, len(expected)) if kind != "backend-reset" else len(expected)
        async with Client(port) as c:

            async def send():
                try:
                    c.writer.write(expected)
                    await c.writer.drain()
                    if kind == "client-half-close-reset":
                        c.writer.write_eof()
                except (ConnectionError, OSError):
                    pass

            sender = asyncio.create_task(send())
            got = bytearray()
            try:
                while len(got) < want:
                    data = await asyncio.wait_for(c.reader.read(256 * 1024), STEP_TIMEOUT)
                    if not data:
                        break
                    got += data
            except (ConnectionError, OSError):
                pass
            finally:
                if kind != "backend-reset":
                    abort(c.writer)
                sender.cancel()
            if bytes(got) != expected[: len(got)]:
                STATS.error(kind, f"the {len(got)} bytes that arrived are not what was sent")
                continue
            STATS.checked += len(got)
            STATS.done[kind] += 1
        await asyncio.sleep(0.05)


async def failed_handshakes(port, rng):
    """Bytes that are no handshake go to the default backend, which echoes."""
    while running():
        first = b"\x01\x7a"  # a packet with id 0x7a
        await echo_round(port, first, rng.getrandbits(48), rng.randint(0, 32 * 1024), "default")
        await asyncio.sleep(0.05)


async def silent_clients(port, rng):
    """Clients that send nothing and leave after a while, some of them only
    after the handshake deadline has sent them to the default backend."""
    while running():
        async with Client(port) as c:
            await asyncio.sleep(rng.uniform(0.5, 12))
            c.writer.close()
        STATS.done["silent"] += 1


async def guard(kind, coro):
    try:
        await coro
    except asyncio.CancelledError:
        raise
    except (asyncio.TimeoutError, TimeoutError):
        STATS.error(kind, "timed out")
    except Exception as exc:  # noqa: BLE001 - every failure is a finding
        STATS.error(kind, f"{type(exc).__name__}: {exc}")


async def forever(kind, fn, port, rng):
    while running():
        await guard(kind, fn(port, rng))
        await asyncio.sleep(0.01)


# ---------------------------------------------------------------------------


async def main(binary, minutes, outdir):
    outdir.mkdir(parents=True, exist_ok=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    servers = {}
    for name, handler in (("echo", echo_backend), ("reply", reply_backend), ("reset", resetting_backend)):
        servers[name] = await asyncio.start_server(handler, "127.0.0.1", 0, backlog=1024)
    addr = {name: f"127.0.0.1:{s.sockets[0].getsockname()[1]}" for name, s in servers.items()}
    config = {
        "listen": "127.0.0.1:0",
        "routes": [{"serverAddress": f"{name}.soak", "backend": a} for name, a in addr.items()],
        "default": addr["echo"],
    }
    (outdir / "config.json").write_text(json.dumps(config))
    log = open(outdir / "quelvane.log", "wb")
    proc = subprocess.Popen([binary, str(outdir / "config.json")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    try:
        port = None
        for _ in range(500):
            port = listening_port(proc.pid)
            if port or proc.poll() is not None:
                break
            await asyncio.sleep(0.01)
        if not port:
            raise SystemExit(f"quelvane did not start (status {proc.poll()})")

        rng = random.Random(20261215)
        samples = []
        started = time.monotonic()

        def take_sample():
            rss, fds, sockets, pipes = sample(proc.pid)
            samples.append((round(time.monotonic() - started, 1), rss, fds, sockets, pipes, STATS.open_clients))

        take_sample()
        load = []

        def spawn(kind, fn, n):
            for _ in range(n):
                load.append(asyncio.create_task(forever(kind, fn, port, random.Random(rng.getrandbits(64)))))

        spawn("short", short_connections, 6)
        spawn("long", long_transfers, 2)
        spawn("half-close", half_close_replies, 2)
        spawn("abrupt", abrupt, 3)
        spawn("default", failed_handshakes, 1)
        spawn("silent", silent_clients, 10)
        load.append(asyncio.create_task(idle_pairs(port, random.Random(rng.getrandbits(64)), 200)))

        end = started + minutes * 60
        last_report = started
        while time.monotonic() < end:
            await asyncio.sleep(min(SAMPLE_EVERY, max(0.0, end - time.monotonic())))
            if proc.poll() is not None:
                STATS.error("process", f"quelvane ended with status {proc.returncode}")
                break
            take_sample()
            if time.monotonic() - last_report >= 60:
                last_report = time.monotonic()
                t, rss, fds = samples[-1][:3]
                print(
                    f"  {t:6.0f}s  served {sum(STATS.done.values())}  checked {STATS.checked / MIB:.0f} MiB  "
                    f"errors {sum(STATS.errors.values())}  RSS {rss / 1024:.1f} MiB  fds {fds}",
                    flush=True,
                )

        STOP.set()
        clients = list(load) + list(IDLE)
        for t in clients:
            t.cancel()
        await asyncio.wait(clients, timeout=30)
        # Everything has left: the process should be back to the listener,
        # its loops and its pool of pipes.
        settle_until = time.monotonic() + 15
        while proc.poll() is None and time.monotonic() < settle_until:
            take_sample()
            if samples[-1][3] == 1:
                break
            await asyncio.sleep(0.5)
        if proc.poll() is None:
            take_sample()
        for s in servers.values():
            s.close()
        duration = samples[-1][0]
    finally:
        alive = proc.poll() is None
        proc.kill()
        proc.wait()
        log.close()
        for s in servers.values():
            s.close()

    with open(outdir / "samples.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["seconds", "rss_kib", "fds", "sockets", "pipes", "open_clients"])
        w.writerows(samples)

    lines = collections.Counter()
    with open(outdir / "quelvane.log", "rb") as f:
        for raw in f:
            msg = raw.decode("utf-8", "replace").split(" ", 2)[-1]
            if " routing " in msg:
                lines["routing"] += 1
            elif msg.startswith("accept:"):
                lines["accept failures"] += 1
            elif " dial " in msg:
                lines["dial failures"] += 1
            elif " no default backend" in msg or " no route " in msg:
                lines["dropped"] += 1
            elif " write handshake " in msg:
                lines["replay failures"] += 1
    for kind in ("accept failures", "dial failures", "dropped"):
        if lines[kind]:
            STATS.error("log", f"{lines[kind]} {kind} lines")

    first, last = samples[0], samples[-1]
    peak_rss = max(s[1] for s in samples)
    peak_fds = max(s[2] for s in samples)
    print()
    print(f"soak: {duration / 60:.1f} min of load, then the load stopped")
    print(f"  quelvane alive at the end:  {'yes' if alive else 'NO'}")
    print(f"  connections served:         {sum(STATS.done.values())}  ({', '.join(f'{k} {v}' for k, v in sorted(STATS.done.items()))})")
    print(f"  routing lines logged:       {lines['routing']}")
    print(f"  bytes checked by hash:      {STATS.checked} ({STATS.checked / MIB:.0f} MiB)")
    print(f"  errors:                     {sum(STATS.errors.values())}  {dict(STATS.errors) if STATS.errors else ''}")
    for e in STATS.examples:
        print(f"    {e}")
    print(f"  RSS (MiB):   start {first[1] / 1024:.1f}   end {last[1] / 1024:.1f}   max {peak_rss / 1024:.1f}")
    print(f"  descriptors: start {first[2]}   end {last[2]} (sockets {last[3]}, pipes {last[4]})   max {peak_fds}")
    print(f"  samples:     {outdir / 'samples.csv'}  ({len(samples)}, every {SAMPLE_EVERY:.0f} s)")
    return 0 if alive and not STATS.errors else 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.exit(asyncio.run(main(sys.argv[1], float(sys.argv[2]), Path(sys.argv[3]))))
