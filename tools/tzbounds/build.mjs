// Builds core/repair/tz_index.bin (the zone-boundary index linked into the
// binary) and tests/core/repair/tz_reference.tsv (points with geo-tz's own
// answer) from geo-tz's "zones alike since 1970" data. Run by hand after
// `npm ci` here; never part of a build or of CI.
//
// The index keeps geo-tz's quadtree (same cell splits, same treatment of
// the poles, the antimeridian and the open sea) and refines it: a cell whose
// rings are too many or too wide is split further, each ring clipped to the
// child. Borders are simplified to about 20 m (a border two zones share,
// once, so it stays one line), stored once per cell with the zones on either
// side, on a grid of about 3 m over the cell, as varint deltas: a lookup
// reads at most a few hundred edges.
//
// File layout (little-endian), checked by the reader before any use:
//   0  "PMTZIDX1"
//   8  u32 zone count       12 u32 names offset  (u32 ends[count], then bytes)
//   16 u32 node count       20 u32 nodes offset  (u32 per node; node 0 = root)
//   24 u32 leaves offset    28 u32 leaves size   32 u32 file size
//   node: top 2 bits kind (0 split: first of 4 children, a b c d as geo-tz
//   orders them; 1 open sea; 2 one zone; 3 rings: byte offset in leaves)
//   rings leaf: u8 grid bits; then varints: zones, each zone's index (the
//   order in which they win); chains; per chain its owners (positions in
//   that list), its points, the first point, then zigzag deltas. A point is
//   in a zone when a ray east from it crosses the zone's chains an odd
//   number of times. The grid runs 0..2^bits-1 from the cell's west (south)
//   edge to its east (north) edge.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { find, preCache } from 'geo-tz'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.resolve(here, '../..')
const dataDir = path.join(here, 'node_modules/geo-tz/data')
const index = JSON.parse(fs.readFileSync(path.join(dataDir, 'timezones-1970.geojson.index.json'), 'utf8'))
const dat = fs.readFileSync(path.join(dataDir, 'timezones-1970.geojson.geo.dat'))

const TOLERANCE_M = 20
const MAX_POINTS = 160 // per refined cell
const MAX_SPAN_DEG = 1.5 // widest cell holding rings
const GRID_STEP_M = 3 // at most, in each direction
const M_PER_DEG = 111195

// ---- protobuf and geobuf, decoded here so the index depends only on the data
class Reader {
  constructor(buf, pos = 0, end = buf.length) { this.buf = buf; this.pos = pos; this.end = end }
  varint() {
    let v = 0, mul = 1, b
    do {
      if (this.pos >= this.end) throw new Error('varint past end')
      b = this.buf[this.pos++]
      v += (b & 0x7f) * mul
      mul *= 128
    } while (b & 0x80)
    return v
  }
  svarint() { const v = this.varint(); return v % 2 === 1 ? -(v + 1) / 2 : v / 2 }
  sub() { const len = this.varint(); const r = new Reader(this.buf, this.pos, this.pos + len); this.pos += len; return r }
  string() { const r = this.sub(); return this.buf.toString('utf8', r.pos, r.end) }
  skip(wire) {
    if (wire === 0) this.varint()
    else if (wire === 1) this.pos += 8
    else if (wire === 2) this.sub()
    else if (wire === 5) this.pos += 4
    else throw new Error('wire type ' + wire)
  }
  fields(fn) {
    while (this.pos < this.end) {
      const key = this.varint()
      fn(Math.floor(key / 8), key % 8, this)
    }
  }
}

// Features of one geo-tz cell: [{ tzid, rings: [[[lon, lat] in 1e-6 deg]] }]
function decodeCell(pos, len) {
  const keys = []
  let dim = 2
  const features = []
  new Reader(dat, pos, pos + len).fields((tag, wire, r) => {
    if (tag === 1) keys.push(r.string())
    else if (tag === 2) dim = r.varint()
    else if (tag === 3) r.varint() // precision: coordinates stay integers
    else if (tag === 4) r.sub().fields((t, w, fc) => {
      if (t === 1) features.push(decodeFeature(fc.sub(), keys, dim))
      else fc.skip(w)
    })
    else r.skip(wire)
  })
  return features
}

