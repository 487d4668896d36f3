// Where the tree's rows are: each list's geometry from the heights and the node states, the
// places of rows in it and in tree order, and the map between scroll positions and content.
import { heightsOf, type DirectoryEntry, type ListHeights, type Sizes } from "./heights";

// What a row remembers once it has been clicked; a row without one is closed and never fetched.
// The tree holds these by the row's place ("3/0/12": index in each list from the top), not the
// row's component, so a row scrolled out of view and back finds its folder as it left it.
export interface NodeState {
  open: boolean;
  children: DirectoryEntry[] | null;
  fetching: boolean;
}

export type NodeStore = Map<string, NodeState>;

// A node's bottom border and the top list's padding are pixels, whatever the text size.
export const BORDER_HEIGHT = 1;
export const LIST_PADDING = 4;

export function showsChildren(node: NodeState | undefined): node is NodeState & { children: DirectoryEntry[] } {
  return !!node && node.open && node.children !== null && node.children.length > 0;
}

export function showsEmpty(node: NodeState | undefined): boolean {
  return !!node && node.open && node.children !== null && node.children.length === 0 && !node.fetching;
}

// One list's geometry. A node is its row, of the height measured or the estimate, a border,
// and, for the few nodes clicked, a note or children: those are held apart, in index order,
// so a node's top costs two searches however long the list.
export interface ListLayout {
  count: number;
  estimate: number;
  heights: ListHeights | null;
  // The nodes with more than a row, by index, and the sum of that extra before each.
  held: number[];
  extraBefore: number[];
  height: number;
}

// How many of the sorted `values` are below `limit`.
function countBelow(values: number[], limit: number): number {
  let low = 0;
  let high = values.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (values[mid] < limit) low = mid + 1;
    else high = mid;
  }
  return low;
}

// Where node `index` starts; at the count, the list's height and one border.
export function topOf(layout: ListLayout, index: number): number {
  // Measured heights are whole 64ths of a pixel and add up exactly; the estimate, a mean, only
  // multiplies the rows not measured.
  const { sum, count } = layout.heights?.before(index) ?? { sum: 0, count: 0 };
  const estimated = index - count;
  return sum + (estimated > 0 ? estimated * layout.estimate : 0) + index * BORDER_HEIGHT + layout.extraBefore[countBelow(layout.held, index)];
}

// The last node of a list has no border.
export function bottomOf(layout: ListLayout, index: number): number {
  return Math.min(topOf(layout, index + 1), layout.height);
}

// The first node whose bottom lies below `y`; the count when none does.
export function firstEndingBelow(layout: ListLayout, y: number): number {
  let low = 0;
  let high = layout.count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (bottomOf(layout, mid) <= y) low = mid + 1;
    else high = mid;
  }
  return low;
}

export function rowHeight(layout: ListLayout, index: number): number {
  return layout.heights?.get(index) || layout.estimate;
}

// The geometry of every list shown, by its place prefix. The work is in the nodes clicked, not
// in the length of the lists.
export function layOut(entries: DirectoryEntry[], nodes: NodeStore, sizes: Sizes): Map<string, ListLayout> {
  const held = new Map<string, number[]>();
  for (const key of nodes.keys()) {
    const cut = key.lastIndexOf("/") + 1;
    const prefix = key.slice(0, cut);
    const indices = held.get(prefix);
    if (indices) indices.push(Number(key.slice(cut)));
    else held.set(prefix, [Number(key.slice(cut))]);
  }
  const layouts = new Map<string, ListLayout>();
  const build = (prefix: string, list: DirectoryEntry[]): number => {
    const count = list.length;
    const indices = (held.get(prefix) ?? []).filter((i) => i < count).sort((a, b) => a - b);
    const layout: ListLayout = {
      count,
      estimate: sizes.estimate,
      heights: heightsOf(sizes, prefix, list),
      held: [],
      extraBefore: [0],
      height: 0,
    };
    layouts.set(prefix, layout);
    for (const index of indices) {
      const key = prefix + index;
      const node = nodes.get(key);
      let extra = node?.fetching ? sizes.note : 0;
      if (showsChildren(node)) extra += build(key + "/", node.children);
      else if (showsEmpty(node)) extra += sizes.note;
      if (extra === 0) continue;
      layout.held.push(index);
      layout.extraBefore.push(layout.extraBefore[layout.extraBefore.length - 1] + extra);
    }
    layout.height = count > 0 ? topOf(layout, count) - BORDER_HEIGHT : 0;
    return layout.height;
  };
  build("", entries);
  return layouts;
}

