// What the two viewers share: the yaw-then-pitch rotation, the scale that
// fits the rotated points, an interactive SVG host whose redraws are
// coalesced to animation frames, and its drag, wheel and key handling.
export const DRAG_RADIANS_PER_PIXEL = 0.012;

export function rotatePoint(p, yaw, pitch) {
  const cy = Math.cos(yaw);
  const sy = Math.sin(yaw);
  const cp = Math.cos(pitch);
  const sp = Math.sin(pitch);
  const x1 = p.x * cy + p.z * sy;
  const z1 = -p.x * sy + p.z * cy;
  return { x: x1, y: p.y * cp - z1 * sp, z: p.y * sp + z1 * cp };
}

// Rotated points, the screen scale and the projection of each point.
export function project(points, { width, height, yaw, pitch, zoom, fit }) {
  const rotated = points.map((p) => rotatePoint(p, yaw, pitch));
  let extent = 0;
  for (const p of rotated) extent = Math.max(extent, Math.abs(p.x), Math.abs(p.y));
  const scale = (fit * Math.min(width, height) * zoom) / Math.max(extent, 1);
  return rotated.map((p) => ({ x: width / 2 + p.x * scale, y: height / 2 - p.y * scale, z: p.z }));
}

export function centred(points) {
  if (points.length === 0) return points;
  let sx = 0;
  let sy = 0;
  let sz = 0;
  for (const p of points) {
    sx += p.x;
    sy += p.y;
    sz += p.z;
  }
  const n = points.length;
  return points.map((p) => ({ ...p, x: p.x - sx / n, y: p.y - sy / n, z: p.z - sz / n }));
}

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export function num(value) {
  return Number.isInteger(value) ? String(value) : value.toFixed(2);
}

export function escapeXml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function hostSize(host) {
  return {
    width: Math.max(1, Math.round(host.clientWidth || 0)),
    height: Math.max(1, Math.round(host.clientHeight || 0)),
  };
}

const nextFrame = (fn) =>
  typeof requestAnimationFrame === "function" ? requestAnimationFrame(fn) : setTimeout(fn, 16);
const cancelFrame = (id) =>
  typeof cancelAnimationFrame === "function" ? cancelAnimationFrame(id) : clearTimeout(id);

// The one view a viewer module has mounted: holding a new handle replaces
// the record, and a handle forgets itself there once it is cleared.
export function viewSlot() {
  let current = null;
  return {
    hold(handle) {
      current = handle;
      const clear = handle.clear;
      handle.clear = () => {
        clear();
        if (current === handle) current = null;
      };
      return handle;
    },
    clear() {
      current?.clear();
      current = null;
    },
  };
}

// One interactive view in a host: `draw(view, size)` gives the SVG's inner
// markup; the frame of the host (picture, legend, hint) is `frame`. A view
// that keeps its elements between frames gives `update(svg, view, size)`
// instead, which changes them in place.
export function mountView(host, { label, frameBefore = "", hint, start, zoomRange, draw, update = null, keys = false }) {
  const view = { ...start };
  const [zoomLow, zoomHigh] = zoomRange;
  host.innerHTML = `${frameBefore}<svg class="viewer-svg" role="img" tabindex="0" preserveAspectRatio="xMidYMid meet" aria-label="${escapeXml(label)}" xmlns="http://www.w3.org/2000/svg"></svg><p class="viewer-hint">${escapeXml(hint)}</p>`;
  const svg = host.querySelector("svg");
  let frame = 0;
  let cleared = false;
  let draws = 0;
  let drawMs = 0;

  const paint = () => {
    frame = 0;
    if (cleared) return;
    const size = hostSize(host);
    const started = typeof performance === "object" ? performance.now() : 0;
    svg.setAttribute("viewBox", `0 0 ${size.width} ${size.height}`);
    if (update) update(svg, view, size);
    else svg.innerHTML = draw(view, size);
    draws += 1;
    if (started) drawMs += performance.now() - started;
  };
  const schedule = () => {
    if (!frame && !cleared) frame = nextFrame(paint);
  };
  const zoomBy = (factor) => {
    view.zoom = clamp(view.zoom * factor, zoomLow, zoomHigh);
    schedule();
  };

  let drag = null;
  const onDown = (event) => {
    drag = { x: event.clientX, y: event.clientY, id: event.pointerId };
    svg.setPointerCapture?.(event.pointerId);
  };
  const onMove = (event) => {
    if (!drag || event.pointerId !== drag.id) return;
    view.yaw += (event.clientX - drag.x) * DRAG_RADIANS_PER_PIXEL;
    view.pitch += (event.clientY - drag.y) * DRAG_RADIANS_PER_PIXEL;
    drag.x = event.clientX;
    drag.y = event.clientY;
    schedule();
  };
  const onUp = (event) => {
    if (drag && event.pointerId === drag.id) {
      svg.releasePointerCapture?.(event.pointerId);
      drag = null;
    }
  };
  const onWheel = (event) => {
    event.preventDefault();
    zoomBy(event.deltaY > 0 ? 0.9 : 1.1);
  };
  const onKey = (event) => {
    const turn = { ArrowLeft: ["yaw", -0.1], ArrowRight: ["yaw", 0.1], ArrowUp: ["pitch", -0.1], ArrowDown: ["pitch", 0.1] }[event.key];
    if (turn) {
      view[turn[0]] += turn[1];
      schedule();
    } else if (event.key === "+" || event.key === "=") zoomBy(1.1);
    else if (event.key === "-") zoomBy(0.9);
    else return;
    event.preventDefault();
  };
  svg.addEventListener("pointerdown", onDown);
  svg.addEventListener("pointermove", onMove);
  svg.addEventListener("pointerup", onUp);
  svg.addEventListener("pointercancel", onUp);
  svg.addEventListener("wheel", onWheel, { passive: false });
  if (keys) svg.addEventListener("keydown", onKey);
  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(schedule) : null;
  resize?.observe(host);
  paint();

  return {
    view,
    redraw: schedule,
    get draws() {
      return draws;
    },
    // Time spent building and parsing the markup (or changing the kept
    // elements), without style and paint.
    get drawMs() {
      return drawMs;
    },
    clear() {
      if (cleared) return;
      cleared = true;
      if (frame) cancelFrame(frame);
      resize?.disconnect();
      svg.removeEventListener("pointerdown", onDown);
      svg.removeEventListener("pointermove", onMove);
      svg.removeEventListener("pointerup", onUp);
      svg.removeEventListener("pointercancel", onUp);
      svg.removeEventListener("wheel", onWheel);
      svg.removeEventListener("keydown", onKey);
      host.replaceChildren();
    },
  };
}