function decodeFeature(r, keys, dim) {
  const values = []
  const feature = { tzid: null, rings: [] }
  r.fields((tag, wire, f) => {
    if (tag === 1) decodeGeometry(f.sub(), dim, feature.rings)
    else if (tag === 13) {
      let value = null
      f.sub().fields((t, w, v) => { if (t === 1) value = v.string(); else v.skip(w) })
      values.push(value)
    } else if (tag === 14) {
      const p = f.sub()
      while (p.pos < p.end) {
        const k = p.varint(), v = p.varint()
        if (keys[k] === 'tzid') feature.tzid = values[v]
      }
    } else f.skip(wire)
  })
  if (!feature.tzid) throw new Error('feature without tzid')
  return feature
}

function decodeGeometry(r, dim, rings) {
  let type = 0, lengths = null, coords = null
  r.fields((tag, wire, g) => {
    if (tag === 1) type = g.varint()
    else if (tag === 2) { const p = g.sub(); lengths = []; while (p.pos < p.end) lengths.push(p.varint()) }
    else if (tag === 3) { const p = g.sub(); coords = []; while (p.pos < p.end) coords.push(p.svarint()) }
    else if (tag === 4) decodeGeometry(g.sub(), dim, rings)
    else g.skip(wire)
  })
  if (type !== 4 && type !== 5) {
    if (type !== 6) throw new Error('unexpected geometry type ' + type)
    return
  }
  let at = 0
  const ring = (n) => {
    const pts = []
    const prev = new Array(dim).fill(0)
    for (let i = 0; n === null ? at < coords.length : i < n; i++) {
      for (let d = 0; d < dim; d++) prev[d] += coords[at++]
      pts.push([prev[0], prev[1]])
    }
    return pts // open: the closing point is implied
  }
  if (!lengths) rings.push(ring(null))
  else if (type === 4) for (const n of lengths) rings.push(ring(n))
  else {
    let j = 1
    for (let i = 0; i < lengths[0]; i++) {
      for (let k = 0; k < lengths[j]; k++) rings.push(ring(lengths[j + 1 + k]))
      j += lengths[j] + 1
    }
  }
}

// ---- geometry (degrees)
function childBounds(b, q) {
  const c = { ...b }
  if (q === 'a') { c.bottom = b.midLat; c.left = b.midLon }
  else if (q === 'b') { c.bottom = b.midLat; c.right = b.midLon }
  else if (q === 'c') { c.top = b.midLat; c.right = b.midLon }
  else { c.top = b.midLat; c.left = b.midLon }
  c.midLat = (c.top + c.bottom) / 2
  c.midLon = (c.left + c.right) / 2
  return c
}
const ROOT = { top: 89.9999, bottom: -89.9999, left: -179.9999, right: 179.9999, midLat: 0, midLon: 0 }

// Douglas-Peucker on an open line, its ends kept; x scaled by k to metres.
function simplifyLine(line, k) {
  if (line.length < 3) return line
  const xy = line.map(([x, y]) => [x * k * M_PER_DEG, y * M_PER_DEG])
  const keep = new Uint8Array(line.length)
  keep[0] = keep[line.length - 1] = 1
  const stack = [[0, line.length - 1]]
  while (stack.length) {
    const [s, e] = stack.pop()
    let idx = -1, dmax = TOLERANCE_M
    for (let i = s + 1; i < e; i++) {
      const d = segDist(xy[i], xy[s], xy[e])
      if (d > dmax) { dmax = d; idx = i }
    }
    if (idx >= 0) { keep[idx] = 1; stack.push([s, idx], [idx, e]) }
  }
  return line.filter((_, i) => keep[i])
}

