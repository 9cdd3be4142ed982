import { describe, expect, it } from "vitest";
import { followPreference, type PreferenceMedia } from "./desktopPreferences";

function fakeMedia(matches: boolean) {
  const listeners = new Set<() => void>();
  const media = {
    matches,
    addEventListener: (_: string, f: () => void) => listeners.add(f),
    removeEventListener: (_: string, f: () => void) => listeners.delete(f),
  };
  const flip = (to: boolean) => {
    media.matches = to;
    listeners.forEach((f) => f());
  };
  return { media: media as unknown as PreferenceMedia, flip, listeners };
}

describe("the page's style follows the desktop's preferences", () => {
  it("takes the browser's, as they change, where no shell set them", () => {
    const root = document.createElement("html");
    const { media, flip, listeners } = fakeMedia(true);
    const stop = followPreference(root, "colorScheme", media, ["dark", "light"]);
    expect(root.dataset.colorScheme).toBe("dark");
    flip(false);
    expect(root.dataset.colorScheme).toBe("light");
    stop();
    expect(listeners.size).toBe(0);
  });

  it("keeps what the shell set from the desktop's settings, whatever the browser prefers", () => {
    const root = document.createElement("html");
    root.dataset.motion = "reduce";
    const { media, flip, listeners } = fakeMedia(false);
    followPreference(root, "motion", media, ["reduce", "full"]);
    flip(false);
    expect(root.dataset.motion).toBe("reduce");
    expect(listeners.size).toBe(0);
  });
});
