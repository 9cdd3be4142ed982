// The last minute of download and upload as a small live graph, drawn as SVG from the readings.
// A screen reader gets the graph as one image whose name says the current rates and the scale.
import { memo } from "react";
import { GRAPH_WINDOW_MS, graphGeometry, type TrafficSample } from "../controller/trafficHistory";
import { formatRate } from "../logs";

const WIDTH = 300;
const HEIGHT = 64;

export function graphDescription(down: number, up: number, scale: number): string {
  return `Traffic over the last ${GRAPH_WINDOW_MS / 1000} seconds: download ${formatRate(down)}, upload ${formatRate(up)} now; the graph goes up to ${formatRate(scale)}`;
}

export const TrafficGraph = memo(function TrafficGraph({ samples, now, down, up }: { samples: readonly TrafficSample[]; now: number; down: number; up: number }) {
  const { downArea, upLine, scale } = graphGeometry(samples, now, WIDTH, HEIGHT);
  return (
    <figure className="traffic-graph" data-testid="traffic-graph">
      <svg viewBox={`0 0 ${WIDTH} ${HEIGHT}`} preserveAspectRatio="none" role="img" aria-label={graphDescription(down, up, scale)}>
        <line className="graph-grid" x1="0" x2={WIDTH} y1={HEIGHT / 2} y2={HEIGHT / 2} />
        {downArea ? <path className="graph-down" d={downArea} data-testid="graph-down" /> : null}
        {upLine ? <path className="graph-up" d={upLine} data-testid="graph-up" /> : null}
      </svg>
      <figcaption className="graph-scale muted small" data-testid="graph-scale" aria-hidden="true">
        {formatRate(scale)}
      </figcaption>
    </figure>
  );
});
