// Draws the tray discs and the application icon as PNG files next to this script.
//
//   node icons/draw-icons.mjs
//
// The output is deterministic: shapes are signed distance functions evaluated with plain
// arithmetic and sqrt only (no trigonometry, whose last bits may vary between engines), and the
// PNG encoder below has no timestamps or other varying chunks.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

// --- PNG encoding (8-bit RGBA, no interlace) ---

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// Rows go unfiltered (filter type 0): the artwork is flat colour, which deflate packs better
// as repeated pixels than as the residues of any prediction filter.
function encodePng(size, rgba) {
  const stride = size * 4;
  const rows = [];
  for (let y = 0; y < size; y++) {
    rows.push(Buffer.from([0]), rgba.subarray(y * stride, (y + 1) * stride));
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);  // 8 bits per sample, RGBA, deflate, filter method 0, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9, memLevel: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// --- Drawing ---
// Shapes are signed distances in units of the image side (negative inside). A pixel's coverage
// is its centre's distance converted to pixels: a one-pixel-wide linear ramp across the edge.

const clamp01 = (v) => Math.min(1, Math.max(0, v));
const coverage = (distance, size) => clamp01(0.5 - distance * size);

const square = (v) => v * v;
const circle = (cx, cy, r) => (x, y) => Math.sqrt(square(x - cx) + square(y - cy)) - r;

function roundedBox(x0, y0, x1, y1, r) {
  const cx = (x0 + x1) / 2;
  const cy = (y0 + y1) / 2;
  const hx = (x1 - x0) / 2 - r;
  const hy = (y1 - y0) / 2 - r;
  return (x, y) => {
    const qx = Math.abs(x - cx) - hx;
    const qy = Math.abs(y - cy) - hy;
    const outside = Math.sqrt(square(Math.max(qx, 0)) + square(Math.max(qy, 0)));
    return outside + Math.min(Math.max(qx, qy), 0) - r;
  };
}

const union = (...shapes) => (x, y) => Math.min(...shapes.map((s) => s(x, y)));
const intersection = (...shapes) => (x, y) => Math.max(...shapes.map((s) => s(x, y)));
const below = (y0) => (_x, y) => y0 - y;
const leftOf = (x0) => (x, _y) => x - x0;

function hexColour(hex) {
  const v = parseInt(hex.slice(1), 16);
  return [(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff];
}

// Paints layers ({shape, colour}) in order with "over" compositing onto a transparent image.
function render(size, layers) {
  const rgba = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const x = (px + 0.5) / size;
      const y = (py + 0.5) / size;
      let [r, g, b, a] = [0, 0, 0, 0];  // premultiplied, 0..1
      for (const layer of layers) {
        const alpha = coverage(layer.shape(x, y), size);
        if (alpha === 0) continue;
        const [lr, lg, lb] = layer.colour(x, y, size);
        r = (lr / 255) * alpha + r * (1 - alpha);
        g = (lg / 255) * alpha + g * (1 - alpha);
        b = (lb / 255) * alpha + b * (1 - alpha);
        a = alpha + a * (1 - alpha);
      }
      const i = (py * size + px) * 4;
      if (a > 0) {
        rgba[i] = Math.round((r / a) * 255);
        rgba[i + 1] = Math.round((g / a) * 255);
        rgba[i + 2] = Math.round((b / a) * 255);
      }
      rgba[i + 3] = Math.round(a * 255);
    }
  }
  return rgba;
}

const solid = (hex) => {
  const rgb = hexColour(hex);
  return () => rgb;
};

// A disc of one colour filling the square, on a transparent background.
const trayDisc = (hex) => [{ shape: circle(0.5, 0.5, 0.5), colour: solid(hex) }];

// The application mark: a shield with a keyhole on a dark rounded square. The shield's two
// halves differ in shade, like a shield lit from the left.
const BACKGROUND = '#0d1014';
const SHIELD_LIT = '#00e87b';
const SHIELD_SHADE = '#00b862';

function shield() {
  const [left, right, top, shoulder, tip] = [0.22, 0.78, 0.2, 0.45, 0.84];
  // The lower sides are arcs leaving the shoulders vertically and meeting at the tip: each
  // belongs to a circle centred on the shoulder line, radius solved from the tip.
  const halfWidth = (right - left) / 2;
  const drop = tip - shoulder;
  const radius = (halfWidth * halfWidth + drop * drop) / (2 * halfWidth);
  const upper = roundedBox(left, top, right, shoulder + 0.01, 0.05);
  const lower = intersection(
    circle(left + radius, shoulder, radius),
    circle(right - radius, shoulder, radius),
    below(top),
  );
  return union(upper, lower);
}

const keyhole = union(circle(0.5, 0.445, 0.075), roundedBox(0.468, 0.47, 0.532, 0.65, 0.02));

function shieldColour(x, y, size) {
  const lit = hexColour(SHIELD_LIT);
  const shade = hexColour(SHIELD_SHADE);
  const t = coverage(leftOf(0.5)(x, y), size);
  return lit.map((v, i) => v * t + shade[i] * (1 - t));
}

const appIcon = [
  { shape: roundedBox(0.03, 0.03, 0.97, 0.97, 0.2), colour: solid(BACKGROUND) },
  { shape: shield(), colour: shieldColour },
  { shape: keyhole, colour: solid(BACKGROUND) },
];

const images = [
  ['tray-grey.png', 32, trayDisc('#666666')],
  ['tray-orange.png', 32, trayDisc('#FF8800')],
  ['tray-green.png', 32, trayDisc('#00FF88')],
  ['app-32.png', 32, appIcon],
  ['app-128.png', 128, appIcon],
  ['app-256.png', 256, appIcon],
  ['app-1024.png', 1024, appIcon],
];

for (const [name, size, layers] of images) {
  const png = encodePng(size, render(size, layers));
  writeFileSync(new URL(name, import.meta.url), png);
  console.log(`${name}: ${size}x${size}, ${png.length} bytes`);
}