export interface Laid {
  entries: DirectoryEntry[];
  nodes: NodeStore;
  sizes: Sizes;
  layouts: Map<string, ListLayout>;
}

// Where a node's children list starts, from where the node starts.
export function childrenOffset(laid: Laid, layout: ListLayout, key: string, index: number): number {
  return rowHeight(layout, index) + (laid.nodes.get(key)?.fetching ? laid.sizes.note : 0);
}

// The list a place prefix names, when it is shown.
export function listAt(laid: Laid, prefix: string): DirectoryEntry[] | undefined {
  const places = prefix.split("/").slice(0, -1);
  let within: DirectoryEntry[] | null | undefined = laid.entries;
  for (let depth = 1; depth <= places.length && within; depth++) {
    within = laid.nodes.get(places.slice(0, depth).join("/"))?.children;
  }
  return within ?? undefined;
}

function split(place: string): { prefix: string; index: number } {
  const cut = place.lastIndexOf("/") + 1;
  return { prefix: place.slice(0, cut), index: Number(place.slice(cut)) };
}

// Where the node at `place` starts in the top list's content, or null when it is not shown.
export function placeTop(laid: Laid, place: string): number | null {
  const indices = place.split("/").map(Number);
  let prefix = "";
  let origin = 0;
  for (let depth = 0; ; depth++) {
    const layout = laid.layouts.get(prefix);
    const index = indices[depth];
    if (!layout || !(index < layout.count)) return null;
    const top = origin + topOf(layout, index);
    if (depth === indices.length - 1) return top;
    const key = prefix + index;
    origin = top + childrenOffset(laid, layout, key, index);
    prefix = key + "/";
  }
}

// The height of the row at a place shown.
export function placeRowHeight(laid: Laid, place: string): number {
  const { prefix, index } = split(place);
  const layout = laid.layouts.get(prefix);
  return layout ? rowHeight(layout, index) : laid.sizes.estimate;
}

// The row the user looks at on top of the view at `y`: the deepest node there whose row or
// note, not its children, covers it.
export function placeAt(laid: Laid, y: number): string | null {
  let prefix = "";
  let origin = 0;
  for (;;) {
    const layout = laid.layouts.get(prefix);
    if (!layout || layout.count === 0) return null;
    const index = Math.min(firstEndingBelow(layout, y - origin), layout.count - 1);
    const key = prefix + index;
    const node = laid.nodes.get(key);
    const childrenAt = origin + topOf(layout, index) + childrenOffset(laid, layout, key, index);
    if (!showsChildren(node) || y < childrenAt) return key;
    prefix = key + "/";
    origin = childrenAt;
  }
}

// The rows in the order they are shown, as the keys walk them.
function lastWithin(laid: Laid, place: string): string {
  for (;;) {
    const node = laid.nodes.get(place);
    if (!showsChildren(node)) return place;
    place = `${place}/${laid.layouts.get(place + "/")!.count - 1}`;
  }
}

export function placeAfter(laid: Laid, place: string): string | null {
  if (showsChildren(laid.nodes.get(place)) && laid.layouts.has(place + "/")) return place + "/0";
  for (let at = place; ; ) {
    const { prefix, index } = split(at);
    if (index + 1 < (laid.layouts.get(prefix)?.count ?? 0)) return prefix + (index + 1);
    if (prefix === "") return null;
    at = prefix.slice(0, -1);
  }
}

export function placeBefore(laid: Laid, place: string): string | null {
  const { prefix, index } = split(place);
  if (index > 0) return lastWithin(laid, prefix + (index - 1));
  return prefix === "" ? null : prefix.slice(0, -1);
}

export function lastPlace(laid: Laid): string | null {
  const count = laid.layouts.get("")?.count ?? 0;
  return count > 0 ? lastWithin(laid, String(count - 1)) : null;
}

// WebKit lays nothing out past 33,554,431 px: a tree taller than this bound is shown at this
// height, and the scroll position is mapped onto the content in proportion, as long lists of
// millions of rows do. Near both ends a pixel of scroll stays a pixel of content, so the rows
// drawn always have the padding above and below them to shift them by.
export const SHOWN_BOUND = 16_000_000;
const EDGE = 4000;

