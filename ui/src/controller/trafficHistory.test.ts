import { describe, expect, it } from "vitest";
import { addSample, graphGeometry, GRAPH_WINDOW_MS, niceScale, type TrafficSample } from "./trafficHistory";

const at = (s: number, down = 0, up = 0): TrafficSample => ({ at: s * 1000, down, up });

describe("traffic history", () => {
  it("keeps the last minute and the one reading before it, and restarts on a clock step back", () => {
    let h: TrafficSample[] = [];
    for (let s = 0; s <= 90; s += 3) h = addSample(h, at(s));
    // 90 s - 60 s = 30 s: the reading at 30 s is the newest not inside the window, and stays.
    expect(h[0].at).toBe(30_000);
    expect(h[h.length - 1].at).toBe(90_000);
    expect(h.every((x, i) => i === 0 || x.at > h[i - 1].at)).toBe(true);

    // Shown again after two minutes hidden: only the reading before the gap stays as the left end.
    h = addSample(h, at(240));
    expect(h.map((x) => x.at)).toEqual([90_000, 240_000]);

    expect(addSample(h, at(100))).toEqual([at(100)]);
  });

  it.each([
    [0, 1024],
    [1000, 1024],
    [1025, 2048],
    [4000, 5120],
    [6000, 10240],
    [1536 * 1024, 2 * 1024 ** 2],
    [3_000_000, 5 * 1024 ** 2],
    [600 * 1024 ** 3, 600 * 1024 ** 3],
  ])("rounds a peak of %d B/s up to a top line of %d", (peak, scale) => {
    expect(niceScale(peak)).toBe(scale);
  });

  it("draws the window that ends now: newest at the right edge, older readings leftwards, clipped at the left", () => {
    const samples = [at(0, 2048, 0), at(30, 1024, 512), at(60, 0, 1024)];
    const g = graphGeometry(samples, 60_000, 300, 64);
    expect(g.scale).toBe(2048);
    expect(g.downArea).toBe("M0,64 L0,0 L150,32 L300,64 L300,64 Z");
    expect(g.upLine).toBe("M0,64 L150,48 L300,32");

    // Half a window later the first reading is off the left edge and held there.
    const later = graphGeometry(samples, 60_000 + GRAPH_WINDOW_MS / 2, 300, 64);
    expect(later.upLine).toBe("M0,64 L0,48 L150,32");
    expect(graphGeometry([], 0, 300, 64)).toEqual({ downArea: "", upLine: "", scale: 1024 });
    expect(graphGeometry([at(0, 4000)], 0, 300, 64)).toEqual({ downArea: "", upLine: "", scale: 5120 });
  });
});
