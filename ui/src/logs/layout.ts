// Where each line of the Logs pane lies without laying it out: the pane wraps monospace text at
// any character, so a line's height follows from its length and the pane's width in columns.
// The pane then draws only the lines in view, whatever the flood.

export interface PaneMetrics {
  /** Characters that fit on one visual row (at least 1). */
  columns: number;
  /** Height of one visual row, in pixels. */
  rowHeight: number;
}

const TAB_STOP = 8;

// Characters a monospace face draws two columns wide: the East Asian wide and full-width blocks
// and the pictographs. An estimate; the pane stays in flow, so an error only shifts the scroll.
function width(code: number): number {
  if (code < 0x1100) return 1;
  if (
    (code <= 0x115f) ||
    (code >= 0x2e80 && code <= 0xa4cf) ||
    (code >= 0xac00 && code <= 0xd7a3) ||
    (code >= 0xf900 && code <= 0xfaff) ||
    (code >= 0xfe30 && code <= 0xfe4f) ||
    (code >= 0xff00 && code <= 0xff60) ||
    (code >= 0xffe0 && code <= 0xffe6) ||
    (code >= 0x1f300 && code <= 0x1faff) ||
    (code >= 0x20000 && code <= 0x3fffd)
  )
    return 2;
  return 1;
}

/** Visual rows `text` takes when wrapped at any character into `columns`; an empty text takes one. */
export function wrappedRows(text: string, columns: number): number {
  const cols = Math.max(1, Math.floor(columns));
  let rows = 1;
  let at = 0; // columns used on the current row
  for (let i = 0; i < text.length; i++) {
    let code = text.charCodeAt(i);
    if (code === 10) {
      rows++;
      at = 0;
      continue;
    }
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        i++;
      }
    }
    if (code === 9) {
      // A tab reaches the next stop, or ends the row when none is left on it.
      at = Math.min(cols, (Math.floor(at / TAB_STOP) + 1) * TAB_STOP);
      continue;
    }
    const w = Math.min(width(code), cols);
    if (at + w > cols) {
      rows++;
      at = 0;
    }
    at += w;
  }
  return rows;
}

/**
 * Top offsets of `texts` stacked in a pane of `metrics`: entry i is where text i starts, the last
 * entry the total height (texts.length + 1 entries).
 */
export function rowOffsets(texts: readonly string[], metrics: PaneMetrics): Float64Array {
  const offsets = new Float64Array(texts.length + 1);
  for (let i = 0; i < texts.length; i++) offsets[i + 1] = offsets[i] + wrappedRows(texts[i], metrics.columns) * metrics.rowHeight;
  return offsets;
}

/** The first index whose text ends below `y` (texts.length when none does). */
function firstEndingBelow(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * The texts to draw for a view `height` pixels tall scrolled to `top`, with `overscan` pixels
 * more on either side: [first, end).
 */
export function visibleRange(offsets: Float64Array, top: number, height: number, overscan: number): [number, number] {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  const first = Math.min(firstEndingBelow(offsets, Math.max(0, top - overscan)), count - 1);
  let end = firstEndingBelow(offsets, top + height + overscan);
  end = Math.max(first + 1, Math.min(count, end + 1));
  return [first, end];
}