// Rings of one geo-tz cell simplified so that a border two zones share is
// simplified once and stays point-identical in both: each ring is cut where
// the set of zones owning its edges changes, and each such arc is simplified
// in one canonical direction.
function simplifyShared(features, b) {
  const key = (p) => p[0] + ',' + p[1]
  const edgeKey = (p, q) => { const a = key(p), c = key(q); return a < c ? a + '|' + c : c + '|' + a }
  const owners = new Map()
  features.forEach((f, fi) => {
    for (const r of f.rings) for (let i = 0; i < r.length; i++) {
      const ek = edgeKey(r[i], r[(i + 1) % r.length])
      const set = owners.get(ek) ?? new Set()
      set.add(fi)
      owners.set(ek, set)
    }
  })
  const sig = (p, q) => [...owners.get(edgeKey(p, q))].sort((x, y) => x - y).join(' ')
  const k = Math.cos((((b.top + b.bottom) / 2) * Math.PI) / 180)
  const arcs = new Map()
  const simplifyArc = (arc) => {
    const fwd = key(arc[0]) + '>' + key(arc[1]) + '>' + key(arc[arc.length - 1]) + '#' + arc.length
    const rev = [...arc].reverse()
    const bwd = key(rev[0]) + '>' + key(rev[1]) + '>' + key(rev[rev.length - 1]) + '#' + arc.length
    if (fwd <= bwd) {
      if (!arcs.has(fwd)) arcs.set(fwd, simplifyLine(arc, k))
      return arcs.get(fwd)
    }
    if (!arcs.has(bwd)) arcs.set(bwd, simplifyLine(rev, k))
    return [...arcs.get(bwd)].reverse()
  }
  return features.map((f) => ({
    name: f.tzid,
    rings: f.rings.map((r) => {
      const n = r.length
      if (n < 3) return []
      const cuts = []
      for (let i = 0; i < n; i++) if (sig(r[(i + n - 1) % n], r[i]) !== sig(r[i], r[(i + 1) % n])) cuts.push(i)
      if (!cuts.length) {
        // One owner set all round: start at the smallest point, as the ring
        // that shares it will.
        let m = 0
        for (let i = 1; i < n; i++) if (key(r[i]) < key(r[m])) m = i
        cuts.push(m)
      }
      const out = []
      for (let c = 0; c < cuts.length; c++) {
        const from = cuts[c], to = cuts[(c + 1) % cuts.length]
        const arc = []
        for (let i = from; ; i = (i + 1) % n) { arc.push(r[i]); if (arc.length > 1 && i === to) break }
        const simple = simplifyArc(arc)
        out.push(...simple.slice(0, -1))
      }
      return out
    }).filter((r) => r.length >= 3),
  }))
}

function segDist(p, a, b) {
  const dx = b[0] - a[0], dy = b[1] - a[1]
  const len2 = dx * dx + dy * dy
  let t = len2 ? ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2 : 0
  t = Math.max(0, Math.min(1, t))
  return Math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy)
}

// Sutherland-Hodgman against an axis-aligned cell; rings keep even-odd parity.
function clip(ring, b) {
  const planes = [
    [(p) => p[0] >= b.left, (p, q) => cut(p, q, 0, b.left)],
    [(p) => p[0] <= b.right, (p, q) => cut(p, q, 0, b.right)],
    [(p) => p[1] >= b.bottom, (p, q) => cut(p, q, 1, b.bottom)],
    [(p) => p[1] <= b.top, (p, q) => cut(p, q, 1, b.top)],
  ]
  let out = ring
  for (const [inside, at] of planes) {
    const src = out
    out = []
    for (let i = 0; i < src.length; i++) {
      const p = src[i], q = src[(i + 1) % src.length]
      const pin = inside(p), qin = inside(q)
      if (pin) out.push(p)
      if (pin !== qin) out.push(at(p, q))
    }
    if (out.length < 3) return []
  }
  return out
}
function cut(p, q, axis, v) {
  const t = (v - p[axis]) / (q[axis] - p[axis])
  const r = [p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])]
  r[axis] = v
  return r
}

function onBorder(p, q, b) {
  return (p[0] === b.left && q[0] === b.left) || (p[0] === b.right && q[0] === b.right) ||
    (p[1] === b.bottom && q[1] === b.bottom) || (p[1] === b.top && q[1] === b.top)
}
function hasInnerEdge(rings, b) {
  for (const r of rings) for (let i = 0; i < r.length; i++) if (!onBorder(r[i], r[(i + 1) % r.length], b)) return true
  return false
}
function contains(rings, x, y) {
  let inside = false
  for (const r of rings) {
    for (let i = 0, j = r.length - 1; i < r.length; j = i++) {
      const [xi, yi] = r[i], [xj, yj] = r[j]
      if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside
    }
  }
  return inside
}

// ---- the tree
const zoneNames = []
const zoneIds = new Map()
function zoneId(name) {
  if (!zoneIds.has(name)) { zoneIds.set(name, zoneNames.length); zoneNames.push(name) }
  return zoneIds.get(name)
}

const nodes = [] // { kind, value } or { kind: 'split', children: [] }
const leafChunks = []
let leafBytes = 0
const stats = { points: 0, ringLeaves: 0, zoneLeaves: 0, seaLeaves: 0 }

