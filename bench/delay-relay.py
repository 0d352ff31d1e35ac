#!/usr/bin/python3
"""A TCP relay that delays every chunk by a fixed time in each direction: a slow link on loopback, where
netem is not available. A chunk read from one side is held for DELAY_MS after it arrived and then written
to the other side, so a request and its answer take 2 x DELAY_MS more than they would directly; the relay
adds no bandwidth limit of its own.

Usage: delay-relay.py LISTEN_ADDRESS:PORT TARGET_ADDRESS:PORT DELAY_MS [--bind ADDRESS] [--log FILE]
                      [--max-seconds N]
  --bind         source address of the connections to the target (default: the system's choice); the
                 target then sees every relayed peer at that address, as behind a NAT
  --log          one line per relayed connection when it closes: "closed ADDRESS:PORT up=N down=N",
                 up being the bytes passed to the target, down the bytes passed back
  --max-seconds  the relay stops by itself after this long (default: 3600)
Prints "listening" on standard output once it accepts connections. Ends on SIGTERM or SIGINT.
"""
import argparse
import asyncio
import signal
import socket

CHUNK_BYTES = 65536
# At most this many chunks wait in one direction; beyond it the relay stops reading that side, so a
# fast sender meets TCP's own back-pressure instead of filling the relay's memory.
QUEUED_CHUNKS = 1024


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        # Nagle's algorithm on the relay's side would add its own wait to small messages.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def carry(reader, writer, delay, counts, index):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(QUEUED_CHUNKS)

    async def read_side():
        try:
            while True:
                data = await reader.read(CHUNK_BYTES)
                if not data:
                    break
                await queue.put((loop.time() + delay, data))
        except (ConnectionError, OSError):
            pass
        await queue.put((loop.time() + delay, b""))

    async def write_side():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
            counts[index] += len(data)

    reading = asyncio.ensure_future(read_side())
    try:
        await write_side()
    finally:
        reading.cancel()


async def relay_one(client_reader, client_writer, options, delay, log):
    peer = client_writer.get_extra_info("peername")
    counts = [0, 0]
    try:
        target_host, target_port = options.target
        local = (options.bind, 0) if options.bind else None
        target_reader, target_writer = await asyncio.open_connection(target_host, target_port,
                                                                     local_addr=local)
    except OSError:
        client_writer.close()
        return
    no_delay(client_writer)
    no_delay(target_writer)
    up = asyncio.ensure_future(carry(client_reader, target_writer, delay, counts, 0))
    down = asyncio.ensure_future(carry(target_reader, client_writer, delay, counts, 1))
    try:
        # A reset on either side ends both directions; a clean half-close lets the other finish.
        done, _ = await asyncio.wait({up, down}, return_when=asyncio.FIRST_EXCEPTION)
        for task in done:
            if task.exception() is not None:
                raise task.exception()
        await asyncio.gather(up, down)
    except (ConnectionError, OSError):
        pass
    finally:
        up.cancel()
        down.cancel()
        for writer in (client_writer, target_writer):
            writer.close()
        if log is not None:
            log.write(f"closed {peer[0]}:{peer[1]} up={counts[0]} down={counts[1]}\n")
            log.flush()


async def main():
    parser = argparse.ArgumentParser(description="TCP relay that delays every chunk both ways")
    parser.add_argument("listen", type=address)
    parser.add_argument("target", type=address)
    parser.add_argument("delay_ms", type=float)
    parser.add_argument("--bind")
    parser.add_argument("--log")
    parser.add_argument("--max-seconds", type=float, default=3600)
    options = parser.parse_args()

    log = open(options.log, "a", encoding="ascii") if options.log else None
    delay = options.delay_ms / 1000
    connections = set()

    def accept(reader, writer):
        task = asyncio.ensure_future(relay_one(reader, writer, options, delay, log))
        connections.add(task)
        task.add_done_callback(connections.discard)

    server = await asyncio.start_server(accept, options.listen[0], options.listen[1],
                                        reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)
    print("listening", flush=True)
    try:
        await asyncio.wait_for(stop.wait(), options.max_seconds)
    except asyncio.TimeoutError:
        pass
    server.close()
    for task in list(connections):
        task.cancel()
    await asyncio.gather(*connections, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
