import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactElement,
  type RefObject,
} from "react";
import { invoke } from "../../lib/invoke";
import { formatBytes } from "../../lib/format";

export interface DirectoryEntry {
  name: string;
  path: string;
  sizeBytes: number;
  isDir: boolean;
  childCount: number | null;
}

// What a row remembers once it has been clicked; a row without one is closed and never fetched.
// The tree holds these by the row's place ("3/0/12": index in each list from the top), not the
// row's component, so a row scrolled out of view and back finds its folder as it left it.
interface NodeState {
  open: boolean;
  children: DirectoryEntry[] | null;
  fetching: boolean;
}

type NodeStore = Map<string, NodeState>;

// The heights the tree is laid out by, as measured on the rows drawn. A row measured keeps its
// height for its place until its list is fetched again; a row never drawn is estimated at the
// mean of those measured, so an estimate moves only as far as measurement shows and rows of two
// heights in long runs never take turns at setting it. Each list places its nodes from these
// and the node states alone and draws only the nodes in view: a folder of 100,000 files stays
// a few dozen elements.
interface Measured {
  // The list the heights belong to: a place whose list was fetched again holds other entries.
  entries: DirectoryEntry[];
  // By index; 0 for a row not measured yet.
  heights: Float64Array;
}

interface Sizes {
  // A row not measured yet.
  estimate: number;
  note: number;
  // By the place prefix of a list's nodes ("" for the top list, "3/" for the children of the
  // top list's fourth node).
  lists: Map<string, Measured>;
  // The total and count of the heights held, for the estimate.
  total: number;
  count: number;
}

// Until the first rows are measured: their heights at the usual text size.
const FIRST_SIZES: Sizes = { estimate: 32, note: 24, lists: new Map(), total: 0, count: 0 };
// A node's bottom border and the top list's padding are pixels, whatever the text size.
const BORDER_HEIGHT = 1;
const LIST_PADDING = 4;
// Drawn beyond the visible area, so that a short scroll finds its rows already there.
const MARGIN = 400;
const FALLBACK_VIEW_HEIGHT = 520;
// React gives up after 50 nested commits.
const MAX_PASSES = 10;

export function shareOf(sizeBytes: number, parentSize: number): number {
  return parentSize > 0 ? Math.max((sizeBytes / parentSize) * 100, 0.5) : 0;
}

function showsChildren(node: NodeState | undefined): node is NodeState & { children: DirectoryEntry[] } {
  return !!node && node.open && node.children !== null && node.children.length > 0;
}

function showsEmpty(node: NodeState | undefined): boolean {
  return !!node && node.open && node.children !== null && node.children.length === 0 && !node.fetching;
}

// One list's geometry: where each node starts, or, while every node is a closed row of the
// estimated height, a step.
interface ListLayout {
  count: number;
  step: number;
  // tops[i] is where node i starts; tops[count] is the list's height and one border.
  tops: Float64Array | null;
  height: number;
}

function topOf(layout: ListLayout, index: number): number {
  return layout.tops ? layout.tops[index] : index * layout.step;
}

// The last node of a list has no border.
function bottomOf(layout: ListLayout, index: number): number {
  return Math.min(topOf(layout, index + 1), layout.height);
}

// The first node whose bottom lies below `y`; the count when none does.
function firstEndingBelow(layout: ListLayout, y: number): number {
  let low = 0;
  let high = layout.count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (bottomOf(layout, mid) <= y) low = mid + 1;
    else high = mid;
  }
  return low;
}

function heightsOf(sizes: Sizes, prefix: string, list: DirectoryEntry[]): Float64Array | null {
  const measured = sizes.lists.get(prefix);
  return measured && measured.entries === list ? measured.heights : null;
}

function rowHeight(sizes: Sizes, prefix: string, list: DirectoryEntry[], index: number): number {
  return heightsOf(sizes, prefix, list)?.[index] || sizes.estimate;
}

