// The private screen, read pixel by pixel: when a subject's window shows and when its page
// paints.
'use strict';

const net = require('node:net');

const {fail, now, pageBackground, screenSize, sleep, windowOrigin} = require('./common');

// Points of the window, away from the logo, the title, Chromium's title bar and the language
// buttons, that the page's background covers on the screen the page opens on: the waiting
// screen, which every subject showing our page paints first, before it routes to the dashboard
// (whose cards cover some of these points).
const backgroundPoints = [[20, 200], [460, 200], [240, 420], [20, 600], [460, 560], [240, 560]];
// A point of the page's own content: inside the logo's tile on the screen the page opens on
// (a little low, so that it stays inside below Chromium's title bar). The program's window and
// view paint the page's background before the page paints, so the background alone does not
// tell that the page has painted. The bare floor's tiny page has a tile there too.
const contentPoint = [228, 190];

// Just enough of the X protocol to read single pixels of the root window: a poll costs a
// few hundred microseconds, so polling every few milliseconds hardly competes with the
// subject for the CPU (a screenshot tool would take tens of milliseconds a shot).
class XScreen {
  static open(display) {
    const number = /^:(\d+)/.exec(display ?? '')?.[1];
    if (number === undefined) fail(`cannot read the display number from "${display}"`);
    return new Promise((resolve, reject) => {
      const socket = net.connect(`/tmp/.X11-unix/X${number}`);
      let setup = Buffer.alloc(0);
      const onSetup = (data) => {
        setup = Buffer.concat([setup, data]);
        if (setup.length < 8 || setup.length < 8 + setup.readUInt16LE(6) * 4) return;
        socket.off('data', onSetup);
        if (setup[0] !== 1) return reject(new Error('the X server refused the connection'));
        if (setup[30] !== 0) return reject(new Error('the X server sends big-endian images'));
        const vendorLength = setup.readUInt16LE(24);
        const screen = 40 + Math.ceil(vendorLength / 4) * 4 + 8 * setup[29];
        if (setup.readUInt16LE(screen + 20) !== screenSize.width ||
            setup.readUInt16LE(screen + 22) !== screenSize.height) {
          return reject(new Error('the screen is not the size scripts/with-display makes'));
        }
        resolve(new XScreen(socket, setup.readUInt32LE(screen)));
      };
      socket.on('error', reject);
      socket.on('data', onSetup);
      // Little-endian client, protocol 11.0, no authorisation (the private screen has none).
      const hello = Buffer.from([0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
      socket.on('connect', () => socket.write(hello));
    });
  }

  constructor(socket, root) {
    Object.assign(this, {socket, root, pending: [], buffer: Buffer.alloc(0)});
    socket.on('data', (data) => this.onData(data));
  }

  onData(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    while (this.buffer.length >= 32) {
      const type = this.buffer[0];
      const length = type === 1 ? 32 + this.buffer.readUInt32LE(4) * 4 : 32;
      if (this.buffer.length < length) return;
      const message = this.buffer.subarray(0, length);
      this.buffer = this.buffer.subarray(length);
      if (type <= 1) this.pending.shift()(type === 1 ? message : null);  // reply or error
    }
  }

  // The colours [r, g, b] at the points, null for a point off the screen.
  pixels(points) {
    return Promise.all(points.map(([x, y]) => new Promise((resolve) => {
      const request = Buffer.alloc(20);
      request[0] = 73;  // GetImage
      request[1] = 2;   // ZPixmap
      request.writeUInt16LE(5, 2);
      request.writeUInt32LE(this.root, 4);
      request.writeInt16LE(x, 8);
      request.writeInt16LE(y, 10);
      request.writeUInt16LE(1, 12);
      request.writeUInt16LE(1, 14);
      request.writeUInt32LE(0xffffffff, 16);
      this.pending.push((reply) => {
        if (!reply) return resolve(null);
        const pixel = reply.readUInt32LE(32);
        resolve([(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff]);
      });
      this.socket.write(request);
    })));
  }

  // What the window's area shows: "empty" (the bare black screen), "page" (the page's
  // background and content), or "other" (a window whose page has not painted yet).
  async windowArea() {
    const [x0, y0] = windowOrigin;
    const points = [...backgroundPoints, contentPoint].map(([x, y]) => [x0 + x, y0 + y]);
    const colours = await this.pixels(points);
    const is = (colour) => (c) => c !== null && c.every((v, i) => v === colour[i]);
    if (colours.every(is([0, 0, 0]))) return 'empty';
    const content = colours.pop();
    const painted = colours.every(is(pageBackground)) && content !== null &&
                    !is(pageBackground)(content);
    return painted ? 'page' : 'other';
  }

  // When a window first shows and when the page first paints, polling every 2 ms; null for
  // the page after the limit.
  async waitForPage(limitMs) {
    let shown = null;
    for (const end = now() + limitMs; now() < end; await sleep(2)) {
      const polled = now();
      const area = await this.windowArea();
      if (area !== 'empty') shown ??= polled;
      if (area === 'page') return {shown, painted: polled};
    }
    return {shown, painted: null};
  }

  async waitUntilEmpty(limitMs) {
    for (const end = now() + limitMs; now() < end; await sleep(50)) {
      if ((await this.windowArea()) === 'empty') return true;
    }
    return false;
  }
}

module.exports = {XScreen};
