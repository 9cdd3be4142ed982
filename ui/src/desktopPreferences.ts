// The desktop's preferences the page's style follows are attributes of the root: data-color-scheme
// ("light" or "dark") and data-motion ("full" or "reduce"). In the window the shell sets them
// before the page starts, from the desktop's settings, and again whenever they change; a page with
// no shell (a browser, development) takes the browser's media features and follows them.

export type PreferenceMedia = Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener">;

/** The root's data attribute `key` follows `media` ([when it matches, when not]) unless the shell
 * has set it already; returns the undo. */
export function followPreference(root: HTMLElement, key: "colorScheme" | "motion", media: PreferenceMedia | undefined, values: readonly [string, string]): () => void {
  if (root.dataset[key] || !media) return () => {};
  const apply = () => {
    root.dataset[key] = media.matches ? values[0] : values[1];
  };
  apply();
  media.addEventListener("change", apply);
  return () => media.removeEventListener("change", apply);
}

export function followDesktopPreferences(root: HTMLElement = document.documentElement): void {
  const media = (query: string) => window.matchMedia?.(query);
  followPreference(root, "colorScheme", media("(prefers-color-scheme: dark)"), ["dark", "light"]);
  followPreference(root, "motion", media("(prefers-reduced-motion: reduce)"), ["reduce", "full"]);
}
