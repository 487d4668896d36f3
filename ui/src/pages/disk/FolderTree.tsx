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

// The heights the tree is laid out by, as measured on the rows drawn: a row's, a note's (both
// notes have one style), and those of the rows drawn at another height than the rest (a name
// in a taller fallback font). Each list places its nodes from these and the node states alone
// and draws only the nodes in view: a folder of 100,000 files stays a few dozen elements.
interface Sizes {
  row: number;
  note: number;
  // By place, with the entry measured: a place whose list was fetched again holds another one.
  odd: Map<string, { entry: DirectoryEntry; height: number }>;
}

// Until the first rows are measured: their heights at the usual text size.
const FIRST_SIZES: Sizes = { row: 32, note: 24, odd: new Map() };
// A node's bottom border and the top list's padding are pixels, whatever the text size.
const BORDER_HEIGHT = 1;
const LIST_PADDING = 4;
// Odd rows kept beyond those in view; the oldest go first and are measured again when drawn.
const ODD_LIMIT = 2000;
// Drawn beyond the visible area, so that a short scroll finds its rows already there.
const MARGIN = 400;
const FALLBACK_VIEW_HEIGHT = 520;

export function shareOf(sizeBytes: number, parentSize: number): number {
  return parentSize > 0 ? Math.max((sizeBytes / parentSize) * 100, 0.5) : 0;
}

function showsChildren(node: NodeState | undefined): node is NodeState & { children: DirectoryEntry[] } {
  return !!node && node.open && node.children !== null && node.children.length > 0;
}

function showsEmpty(node: NodeState | undefined): boolean {
  return !!node && node.open && node.children !== null && node.children.length === 0 && !node.fetching;
}

// One list's geometry. Only the nodes of another height than a closed row of the usual height
// (a note, open children, an odd row) are listed, in index order, so a node's place costs a
// search among those few, not a walk.
interface ListLayout {
  count: number;
  // A row of the usual height and its border.
  step: number;
  uneven: number[];
  extra: number[];
  // The extra height of the listed nodes ahead of each one.
  before: number[];
  height: number;
}

function extraBefore(layout: ListLayout, index: number): number {
  let low = 0;
  let high = layout.uneven.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (layout.uneven[mid] < index) low = mid + 1;
    else high = mid;
  }
  return low === 0 ? 0 : layout.before[low - 1] + layout.extra[low - 1];
}

