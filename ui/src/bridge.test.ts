import { afterEach, describe, expect, it, vi } from "vitest";
import { emitLocal, invoke, listen, setBridgeBackend } from "./bridge";

afterEach(() => {
  setBridgeBackend(undefined);
  delete window.webkit;
});

describe("bridge", () => {
  it("unwraps the shell's reply envelope and rejects with the plain error text", async () => {
    const postMessage = vi.fn(async (msg: { cmd: string }) =>
      msg.cmd === "get_platform" ? { ok: true, value: "linux" } : { ok: false, error: `Command ${msg.cmd} not found` },
    );
    window.webkit = { messageHandlers: { kivo: { postMessage } } };
    await expect(invoke("get_platform")).resolves.toBe("linux");
    await expect(invoke("nope", { a: 1 })).rejects.toBe("Command nope not found");
    expect(postMessage).toHaveBeenLastCalledWith({ cmd: "nope", args: { a: 1 } });
    expect(postMessage).toHaveBeenCalledWith({ cmd: "get_platform" });
  });

  it("delivers shell events to listeners until they stop listening", () => {
    const seen: unknown[] = [];
    const stop = listen("vpn-stopped", (p) => seen.push(p));
    window.__kivoEvent?.("vpn-stopped", null);
    emitLocal("vpn-stopped", null);
    stop();
    window.__kivoEvent?.("vpn-stopped", null);
    expect(seen).toEqual([null, null]);
  });
});
