// The tests' network as the kill switch sees it, checked on the wire:
//
//   guest ──(routed by the host)── host ──veth── box ── outside
//   192.0.2.2                      192.168.100.2   192.168.100.1   198.51.100.1
//   fd00:200::2                    fd00:100::2     fd00:100::1     2001:db8:1::1
//
// The outside addresses live on the loopback interface of the box's namespace, so the host
// reaches them only through the box's address, as it reaches the Internet through a real box.
// A packet listener (tcpdump) on the box's end of the link records what arrives there. The
// guest is a namespace of its own that the host forwards for, as it would a virtual machine or
// a container; the host's namespace forwards, the machine's own is never touched.
//
// A probe sends a UDP datagram and a TCP connection attempt to each outside address, IPv4 and
// IPv6, then a marker datagram to the box's own address, which the switch lets through. Packets
// cross the link in the order they were sent, so once the marker has arrived every probe that
// got out has arrived too: no waiting for something not to happen.
//
// The wire is made once per process, on first use, and taken down by `closeWire` or at the
// process's exit. The guest namespace is held by a child process that the kernel ends with this
// one, so even a killed test leaves none behind; scripts/with-box removes the host's and the
// box's namespaces, with what was added to them, when the run ends.

import { execFile, execFileSync, spawn } from "node:child_process";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { poll } from "./poll.mjs";

const run = promisify(execFile);

export const boxAddress = { ipv4: "192.168.100.1", ipv6: "fd00:100::1" };
export const outside = { ipv4: "198.51.100.1", ipv6: "2001:db8:1::1" };
// Where each side's probes come from.
const sources = {
    host: { ipv4: "192.168.100.2", ipv6: "fd00:100::2" },
    guest: { ipv4: "192.0.2.2", ipv6: "fd00:200::2" },
};
const guestGateway = { ipv4: "192.0.2.1", ipv6: "fd00:200::1" };

// What a probe answers when everything got out, and when nothing did.
export const everyProbeOut = Object.freeze({ udp4: true, tcp4: true, udp6: true, tcp6: true });
export const noProbeOut = Object.freeze({ udp4: false, tcp4: false, udp6: false, tcp6: false });

const hostNamespace = process.env.VEYDRA_HOST_NS;
const boxNamespace = process.env.VEYDRA_BOX_NS;

function namespaceInode(pid) {
    return statSync(`/proc/${pid}/ns/net`, { bigint: true }).ino;
}

// The initial namespace is PID 1's, or, when PID 1 cannot be inspected, PID 2's (the kernel's
// thread parent lives there).
function initialNamespaceInode() {
    for (const pid of [1, 2]) {
        try {
            return namespaceInode(pid);
        } catch {
            // not readable here
        }
    }
    return null;
}

// Throws unless this process runs in the host-side namespace of scripts/with-box, and in any case
// when it runs in the machine's initial one.
export function assertPrivateNetwork() {
    if (!hostNamespace || !boxNamespace) throw new Error("not in the namespaces of scripts/with-box");
    const initial = initialNamespaceInode();
    if (initial === null) throw new Error("cannot tell the initial network namespace; refusing");
    if (namespaceInode("self") === initial) {
        throw new Error("in the initial network namespace; refusing to touch the network");
    }
}

const command = (program, args) =>
    execFileSync(program, args, { stdio: ["ignore", "pipe", "pipe"], encoding: "utf8" });
const ip = (...args) => command("ip", args);
const boxIp = (...args) => command("ip", ["-n", boxNamespace, ...args]);

// The sender of a probe is held to one processor: two packets queued on different processors'
// backlogs could cross the link out of order.
const firstProcessor = readFileSync("/proc/self/status", "utf8")
    .match(/^Cpus_allowed_list:\s*(\d+)/m)[1];
const probeProgram = fileURLToPath(new URL("./wire-probe.mjs", import.meta.url));

class Wire {
    #undo = [];
    #guest = null;
    #arrivals = new Map();
    #nextPort = 20000 + (process.pid % 400) * 100;

