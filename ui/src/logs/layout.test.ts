import { describe, expect, it } from "vitest";
import { rowOffsets, visibleRange, wrappedRows } from "./layout";

describe("wrappedRows", () => {
  it.each([
    ["an empty line", "", 10, 1],
    ["a line that fills its row exactly", "0123456789", 10, 1],
    ["one character more", "0123456789a", 10, 2],
    ["a long line", "x".repeat(250), 100, 3],
    ["a line break", "ab\ncd", 10, 2],
    ["a line break at the end of a full row", "0123456789\nx", 10, 2],
    ["a tab to the next stop", "a\tb", 10, 1],
    ["a tab past the last stop of the row", "0123456\tb", 8, 2],
    ["wide characters, two columns each", "漢字漢字漢", 10, 1],
    ["a wide character that no longer fits", "漢字漢字漢", 9, 2],
    ["a pictograph of two code units, two columns", "😀😀", 4, 1],
    ["no room at all: one character a row", "abc", 0, 3],
  ])("%s", (_name, text, columns, rows) => {
    expect(wrappedRows(text, columns)).toBe(rows);
  });
});

describe("rowOffsets and visibleRange", () => {
  const metrics = { columns: 10, rowHeight: 19 };

  it("stacks the lines by their wrapped heights", () => {
    expect([...rowOffsets(["a", "x".repeat(25), "", "b\nc"], metrics)]).toEqual([0, 19, 76, 95, 133]);
  });

  const hundred = rowOffsets(Array.from({ length: 100 }, (_, i) => `line ${i}`), metrics);
  it.each([
    ["the top", 0, 95, 0, [0, 6]],
    ["the middle", 190, 95, 0, [10, 16]],
    ["part of a line at either edge", 200, 95, 0, [10, 16]],
    ["the middle with lines beyond either edge", 190, 95, 38, [8, 18]],
    ["the end", 1900 - 95, 95, 0, [95, 100]],
    ["beyond the end", 5000, 95, 0, [99, 100]],
    ["a view of no height", 190, 0, 0, [10, 11]],
  ])("draws the lines covering %s", (_name, top, height, overscan, range) => {
    expect(visibleRange(hundred, top, height, overscan)).toEqual(range);
  });

  it("draws nothing of an empty pane", () => {
    expect(visibleRange(rowOffsets([], metrics), 0, 500, 100)).toEqual([0, 0]);
  });
});
