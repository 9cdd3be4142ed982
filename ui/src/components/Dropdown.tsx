// A drop-down list whose items float above the page and follow the button while open.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import { ChevronDownIcon } from "./Icons";
import { placeList, type ListPlacement } from "./placement";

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

export function Dropdown({ options, value, valueLabel, onChange, disabled, labelledBy, testId }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<ListPlacement | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();
  const current = options.find((o) => o.value === value);
  const shown = current?.label ?? valueLabel ?? value;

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
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        button.current?.focus();
      }
    };
    // Scrolling anywhere (the page or a scrolling column) moves the button, so the list follows.
    window.addEventListener("resize", reposition);
    window.addEventListener("scroll", reposition, true);
    document.addEventListener("mousedown", onPointer, true);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("resize", reposition);
      window.removeEventListener("scroll", reposition, true);
      document.removeEventListener("mousedown", onPointer, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, reposition]);

  // On opening, the chosen item is scrolled into view and takes the keyboard focus.
  const placed = place !== null;
  useEffect(() => {
    if (!open || !placed || !list.current) return;
    const selected = list.current.querySelector<HTMLElement>('[aria-selected="true"]') ?? list.current.querySelector<HTMLElement>("li");
    selected?.scrollIntoView?.({ block: "nearest" });
    selected?.focus({ preventScroll: true });
  }, [open, placed]);

  const moveFocus = (from: HTMLElement, step: number) => {
    const items = Array.from(list.current?.querySelectorAll<HTMLElement>("li") ?? []);
    const next = items[Math.max(0, Math.min(items.length - 1, items.indexOf(from) + step))];
    next?.focus();
    next?.scrollIntoView?.({ block: "nearest" });
  };

  const style: CSSProperties | undefined = place
    ? {
        left: place.left,
        width: place.width,
        maxHeight: place.maxHeight,
        ...(place.placement === "below" ? { top: place.top } : { bottom: place.bottom }),
      }
    : undefined;

  return (
    <>
      <button
        ref={button}
        type="button"
        className="dropdown-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-labelledby={labelledBy}
        disabled={disabled}
        data-testid={testId}
        onClick={() => {
          if (!disabled) setOpen((o) => !o);
        }}
      >
        <span className="dropdown-value">{shown}</span>
        <ChevronDownIcon size={16} className={open ? "chevron open" : "chevron"} />
      </button>
      {open && place
        ? createPortal(
            <ul
              ref={list}
              id={listId}
              role="listbox"
              aria-labelledby={labelledBy}
              className={`dropdown-list ${place.placement}`}
              style={style}
              data-placement={place.placement}
            >
              {options.map((o) => (
                <li
                  key={o.value}
                  role="option"
                  aria-selected={o.value === value}
                  tabIndex={-1}
                  className={o.value === value ? "dropdown-item selected" : "dropdown-item"}
                  onClick={() => {
                    onChange(o.value);
                    setOpen(false);
                    button.current?.focus();
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                      e.preventDefault();
                      moveFocus(e.currentTarget, e.key === "ArrowDown" ? 1 : -1);
                    } else if (e.key === "Tab") {
                      setOpen(false);
                    } else if (e.key === "Enter" || e.key === " ") {
                      e.preventDefault();
                      onChange(o.value);
                      setOpen(false);
                      button.current?.focus();
                    }
                  }}
                >
                  {o.label}
                </li>
              ))}
            </ul>,
            document.body,
          )
        : null}
    </>
  );
}
