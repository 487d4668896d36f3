// The Disk Scan tree's components: the tree with its folders' states and fetches, the lists
// that draw only the nodes in view, and the node of one row.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactElement, type RefObject } from "react";
import { invoke } from "../../lib/invoke";
import { formatBytes } from "../../lib/format";
import type { DirectoryEntry } from "./heights";
import {
  BORDER_HEIGHT,
  bottomOf,
  childrenOffset,
  firstEndingBelow,
  LIST_PADDING,
  showsChildren,
  showsEmpty,
  topOf,
  type Cut,
  type Laid,
  type NodeStore,
} from "./layout";
import { useTreeView } from "./useTreeView";

export type { DirectoryEntry } from "./heights";

export function shareOf(sizeBytes: number, parentSize: number): number {
  return parentSize > 0 ? Math.max((sizeBytes / parentSize) * 100, 0.5) : 0;
}

function dropDescendants(nodes: NodeStore, key: string) {
  const prefix = key + "/";
  for (const k of Array.from(nodes.keys())) {
    if (k.startsWith(prefix)) nodes.delete(k);
  }
}

let nextRowId = 1;

interface TreeContext {
  laid: Laid;
  drawFrom: number;
  drawTo: number;
  cuts: Map<string, Cut>;
  toggle: (key: string, entry: DirectoryEntry) => void;
}

interface FolderTreeProps {
  entries: DirectoryEntry[];
  rootSize: number;
  scroller: RefObject<HTMLDivElement | null>;
}

export function FolderTree({ entries, rootSize, scroller }: FolderTreeProps) {
  const [nodes, setNodes] = useState<NodeStore>(() => new Map());
  const view = useTreeView(entries, nodes, scroller);
  // The fetch a folder's answer belongs to, by place, set at the click: a row removed (an
  // ancestor closed, or its folder's list fetched again) loses its number, and two clicks
  // between renders share one.
  const rowIds = useRef(new Map<string, number>());
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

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
      const close = (next: NodeStore) => {
        const current = next.get(key);
        if (!current) return;
        dropDescendants(next, key);
        next.set(key, { ...current, open: false });
      };
      // A key can close a folder whose row is above the view: the view is drawn where it will
      // be in the same pass, so that the row is never removed and keeps the focus.
      const after = new Map(nodes);
      close(after);
      view.keepViewOnClose(key, after);
      update(close);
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
    laid: view.laid,
    drawFrom: view.drawFrom,
    drawTo: view.drawTo,
    cuts: view.cuts,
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
      listRef={view.list}
      onKeyDown={view.onKeyDown}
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
  onKeyDown?: (event: KeyboardEvent<HTMLElement>) => void;
}

// The top list or a folder's children: only the nodes that meet the drawn part of the panel
// stand in it, and the list's own padding holds the height of the others.
function FolderList({ tree, prefix, entries, parentSize, depth, origin, listRef, onKeyDown }: FolderListProps) {
  const { laid } = tree;
  const layout = laid.layouts.get(prefix)!;
  const cut = tree.cuts.get(prefix);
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
      const node = laid.nodes.get(key);
      const childrenAt = origin + topOf(layout, index) + childrenOffset(laid, layout, key, index);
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
  // Past the shown bound, part of the padding gives way (a list drawn as padding alone gives
  // both parts from its one).
  if (cut && drawn.length === 0) before -= cut.top + cut.bottom;
  else if (cut) {
    before -= cut.top;
    after -= cut.bottom;
  }
  const padding = depth === 0 ? LIST_PADDING : 0;
  return (
    <div
      ref={listRef}
      className={depth === 0 ? "tree-list" : "folder-children"}
      style={{ paddingTop: padding + before, paddingBottom: padding + after }}
      onKeyDown={onKeyDown}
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
