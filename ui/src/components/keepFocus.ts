// The keyboard's place kept in a part whose controls are replaced as the state changes.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

/**
 * While the focus was last inside `part` and went nowhere else (its control was greyed or gave way
 * to another, as Connect to Disconnect), it comes back to the part's first enabled button. A press
 * or a focus outside lets it go.
 */
export function useKeepFocusIn(part: RefObject<HTMLElement | null>): void {
  const inside = useRef(false);
  useEffect(() => {
    const el = part.current;
    if (!el) return;
    const onIn = () => {
      inside.current = true;
    };
    const onOut = (e: FocusEvent) => {
      if (e.relatedTarget instanceof Node && !el.contains(e.relatedTarget)) inside.current = false;
    };
    const onPress = (e: Event) => {
      if (!(e.target instanceof Node) || !el.contains(e.target)) inside.current = false;
    };
    el.addEventListener("focusin", onIn);
    el.addEventListener("focusout", onOut);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      el.removeEventListener("focusin", onIn);
      el.removeEventListener("focusout", onOut);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [part]);
  useLayoutEffect(() => {
    const el = part.current;
    if (!inside.current || !el) return;
    const focused = document.activeElement;
    const lost = focused === null || focused === document.body || !focused.isConnected || (focused instanceof HTMLButtonElement && focused.disabled);
    if (!lost) return;
    el.querySelector<HTMLElement>("button:not(:disabled)")?.focus({ preventScroll: true });
  });
}
