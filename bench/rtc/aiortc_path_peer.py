#!/usr/bin/python3
"""One side of the path benchmark's aiortc pair.

Usage: aiortc_path_peer.py offer|answer SIGNAL_FD RESULT_FD BYTES
Descriptions travel as one JSON line each over the SIGNAL_FD socket. Events go to RESULT_FD as
"NAME MONOTONIC_NS" lines: the offerer writes t0, open and send, the answerer first (the small
greeting arrived) and done (the whole message arrived, checked) or bad.
"""
import asyncio
import json
import os
import socket
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def main():
    role, sig_fd, res_fd, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

    def report(name):
        os.write(res_fd, f"{name} {time.monotonic_ns()}\n".encode())

    async def run():
        reader, writer = await asyncio.open_unix_connection(sock=socket.socket(fileno=sig_fd))
        # No STUN server: the bench's namespaces have no way out, and none is needed.
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        finished = asyncio.Event()

        async def send_description():
            writer.write((json.dumps({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp}) + "\n").encode())
            await writer.drain()

        async def read_description():
            d = json.loads(await reader.readline())
            return RTCSessionDescription(d["sdp"], d["type"])

        if role == "offer":
            report("t0")
            channel = pc.createDataChannel("bench")

            @channel.on("open")
            def on_open():
                report("open")
                channel.send("hello")
                if size:
                    report("send")
                    channel.send(bytes(i % 251 for i in range(251)) * (size // 251) + bytes(size % 251))

            await pc.setLocalDescription(await pc.createOffer())
            await send_description()
            await pc.setRemoteDescription(await read_description())
        else:

            @pc.on("datachannel")
            def on_datachannel(channel):
                @channel.on("message")
                def on_message(message):
                    if isinstance(message, str):
                        report("first")
                        if not size:
                            finished.set()
                    else:
                        report("done" if len(message) == size else "bad")
                        finished.set()

            await pc.setRemoteDescription(await read_description())
            await pc.setLocalDescription(await pc.createAnswer())
            await send_description()
        # The bench ends both sides once it has its figures.
        await finished.wait()
        await asyncio.sleep(3600)

    asyncio.run(run())


if __name__ == "__main__":
    main()
