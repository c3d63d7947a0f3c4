// Draws the application icons into public/. Run with `node tools/make-icons.mjs`
// after changing the mark; the outputs are committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const out = new URL('../public/', import.meta.url);
const bg = [0x1f, 0x23, 0x35];
const fg = [0x7a, 0xa2, 0xf7];
const dot = [0x9e, 0xce, 0x6a];

// Signed distance to a rounded box centred at (cx, cy) with half sizes (hw, hh) and radius r.
function box(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}

// The mark on a unit square: a rounded tile, a "T" of two bars, a dot at the stem's foot.
function shade(u, v, rounded) {
  const layers = [];
  layers.push([rounded ? box(u, v, 0.5, 0.5, 0.5, 0.5, 0.22) : -1, bg]);
  layers.push([Math.min(box(u, v, 0.5, 0.3, 0.27, 0.07, 0.05), box(u, v, 0.5, 0.53, 0.075, 0.27, 0.05)), fg]);
  layers.push([Math.hypot(u - 0.72, v - 0.74) - 0.075, dot]);
  return layers;
}

function render(size, rounded) {
  const px = Buffer.alloc(size * size * 4);
  const aa = 1 / size;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const u = (x + 0.5) / size;
      const v = (y + 0.5) / size;
      let rgb = [0, 0, 0];
      let a = 0;
      for (const [d, col] of shade(u, v, rounded)) {
        const cov = Math.min(1, Math.max(0, 0.5 - d / aa));
        rgb = rgb.map((c, i) => c * (1 - cov) + col[i] * cov);
        a = a * (1 - cov) + cov;
      }
      const o = (y * size + x) * 4;
      // Colours were blended over black: un-premultiply for the PNG.
      px[o] = a ? Math.round(rgb[0] / a) : 0;
      px[o + 1] = a ? Math.round(rgb[1] / a) : 0;
      px[o + 2] = a ? Math.round(rgb[2] / a) : 0;
      px[o + 3] = Math.round(a * 255);
    }
  }
  return px;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(size, rounded) {
  const px = render(size, rounded);
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) px.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
function ico(sizes) {
  const images = sizes.map((s) => png(s, true));
  const head = Buffer.alloc(6 + 16 * sizes.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(sizes.length, 4);
  let offset = head.length;
  sizes.forEach((s, i) => {
    const e = 6 + 16 * i;
    head[e] = s >= 256 ? 0 : s;
    head[e + 1] = s >= 256 ? 0 : s;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(images[i].length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([head, ...images]);
}

const write = (name, data) => writeFileSync(new URL(name, out), data);
write('favicon-96x96.png', png(96, true));
write('apple-touch-icon.png', png(180, false));
write('web-app-manifest-192x192.png', png(192, false));
write('web-app-manifest-512x512.png', png(512, false));
write('tarnwick-icon-1024.png', png(1024, true));
write('favicon.ico', ico([16, 32, 48]));
write(
  'favicon.svg',
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">
  <rect width="100" height="100" rx="22" fill="#1f2335"/>
  <rect x="23" y="23" width="54" height="14" rx="5" fill="#7aa2f7"/>
  <rect x="42.5" y="26" width="15" height="54" rx="5" fill="#7aa2f7"/>
  <circle cx="72" cy="74" r="7.5" fill="#9ece6a"/>
</svg>
`,
);