    // Runs `step` now and `undo` when the wire is taken down, last made first undone.
    #make(step, undo) {
        step();
        this.#undo.push(undo);
    }

    #setSysctl(name, value) {
        const file = `/proc/sys/net/${name}`;
        const before = readFileSync(file, "utf8").trim();
        this.#make(() => writeFileSync(file, value), () => writeFileSync(file, before));
    }

    // nsenter's arguments that run `program` in the guest's namespace.
    guestCommand(program, args) {
        return [`--net=/proc/${this.#guest.pid}/ns/net`, program, ...args];
    }

    #guestIp(...args) {
        return command("nsenter", this.guestCommand("ip", args));
    }

    static macOf(ipIn, device) {
        return JSON.parse(ipIn("-j", "link", "show", "dev", device))[0].address;
    }

    async open() {
        assertPrivateNetwork();
        try {
            this.#outside();
            await this.#makeGuest();
            await this.#listen();
        } catch (error) {
            this.close();
            throw error;
        }
    }

    // The outside behind the box, and IPv6 on the link between host and box.
    #outside() {
        const boxMac = Wire.macOf(boxIp, "box0");
        for (const address of [`${outside.ipv4}/32`, `${outside.ipv6}/128`]) {
            this.#make(() => boxIp("addr", "replace", address, "dev", "lo"),
                       () => boxIp("addr", "delete", address, "dev", "lo"));
        }
        this.#make(() => boxIp("addr", "replace", `${boxAddress.ipv6}/64`, "dev", "box0", "nodad"),
                   () => boxIp("addr", "delete", `${boxAddress.ipv6}/64`, "dev", "box0"));
        this.#make(() => ip("addr", "replace", `${sources.host.ipv6}/64`, "dev", "host0", "nodad"),
                   () => ip("addr", "delete", `${sources.host.ipv6}/64`, "dev", "host0"));
        this.#make(() => ip("route", "replace", "198.51.100.0/24", "via", boxAddress.ipv4),
                   () => ip("route", "delete", "198.51.100.0/24"));
        this.#make(() => ip("-6", "route", "replace", "2001:db8:1::/64", "via", boxAddress.ipv6),
                   () => ip("-6", "route", "delete", "2001:db8:1::/64"));
        // A packet waiting for its neighbour's address would leave after the marker.
        for (const address of Object.values(boxAddress)) {
            this.#make(() => ip("neigh", "replace", address, "lladdr", boxMac, "dev", "host0",
                                "nud", "permanent"),
                       () => ip("neigh", "delete", address, "dev", "host0"));
        }
    }

    async #makeGuest() {
        const guest = spawn("unshare", ["--net", "setpriv", "--pdeathsig", "KILL",
                                        "sleep", "infinity"], { stdio: "ignore" });
        this.#guest = guest;
        guest.unref();
        this.#undo.push(() => guest.kill("SIGKILL"));
        const ours = namespaceInode("self");
        await poll("the guest's namespace", () => {
            if (guest.exitCode !== null) throw new Error("unshare ended");
            return namespaceInode(guest.pid) !== ours;
        });
        this.#guestIp("link", "set", "lo", "up");
        // Made inside the guest with its peer put straight into the host's namespace; deleting
        // the guest's namespace deletes both ends.
        this.#guestIp("link", "add", "guest0", "type", "veth", "peer", "name", "vguest0",
                      "netns", hostNamespace);
        this.#guestIp("addr", "add", `${sources.guest.ipv4}/24`, "dev", "guest0");
        this.#guestIp("addr", "add", `${sources.guest.ipv6}/64`, "dev", "guest0", "nodad");
        this.#guestIp("link", "set", "guest0", "up");
        ip("addr", "add", `${guestGateway.ipv4}/24`, "dev", "vguest0");
        ip("addr", "add", `${guestGateway.ipv6}/64`, "dev", "vguest0", "nodad");
        ip("link", "set", "vguest0", "up");
        this.#guestIp("route", "add", "default", "via", guestGateway.ipv4);
        this.#guestIp("-6", "route", "add", "default", "via", guestGateway.ipv6);
        const gatewayMac = Wire.macOf(ip, "vguest0");
        for (const address of Object.values(guestGateway)) {
            this.#guestIp("neigh", "replace", address, "lladdr", gatewayMac, "dev", "guest0",
                          "nud", "permanent");
        }
        // The box answers the guest through the host.
        this.#make(() => boxIp("route", "replace", "192.0.2.0/24", "via", "192.168.100.2"),
                   () => boxIp("route", "delete", "192.0.2.0/24"));
        this.#make(() => boxIp("-6", "route", "replace", "fd00:200::/64", "via", sources.host.ipv6),
                   () => boxIp("-6", "route", "delete", "fd00:200::/64"));
        this.#setSysctl("ipv4/ip_forward", "1");
        this.#setSysctl("ipv6/conf/all/forwarding", "1");
    }

    // tcpdump on the box's end of the link, for packets arriving there: towards the outside, and
    // UDP towards the box itself (the markers). One line each, "IP[6] SRC.PORT > DST.PORT: UDP,
    // length N" or "... tcp N".
    async #listen() {
        const filter = "(udp or tcp) and (dst net 198.51.100.0/24 or dst net 2001:db8:1::/64) " +
                       "or (udp and dst host 192.168.100.1)";
        const listener = spawn("ip", ["netns", "exec", boxNamespace, "setpriv", "--pdeathsig", "KILL",
                                      "tcpdump", "-i", "box0", "-Q", "in", "-n", "-l", "-q", "-t",
                                      "--immediate-mode", filter],
                               { stdio: ["ignore", "pipe", "pipe"] });
        // A test file that never closes the wire still ends when its tests do; its exit then
        // takes the wire down.
        for (const handle of [listener, listener.stdout, listener.stderr]) handle.unref();
        this.#undo.push(() => listener.kill("SIGKILL"));
        createInterface({ input: listener.stdout }).on("line", (line) => {
            const packet = /^IP6? (\S+)\.(\d+) > (\S+)\.(\d+): (UDP|tcp)\b/.exec(line);
            if (!packet) return;
            const [, source, , destination, port, proto] = packet;
            this.#arrivals.set(`${proto.toLowerCase()} ${destination} ${port}`, source);
        });
        let errors = "";
        let listening = false;
        createInterface({ input: listener.stderr }).on("line", (line) => {
            errors += `${line}\n`;
            if (line.startsWith("listening on box0")) listening = true;
        });
        await poll("the packet listener", () => {
            if (listener.exitCode !== null) throw new Error(`tcpdump ended: ${errors}`);
            return listening;
        });
    }

    // Which of the four probes sent from `from` ("host" or "guest") arrived at the box's end of
    // the link: {udp4, tcp4, udp6, tcp6}. Throws when the marker does not arrive (the sender
    // cannot reach the box at all, so nothing can be said) or when a probe arrives from another
    // address than the sender's (rewritten on the way, so not the packet the test thinks).
    async probe(from = "host") {
        const source = sources[from];
        if (!source) throw new Error(`no probe from ${from}`);
        const port = this.#nextPort;
        this.#nextPort = this.#nextPort >= 59900 ? 20000 : this.#nextPort + 5;
        const probes = [["udp4", "udp", outside.ipv4], ["tcp4", "tcp", outside.ipv4],
                        ["udp6", "udp", outside.ipv6], ["tcp6", "tcp", outside.ipv6]]
            .map(([name, proto, address], i) => ({ name, proto, address, port: port + i }));
        const marker = { address: boxAddress.ipv4, port: port + 4 };
        const plan = JSON.stringify({ probes, marker });
        const sender = ["taskset", "-c", firstProcessor, process.execPath, probeProgram, plan];
        if (from === "guest") await run("nsenter", this.guestCommand(sender[0], sender.slice(1)));
        else await run(sender[0], sender.slice(1));
        await poll(`the probe's marker from the ${from} at the box`,
                   () => this.#arrivals.has(`udp ${marker.address} ${marker.port}`),
                   { interval: 20 });
        const result = {};
        for (const { name, proto, address, port: probePort } of probes) {
            const arrivedFrom = this.#arrivals.get(`${proto} ${address} ${probePort}`);
            const expected = name.endsWith("6") ? source.ipv6 : source.ipv4;
            if (arrivedFrom !== undefined && arrivedFrom !== expected) {
                throw new Error(`${name} from the ${from} arrived from ${arrivedFrom}, not ${expected}`);
            }
            result[name] = arrivedFrom !== undefined;
        }
        return result;
    }

    close() {
        for (const undo of this.#undo.reverse()) {
            try {
                undo();
            } catch {
                // already gone
            }
        }
        this.#undo = [];
    }
}

