// The tree's view of the panel: the rows drawn measured, the row on top held in place through
// changes above it, the scroll position mapped onto the content, and the keys that move the focus.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type RefObject,
} from "react";
import { FIRST_SIZES, ListHeights, type DirectoryEntry, type Sizes } from "./heights";
import {
  contentAt,
  layOut,
  lastPlace,
  listAt,
  LIST_PADDING,
  paddingCuts,
  placeAfter,
  placeAt,
  placeBefore,
  placeRowHeight,
  placeTop,
  scrollFor,
  shownHeight,
  type Cut,
  type Laid,
  type NodeStore,
  type Scale,
} from "./layout";

// Drawn beyond the visible area, so that a short scroll finds its rows already there.
const MARGIN = 400;
const FALLBACK_VIEW_HEIGHT = 520;
// React gives up after 50 nested commits.
const MAX_PASSES = 10;
// A text size changes every row; fewer rows measuring otherwise, such as the few ancestors
// drawn above a jump, are rows of their own, a font loading late for one script.
const TEXT_SIZE_ROWS = 4;

// The sizes with the rows drawn in `list` measured, or null when they change nothing. Only the
// rows drawn cost anything: a list's heights are made once, when its first row is measured.
function measuredSizes(list: HTMLElement, sizes: Sizes, shownList: (prefix: string) => DirectoryEntry[] | undefined): Sizes | null {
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
    if (shownList(prefix) === measured.entries) continue;
    if (lists === sizes.lists) lists = new Map(lists);
    lists.delete(prefix);
    const gone = measured.measured();
    total -= gone.sum;
    count -= gone.count;
    changed = true;
  }
  const placed = rows.map((element) => {
    const place = element.dataset.place!;
    const cut = place.lastIndexOf("/") + 1;
    return { prefix: place.slice(0, cut), index: Number(place.slice(cut)) };
  });
  // When every drawn row measured before measures otherwise, the text size changed: what the
  // rest were measured at no longer holds.
  const held = placed.map(({ prefix, index }) => lists.get(prefix)?.get(index) ?? 0);
  const compared = held.filter((h) => h > 0).length;
  if (
    compared > 0 &&
    (compared >= TEXT_SIZE_ROWS || compared === count) &&
    held.every((h, i) => h === 0 || h !== heights[i])
  ) {
    lists = new Map();
    total = 0;
    count = 0;
    changed = true;
  }
  placed.forEach(({ prefix, index }, i) => {
    const entries = shownList(prefix);
    if (!entries || index >= entries.length) return;
    let measured = lists.get(prefix);
    if (!measured || measured.entries !== entries) {
      if (lists === sizes.lists) lists = new Map(lists);
      measured = new ListHeights(entries);
      lists.set(prefix, measured);
    }
    if (measured.get(index) === heights[i]) return;
    const before = measured.set(index, heights[i]);
    total += heights[i] - before;
    if (before === 0) count++;
    changed = true;
  });
  if (!changed) return null;
  return { estimate: count > 0 ? total / count : sizes.estimate, note, lists, total, count };
}

export interface View {
  // The content at the top of the visible area, from the top list's first node.
  top: number;
  height: number;
  // The scroll position it was read at.
  scroll: number;
}

export interface TreeView {
  sizes: Sizes;
  laid: Laid;
  // The part of the top list's content to draw, visible area and margins included.
  drawFrom: number;
  drawTo: number;
  // Padding left out so a tree past the shown bound fits it, by list.
  cuts: Map<string, Cut>;
  list: RefObject<HTMLDivElement>;
  onKeyDown: (event: KeyboardEvent<HTMLElement>) => void;
  // Before a folder closes: the rows in view stay, and the folder's row stays drawn.
  keepViewOnClose: (key: string, next: NodeStore) => void;
}

function scaleOf(laid: Laid, view: number): Scale {
  return { content: (laid.layouts.get("")?.height ?? 0) + 2 * LIST_PADDING, view };
}

