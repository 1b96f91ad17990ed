// The subjects' processes: found by session, measured from /proc, ended by PID.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {repo, sleep} = require('./common');

// Every live process: its PID, name, session and CPU time (its own and its waited-for
// children's, in ms).
function processes() {
  const tick = 1000 / 100;  // USER_HZ
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // gone meanwhile
    }
    // After the name in parentheses: state ppid pgrp session ... utime stime cutime cstime.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') continue;
    const cpu = fields.slice(11, 15).reduce((sum, t) => sum + Number(t), 0) * tick;
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    found.push({pid: Number(entry), name, session: Number(fields[3]), cpuMs: cpu});
  }
  return found;
}

// The processes of a session: a subject is started as a session leader, so this finds its
// helper processes too (the web and network processes, Chromium's zygote and renderers)
// even when one of them has been handed to init.
function sessionProcesses(sid) {
  return processes().filter((p) => p.session === sid);
}

function sessionPids(sid) {
  return sessionProcesses(sid).map((p) => p.pid);
}

function sessionCpuMs(sid) {
  return sessionProcesses(sid).reduce((sum, p) => sum + p.cpuMs, 0);
}

// WebKit processes of other programs on the machine: they share the library pages that PSS
// divides among the processes mapping them, so they lower the PSS of ours and the floor's.
async function otherWebKitProcesses(sid) {
  const {webKitProcessesBesides} = await import(path.join(repo, 'tests/e2e/lib/processes.mjs'));
  return webKitProcessesBesides(new Set(sessionPids(sid)));
}

// A "Field:   123 kB" line of /proc's memory files.
function kib(text, field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text);
  return match ? Number(match[1]) : 0;
}

// PSS, USS (private pages) and RSS summed over the session, with PSS by process name.
function sessionMemory(sid) {
  const total = {pssKib: 0, ussKib: 0, rssKib: 0, byName: {}};
  for (const {pid, name} of sessionProcesses(sid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const pss = kib(rollup, 'Pss');
      total.rssKib += kib(rollup, 'Rss');
      total.ussKib += kib(rollup, 'Private_Clean') + kib(rollup, 'Private_Dirty');
      total.pssKib += pss;
      const part = total.byName[name] ??= {count: 0, pssKib: 0};
      part.count += 1;
      part.pssKib += pss;
    } catch {
      // ended between the listing and the read
    }
  }
  return total;
}

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // already gone
  }
}

// Asks the session's leader to stop, then ends by PID whatever of the session is left.
async function endSession(sid) {
  signal(sid, 'SIGTERM');
  for (let i = 0; i < 40 && sessionPids(sid).length; ++i) await sleep(100);
  for (const pid of sessionPids(sid)) signal(pid, 'SIGKILL');
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null
      ? Promise.resolve()
      : new Promise((resolve) => child.once('exit', resolve));
}

function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'veydra-shell-bench-home.'));
  return {
    home,
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
    },
  };
}

module.exports = {sessionCpuMs, otherWebKitProcesses, kib, sessionMemory, endSession, exited,
                  freshHome};
