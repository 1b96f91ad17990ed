// node wire-probe.mjs PLAN
//
// Sends what the kill switch's tests look for on the wire, in order: for each probe of PLAN
// (JSON: {"probes": [{"proto": "udp"|"tcp", "address", "port"}], "marker": {"address", "port"}})
// a UDP datagram or a TCP connection attempt (its SYN), then one UDP datagram to the marker.
// Each send has left the socket layer before the next starts, so a probe the firewall let
// through is on the link before the marker. Refusals (a firewall's EPERM) are expected and
// ignored; the listener, not this program, says what got out.

import { createSocket } from "node:dgram";
import { connect, isIPv6 } from "node:net";
import { setImmediate as nextTurn } from "node:timers/promises";

// The send's callback runs once the datagram has been handed to the kernel, or refused.
function sendDatagram(address, port) {
    const socket = createSocket(isIPv6(address) ? "udp6" : "udp4");
    socket.on("error", () => undefined);
    return new Promise((resolve) => {
        socket.send("veydra wire probe", port, address, () => {
            socket.close();
            resolve();
        });
    });
}

// Node announces the attempt and makes the connect() call in the same turn: once the next turn
// comes, the SYN has been sent (or dropped). The socket is kept open until the marker is out, so
// that no reset follows the SYN before it.
async function attemptConnection(address, port, open) {
    const socket = connect({ host: address, port, autoSelectFamily: false });
    socket.on("error", () => undefined);
    open.push(socket);
    await new Promise((resolve) => {
        socket.once("connectionAttempt", resolve);
        socket.once("close", resolve);
    });
    await nextTurn();
}

const plan = JSON.parse(process.argv[2]);
const open = [];
for (const { proto, address, port } of plan.probes) {
    if (proto === "udp") await sendDatagram(address, port);
    else await attemptConnection(address, port, open);
}
await sendDatagram(plan.marker.address, plan.marker.port);
for (const socket of open) socket.destroy();