let wire = null;
let opening = null;

// Takes the wire down; the next use makes it again.
export function closeWire() {
    wire?.close();
    wire = null;
    opening = null;
}

// The wire, made on first use.
export function openWire() {
    if (!opening) {
        wire = new Wire();
        opening = wire.open().then(() => wire, (error) => {
            wire = null;
            opening = null;
            throw error;
        });
    }
    return opening;
}
process.once("exit", closeWire);

export async function probe(from = "host") {
    return (await openWire()).probe(from);
}

// Runs a program in the guest's namespace; resolves with its standard output.
export async function runInGuest(program, ...args) {
    const opened = await openWire();
    return (await run("nsenter", opened.guestCommand(program, args))).stdout;
}

// Whether a TCP connection to a server of this process's on loopback opens, IPv4 and IPv6:
// {ipv4, ipv6}. A connection that has not opened within 5 s counts as blocked.
export async function loopbackReached() {
    const reach = (address) => new Promise((resolve) => {
        const server = createServer((socket) => socket.destroy());
        server.listen(0, address, () => {
            const client = connect({ host: address, port: server.address().port, timeout: 5000 });
            const done = (reached) => {
                client.destroy();
                server.close();
                resolve(reached);
            };
            client.once("connect", () => done(true));
            client.once("error", () => done(false));
            client.once("timeout", () => done(false));
        });
    });
    const [ipv4, ipv6] = await Promise.all([reach("127.0.0.1"), reach("::1")]);
    return { ipv4, ipv6 };
}
