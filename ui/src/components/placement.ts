// Where a drop-down list floats: under its button (above it when the room below is short),
// as wide as the button, kept inside the window.

export const LIST_GAP = 4;
export const WINDOW_MARGIN = 8;
export const LIST_MAX_HEIGHT = 288;
export const LIST_MIN_HEIGHT = 120;
export const FLIP_THRESHOLD = 160;

export interface AnchorRect {
  left: number;
  top: number;
  bottom: number;
  width: number;
}

export interface Viewport {
  width: number;
  height: number;
}

export interface ListPlacement {
  placement: "below" | "above";
  left: number;
  width: number;
  /** Distance from the window's top (below) or bottom (above) to the list's near edge. */
  top?: number;
  bottom?: number;
  maxHeight: number;
}

export function placeList(anchor: AnchorRect, viewport: Viewport): ListPlacement {
  const width = Math.max(0, Math.min(anchor.width, viewport.width - 2 * WINDOW_MARGIN));
  const left = Math.max(WINDOW_MARGIN, Math.min(anchor.left, viewport.width - WINDOW_MARGIN - width));
  const roomBelow = viewport.height - anchor.bottom - LIST_GAP - WINDOW_MARGIN;
  const roomAbove = anchor.top - LIST_GAP - WINDOW_MARGIN;
  const above = roomBelow < FLIP_THRESHOLD && roomAbove > roomBelow;
  const room = above ? roomAbove : roomBelow;
  const maxHeight = Math.max(LIST_MIN_HEIGHT, Math.min(LIST_MAX_HEIGHT, room));
  return above
    ? { placement: "above", left, width, bottom: viewport.height - anchor.top + LIST_GAP, maxHeight }
    : { placement: "below", left, width, top: anchor.bottom + LIST_GAP, maxHeight };
}
