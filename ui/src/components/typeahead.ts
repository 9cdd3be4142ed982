// Type-ahead in a list: which item the letters typed so far lead to.

/** How long after the last key a new letter starts a new search. */
export const TYPEAHEAD_RESET_MS = 600;

/**
 * The index of the item that `typed` leads to, searching from the one after `from` and around the
 * end; -1 when none starts with it. Typing one letter again and again steps through the items that
 * start with it.
 */
export function typeAheadIndex(labels: readonly string[], from: number, typed: string): number {
  if (typed === "" || labels.length === 0) return -1;
  const query = typed.toLocaleLowerCase();
  const repeated = [...query].every((c) => c === query[0]);
  const prefix = repeated ? query[0] : query;
  // A longer search may stay on the current item; a repeated letter moves on.
  const first = repeated ? from + 1 : from;
  for (let k = 0; k < labels.length; k++) {
    const i = (((first + k) % labels.length) + labels.length) % labels.length;
    if (labels[i].toLocaleLowerCase().startsWith(prefix)) return i;
  }
  return -1;
}
