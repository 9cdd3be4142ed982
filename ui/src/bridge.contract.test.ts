// The browser tests' double of the backend (tests/e2e/double.ts) against the backend's own list of
// commands (app/src/bridge/commands.json, which the backend's tests check against its table): a
// double that answers a command the backend lacks, or words an error differently, would let the
// browser tests pass against a backend that does not exist.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const read = (relative: string) => readFileSync(fileURLToPath(new URL(relative, import.meta.url)), "utf8");
const shared = JSON.parse(read("../../app/src/bridge/commands.json")) as { commands: string[]; notFound: string };
const double = read("../tests/e2e/double.ts");

describe("the browser tests' double of the backend", () => {
  it("answers only commands the backend has", () => {
    const answered = [...double.matchAll(/case "([a-z_]+)":/g)].map((m) => m[1]);
    expect(answered.length).toBeGreaterThan(10);
    expect(answered.filter((name) => !shared.commands.includes(name))).toEqual([]);
  });

  it("words its errors as the backend does", () => {
    expect(double).toContain("throw `" + shared.notFound.replace("{name}", "${cmd}") + "`");
    const argErrors = [...double.matchAll(/invalid args `[A-Za-z]+` for command `([a-z_]+)`: /g)].map((m) => m[1]);
    expect(argErrors.filter((name) => !shared.commands.includes(name))).toEqual([]);
  });

  it("is matched by the interface: it calls only commands the backend has", () => {
    // Every command the interface itself invokes must exist in the backend.
    const sources = ["app/kivo.ts", "controller/connection.ts", "controller/network.ts", "controller/remote.ts", "controller/live.ts"]
      .map((f) => read(`./${f}`))
      .join("\n");
    const invoked = [...sources.matchAll(/invoke(?:<[^>]*>)?\(\s*"([a-z_]+)"/g)].map((m) => m[1]);
    expect(invoked.length).toBeGreaterThan(3);
    expect([...new Set(invoked)].filter((name) => !shared.commands.includes(name))).toEqual([]);
  });
});