function seaNode() { stats.seaLeaves++; return { kind: 1, value: 0 } }
function zoneNode(name) { stats.zoneLeaves++; return { kind: 2, value: zoneId(name) } }

// zones: [{ name, rings }] in geo-tz's order, rings in degrees already inside b.
function refine(zones, b, depth) {
  const live = []
  for (const z of zones) {
    if (!z.rings.length) continue
    if (!hasInnerEdge(z.rings, b)) {
      // The zone covers the whole cell or none of it; later zones never win.
      if (contains(z.rings, b.midLon, b.midLat)) {
        if (!live.length) return zoneNode(z.name)
        live.push({ name: z.name, rings: [[[b.left, b.bottom], [b.right, b.bottom], [b.right, b.top], [b.left, b.top]]] })
        break
      }
      continue
    }
    live.push(z)
  }
  if (!live.length) return seaNode()
  const points = live.reduce((n, z) => n + z.rings.reduce((m, r) => m + r.length, 0), 0)
  const span = Math.max(b.top - b.bottom, b.right - b.left)
  if ((points > MAX_POINTS || span > MAX_SPAN_DEG) && depth < 30) {
    return {
      kind: 0,
      children: ['a', 'b', 'c', 'd'].map((q) => {
        const c = childBounds(b, q)
        return refine(live.map((z) => ({ name: z.name, rings: z.rings.map((r) => clip(r, c)).filter((r) => r.length >= 3) })), c, depth + 1)
      }),
    }
  }
  // On a grid of about 2 m over the cell: ring points as varint deltas.
  const spanM = Math.max((b.top - b.bottom) * M_PER_DEG, (b.right - b.left) * M_PER_DEG * Math.cos((Math.min(Math.abs(b.top), Math.abs(b.bottom)) * Math.PI) / 180))
  const bits = Math.max(1, Math.min(24, Math.ceil(Math.log2(spanM / GRID_STEP_M))))
  const steps = 2 ** bits - 1
  const gx = (x) => Math.round(((x - b.left) / (b.right - b.left)) * steps)
  const gy = (y) => Math.round(((y - b.bottom) / (b.top - b.bottom)) * steps)
  const bytes = [bits]
  const varint = (v) => { while (v >= 128) { bytes.push((v & 127) | 128); v = Math.floor(v / 128) } bytes.push(v) }
  const zigzag = (v) => varint(v < 0 ? -2 * v - 1 : 2 * v)
  // Each grid edge once, with the zones whose rings hold it an odd number of
  // times: a lookup toggles those zones' parity when its ray crosses it.
  const edges = new Map()
  live.forEach((z, slot) => {
    for (const r of z.rings) {
      const q = r.map(([x, y]) => [gx(x), gy(y)])
      for (let i = 0; i < q.length; i++) {
        const p1 = q[i], p2 = q[(i + 1) % q.length]
        if (p1[0] === p2[0] && p1[1] === p2[1]) continue
        const k1 = p1[0] + ',' + p1[1], k2 = p2[0] + ',' + p2[1]
        const ek = k1 < k2 ? k1 + '|' + k2 : k2 + '|' + k1
        stats.edges = (stats.edges ?? 0) + 1
        const e = edges.get(ek) ?? { a: k1 < k2 ? p1 : p2, b: k1 < k2 ? p2 : p1, owners: new Map() }
        e.owners.set(slot, (e.owners.get(slot) ?? 0) ^ 1)
        edges.set(ek, e)
      }
      stats.points += r.length
    }
  })
  // Chains: edges of one owner set joined end to end.
  const groups = new Map()
  for (const e of edges.values()) {
    const own = [...e.owners].filter(([, odd]) => odd).map(([s]) => s).sort((x, y) => x - y)
    if (!own.length) continue
    const g = own.join(' ')
    if (!groups.has(g)) groups.set(g, { own, list: [] })
    groups.get(g).list.push(e)
  }
  const chains = []
  for (const { own, list } of groups.values()) {
    const at = new Map()
    const pk = (p) => p[0] + ',' + p[1]
    list.forEach((e, i) => { for (const p of [e.a, e.b]) { const k2 = pk(p); if (!at.has(k2)) at.set(k2, []); at.get(k2).push(i) } })
    const used = new Uint8Array(list.length)
    const next = (p) => { for (const i of at.get(pk(p))) if (!used[i]) return i; return -1 }
    for (let i = 0; i < list.length; i++) {
      if (used[i]) continue
      used[i] = 1
      const line = [list[i].a, list[i].b]
      for (let j; (j = next(line[line.length - 1])) >= 0;) {
        used[j] = 1
        const e = list[j]
        line.push(pk(e.a) === pk(line[line.length - 1]) ? e.b : e.a)
      }
      for (let j; (j = next(line[0])) >= 0;) {
        used[j] = 1
        const e = list[j]
        line.unshift(pk(e.a) === pk(line[0]) ? e.b : e.a)
      }
      chains.push({ own, line })
    }
  }
  varint(live.length)
  for (const z of live) varint(zoneId(z.name))
  varint(chains.length)
  stats.unique = (stats.unique ?? 0) + edges.size; stats.chains = (stats.chains ?? 0) + chains.length
  for (const { own, line } of chains) {
    varint(own.length)
    for (const s of own) varint(s)
    varint(line.length)
    let px = 0, py = 0
    line.forEach(([qx, qy], i) => {
      if (i === 0) { varint(qx); varint(qy) } else { zigzag(qx - px); zigzag(qy - py) }
      px = qx; py = qy
    })
  }
  const chunk = Buffer.from(bytes)
  const node = { kind: 3, value: leafBytes }
  leafChunks.push(chunk)
  leafBytes += chunk.length
  stats.ringLeaves++
  return node
}

