// Builds core/cards/world_outline.inc, the land outline the life map draws
// under its dots, from Natural Earth's 1:110m land as world-atlas ships it
// (TopoJSON). Run by hand after `npm ci` here; never part of a build or of
// CI. The output is the same bytes on every run for a given package version.
//
// The plane is 360 × 141: x = longitude + 180, y = 84 − latitude, with at
// most one decimal. Antarctica (every ring south of 60° S) is left out. Each
// ring becomes one closed outline "M x yL x y…Z"; points that round onto
// their predecessor are dropped, and so are rings left with fewer than three.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.resolve(here, '../..')
const source = path.join(here, 'node_modules/world-atlas/land-110m.json')
const out = path.join(root, 'core/cards/world_outline.inc')

const kWidth = 360
const kHeight = 141

function fail(message) {
  console.error(message)
  process.exit(1)
}

const topo = JSON.parse(fs.readFileSync(source, 'utf8'))
if (topo.type !== 'Topology' || !topo.transform) fail('not a quantized TopoJSON topology')
const [sx, sy] = topo.transform.scale
const [tx, ty] = topo.transform.translate

// Arcs are delta-encoded in quantized units.
const arcs = topo.arcs.map((arc) => {
  let x = 0
  let y = 0
  return arc.map(([dx, dy]) => {
    x += dx
    y += dy
    return [x * sx + tx, y * sy + ty]
  })
})

// A ring's points from its arc indexes; ~i is arc i reversed. Consecutive
// arcs share their joining point, which is kept once.
function ring(indexes) {
  const points = []
  for (const i of indexes) {
    const arc = i >= 0 ? arcs[i] : arcs[~i].slice().reverse()
    if (!arc) fail(`no arc ${i}`)
    points.push(...(points.length ? arc.slice(1) : arc))
  }
  return points
}

// Longitudes made continuous: no step between neighbours exceeds 180°.
function unwrap(points) {
  const out = [points[0].slice()]
  for (let i = 1; i < points.length; i++) {
    let [lon, lat] = points[i]
    const prev = out[i - 1][0]
    while (lon - prev > 180) lon -= 360
    while (lon - prev < -180) lon += 360
    out.push([lon, lat])
  }
  return out
}

// The part of a ring on one side of a vertical line (Sutherland-Hodgman; a
// strip is convex, so clipping by its two sides gives the ring inside it).
function clipSide(points, inside, cutX) {
  const out = []
  for (let i = 0; i < points.length; i++) {
    const cur = points[i]
    const prev = points[(i + points.length - 1) % points.length]
    const at = () => {
      const t = (cutX - prev[0]) / (cur[0] - prev[0])
      return [cutX, prev[1] + t * (cur[1] - prev[1])]
    }
    if (inside(cur)) {
      if (!inside(prev)) out.push(at())
      out.push(cur)
    } else if (inside(prev)) {
      out.push(at())
    }
  }
  return out
}

// The ring's parts inside -180..180, each shifted back into that range.
function splitAtAntimeridian(points) {
  const ring = unwrap(points)
  const lons = ring.map(([lon]) => lon)
  if (Math.min(...lons) >= -180 && Math.max(...lons) <= 180) return [points]
  const parts = []
  for (const shift of [-360, 0, 360]) {
    let part = ring.map(([lon, lat]) => [lon + shift, lat])
    part = clipSide(part, ([lon]) => lon >= -180, -180)
    part = clipSide(part, ([lon]) => lon <= 180, 180)
    if (part.length >= 3) parts.push(part)
  }
  return parts
}

// One decimal at most, half away from zero on the tenths.
function tenths(v) {
  return Math.sign(v) * Math.round(Math.abs(v) * 10)
}
function text(t) {
  return t % 10 === 0 ? String(t / 10) : (t / 10).toFixed(1)
}

const land = topo.objects.land
if (!land || land.type !== 'GeometryCollection') fail('no land collection')
const outlines = []
let pointCount = 0
for (const geometry of land.geometries) {
  const polygons = geometry.type === 'MultiPolygon' ? geometry.arcs : geometry.type === 'Polygon' ? [geometry.arcs] : []
  for (const polygon of polygons) {
    for (const indexes of polygon) {
      for (const lonLat of splitAtAntimeridian(ring(indexes))) {
        if (lonLat.every(([, lat]) => lat < -60)) continue
        const pts = []
        for (const [lon, lat] of lonLat) {
          const x = tenths(lon + 180)
          const y = tenths(84 - lat)
          if (x < 0 || x > kWidth * 10 || y < 0 || y > kHeight * 10) fail(`point outside the plane: ${lon} ${lat}`)
          const last = pts[pts.length - 1]
          if (last && last[0] === x && last[1] === y) continue
          pts.push([x, y])
        }
        while (pts.length > 1 && pts[0][0] === pts[pts.length - 1][0] && pts[0][1] === pts[pts.length - 1][1]) pts.pop()
        if (pts.length < 3) continue
        pointCount += pts.length
        outlines.push(
          pts.map(([x, y], k) => `${k === 0 ? 'M' : 'L'}${text(x)} ${text(y)}`).join('') + 'Z',
        )
      }
    }
  }
}

// Adjacent C++ string literals, one outline a line; the text has no quote
// or backslash to escape.
const header =
  '// Written by tools/world_outline/build.mjs from world-atlas land-110m\n' +
  '// (Natural Earth, public domain); do not edit.\n' +
  `// ${outlines.length} outlines, ${pointCount} points.\n`
fs.writeFileSync(out, header + outlines.map((o) => `"${o}"\n`).join(''))
console.log(`${outlines.length} outlines, ${pointCount} points, ${outlines.join('').length} characters`)