// The geometry of every list shown, by its place prefix. A list with measured rows or clicked
// nodes costs one pass over its entries; the others a step.
function layOut(entries: DirectoryEntry[], nodes: NodeStore, sizes: Sizes): Map<string, ListLayout> {
  const held = new Map<string, number[]>();
  for (const key of nodes.keys()) {
    const cut = key.lastIndexOf("/") + 1;
    const prefix = key.slice(0, cut);
    const indices = held.get(prefix);
    if (indices) indices.push(Number(key.slice(cut)));
    else held.set(prefix, [Number(key.slice(cut))]);
  }
  const step = sizes.estimate + BORDER_HEIGHT;
  const layouts = new Map<string, ListLayout>();
  const build = (prefix: string, list: DirectoryEntry[]): number => {
    const count = list.length;
    const heights = heightsOf(sizes, prefix, list);
    const indices = (held.get(prefix) ?? []).filter((i) => i < count).sort((a, b) => a - b);
    const layout: ListLayout = { count, step, tops: null, height: count > 0 ? count * step - BORDER_HEIGHT : 0 };
    layouts.set(prefix, layout);
    if (!heights && indices.length === 0) return layout.height;
    const tops = new Float64Array(count + 1);
    let next = 0;
    for (let index = 0; index < count; index++) {
      let height = (heights ? heights[index] : 0) || sizes.estimate;
      if (indices[next] === index) {
        next++;
        const key = prefix + index;
        const node = nodes.get(key);
        if (node?.fetching) height += sizes.note;
        if (showsChildren(node)) height += build(key + "/", node.children);
        else if (showsEmpty(node)) height += sizes.note;
      }
      tops[index + 1] = tops[index] + height + BORDER_HEIGHT;
    }
    layout.tops = tops;
    layout.height = count > 0 ? tops[count] - BORDER_HEIGHT : 0;
    return layout.height;
  };
  build("", entries);
  return layouts;
}

// Where a node's children list starts, from where the node starts.
function childrenOffset(sizes: Sizes, nodes: NodeStore, prefix: string, list: DirectoryEntry[], index: number) {
  return rowHeight(sizes, prefix, list, index) + (nodes.get(prefix + index)?.fetching ? sizes.note : 0);
}

interface Laid {
  entries: DirectoryEntry[];
  nodes: NodeStore;
  sizes: Sizes;
  layouts: Map<string, ListLayout>;
}

// Where the node at `place` starts in the top list's content, or null when it is not shown.
function placeTop(laid: Laid, place: string): number | null {
  const indices = place.split("/").map(Number);
  let list: DirectoryEntry[] | undefined = laid.entries;
  let prefix = "";
  let origin = 0;
  for (let depth = 0; ; depth++) {
    const layout = laid.layouts.get(prefix);
    const index = indices[depth];
    if (!layout || !list || index >= layout.count) return null;
    const top = origin + topOf(layout, index);
    if (depth === indices.length - 1) return top;
    origin = top + childrenOffset(laid.sizes, laid.nodes, prefix, list, index);
    prefix += index + "/";
    list = laid.nodes.get(prefix.slice(0, -1))?.children ?? undefined;
  }
}

// The row the user looks at on top of the view at `y`: the deepest node there whose row or
// note, not its children, covers it.
function placeAt(laid: Laid, y: number): string | null {
  let list = laid.entries;
  let prefix = "";
  let origin = 0;
  for (;;) {
    const layout = laid.layouts.get(prefix);
    if (!layout || layout.count === 0) return null;
    const index = Math.min(firstEndingBelow(layout, y - origin), layout.count - 1);
    const key = prefix + index;
    const node = laid.nodes.get(key);
    const childrenAt = origin + topOf(layout, index) + childrenOffset(laid.sizes, laid.nodes, prefix, list, index);
    if (!showsChildren(node) || y < childrenAt) return key;
    list = node.children;
    prefix = key + "/";
    origin = childrenAt;
  }
}

