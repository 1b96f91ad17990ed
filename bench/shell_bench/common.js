// What every part of the shell benchmark shares: the subjects, the screen's geometry, the
// build's files and a few helpers.
'use strict';

const path = require('node:path');

const repo = path.resolve(__dirname, '../..');
// The entry point, which the benchmark starts again in its other roles.
const entry = path.join(__dirname, 'run');
const kinds = ['veydra-app', 'floor', 'floor-page', 'chromium'];
// scripts/with-display's screen, and the program's main window (src/config.hpp) centred on
// it; the floors and Chromium get the same.
const screenSize = {width: 1024, height: 768};
const mainWindow = {width: 480, height: 680};
const windowOrigin = [(screenSize.width - mainWindow.width) >> 1,
                      (screenSize.height - mainWindow.height) >> 1];
// The page's background (ui/style.css, --bg): the first paint is when the window shows it.
const pageBackground = [5, 5, 5];

// Milliseconds on the monotonic clock, which every process on the machine shares.
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function fail(message) {
  console.error(`shell_bench: ${message}`);
  process.exit(1);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil(fraction * sorted.length) - 1)];
}

function paths(build) {
  return {
    app: path.join(build, 'src/veydra-app'),
    floor: path.join(build, 'bench/floor_webview'),
    floorPage: path.join(build, 'bench/floor_page'),
    sim: path.join(build, 'tools/box-sim/veydra-box-sim'),
    page: path.join(build, 'ui/page'),
  };
}

module.exports = {repo, entry, kinds, screenSize, mainWindow, windowOrigin, pageBackground, now,
                  sleep, fail, median, percentile, paths};
