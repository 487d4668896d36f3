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
  id: number;
  open: boolean;
  children: DirectoryEntry[] | null;
  fetching: boolean;
}

type NodeStore = Map<string, NodeState>;

// Heights of the folder-row, folder-node and folder-loading rules. Every part of the tree has
// one of them, so each list can place its nodes from the node states alone and draw only the
// nodes in view: a folder of 100,000 files stays a few dozen elements.
export const ROW_HEIGHT = 32;
export const BORDER_HEIGHT = 1;
export const NOTE_HEIGHT = 24;
const STEP = ROW_HEIGHT + BORDER_HEIGHT;
const LIST_PADDING = 4;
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

// One list's geometry. Only the nodes taller than a closed row (a note, open children) are
// listed, in index order, so a node's place costs a search among those few, not a walk.
interface ListLayout {
  count: number;
  tall: number[];
  extra: number[];
  // The extra height of the tall nodes ahead of each one.
  before: number[];
  height: number;
}

function extraBefore(layout: ListLayout, index: number): number {
  let low = 0;
  let high = layout.tall.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (layout.tall[mid] < index) low = mid + 1;
    else high = mid;
  }
  return low === 0 ? 0 : layout.before[low - 1] + layout.extra[low - 1];
}

function topOf(layout: ListLayout, index: number): number {
  return index * STEP + extraBefore(layout, index);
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

// The geometry of every list shown, by the place prefix of its nodes ("" for the top list,
// "3/" for the children of the top list's fourth node). Work grows with the rows clicked, not
// with the entries listed.
function layOut(entries: DirectoryEntry[], nodes: NodeStore): Map<string, ListLayout> {
  const held = new Map<string, number[]>();
  for (const key of nodes.keys()) {
    const cut = key.lastIndexOf("/") + 1;
    const prefix = key.slice(0, cut);
    const indices = held.get(prefix);
    if (indices) indices.push(Number(key.slice(cut)));
    else held.set(prefix, [Number(key.slice(cut))]);
  }
  const layouts = new Map<string, ListLayout>();
  const build = (prefix: string, count: number): number => {
    const layout: ListLayout = { count, tall: [], extra: [], before: [], height: 0 };
    let extras = 0;
    const indices = (held.get(prefix) ?? []).filter((i) => i < count).sort((a, b) => a - b);
    for (const index of indices) {
      const node = nodes.get(prefix + index)!;
      let extra = node.fetching ? NOTE_HEIGHT : 0;
      if (showsChildren(node)) extra += build(`${prefix}${index}/`, node.children.length);
      else if (showsEmpty(node)) extra += NOTE_HEIGHT;
      if (extra === 0) continue;
      layout.tall.push(index);
      layout.extra.push(extra);
      layout.before.push(extras);
      extras += extra;
    }
    layout.height = count > 0 ? count * STEP - BORDER_HEIGHT + extras : 0;
    layouts.set(prefix, layout);
    return layout.height;
  };
  build("", entries.length);
  return layouts;
}

function dropDescendants(nodes: NodeStore, key: string) {
  const prefix = key + "/";
  for (const k of Array.from(nodes.keys())) {
    if (k.startsWith(prefix)) nodes.delete(k);
  }
}

let nextNodeId = 1;

interface View {
  top: number;
  height: number;
}

interface TreeContext {
  nodes: NodeStore;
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
  const [view, setView] = useState<View>({ top: -LIST_PADDING, height: FALLBACK_VIEW_HEIGHT });
  const measured = useRef(view);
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

  // After every change of what the panel shows, before it is painted: opening a folder under a
  // short list makes the panel taller, and the rows for its new height are drawn at once.
  useLayoutEffect(measure);

  useEffect(() => {
    shown.current = true;
    const element = scroller.current;
    element?.addEventListener("scroll", measure, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    if (element) resized?.observe(element);
    return () => {
      shown.current = false;
      element?.removeEventListener("scroll", measure);
      resized?.disconnect();
    };
  }, [scroller, measure]);

  const layouts = useMemo(() => layOut(entries, nodes), [entries, nodes]);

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
    if (!shown.current) return;
    update((next) => {
      const node = next.get(key);
      // The row was removed (an ancestor closed, or the drive scanned again) meanwhile.
      if (!node || node.id !== id) return;
      dropDescendants(next, key);
      next.set(key, { ...node, children, fetching: false, open: true });
    });
  }

  function toggle(key: string, entry: DirectoryEntry) {
    if (!entry.isDir) return;
    const node = nodes.get(key);
    if (node?.open) {
      update((next) => {
        dropDescendants(next, key);
        next.set(key, { ...node, open: false });
      });
    } else if (node && node.children !== null) {
      update((next) => next.set(key, { ...node, open: true }));
    } else {
      const id = node?.id ?? nextNodeId++;
      update((next) => next.set(key, { id, open: false, children: null, fetching: true }));
      void fetchChildren(key, entry.path, id);
    }
  }

  const tree: TreeContext = {
    nodes,
    layouts,
    drawFrom: view.top - MARGIN,
    drawTo: view.top + view.height + MARGIN,
    toggle,
  };
  return <FolderList tree={tree} prefix="" entries={entries} parentSize={rootSize} depth={0} origin={0} />;
}

interface FolderListProps {
  tree: TreeContext;
  prefix: string;
  entries: DirectoryEntry[];
  parentSize: number;
  depth: number;
  // Where the list's first node starts, in the top list's content.
  origin: number;
}

// The top list or a folder's children: only the nodes that meet the drawn part of the panel
// stand in it, and the list's own padding holds the height of the others.
function FolderList({ tree, prefix, entries, parentSize, depth, origin }: FolderListProps) {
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
      const childrenAt = origin + topOf(layout, index) + ROW_HEIGHT + (node?.fetching ? NOTE_HEIGHT : 0);
      drawn.push(
        <FolderNode
          key={index}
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
      className={depth === 0 ? "tree-list" : "folder-children"}
      style={{ paddingTop: padding + before, paddingBottom: padding + after }}
    >
      {drawn}
    </div>
  );
}

interface FolderNodeProps {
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
  const { entry, depth, parentSize, open, fetching, empty, onToggle, children } = props;
  const chevron = entry.isDir ? (open ? "\u25BE" : "\u25B8") : " ";
  const noteIndent = 30 + 18 * depth;
  return (
    <div className="folder-node">
      <button
        className={entry.isDir ? "folder-row folder-expandable" : "folder-row"}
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