// The sizes with the rows drawn in `list` measured, or null when they change nothing.
function measuredSizes(
  list: HTMLElement,
  sizes: Sizes,
  listAt: (prefix: string) => DirectoryEntry[] | undefined,
): Sizes | null {
  const rows = Array.from(list.querySelectorAll<HTMLElement>(".folder-row"));
  const heights = rows.map((r) => r.getBoundingClientRect().height);
  // Rows not laid out (a hidden window) tell nothing.
  if (heights.length === 0 || !heights.every((h) => h > 0)) return null;
  const noteHeight = list.querySelector(".folder-loading, .folder-empty")?.getBoundingClientRect().height ?? 0;
  const note = noteHeight > 0 ? noteHeight : sizes.note;
  let lists = sizes.lists;
  let { total, count } = sizes;
  let changed = note !== sizes.note;
  // Lists no longer shown, or fetched again, lose their heights.
  for (const [prefix, measured] of lists) {
    if (listAt(prefix) === measured.entries) continue;
    if (lists === sizes.lists) lists = new Map(lists);
    lists.delete(prefix);
    for (const h of measured.heights) {
      if (h > 0) {
        total -= h;
        count--;
      }
    }
    changed = true;
  }
  // When every drawn row measured before measures otherwise, the text size changed: what the
  // rest were measured at no longer holds.
  const placed = rows.map((element) => {
    const place = element.dataset.place!;
    const cut = place.lastIndexOf("/") + 1;
    return { prefix: place.slice(0, cut), index: Number(place.slice(cut)) };
  });
  const held = placed.map(({ prefix, index }) => lists.get(prefix)?.heights[index] ?? 0);
  if (held.some((h) => h > 0) && held.every((h, i) => h === 0 || h !== heights[i])) {
    lists = new Map();
    total = 0;
    count = 0;
    changed = true;
  }
  placed.forEach(({ prefix, index }, i) => {
    const entries = listAt(prefix);
    if (!entries || index >= entries.length) return;
    let measured = lists.get(prefix);
    if (!measured || measured.entries !== entries) {
      if (lists === sizes.lists) lists = new Map(lists);
      measured = { entries, heights: new Float64Array(entries.length) };
      lists.set(prefix, measured);
    }
    const before = measured.heights[index];
    if (before === heights[i]) return;
    measured.heights[index] = heights[i];
    total += heights[i] - before;
    if (before === 0) count++;
    changed = true;
  });
  if (!changed) return null;
  return { estimate: count > 0 ? total / count : sizes.estimate, note, lists, total, count };
}

function dropDescendants(nodes: NodeStore, key: string) {
  const prefix = key + "/";
  for (const k of Array.from(nodes.keys())) {
    if (k.startsWith(prefix)) nodes.delete(k);
  }
}

let nextRowId = 1;

interface View {
  top: number;
  height: number;
}

interface TreeContext {
  nodes: NodeStore;
  sizes: Sizes;
  layouts: Map<string, ListLayout>;
  // The part of the top list's content to draw, visible area and margins included.
  drawFrom: number;
  drawTo: number;
  toggle: (key: string, entry: DirectoryEntry) => void;
}

interface FolderTreeProps {
  entries: DirectoryEntry[];
  rootSize: number;
  scroller: RefObject<HTMLDivElement | null>;
}

