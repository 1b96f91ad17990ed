// One subject's start and memory: started in the simulated box's namespace, watched on the
// screen until its page paints, measured after 10 s idle.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const {entry, mainWindow, now, paths, repo, sleep, windowOrigin} = require('./common');
const {endSession, exited, freshHome, otherWebKitProcesses, sessionCpuMs, sessionMemory} =
    require('./processes');

const idleMs = 10000;

function subjectCommand(kind, build, home, url) {
  const {app, floor, floorPage, page} = paths(build);
  if (kind === 'veydra-app') return [app];
  if (kind === 'floor') return [floor];
  if (kind === 'floor-page') return [floorPage, page];
  return ['chromium', `--app=${url}`, '--no-sandbox', '--disable-gpu', '--no-first-run',
          '--disable-background-networking', '--disable-component-update', '--disable-sync',
          `--user-data-dir=${path.join(home, 'chromium')}`,
          `--window-size=${mainWindow.width},${mainWindow.height}`,
          `--window-position=${windowOrigin[0]},${windowOrigin[1]}`];
}

const contentTypes = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
                      '.png': 'image/png'};

// Chromium reads the built page from a static server on the namespace's loopback (the page
// names its files by absolute path, so file:// would not find them).
function servePage(pageDir) {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://x').pathname;
    const file = path.join(pageDir, name === '/' ? 'index.html' : path.normalize(name));
    if (!file.startsWith(pageDir + path.sep) || !fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {'Content-Type': contentTypes[path.extname(file)] ?? 'text/plain'});
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve(`http://127.0.0.1:${server.address().port}/`);
  }));
}

// Role --launch: the subject, with an empty profile, in a session of its own.
async function launch(kind, infoFile, logFile, build) {
  const {home, env} = freshHome();
  const url = kind === 'chromium' ? await servePage(paths(build).page) : null;
  const [program, ...args] = subjectCommand(kind, build, home, url);
  const log = fs.openSync(logFile, 'a');
  const stamp = now();
  const child = childProcess.spawn(program, args, {detached: true, env,
                                                    stdio: ['ignore', log, log]});
  fs.writeFileSync(infoFile, JSON.stringify({stamp, pid: child.pid}));
  let finishing = false;
  const finish = async (status) => {
    if (finishing) return;
    finishing = true;
    await endSession(child.pid);
    fs.rmSync(home, {recursive: true, force: true});
    process.exit(status);
  };
  process.once('SIGTERM', () => finish(0));
  child.once('exit', () => finish(1));  // it should run until told to stop
  child.once('error', (error) => {
    console.error(`cannot start ${program}: ${error.message}`);
    finish(1);
  });
}

async function readInfo(infoFile, limitMs) {
  for (const end = now() + limitMs; now() < end; await sleep(20)) {
    if (fs.existsSync(infoFile)) return JSON.parse(fs.readFileSync(infoFile, 'utf8'));
  }
  return null;
}

function withBox(build, command, options) {
  return childProcess.spawn(
      path.join(repo, 'scripts/with-box'),
      ['--sim-path', paths(build).sim, '--sim', '--state', 'ready', '--', ...command], options);
}

async function measureSubject(screen, build, work, kind, round) {
  if (!(await screen.waitUntilEmpty(10000))) throw new Error('a window is still on the screen');
  const base = path.join(work, `${kind}-${round}`);
  const log = fs.openSync(`${base}.log`, 'a');
  const box = withBox(build, [process.execPath, entry, '--launch', kind, `${base}.json`,
                              `${base}.log`, build], {stdio: ['ignore', log, log]});
  fs.closeSync(log);
  try {
    const {shown, painted} = await screen.waitForPage(30000);
    const info = await readInfo(`${base}.json`, 1000);
    if (painted === null || info === null) {
      throw new Error(`${kind} showed no page within 30 s (its output: ${base}.log)`);
    }
    const cpuMs = sessionCpuMs(info.pid);
    await sleep(idleMs);
    return {shownMs: shown - info.stamp, startMs: painted - info.stamp, cpuMs,
            otherWebKit: await otherWebKitProcesses(info.pid), ...sessionMemory(info.pid)};
  } finally {
    box.kill('SIGTERM');
    await exited(box);
  }
}

module.exports = {launch, withBox, measureSubject};
