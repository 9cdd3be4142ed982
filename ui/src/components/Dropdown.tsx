// A drop-down list whose items float above the page and follow the button while open. The button
// keeps the keyboard focus throughout (a select-only combobox): arrows, Home, End and letters move
// the active item, Enter or Space chooses it, Escape and Tab close the list, so the focus is never
// left in the floating list.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { ChevronDownIcon } from "./Icons";
import { placeList, type ListPlacement } from "./placement";
import { TYPEAHEAD_RESET_MS, typeAheadIndex } from "./typeahead";

export interface DropdownOption {
  value: string;
  label: string;
}

interface DropdownProps {
  options: DropdownOption[];
  value: string;
  /** Shown when the value has no option. */
  valueLabel?: string;
  onChange(value: string): void;
  disabled?: boolean;
  labelledBy?: string;
  testId?: string;
}

// Items a Page Up or Page Down moves by.
const PAGE = 8;

export function Dropdown({ options, value, valueLabel, onChange, disabled, labelledBy, testId }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [place, setPlace] = useState<ListPlacement | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const typed = useRef({ text: "", at: 0 });
  const listId = useId();
  const current = options.find((o) => o.value === value);
  const shown = current?.label ?? valueLabel ?? value;
  const selectedIndex = options.findIndex((o) => o.value === value);

  const reposition = useCallback(() => {
    const el = button.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPlace(placeList({ left: r.left, top: r.top, bottom: r.bottom, width: r.width }, { width: window.innerWidth, height: window.innerHeight }));
  }, []);

  useLayoutEffect(() => {
    if (open) reposition();
  }, [open, reposition]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: Event) => {
      const target = e.target as Node | null;
      if (target && (button.current?.contains(target) || list.current?.contains(target))) return;
      setOpen(false);
    };
    // Scrolling anywhere (the page or a scrolling column) moves the button, so the list follows.
    window.addEventListener("resize", reposition);
    window.addEventListener("scroll", reposition, true);
    document.addEventListener("mousedown", onPointer, true);
    return () => {
      window.removeEventListener("resize", reposition);
      window.removeEventListener("scroll", reposition, true);
      document.removeEventListener("mousedown", onPointer, true);
    };
  }, [open, reposition]);

  // The active item is kept in view.
  const placed = place !== null;
  useEffect(() => {
    if (!open || !placed || !list.current || active < 0) return;
    list.current.children[active]?.scrollIntoView?.({ block: "nearest" });
  }, [open, placed, active]);

  const openAt = (index: number) => {
    setActive(index >= 0 ? index : Math.max(0, selectedIndex));
    setOpen(true);
  };

  const choose = (index: number) => {
    const option = options[index];
    setOpen(false);
    button.current?.focus();
    if (option && option.value !== value) onChange(option.value);
  };

  const typeAhead = (key: string, from: number): number => {
    const now = Date.now();
    const text = now - typed.current.at > TYPEAHEAD_RESET_MS ? key : typed.current.text + key;
    typed.current = { text, at: now };
    return typeAheadIndex(
      options.map((o) => o.label),
      from,
      text,
    );
  };

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (disabled) return;
    const last = options.length - 1;
    const letter = e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey;
    // Any other key ends a word being typed.
    if (!letter) typed.current = { text: "", at: 0 };
    if (!open) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        openAt(selectedIndex);
      } else if (e.key === "Home" || e.key === "End") {
        e.preventDefault();
        openAt(e.key === "Home" ? 0 : last);
      } else if (letter) {
        e.preventDefault();
        const found = typeAhead(e.key, selectedIndex);
        openAt(found >= 0 ? found : selectedIndex);
      }
      return;
    }
    const move = (to: number) => {
      e.preventDefault();
      setActive(Math.max(0, Math.min(last, to)));
    };
    switch (e.key) {
      case "ArrowDown":
        return move(e.altKey ? active : active + 1);
      case "ArrowUp":
        if (e.altKey) {
          e.preventDefault();
          return choose(active);
        }
        return move(active - 1);
      case "Home":
        return move(0);
      case "End":
        return move(last);
      case "PageDown":
        return move(active + PAGE);
      case "PageUp":
        return move(active - PAGE);
      case "Enter":
      case " ":
        e.preventDefault();
        return choose(active);
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        return;
      case "Tab":
        // Closes, and the focus goes on to the next control as from the button.
        setOpen(false);
        return;
      default:
        if (letter) {
          e.preventDefault();
          const found = typeAhead(e.key, active);
          if (found >= 0) setActive(found);
        }
    }
  };

  const style: CSSProperties | undefined = place
    ? {
        left: place.left,
        width: place.width,
        maxHeight: place.maxHeight,
        ...(place.placement === "below" ? { top: place.top } : { bottom: place.bottom }),
      }
    : undefined;
  const optionId = (i: number) => `${listId}-${i}`;
  const showing = open && place !== null;

  return (
    <>
      <button
        ref={button}
        type="button"
        role="combobox"
        className="dropdown-button"
        aria-haspopup="listbox"
        aria-expanded={showing}
        aria-controls={listId}
        aria-activedescendant={showing && active >= 0 ? optionId(active) : undefined}
        aria-labelledby={labelledBy}
        disabled={disabled}
        data-testid={testId}
        onClick={() => {
          if (disabled) return;
          if (open) setOpen(false);
          else openAt(selectedIndex);
        }}
        onKeyDown={onKeyDown}
        onBlur={() => setOpen(false)}
      >
        <span className="dropdown-value">{shown}</span>
        <ChevronDownIcon size={16} className={open ? "chevron open" : "chevron"} />
      </button>
      {showing
        ? createPortal(
            <ul
              ref={list}
              id={listId}
              role="listbox"
              aria-labelledby={labelledBy}
              className={`dropdown-list ${place.placement}`}
              style={style}
              data-placement={place.placement}
              // A press on the list keeps the focus on the button.
              onMouseDown={(e) => e.preventDefault()}
            >
              {options.map((o, i) => (
                <li
                  key={o.value}
                  id={optionId(i)}
                  role="option"
                  aria-selected={o.value === value}
                  className={`dropdown-item${o.value === value ? " selected" : ""}${i === active ? " active" : ""}`}
                  onMouseMove={() => {
                    if (i !== active) setActive(i);
                  }}
                  onClick={() => choose(i)}
                >
                  {o.label}
                </li>
              ))}
            </ul>,
            // Inside the page's main part, for a screen reader's sense of where it is.
            button.current?.closest("main") ?? document.body,
          )
        : null}
    </>
  );
}