export function FolderTree({ entries, rootSize, scroller }: FolderTreeProps) {
  const [nodes, setNodes] = useState<NodeStore>(() => new Map());
  const [sizes, setSizes] = useState<Sizes>(FIRST_SIZES);
  const [view, setView] = useState<View>({ top: -LIST_PADDING, height: FALLBACK_VIEW_HEIGHT });
  const measured = useRef(view);
  const measuredRows = useRef(sizes);
  const layouts = useMemo(() => layOut(entries, nodes, sizes), [entries, nodes, sizes]);
  // What the drawn rows were drawn from, for measurements after the commit.
  const committed = useRef<Laid>({ entries, nodes, sizes, layouts });
  // The row on top of the view and where it started as last drawn. The web view anchors no
  // scroll position, so a change of the content above it (rows measured, a folder's answer)
  // would move the rows under the user's eye; the scroll position follows it instead.
  // `seen` is the scroll position it was held at.
  const anchor = useRef<{ place: string; top: number; seen: number } | null>(null);
  const list = useRef<HTMLDivElement>(null);
  // The fetch a folder's answer belongs to, by place, set at the click: a row removed (an
  // ancestor closed, or its folder's list fetched again) loses its number, and two clicks
  // between renders share one.
  const rowIds = useRef(new Map<string, number>());
  const shown = useRef(false);
  // Measuring passes in a row, each after the commit of the last.
  const passes = useRef(0);

  const holdAnchor = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    const place = placeAt(committed.current, element.scrollTop - LIST_PADDING);
    const top = place === null ? null : placeTop(committed.current, place);
    anchor.current = place === null || top === null ? null : { place, top, seen: element.scrollTop };
  }, [scroller]);

  // Sets the view only when it moved: in the web view, an update queued from the layout effect
  // after every commit, even one that changes nothing, kept React committing until it gave up.
  const measure = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    const top = element.scrollTop - LIST_PADDING;
    const height = element.clientHeight || FALLBACK_VIEW_HEIGHT;
    if (measured.current.top === top && measured.current.height === height) return;
    measured.current = { top, height };
    setView(measured.current);
  }, [scroller]);

  const onScroll = useCallback(() => {
    holdAnchor();
    measure();
  }, [holdAnchor, measure]);

  // The same for the rows' heights: they follow the text size, which no rule fixes. True when
  // they changed.
  const measureRows = useCallback(() => {
    if (!list.current) return false;
    const next = measuredSizes(list.current, measuredRows.current, (prefix) => {
      const places = prefix.split("/").slice(0, -1);
      let within: DirectoryEntry[] | null | undefined = committed.current.entries;
      for (let depth = 1; depth <= places.length && within; depth++) {
        within = committed.current.nodes.get(places.slice(0, depth).join("/"))?.children;
      }
      return within ?? undefined;
    });
    if (!next) return false;
    measuredRows.current = next;
    setSizes(next);
    return true;
  }, []);

  // After every change of what the panel shows, before it is painted: the row on top keeps its
  // place on screen, then the view and the rows drawn are measured. Each pass measures rows
  // not measured before or stops, and the anchor keeps the rows drawn the same, so this settles
  // in a few passes.
  useLayoutEffect(() => {
    committed.current = { entries, nodes, sizes, layouts };
    const element = scroller.current;
    const held = anchor.current;
    let top = held && placeTop(committed.current, held.place);
    if (element && held && top === null) {
      // The row on top went with its folder's list (the folder closed, or answered again with
      // fewer entries): the nearest folder still shown takes its place on top of the view.
      for (let place = held.place; top === null && place.includes("/"); ) {
        place = place.slice(0, place.lastIndexOf("/"));
        top = placeTop(committed.current, place);
        if (top !== null) {
          held.place = place;
          held.top = top;
          element.scrollTop = top + LIST_PADDING;
          held.seen = element.scrollTop;
        }
      }
    }
    if (element && held && top !== null && top !== held.top) {
      // Content that shrank under the view has already pulled the scroll position back to the
      // end: the change counts from where the view was, not from there.
      const now = element.scrollTop;
      const clamped = now < held.seen && now >= element.scrollHeight - element.clientHeight - 1;
      element.scrollTop = (clamped ? held.seen : now) + top - held.top;
      held.top = top;
      held.seen = element.scrollTop;
    }
    measure();
    // A few passes settle it; should more be needed, the rest wait for the next frame rather
    // than keep React committing until it gives up.
    if (passes.current >= MAX_PASSES) {
      passes.current = 0;
      requestAnimationFrame(() => measureRows());
      return;
    }
    // Once the rows drawn are as measured, the row on top is the one the user sees.
    if (measureRows()) {
      passes.current++;
    } else {
      passes.current = 0;
      holdAnchor();
    }
  });

  useEffect(() => {
    shown.current = true;
    const element = scroller.current;
    element?.addEventListener("scroll", onScroll, { passive: true });
    // The panel's height, and the tree's, which changes with the rows' own (a new text size).
    const resized =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            measure();
            measureRows();
          });
    if (element) resized?.observe(element);
    if (list.current) resized?.observe(list.current);
    return () => {
      shown.current = false;
      element?.removeEventListener("scroll", onScroll);
      resized?.disconnect();
    };
  }, [scroller, measure, measureRows, onScroll]);

  // Every change starts from the nodes as they are now, not as last drawn: an answer may have
  // come in since.
  function update(change: (next: NodeStore) => void) {
    setNodes((current) => {
      const next = new Map(current);
      change(next);
      return next;
    });
  }

  // The rows below `key` go, and the fetches they started with them: a row drawn later at one
  // of their places is another folder.
  function forgetBelow(key: string) {
    for (const place of Array.from(rowIds.current.keys())) {
      if (place.startsWith(key + "/")) rowIds.current.delete(place);
    }
  }

  async function fetchChildren(key: string, path: string, id: number) {
    let children: DirectoryEntry[];
    try {
      children = await invoke<DirectoryEntry[]>("scan_directory", { path });
    } catch {
      children = [];
    }
    // The row was removed (an ancestor closed, or the drive scanned again) meanwhile.
    if (!shown.current || rowIds.current.get(key) !== id) return;
    forgetBelow(key);
    update((next) => {
      const node = next.get(key);
      if (!node) return;
      dropDescendants(next, key);
      next.set(key, { ...node, children, fetching: false, open: true });
    });
  }

  function toggle(key: string, entry: DirectoryEntry) {
    if (!entry.isDir) return;
    // What the row showed when it was clicked decides what the click does.
    const node = nodes.get(key);
    if (node?.open) {
      forgetBelow(key);
      // A key can close a folder whose row is above the view: its row is drawn on top in the
      // same pass, so that it keeps the focus.
      const top = anchor.current?.place.startsWith(key + "/") ? placeTop(committed.current, key) : null;
      if (top !== null) {
        measured.current = { ...measured.current, top };
        setView(measured.current);
      }
      update((next) => {
        const current = next.get(key);
        if (!current) return;
        dropDescendants(next, key);
        next.set(key, { ...current, open: false });
      });
    } else if (node && node.children !== null) {
      update((next) => {
        const current = next.get(key);
        if (current) next.set(key, { ...current, open: true });
      });
    } else {
      let id = rowIds.current.get(key);
      if (id === undefined) {
        id = nextRowId++;
        rowIds.current.set(key, id);
      }
      update((next) => {
        const current = next.get(key) ?? { open: false, children: null, fetching: false };
        next.set(key, { ...current, fetching: true });
      });
      void fetchChildren(key, entry.path, id);
    }
  }

  const tree: TreeContext = {
    nodes,
    sizes,
    layouts,
    drawFrom: view.top - MARGIN,
    drawTo: view.top + view.height + MARGIN,
    toggle,
  };
  return (
    <FolderList
      tree={tree}
      prefix=""
      entries={entries}
      parentSize={rootSize}
      depth={0}
      origin={0}
      listRef={list}
    />
  );
}

