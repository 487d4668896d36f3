import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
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
interface NodeState {
  id: number;
  open: boolean;
  children: DirectoryEntry[] | null;
  fetching: boolean;
}

interface Line {
  key: string;
  entry: DirectoryEntry;
  depth: number;
  parentSize: number;
  node: NodeState | undefined;
  top: number;
  height: number;
}

// Rows have fixed heights (see the folder-row and folder-loading rules), so the list can place
// and draw only the rows in view: a folder of 100,000 files stays a few dozen elements.
export const ROW_HEIGHT = 33;
export const NOTE_HEIGHT = 24;
const LIST_PADDING = 4;
const OVERSCAN = 12;
const FALLBACK_VIEW_HEIGHT = 520;

export function shareOf(sizeBytes: number, parentSize: number): number {
  return parentSize > 0 ? Math.max((sizeBytes / parentSize) * 100, 0.5) : 0;
}

function showsNote(node: NodeState | undefined): boolean {
  if (!node) return false;
  return node.fetching || (node.open && node.children !== null && node.children.length === 0);
}

function layOut(entries: DirectoryEntry[], rootSize: number, nodes: Map<string, NodeState>) {
  const lines: Line[] = [];
  let top = 0;
  const visit = (list: DirectoryEntry[], parentSize: number, depth: number, prefix: string) => {
    list.forEach((entry, index) => {
      const key = prefix + index;
      const node = nodes.get(key);
      const height = ROW_HEIGHT + (showsNote(node) ? NOTE_HEIGHT : 0);
      lines.push({ key, entry, depth, parentSize, node, top, height });
      top += height;
      if (node?.open && node.children && node.children.length > 0) {
        visit(node.children, entry.sizeBytes, depth + 1, key + "/");
      }
    });
  };
  visit(entries, rootSize, 0, "");
  return { lines, total: top };
}

// The first line whose bottom lies below `y`.
function firstLineBelow(lines: Line[], y: number): number {
  let low = 0;
  let high = lines.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (lines[mid].top + lines[mid].height <= y) low = mid + 1;
    else high = mid;
  }
  return low;
}

function dropDescendants(nodes: Map<string, NodeState>, key: string) {
  const prefix = key + "/";
  for (const k of Array.from(nodes.keys())) {
    if (k.startsWith(prefix)) nodes.delete(k);
  }
}

let nextNodeId = 1;

interface FolderTreeProps {
  entries: DirectoryEntry[];
  rootSize: number;
  scroller: RefObject<HTMLDivElement | null>;
}

export function FolderTree({ entries, rootSize, scroller }: FolderTreeProps) {
  const [nodes, setNodes] = useState(() => new Map<string, NodeState>());
  const [view, setView] = useState({ top: 0, height: FALLBACK_VIEW_HEIGHT });
  const shown = useRef(false);

  useEffect(() => {
    shown.current = true;
    const element = scroller.current;
    const measure = () => {
      if (!element) return;
      setView({
        top: Math.max(element.scrollTop - LIST_PADDING, 0),
        height: element.clientHeight || FALLBACK_VIEW_HEIGHT,
      });
    };
    measure();
    element?.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    return () => {
      shown.current = false;
      element?.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
    };
  }, [scroller]);

  const { lines, total } = useMemo(() => layOut(entries, rootSize, nodes), [entries, rootSize, nodes]);

  function update(change: (next: Map<string, NodeState>) => void) {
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

  function toggle(line: Line) {
    if (!line.entry.isDir) return;
    const node = line.node;
    if (node?.open) {
      update((next) => {
        dropDescendants(next, line.key);
        next.set(line.key, { ...node, open: false });
      });
    } else if (node && node.children !== null) {
      update((next) => next.set(line.key, { ...node, open: true }));
    } else {
      const id = node?.id ?? nextNodeId++;
      update((next) =>
        next.set(line.key, { id, open: false, children: null, fetching: true }),
      );
      void fetchChildren(line.key, line.entry.path, id);
    }
  }

  const first = Math.max(firstLineBelow(lines, view.top) - OVERSCAN, 0);
  let last = firstLineBelow(lines, view.top + view.height) + OVERSCAN;
  last = Math.min(last, lines.length - 1);
  const drawn = lines.slice(first, last + 1);
  const before = drawn.length > 0 ? drawn[0].top : 0;
  const after = drawn.length > 0 ? total - (drawn[drawn.length - 1].top + drawn[drawn.length - 1].height) : 0;

  return (
    <div
      className="tree-list"
      style={{ paddingTop: LIST_PADDING + before, paddingBottom: LIST_PADDING + after }}
    >
      {drawn.map((line) => (
        <FolderNode
          key={line.key}
          entry={line.entry}
          depth={line.depth}
          parentSize={line.parentSize}
          open={line.node?.open ?? false}
          fetching={line.node?.fetching ?? false}
          empty={showsNote(line.node) && !line.node?.fetching}
          last={line === lines[lines.length - 1]}
          onToggle={() => toggle(line)}
        />
      ))}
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
  last?: boolean;
  onToggle: () => void;
}

// One row of the tree; its children follow it in the list, indented one level further.
export function FolderNode(props: FolderNodeProps) {
  const { entry, depth, parentSize, open, fetching, empty, last, onToggle } = props;
  const chevron = entry.isDir ? (open ? "\u25BE" : "\u25B8") : " ";
  const noteIndent = 30 + 18 * depth;
  return (
    <div className="folder-node" style={last ? { borderBottomStyle: "none" } : undefined}>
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
      {empty ? (
        <div className="folder-empty" style={{ paddingLeft: noteIndent }}>
          Empty or access denied
        </div>
      ) : null}
    </div>
  );
}
