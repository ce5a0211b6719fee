#!/usr/bin/python3
"""The other peer for the interop tests, on an independent stack (aiortc).

Usage: aiortc_peer.py offer|answer
Signalling is one JSON description per line on stdin/stdout. The peer echoes every message it
gets: text as "echo:" + text, bytes unchanged, and says "hello from aiortc" when the channel opens.
It exits when it receives the text "bye" or stdin ends.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

# aioice leaves loopback out of its host candidates; the tests run on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line(loop):
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return line.strip()


async def main(role):
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()
    done = asyncio.Event()

    def attach(channel):
        @channel.on("message")
        def on_message(message):
            if message == "bye":
                done.set()
            elif isinstance(message, str):
                channel.send("echo:" + message)
            else:
                channel.send(message)

        def greet():
            channel.send("hello from aiortc")

        if channel.readyState == "open":
            greet()
        else:
            channel.on("open", greet)

    if role == "offer":
        attach(pc.createDataChannel("tarvel", ordered=True))
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})
        answer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))
    else:
        pc.on("datachannel", attach)
        offer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], offer["type"]))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})

    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    waiter = asyncio.ensure_future(done.wait())
    await asyncio.wait([waiter, stdin_closed], timeout=60, return_when=asyncio.FIRST_COMPLETED)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