// geo-tz cut its rings at its cells' borders, rounded to 1e-6 degree: put
// those points back on the border so a cell that one zone fills is seen so.
function snap([x, y], b) {
  const near = (v, e) => Math.abs(v - e) < 2e-6
  if (near(x, b.left)) x = b.left
  else if (near(x, b.right)) x = b.right
  if (near(y, b.bottom)) y = b.bottom
  else if (near(y, b.top)) y = b.top
  return [x, y]
}

function fromGeoTz(data, b) {
  if (!data) return seaNode()
  if (Array.isArray(data)) return zoneNode(index.timezones[data[0]])
  if (data.pos >= 0 && data.len) {
    const features = decodeCell(data.pos, data.len).map((f) => ({
      tzid: f.tzid,
      rings: f.rings.map((r) => r.map(([x, y]) => snap([x / 1e6, y / 1e6], b))),
    }))
    const zones = simplifyShared(features, b).map((z) => ({
      name: z.name,
      rings: z.rings.map((r) => clip(r, b)).filter((r) => r.length >= 3),
    }))
    return refine(zones, b, 0)
  }
  return { kind: 0, children: ['a', 'b', 'c', 'd'].map((q) => fromGeoTz(data[q], childBounds(b, q))) }
}

const tree = { kind: 0, children: ['a', 'b', 'c', 'd'].map((q) => fromGeoTz(index.lookup[q], childBounds(ROOT, q))) }

// Breadth-first, so every split's children are consecutive and after it.
const flat = [tree]
for (let i = 0; i < flat.length; i++) {
  const n = flat[i]
  if (n.kind === 0) { n.value = flat.length; flat.push(...n.children) }
}
if (flat.length >= 1 << 30 || leafBytes >= 1 << 30) throw new Error('index too large')

const nameBytes = zoneNames.map((n) => Buffer.from(n, 'utf8'))
const namesSize = 4 * zoneNames.length + nameBytes.reduce((s, b) => s + b.length, 0)
const headerSize = 36
const namesOff = headerSize
const nodesOff = (namesOff + namesSize + 3) & ~3
const leavesOff = nodesOff + 4 * flat.length
const total = leavesOff + leafBytes
const out = Buffer.alloc(total)
out.write('PMTZIDX1', 0, 'latin1')
out.writeUInt32LE(zoneNames.length, 8)
out.writeUInt32LE(namesOff, 12)
out.writeUInt32LE(flat.length, 16)
out.writeUInt32LE(nodesOff, 20)
out.writeUInt32LE(leavesOff, 24)
out.writeUInt32LE(leafBytes, 28)
out.writeUInt32LE(total, 32)
let end = 0
let at = namesOff + 4 * zoneNames.length
nameBytes.forEach((b, i) => { end += b.length; out.writeUInt32LE(end, namesOff + 4 * i); b.copy(out, at); at += b.length })
flat.forEach((n, i) => out.writeUInt32LE(((n.kind << 30) | n.value) >>> 0, nodesOff + 4 * i))
Buffer.concat(leafChunks).copy(out, leavesOff)
fs.writeFileSync(path.join(root, 'core/repair/tz_index.bin'), out)
console.log(`index: ${total} bytes, ${flat.length} nodes, ${zoneNames.length} zones`, stats)

