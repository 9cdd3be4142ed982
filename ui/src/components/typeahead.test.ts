import { describe, expect, it } from "vitest";
import { typeAheadIndex } from "./typeahead";

const REGIONS = ["United States (us)", "Canada (ca)", "Germany (de)", "United Kingdom (uk)", "Georgia (ge)"];

describe("typeAheadIndex", () => {
  it.each([
    { name: "a letter finds the next item starting with it", from: 0, typed: "g", want: 2 },
    { name: "the same letter again moves on to the next one", from: 2, typed: "gg", want: 4 },
    { name: "and wraps around the end", from: 4, typed: "ggg", want: 2 },
    { name: "more letters narrow the search, staying on a match", from: 2, typed: "geo", want: 4 },
    { name: "a longer search keeps the current item when it still matches", from: 3, typed: "united k", want: 3 },
    { name: "case does not matter", from: 1, typed: "UNITED", want: 3 },
    { name: "nothing matching", from: 0, typed: "x", want: -1 },
    { name: "nothing typed", from: 0, typed: "", want: -1 },
    { name: "from no current item", from: -1, typed: "c", want: 1 },
  ])("$name", ({ from, typed, want }) => {
    expect(typeAheadIndex(REGIONS, from, typed)).toBe(want);
  });

  it("finds nothing in an empty list", () => {
    expect(typeAheadIndex([], 0, "a")).toBe(-1);
  });
});
