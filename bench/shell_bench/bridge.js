// The bridge round trip: calls from the page to the back end and back, timed in the page
// under WebDriver.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');

const {entry, fail, median, paths, percentile, sleep} = require('./common');
const {exited, freshHome} = require('./processes');
const {withBox} = require('./subject');

const bridgeCalls = 1000;

// Run in the page by WebDriver. First the plain loop of calls, whose total gives the mean;
// then the calls one by one. WebKit's performance.now() moves in whole milliseconds, so each
// call starts just after a tick, and the part of the millisecond still to come when it ends is
// found by counting clock reads until the next tick (where the next call starts), against the
// reads a whole tick holds. A call next to a wait for a tick that took longer than a tick (the
// page was put off the CPU) is timed again.
const roundTripScript = `
const done = arguments[arguments.length - 1];
const handler = window.webkit.messageHandlers.veydra;
const message = JSON.stringify({command: "is_kill_switch_enabled", args: {}});
const untilNextTick = () => {
  const tick = performance.now();
  let reads = 0;
  while (performance.now() === tick) ++reads;
  return {reads, waited: performance.now() - tick};
};
(async () => {
  for (let i = 0; i < 50; ++i) await handler.postMessage(message);
  const loopStart = performance.now();
  for (let i = 0; i < ${bridgeCalls}; ++i) await handler.postMessage(message);
  const meanMs = (performance.now() - loopStart) / ${bridgeCalls};
  untilNextTick();
  const ticks = Array.from({length: 101}, untilNextTick);
  const tickMs = Math.min(...ticks.map((t) => t.waited));
  const late = (t) => t.waited > tickMs * 1.5;
  const whole = ticks.filter((t) => !late(t)).map((t) => t.reads).sort((a, b) => a - b);
  const readsPerTick = whole[whole.length >> 1];
  const times = [];
  let retried = 0;
  for (let aligned = !late(untilNextTick()); times.length < ${bridgeCalls};) {
    const start = performance.now();
    await handler.postMessage(message);
    const end = performance.now();
    const rest = untilNextTick();
    if (aligned && !late(rest)) {
      times.push(end - start + tickMs * (1 - rest.reads / readsPerTick));
    } else {
      ++retried;
    }
    aligned = !late(rest);
  }
  done({meanMs, tickMs, readsPerTick, retried, times});
})().catch((error) => done({error: String(error)}));`;

async function webDriver(base, method, route, body) {
  const response = await fetch(`${base}${route}`, {
    method,
    headers: {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Role --bridge: one WebDriver session with the program; prints its timings as JSON.
async function bridge(build) {
  const {home, env} = freshHome();
  const port = await freePort();
  const driver = childProcess.spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'],
                                    {env, stdio: 'ignore'});
  const base = `http://127.0.0.1:${port}`;
  try {
    for (let i = 0; ; ++i) {
      try {
        await webDriver(base, 'GET', '/status');
        break;
      } catch (error) {
        if (i === 100) throw error;
        await sleep(50);
      }
    }
    const session = await webDriver(base, 'POST', '/session', {capabilities: {alwaysMatch: {
      'webkitgtk:browserOptions': {binary: paths(build).app, args: ['--automation']},
      timeouts: {pageLoad: 30000, script: 120000},
    }}});
    const route = `/session/${session.sessionId}`;
    const ready = 'return document.readyState === "complete" && ' +
                  '!!window.webkit?.messageHandlers?.veydra';
    for (let i = 0; !(await webDriver(base, 'POST', `${route}/execute/sync`,
                                      {script: ready, args: []})); ++i) {
      if (i === 300) throw new Error('the page did not load');
      await sleep(50);
    }
    const result = await webDriver(base, 'POST', `${route}/execute/async`,
                                   {script: roundTripScript, args: []});
    await webDriver(base, 'DELETE', route);
    if (result.error) throw new Error(`in the page: ${result.error}`);
    process.stdout.write(JSON.stringify(result));
  } finally {
    driver.kill('SIGTERM');
    await exited(driver);
    fs.rmSync(home, {recursive: true, force: true});
  }
}

function measureBridge(build) {
  const box = withBox(build, [process.execPath, entry, '--bridge', build],
                      {stdio: ['ignore', 'pipe', 'inherit']});
  let output = '';
  box.stdout.on('data', (data) => output += data);
  return exited(box).then(() => {
    if (box.exitCode !== 0) fail('the bridge measurement failed');
    const {meanMs, tickMs, readsPerTick, retried, times} = JSON.parse(output);
    return {median: median(times), p99: percentile(times, 0.99), meanMs, tickMs, readsPerTick,
            retried, edgeMeanMs: times.reduce((sum, t) => sum + t, 0) / times.length};
  });
}

module.exports = {bridgeCalls, bridge, measureBridge};