// ---- reference points: geo-tz's first answer and a lower bound of the
// distance to the nearest boundary (the cell's own edges, its border, or a
// meridian splitting the open-sea zones).
let seed = 29
function rand() {
  seed = (seed + 0x6d2b79f5) | 0
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}

const featureCells = []
;(function collect(data, b) {
  if (!data || Array.isArray(data)) return
  if (data.pos >= 0 && data.len) { featureCells.push({ data, b }); return }
  for (const q of ['a', 'b', 'c', 'd']) collect(data[q], childBounds(b, q))
})(index.lookup, ROOT)

const cellCache = new Map()
function cellAt(lat, lon) {
  lat = Math.max(-89.9999, Math.min(89.9999, lat))
  lon = Math.max(-179.9999, Math.min(179.9999, lon))
  let b = ROOT, data = index.lookup
  for (;;) {
    const q = lat >= b.midLat ? (lon >= b.midLon ? 'a' : 'b') : lon < b.midLon ? 'c' : 'd'
    b = childBounds(b, q)
    data = data[q]
    if (!data || Array.isArray(data)) return { b, rings: [] }
    if (data.pos >= 0 && data.len) {
      if (!cellCache.has(data.pos)) cellCache.set(data.pos, decodeCell(data.pos, data.len).flatMap((f) => f.rings.map((r) => r.map(([x, y]) => [x / 1e6, y / 1e6]))))
      return { b, rings: cellCache.get(data.pos) }
    }
  }
}

function boundaryDistance(lat, lon) {
  const { b, rings } = cellAt(lat, lon)
  const k = Math.cos((lat * Math.PI) / 180) * M_PER_DEG
  let d = Math.min((lat - b.bottom) * M_PER_DEG, (b.top - lat) * M_PER_DEG, (lon - b.left) * k, (b.right - lon) * k)
  const sea = Math.abs(((lon + 7.5) % 15 + 15) % 15 - 15 / 2) // distance to the nearest x*15+7.5 meridian
  d = Math.min(d, (7.5 - sea) * k)
  const p = [lon * k, lat * M_PER_DEG]
  for (const r of rings) {
    for (let i = 0; i < r.length; i++) {
      const a = r[i], c = r[(i + 1) % r.length]
      d = Math.min(d, segDist(p, [a[0] * k, a[1] * M_PER_DEG], [c[0] * k, c[1] * M_PER_DEG]))
    }
  }
  return Math.max(0, d)
}

preCache()
const rows = ['# lat\tlon\tgeo-tz zone (its first)\tmetres to the nearest boundary, at least']
function addPoint(lat, lon) {
  lat = Number(Math.max(-89.99, Math.min(89.99, lat)).toFixed(6))
  lon = Number(Math.max(-179.99, Math.min(179.99, lon)).toFixed(6))
  const zone = find(lat, lon)[0] ?? ''
  rows.push(`${lat.toFixed(6)}\t${lon.toFixed(6)}\t${zone}\t${Math.floor(boundaryDistance(lat, lon))}`)
}
for (let i = 0; i < 3000; i++) addPoint(Math.asin(2 * rand() - 1) * (180 / Math.PI), rand() * 360 - 180)
for (let i = 0; i < 3000; i++) {
  const { b } = featureCells[Math.floor(rand() * featureCells.length)]
  addPoint(b.bottom + rand() * (b.top - b.bottom), b.left + rand() * (b.right - b.left))
}
for (let i = 0; i < 4000; i++) {
  const { data } = featureCells[Math.floor(rand() * featureCells.length)]
  const rings = decodeCell(data.pos, data.len).flatMap((f) => f.rings)
  const r = rings[Math.floor(rand() * rings.length)]
  const [x, y] = r[Math.floor(rand() * r.length)]
  addPoint(y / 1e6 + (rand() - 0.5) * 0.01, x / 1e6 + (rand() - 0.5) * 0.01)
}
fs.writeFileSync(path.join(root, 'tests/core/repair/tz_reference.tsv'), rows.join('\n') + '\n')
console.log(`reference points: ${rows.length - 1}`)