interface FolderListProps {
  tree: TreeContext;
  prefix: string;
  entries: DirectoryEntry[];
  parentSize: number;
  depth: number;
  // Where the list's first node starts, in the top list's content.
  origin: number;
  listRef?: RefObject<HTMLDivElement>;
}

// The top list or a folder's children: only the nodes that meet the drawn part of the panel
// stand in it, and the list's own padding holds the height of the others.
function FolderList({ tree, prefix, entries, parentSize, depth, origin, listRef }: FolderListProps) {
  const layout = tree.layouts.get(prefix)!;
  const drawn: ReactElement[] = [];
  let before = layout.height;
  let after = 0;
  if (tree.drawTo > origin && tree.drawFrom < origin + layout.height) {
    const first = firstEndingBelow(layout, tree.drawFrom - origin);
    const last = Math.min(firstEndingBelow(layout, tree.drawTo - origin), layout.count - 1);
    before = topOf(layout, first);
    // The last node drawn is the list's last child and so has no border, whichever it is.
    after = layout.height - bottomOf(layout, last) + (last < layout.count - 1 ? BORDER_HEIGHT : 0);
    for (let index = first; index <= last; index++) {
      const key = prefix + index;
      const entry = entries[index];
      const node = tree.nodes.get(key);
      const childrenAt = origin + topOf(layout, index) + childrenOffset(tree.sizes, tree.nodes, prefix, entries, index);
      drawn.push(
        <FolderNode
          key={index}
          place={key}
          entry={entry}
          depth={depth}
          parentSize={parentSize}
          open={node?.open ?? false}
          fetching={node?.fetching ?? false}
          empty={showsEmpty(node)}
          onToggle={() => tree.toggle(key, entry)}
        >
          {showsChildren(node) ? (
            <FolderList
              tree={tree}
              prefix={key + "/"}
              entries={node.children}
              parentSize={entry.sizeBytes}
              depth={depth + 1}
              origin={childrenAt}
            />
          ) : null}
        </FolderNode>,
      );
    }
  }
  const padding = depth === 0 ? LIST_PADDING : 0;
  return (
    <div
      ref={listRef}
      className={depth === 0 ? "tree-list" : "folder-children"}
      style={{ paddingTop: padding + before, paddingBottom: padding + after }}
    >
      {drawn}
    </div>
  );
}

