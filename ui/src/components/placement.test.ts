import { describe, expect, it } from "vitest";
import { placeList } from "./placement";

const viewport = { width: 1020, height: 720 };

describe("placeList", () => {
  it.each([
    ["room below: under the button, 4 px away, at most 288 px", { left: 300, top: 100, bottom: 140, width: 400 }, viewport, { placement: "below", top: 144, left: 300, width: 400, maxHeight: 288 }],
    ["less than 160 px below and more above: flips above", { left: 300, top: 560, bottom: 600, width: 400 }, viewport, { placement: "above", bottom: 164, maxHeight: 288 }],
    ["little room either way: at least 120 px", { left: 10, top: 100, bottom: 140, width: 200 }, { width: 400, height: 250 }, { placement: "below", maxHeight: 120 }],
    ["short room below but even less above: stays below", { left: 10, top: 40, bottom: 80, width: 200 }, { width: 400, height: 200 }, { placement: "below", maxHeight: 120 }],
    ["button past the right edge: kept 8 px inside", { left: 900, top: 100, bottom: 140, width: 300 }, viewport, { left: 712, width: 300 }],
    ["button wider than the window: window width less 16 px", { left: -20, top: 100, bottom: 140, width: 1200 }, viewport, { left: 8, width: 1004 }],
  ])("%s", (_name, anchor, vp, expected) => {
    expect(placeList(anchor, vp)).toMatchObject(expected);
  });
});