function topOf(layout: ListLayout, index: number): number {
  return index * layout.step + extraBefore(layout, index);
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

function rowHeight(sizes: Sizes, key: string, entry: DirectoryEntry): number {
  const odd = sizes.odd.get(key);
  return odd && odd.entry === entry ? odd.height : sizes.row;
}

// The geometry of every list shown, by the place prefix of its nodes ("" for the top list,
// "3/" for the children of the top list's fourth node). Work grows with the rows clicked and
// the odd rows, not with the entries listed.
function layOut(entries: DirectoryEntry[], nodes: NodeStore, sizes: Sizes): Map<string, ListLayout> {
  const held = new Map<string, Set<number>>();
  const hold = (key: string) => {
    const cut = key.lastIndexOf("/") + 1;
    const prefix = key.slice(0, cut);
    const indices = held.get(prefix);
    if (indices) indices.add(Number(key.slice(cut)));
    else held.set(prefix, new Set([Number(key.slice(cut))]));
  };
  for (const key of nodes.keys()) hold(key);
  for (const key of sizes.odd.keys()) hold(key);
  const step = sizes.row + BORDER_HEIGHT;
  const layouts = new Map<string, ListLayout>();
  const build = (prefix: string, list: DirectoryEntry[]): number => {
    const count = list.length;
    const layout: ListLayout = { count, step, uneven: [], extra: [], before: [], height: 0 };
    let extras = 0;
    const indices = Array.from(held.get(prefix) ?? [])
      .filter((i) => i < count)
      .sort((a, b) => a - b);
    for (const index of indices) {
      const key = prefix + index;
      const node = nodes.get(key);
      let extra = rowHeight(sizes, key, list[index]) - sizes.row;
      if (node?.fetching) extra += sizes.note;
      if (showsChildren(node)) extra += build(key + "/", node.children);
      else if (showsEmpty(node)) extra += sizes.note;
      if (extra === 0) continue;
      layout.uneven.push(index);
      layout.extra.push(extra);
      layout.before.push(extras);
      extras += extra;
    }
    layout.height = count > 0 ? count * step - BORDER_HEIGHT + extras : 0;
    layouts.set(prefix, layout);
    return layout.height;
  };
  build("", entries);
  return layouts;
}

function mostCommon(values: number[]): number {
  const counts = new Map<number, number>();
  let best = values[0];
  for (const value of values) {
    const count = (counts.get(value) ?? 0) + 1;
    counts.set(value, count);
    if (count > counts.get(best)!) best = value;
  }
  return best;
}

// The sizes as the rows drawn in `list` measure, or null when they change nothing.
function measuredSizes(
  list: HTMLElement,
  sizes: Sizes,
  entryAt: (key: string) => DirectoryEntry | undefined,
): Sizes | null {
  const rows = Array.from(list.querySelectorAll<HTMLElement>(".folder-row"));
  const heights = rows.map((r) => r.getBoundingClientRect().height);
  // Rows not laid out (a hidden window) tell nothing.
  if (heights.length === 0 || !heights.every((h) => h > 0)) return null;
  // The usual height stays while a row drawn still has it, so that rows of two heights never
  // take turns at being the usual one; a new text size changes every row.
  const row = heights.includes(sizes.row) ? sizes.row : mostCommon(heights);
  const noteHeight = list.querySelector(".folder-loading, .folder-empty")?.getBoundingClientRect().height ?? 0;
  const note = noteHeight > 0 ? noteHeight : sizes.note;
  let odd = row === sizes.row ? sizes.odd : new Map<string, { entry: DirectoryEntry; height: number }>();
  let changed = row !== sizes.row || note !== sizes.note;
  const change = () => {
    if (odd === sizes.odd) odd = new Map(odd);
    changed = true;
  };
  rows.forEach((element, i) => {
    const key = element.dataset.place!;
    const entry = entryAt(key);
    const held = odd.get(key);
    if (heights[i] === row || !entry) {
      if (held) {
        change();
        odd.delete(key);
      }
    } else if (held?.entry !== entry || held.height !== heights[i]) {
      change();
      odd.delete(key);
      odd.set(key, { entry, height: heights[i] });
    }
  });
  if (odd.size > ODD_LIMIT) {
    // The rows drawn go last, so that dropping the oldest never drops one of them.
    for (const element of rows) {
      const held = odd.get(element.dataset.place!);
      if (!held) continue;
      odd.delete(element.dataset.place!);
      odd.set(element.dataset.place!, held);
    }
    for (const key of odd.keys()) {
      if (odd.size <= ODD_LIMIT) break;
      odd.delete(key);
    }
  }
  return changed ? { row, note, odd } : null;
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
  // What the drawn rows were drawn from, for measurements after the commit.
  const committed = useRef({ entries, nodes });
  const list = useRef<HTMLDivElement>(null);
  // The fetch a folder's answer belongs to, by place, set at the click: a row removed (an
  // ancestor closed) loses its number, and two clicks between renders share one.
  const rowIds = useRef(new Map<string, number>());
  const shown = useRef(false);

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

  // The same for the rows' heights: they follow the text size, which no rule fixes.
  const measureRows = useCallback(() => {
    if (!list.current) return;
    const next = measuredSizes(list.current, measuredRows.current, (key) => {
      const places = key.split("/");
      let within: DirectoryEntry[] | null | undefined = committed.current.entries;
      for (let depth = 1; depth < places.length && within; depth++) {
        within = committed.current.nodes.get(places.slice(0, depth).join("/"))?.children;
      }
      return within?.[Number(places[places.length - 1])];
    });
    if (!next) return;
    measuredRows.current = next;
    setSizes(next);
  }, []);

  // After every change of what the panel shows, before it is painted: opening a folder under a
  // short list makes the panel taller, and the rows for its new height are drawn at once.
  useLayoutEffect(() => {
    committed.current = { entries, nodes };
    measure();
    measureRows();
  });

  useEffect(() => {
    shown.current = true;
    const element = scroller.current;
    element?.addEventListener("scroll", measure, { passive: true });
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
      element?.removeEventListener("scroll", measure);
      resized?.disconnect();
    };
  }, [scroller, measure, measureRows]);

  const layouts = useMemo(() => layOut(entries, nodes, sizes), [entries, nodes, sizes]);

  // Every change starts from the nodes as they are now, not as last drawn: an answer may have
  // come in since.
  function update(change: (next: NodeStore) => void) {
    setNodes((current) => {
      const next = new Map(current);
      change(next);
      return next;
    });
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
      for (const place of Array.from(rowIds.current.keys())) {
        if (place.startsWith(key + "/")) rowIds.current.delete(place);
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
      const childrenAt =
        origin + topOf(layout, index) + rowHeight(tree.sizes, key, entry) + (node?.fetching ? tree.sizes.note : 0);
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