interface FolderNodeProps {
  // The row's place in the tree, by which its measured height is kept.
  place: string;
  entry: DirectoryEntry;
  depth: number;
  parentSize: number;
  open: boolean;
  fetching: boolean;
  empty: boolean;
  onToggle: () => void;
  // The folder's children list, when it is open and not empty.
  children?: ReactElement | null;
}

export function FolderNode(props: FolderNodeProps) {
  const { place, entry, depth, parentSize, open, fetching, empty, onToggle, children } = props;
  const chevron = entry.isDir ? (open ? "\u25BE" : "\u25B8") : " ";
  const noteIndent = 30 + 18 * depth;
  return (
    <div className="folder-node">
      <button
        className={entry.isDir ? "folder-row folder-expandable" : "folder-row"}
        data-place={place}
        style={{ paddingLeft: 12 + 18 * depth }}
        onClick={onToggle}
      >
        <span className="folder-chevron">{chevron}</span>
        <span className="folder-icon">{entry.isDir ? "\u{1F4C1}" : "\u{1F4C4}"}</span>
        <span className="folder-name">{entry.name}</span>
        <span className="folder-size">{formatBytes(entry.sizeBytes)}</span>
        <span className="folder-bar-track">
          <span className="folder-bar-fill" style={{ width: `${shareOf(entry.sizeBytes, parentSize)}%` }} />
        </span>
      </button>
      {fetching ? (
        <div className="folder-loading" style={{ paddingLeft: noteIndent }}>
          Scanning...
        </div>
      ) : null}
      {children}
      {empty ? (
        <div className="folder-empty" style={{ paddingLeft: noteIndent }}>
          Empty or access denied
        </div>
      ) : null}
    </div>
  );
}