export function useTreeView(entries: DirectoryEntry[], nodes: NodeStore, scroller: RefObject<HTMLDivElement | null>): TreeView {
  const [sizes, setSizes] = useState<Sizes>(FIRST_SIZES);
  const [view, setView] = useState<View>({ top: -LIST_PADDING, height: FALLBACK_VIEW_HEIGHT, scroll: 0 });
  const measured = useRef(view);
  const measuredRows = useRef(sizes);
  const layouts = useMemo(() => layOut(entries, nodes, sizes), [entries, nodes, sizes]);
  const laid: Laid = { entries, nodes, sizes, layouts };
  // What the drawn rows were drawn from, for measurements after the commit.
  const committed = useRef<Laid>(laid);
  // The row on top of the view and where it started as last drawn. The web view anchors no
  // scroll position, so a change of the content above it (rows measured, a folder's answer)
  // would move the rows under the user's eye; the scroll position follows it instead.
  // `seen` is the scroll position it was held at, `y` the content there (the top list's padding
  // included).
  const anchor = useRef<{ place: string; top: number; seen: number; y: number } | null>(null);
  const list = useRef<HTMLDivElement>(null);
  // Measuring passes in a row, each after the commit of the last.
  const passes = useRef(0);
  // The row a key moved the focus to, until it has it once the passes its move started settle:
  // measuring the rows drawn can remove it for a pass and draw it anew. A press of the pointer
  // gives up on it.
  const focusing = useRef<string | null>(null);

  const viewHeight = useCallback(() => scroller.current?.clientHeight || FALLBACK_VIEW_HEIGHT, [scroller]);

  const holdAnchor = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    const scale = scaleOf(committed.current, viewHeight());
    const y = contentAt(scale, element.scrollTop);
    const place = placeAt(committed.current, y - LIST_PADDING);
    const top = place === null ? null : placeTop(committed.current, place);
    anchor.current = place === null || top === null ? null : { place, top, seen: element.scrollTop, y };
  }, [scroller, viewHeight]);

  // Sets the view only when it moved: in the web view, an update queued from the layout effect
  // after every commit, even one that changes nothing, kept React committing until it gave up.
  const measure = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    const height = viewHeight();
    const scroll = element.scrollTop;
    const top = contentAt(scaleOf(committed.current, height), scroll) - LIST_PADDING;
    const now = measured.current;
    if (now.top === top && now.height === height && now.scroll === scroll) return;
    measured.current = { top, height, scroll };
    setView(measured.current);
  }, [scroller, viewHeight]);

  const onScroll = useCallback(() => {
    holdAnchor();
    measure();
  }, [holdAnchor, measure]);

  // The same for the rows' heights: they follow the text size, which no rule fixes. True when
  // they changed.
  const measureRows = useCallback(() => {
    if (!list.current) return false;
    const next = measuredSizes(list.current, measuredRows.current, (prefix) => listAt(committed.current, prefix));
    if (!next) return false;
    measuredRows.current = next;
    setSizes(next);
    return true;
  }, []);

  const focusPending = useCallback(() => {
    const place = focusing.current;
    if (place === null || !list.current) return;
    const row = list.current.querySelector<HTMLElement>(`.folder-row[data-place="${place}"]`);
    if (row && document.activeElement !== row) row.focus({ preventScroll: true });
  }, []);

  // After every change of what the panel shows, before it is painted: the row on top keeps its
  // place on screen, then the view and the rows drawn are measured. Each pass measures rows
  // not measured before or stops, and the anchor keeps the rows drawn the same, so this settles
  // in a few passes.
  useLayoutEffect(() => {
    // The content as the user last saw it, by which a scroll made since maps onto it.
    const seenBefore = committed.current;
    committed.current = laid;
    const element = scroller.current;
    const held = anchor.current;
    const scale = scaleOf(laid, viewHeight());
    let top = held && placeTop(laid, held.place);
    if (element && held && top === null) {
      // The row on top went with its folder's list (the folder closed, or answered again with
      // fewer entries): the nearest folder still shown takes its place on top of the view.
      for (let place = held.place; top === null && place.includes("/"); ) {
        place = place.slice(0, place.lastIndexOf("/"));
        top = placeTop(laid, place);
        if (top !== null) {
          element.scrollTop = scrollFor(scale, top + LIST_PADDING);
          Object.assign(held, { place, top, seen: element.scrollTop, y: top + LIST_PADDING });
        }
      }
    }
    if (element && held && top !== null) {
      // Content that shrank under the view has already pulled the scroll position back to the
      // end: the change counts from where the view was, not from there.
      const now = element.scrollTop;
      const clamped = now < held.seen && now >= element.scrollHeight - element.clientHeight - 1;
      const from =
        now === held.seen || clamped
          ? held.y
          : contentAt(scaleOf(seenBefore, scale.view), now);
      const y = from + top - held.top;
      const scroll = scrollFor(scale, y);
      if (top !== held.top || scroll !== now) {
        if (scroll !== now) element.scrollTop = scroll;
        Object.assign(held, { top, seen: element.scrollTop, y });
      }
    }
    measure();
    focusPending();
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
      const row = document.activeElement as HTMLElement | null;
      if (row?.dataset?.place === focusing.current) focusing.current = null;
    }
  });

  useEffect(() => {
    const element = scroller.current;
    element?.addEventListener("scroll", onScroll, { passive: true });
    const pressed = () => {
      focusing.current = null;
    };
    element?.addEventListener("pointerdown", pressed);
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
      element?.removeEventListener("scroll", onScroll);
      element?.removeEventListener("pointerdown", pressed);
      resized?.disconnect();
    };
  }, [scroller, measure, measureRows, onScroll]);

  // Scrolls so the content from `y` is on top of the view and draws it before it is painted.
  const scrollTo = useCallback(
    (y: number) => {
      const element = scroller.current;
      if (!element) return;
      element.scrollTop = scrollFor(scaleOf(committed.current, viewHeight()), y + LIST_PADDING);
      holdAnchor();
      measure();
    },
    [scroller, viewHeight, holdAnchor, measure],
  );

  // The focus moves from row to row, and the view follows it: the row it leaves may be
  // removed, and the one it goes to is drawn first.
  const onKeyDown = useCallback(
    (event: KeyboardEvent<HTMLElement>) => {
      const row = event.target as HTMLElement;
      const place = row.dataset?.place;
      if (!row.classList?.contains("folder-row") || place === undefined) return;
      const at = committed.current;
      const { top: viewTop, height } = measured.current;
      const rowTop = placeTop(at, place) ?? viewTop;
      let next: string | null;
      switch (event.key) {
        case "ArrowDown":
          next = placeAfter(at, place);
          break;
        case "ArrowUp":
          next = placeBefore(at, place);
          break;
        case "Home":
          next = "0";
          break;
        case "End":
          next = lastPlace(at);
          break;
        case "PageDown": {
          const below = placeAt(at, rowTop + height);
          next = below === place ? placeAfter(at, place) : below;
          break;
        }
        case "PageUp": {
          const above = placeAt(at, rowTop - height + placeRowHeight(at, place));
          next = above === place ? placeBefore(at, place) : above;
          break;
        }
        default:
          return;
      }
      event.preventDefault();
      if (next === null) return;
      const nextTop = placeTop(at, next);
      if (nextTop === null) return;
      const nextBottom = nextTop + placeRowHeight(at, next);
      focusing.current = next;
      // The first and the last row come with the list's padding.
      const padAbove = nextTop === 0 ? LIST_PADDING : 0;
      const padBelow = next === lastPlace(at) ? LIST_PADDING : 0;
      if (nextTop - padAbove < viewTop) scrollTo(nextTop - padAbove);
      else if (nextBottom + padBelow > viewTop + height) scrollTo(Math.min(nextTop, nextBottom + padBelow - height));
      focusPending();
    },
    [scrollTo, focusPending],
  );

  const keepViewOnClose = useCallback(
    (key: string, next: NodeStore) => {
      const held = anchor.current;
      if (!held) return;
      const after: Laid = { ...committed.current, nodes: next };
      after.layouts = layOut(after.entries, next, after.sizes);
      // The view was among the folder's children: its row goes on top. Otherwise the rows in
      // view stay where they are, in the content as it will be.
      const within = held.place.startsWith(key + "/");
      const top = within ? placeTop(after, key) : placeTop(after, held.place);
      if (top === null) return;
      const y = within ? top + LIST_PADDING : top + held.y - held.top;
      if (y - LIST_PADDING === measured.current.top) return;
      const scroll = scrollFor(scaleOf(after, measured.current.height), y);
      measured.current = { ...measured.current, top: y - LIST_PADDING, scroll };
      setView(measured.current);
    },
    [],
  );

  const scale = scaleOf(laid, view.height);
  // What the tree is shown shorter by, taken above the rows drawn and below. A view read from
  // content since measured shorter may ask for more than there is: the height must hold still,
  // or the browser pulls the scroll position back before the view is corrected.
  const shorter = Math.max(0, scale.content - shownHeight(scale));
  const above = Math.min(Math.max(0, view.top + LIST_PADDING - view.scroll), shorter);
  const below = shorter - above;
  const drawFrom = view.top - MARGIN;
  const drawTo = view.top + view.height + MARGIN;
  const scaled = scale.content > shownHeight(scale);
  const cuts = useMemo(
    () => (scaled ? paddingCuts(laid, drawFrom, drawTo, above, below) : new Map<string, Cut>()),
    // The layouts stand for the laid tree they were made from.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [layouts, scaled, drawFrom, drawTo, above, below],
  );

  return { sizes, laid, drawFrom, drawTo, cuts, list, onKeyDown, keepViewOnClose };
}
