#!/usr/bin/env python3
"""A TCP proxy on loopback that passes every byte on late, for tests of a slow server.

    slow_proxy.py --listen PORT --target HOST:PORT --delay SECONDS
    slow_proxy.py --listen 0 --delay forever      # accepts, reads, never answers

Each chunk read from either side is written to the other side `delay` seconds later, in
order. With "forever" nothing is passed on and there is no target. Prints "PORT=<n>" on
stdout once it listens, then runs until killed.
"""
import argparse
import asyncio
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    pending = asyncio.Queue()

    async def send_late():
        while True:
            due, data = await pending.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.create_task(send_late())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await pending.put((loop.time() + delay, data))
    except (ConnectionError, OSError):
        pass
    await pending.put((loop.time() + delay, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("--target", default="")
    parser.add_argument("--delay", default="1")
    args = parser.parse_args()
    forever = args.delay == "forever"
    delay = 0.0 if forever else float(args.delay)

    async def serve(client_reader, client_writer):
        if forever:
            while await client_reader.read(65536):
                pass
            client_writer.close()
            return
        host, port = args.target.rsplit(":", 1)
        try:
            server_reader, server_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay), pipe(server_reader, client_writer, delay))

    server = await asyncio.start_server(serve, "127.0.0.1", args.listen)
    print("PORT=%d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
