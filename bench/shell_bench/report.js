// The report: the medians, the targets against the window showing our page, and the ratios
// to the bare floor and to Chromium for reference.
'use strict';

const fs = require('node:fs');
const os = require('node:os');

const {bridgeCalls} = require('./bridge');
const {kinds, median} = require('./common');
const {kib} = require('./processes');

function machineState() {
  const [one, five] = os.loadavg();
  const available = kib(fs.readFileSync('/proc/meminfo', 'utf8'), 'MemAvailable');
  return `load ${one.toFixed(2)} (1 min), ${five.toFixed(2)} (5 min); ` +
         `${os.cpus().length} cores; ${(available / 1024).toFixed(0)} MiB available`;
}

const mib = (kib) => kib / 1024;
const verdict = (value, limit) => value <= limit ? 'met' : 'MISSED';

// Per subject, the median of each figure over the rounds.
function summarise(runs) {
  const figures = ['shownMs', 'startMs', 'cpuMs', 'pssKib', 'ussKib', 'rssKib'];
  return Object.fromEntries(kinds.map((kind) => [kind, Object.fromEntries(
      figures.map((figure) => [figure, median(runs[kind].map((run) => run[figure]))]))]));
}

// The median over the rounds of one subject's figure divided by another's in the same round:
// steadier than the ratio of the medians when the machine's load changes between rounds.
function pairedRatio(runs, figure, kind, other) {
  return median(runs[kind].map((run, round) => run[figure] / runs[other][round][figure]));
}

function report(runs, bridges, before) {
  const summary = summarise(runs);
  const seconds = (ms) => `${(ms / 1000).toFixed(3)} s`.padStart(13);
  const mibText = (kib) => `${mib(kib).toFixed(1)} MiB`.padStart(13);
  console.log(`\nMachine before: ${before}\nMachine after:  ${machineState()}`);
  console.log(`\nMedians of ${runs[kinds[0]].length} runs each:`);
  console.log('subject          window shown  first paint  CPU to paint  PSS at 10 s' +
              '  USS at 10 s  RSS at 10 s');
  for (const kind of kinds) {
    const s = summary[kind];
    console.log(`${kind.padEnd(14)}${seconds(s.shownMs)}${seconds(s.startMs)}` +
                `${seconds(s.cpuMs).padStart(14)}${mibText(s.pssKib)}${mibText(s.ussKib)}` +
                `${mibText(s.rssKib)}`);
  }
  const others = Math.max(...kinds.flatMap((kind) => runs[kind].map((run) => run.otherWebKit)));
  if (others) {
    console.log(`(up to ${others} WebKit processes of other programs were running: they share ` +
                'library pages with ours and the floors, and lower their PSS)');
  }
  console.log('\nPSS by process (last run):');
  for (const kind of kinds) {
    const parts = Object.entries(runs[kind].at(-1).byName)
        .map(([name, part]) => `${part.count} × ${name} ${mib(part.pssKib).toFixed(1)} MiB`)
        .join(', ');
    console.log(`  ${kind}: ${parts}`);
  }
  const ratio = (figure, other) => {
    const ofMedians = summary['veydra-app'][figure] / summary[other][figure];
    return [ofMedians, pairedRatio(runs, figure, 'veydra-app', other)];
  };
  const ratioText = ([ofMedians, paired]) =>
    `${ofMedians.toFixed(2)} (paired ${paired.toFixed(2)})`;
  const target = (label, value, limit) => console.log(
      `  ${label.padEnd(32)} ${ratioText(value)}, at most ${limit.toFixed(2)}: ` +
      `${verdict(value[0], limit)}`);
  const reference = (label, value) => console.log(`  ${label.padEnd(32)} ${ratioText(value)}`);
  const bridgeMedian = median(bridges.map((b) => b.median));
  const bridgeP99 = median(bridges.map((b) => b.p99));
  const paired = (figure, kind) => pairedRatio(runs, figure, kind, 'floor').toFixed(2);
  console.log('\nTargets, against the window showing our page with nothing behind it (ratio of ' +
              'the medians;\npaired: median of the ratios within a round):');
  target('start, ours / floor-page', ratio('startMs', 'floor-page'), 1.0);
  target('memory, ours / floor-page', ratio('pssKib', 'floor-page'), 1.03);
  console.log(`  ${'bridge median'.padEnd(32)} ${bridgeMedian.toFixed(3)} ms (p99 ` +
              `${bridgeP99.toFixed(3)} ms), at most 0.5 ms: ${verdict(bridgeMedian, 0.5)}`);
  console.log('For reference:');
  reference('CPU to paint, ours / floor-page', ratio('cpuMs', 'floor-page'));
  reference('start, ours / floor', ratio('startMs', 'floor'));
  reference('memory, ours / floor', ratio('pssKib', 'floor'));
  reference('memory, ours / Chromium', ratio('pssKib', 'chromium'));
  console.log('  paired, against the bare floor: floor-page start ' +
              `${paired('startMs', 'floor-page')}, memory ${paired('pssKib', 'floor-page')}; ` +
              `Chromium start ${paired('startMs', 'chromium')}, memory ` +
              `${paired('pssKib', 'chromium')}`);
  console.log(`\nBridge, ${bridgeCalls} sequential calls per session:`);
  bridges.forEach((b, i) => console.log(
      `  session ${i + 1}: median ${b.median.toFixed(3)} ms, p99 ${b.p99.toFixed(3)} ms; ` +
      `mean ${b.edgeMeanMs.toFixed(3)} ms one by one, ${b.meanMs.toFixed(3)} ms in the plain ` +
      `loop (clock step ${b.tickMs.toFixed(3)} ms, ${b.readsPerTick} reads a step, ` +
      `${b.retried} calls timed again)`));
}

// Role --on-display: a warm-up round, then the rounds, subjects taking turns so that the

module.exports = {machineState, mib, report};
