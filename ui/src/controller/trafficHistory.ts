// The last minute of traffic readings, and the graph's geometry drawn from them.

/** One reading of the rates, at `at` (epoch ms). */
export interface TrafficSample {
  at: number;
  down: number;
  up: number;
}

export interface TrafficTotals {
  down: number;
  up: number;
}

export const GRAPH_WINDOW_MS = 60_000;
/** The graph's scale never falls below this, so an idle tunnel draws flat lines, not noise. */
export const GRAPH_MIN_SCALE = 1024;

/**
 * The history with `sample` added: readings older than the window go, except the newest of them,
 * which the lines need to reach the left edge. A reading from before the newest one (a clock
 * step back) starts the history again.
 */
export function addSample(history: readonly TrafficSample[], sample: TrafficSample): TrafficSample[] {
  const last = history[history.length - 1];
  if (last && sample.at < last.at) return [sample];
  const next = [...history, sample];
  const cutoff = sample.at - GRAPH_WINDOW_MS;
  let first = 0;
  while (first + 1 < next.length && next[first + 1].at <= cutoff) first++;
  return next.slice(first);
}

/** The smallest round rate (1, 2 or 5 times ten to a power of KB/s, MB/s or GB/s) at or above `peak`: the top line. */
export function niceScale(peak: number): number {
  for (const unit of [1024, 1024 ** 2, 1024 ** 3])
    for (const figure of [1, 2, 5, 10, 20, 50, 100, 200, 500]) if (figure * unit >= peak) return figure * unit;
  return Math.max(GRAPH_MIN_SCALE, peak);
}

export interface GraphGeometry {
  /** SVG path data of the download area (closed to the baseline) and the upload line. */
  downArea: string;
  upLine: string;
  /** Bytes per second at the top edge. */
  scale: number;
}

const round = (v: number) => Math.round(v * 10) / 10;

/** The paths for a `width` × `height` box showing the window that ends at `now`. */
export function graphGeometry(samples: readonly TrafficSample[], now: number, width: number, height: number): GraphGeometry {
  const peak = samples.reduce((m, s) => Math.max(m, s.down, s.up), 0);
  const scale = niceScale(peak);
  // One reading is a point, not a line: the graph starts with the second.
  if (samples.length < 2) return { downArea: "", upLine: "", scale };
  const x = (at: number) => round(Math.min(width, Math.max(0, width - ((now - at) / GRAPH_WINDOW_MS) * width)));
  const y = (v: number) => round(height - (Math.min(v, scale) / scale) * height);
  const down = samples.map((s) => `${x(s.at)},${y(s.down)}`);
  const up = samples.map((s) => `${x(s.at)},${y(s.up)}`);
  const first = x(samples[0].at);
  const last = x(samples[samples.length - 1].at);
  return {
    downArea: `M${first},${height} L${down.join(" L")} L${last},${height} Z`,
    upLine: `M${up.join(" L")}`,
    scale,
  };
}