export interface Scale {
  // The content's full height, the panel's padding included, and the visible height.
  content: number;
  view: number;
}

export function shownHeight(scale: Scale): number {
  return Math.min(scale.content, SHOWN_BOUND);
}

function ranges(scale: Scale) {
  return { shown: Math.max(0, shownHeight(scale) - scale.view), content: Math.max(0, scale.content - scale.view) };
}

// The content at the top of the view at scroll position `scroll`.
export function contentAt(scale: Scale, scroll: number): number {
  if (scale.content <= SHOWN_BOUND) return scroll;
  const { shown, content } = ranges(scale);
  if (scroll <= EDGE) return scroll;
  if (scroll >= shown - EDGE) return scroll + content - shown;
  return EDGE + ((scroll - EDGE) * (content - 2 * EDGE)) / (shown - 2 * EDGE);
}

// The scroll position that shows `y` at the top of the view.
export function scrollFor(scale: Scale, y: number): number {
  if (scale.content <= SHOWN_BOUND) return y;
  const { shown, content } = ranges(scale);
  if (y <= EDGE) return y;
  if (y >= content - EDGE) return Math.min(shown, y - content + shown);
  return EDGE + ((y - EDGE) * (shown - 2 * EDGE)) / (content - 2 * EDGE);
}

// How much of each list's padding above and below its drawn rows goes, so that the rows drawn
// for content `from` to `to` stand `above` pixels higher and the whole is `below` pixels less
// again: the padding of the lists holding the first drawn row gives the first, of those holding
// the last, the second. By place prefix.
export interface Cut {
  top: number;
  bottom: number;
}

export function paddingCuts(laid: Laid, from: number, to: number, above: number, below: number): Map<string, Cut> {
  const cuts = new Map<string, Cut>();
  const cutOf = (prefix: string) => {
    let cut = cuts.get(prefix);
    if (!cut) cuts.set(prefix, (cut = { top: 0, bottom: 0 }));
    return cut;
  };
  const walk = (wanted: number, side: "top" | "bottom") => {
    let prefix = "";
    let origin = 0;
    while (wanted > 0) {
      const layout = laid.layouts.get(prefix);
      if (!layout || layout.count === 0) return;
      const cut = cutOf(prefix);
      if (!(to > origin && from < origin + layout.height)) {
        // A list drawn as padding only, beyond the rows drawn on this side.
        const lies = side === "top" ? origin + layout.height <= from : origin >= to;
        if (lies) cut[side] = Math.min(wanted, layout.height - cut.top - cut.bottom);
        return;
      }
      const index =
        side === "top"
          ? firstEndingBelow(layout, from - origin)
          : Math.min(firstEndingBelow(layout, to - origin), layout.count - 1);
      const room =
        side === "top"
          ? topOf(layout, index)
          : layout.height - bottomOf(layout, index) + (index < layout.count - 1 ? BORDER_HEIGHT : 0);
      cut[side] = Math.min(wanted, room);
      wanted -= cut[side];
      const key = prefix + index;
      const node = laid.nodes.get(key);
      if (!showsChildren(node)) return;
      origin += topOf(layout, index) + childrenOffset(laid, layout, key, index);
      prefix = key + "/";
    }
  };
  walk(above, "top");
  walk(below, "bottom");
  // The tree stays at the shown height whatever the view: drawn from a view the content no
  // longer reaches (it shrank as rows were measured), the lists above give the rest, or the
  // browser would pull the scroll position back to a shorter end.
  let remaining = above + below;
  for (const cut of cuts.values()) remaining -= cut.top + cut.bottom;
  const layout = laid.layouts.get("");
  if (remaining > 0 && layout && layout.count > 0) {
    const cut = cutOf("");
    if (!(to > 0 && from < layout.height)) {
      cut.top += Math.min(remaining, layout.height - cut.top - cut.bottom);
    } else {
      const first = firstEndingBelow(layout, from);
      const last = Math.min(firstEndingBelow(layout, to), layout.count - 1);
      const roomBelow =
        layout.height - bottomOf(layout, last) + (last < layout.count - 1 ? BORDER_HEIGHT : 0) - cut.bottom;
      const below = Math.min(remaining, Math.max(0, roomBelow));
      cut.bottom += below;
      cut.top += Math.min(remaining - below, Math.max(0, topOf(layout, first) - cut.top));
    }
  }
  return cuts;
}
