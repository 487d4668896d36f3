import { act, fireEvent, render, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef } from "react";
import { deferred, installBridge } from "../../test-bridge";
import { FolderTree, type DirectoryEntry } from "./FolderTree";
import { SHOWN_BOUND } from "./layout";

const GB = 1024 ** 3;

function entry(path: string, sizeBytes: number, isDir: boolean): DirectoryEntry {
  return { name: path.split("\\").pop()!, path, sizeBytes, isDir, childCount: isDir ? 1 : null };
}

const files = (folder: string, count: number) =>
  Array.from({ length: count }, (_, i) => entry(`${folder}\\f${String(i).padStart(7, "0")}.bin`, count - i, false));

// jsdom lays nothing out: each panel is laid out from its lists' padding and its rows, a row
// as high as `rowHeight` says, a note 24 px, a 1 px border under every node but a list's last;
// at most 520 px visible, and a scroll position kept within the content as a browser keeps it.
let rowHeight: (row: HTMLElement) => number = () => 32;

interface Painted {
  name: string;
  top: number;
  bottom: number;
}

function layOutPanel(container: HTMLElement) {
  const painted: Painted[] = [];
  const px = (value: string) => (value ? parseFloat(value) : 0);
  const list = (element: HTMLElement, y: number): number => {
    y += px(element.style.paddingTop);
    for (const node of Array.from(element.children)) {
      for (const part of Array.from(node.children) as HTMLElement[]) {
        if (part.classList.contains("folder-children")) {
          y = list(part, y);
          continue;
        }
        const height = part.classList.contains("folder-row") ? rowHeight(part) : 24;
        const name = part.querySelector(".folder-name")?.textContent ?? part.textContent!;
        painted.push({ name, top: y, bottom: y + height });
        y += height;
      }
      if (node !== element.lastElementChild) y += 1;
    }
    return y + px(element.style.paddingBottom);
  };
  const top = container.querySelector<HTMLElement>(":scope > .tree-list");
  return { painted, height: top ? list(top, 0) : 0 };
}

const scrolledTo = new WeakMap<Element, number>();
const visible = (element: HTMLElement) => Math.min(520, layOutPanel(element).height);
const observers = new Set<() => void>();
const boxOf = Element.prototype.getBoundingClientRect;

beforeEach(() => {
  rowHeight = () => 32;
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(private readonly callback: () => void) {}
      observe() {
        observers.add(this.callback);
      }
      disconnect() {
        observers.delete(this.callback);
      }
    },
  );
  const panelOnly = (element: HTMLElement, value: () => number) =>
    element.classList.contains("tree-container") ? value() : 0;
  Object.defineProperties(HTMLElement.prototype, {
    getBoundingClientRect: {
      configurable: true,
      value(this: HTMLElement) {
        if (!this.matches(".folder-row, .folder-loading, .folder-empty")) return boxOf.call(this);
        const height = this.matches(".folder-row") ? rowHeight(this) : 24;
        return { x: 0, y: 0, top: 0, left: 0, width: 600, right: 600, height, bottom: height };
      },
    },
    clientHeight: {
      configurable: true,
      get(this: HTMLElement) {
        return panelOnly(this, () => visible(this));
      },
    },
    scrollHeight: {
      configurable: true,
      get(this: HTMLElement) {
        return panelOnly(this, () => layOutPanel(this).height);
      },
    },
    scrollTop: {
      configurable: true,
      get(this: HTMLElement) {
        const wanted = scrolledTo.get(this) ?? 0;
        if (!this.classList.contains("tree-container")) return wanted;
        const kept = Math.max(0, Math.min(wanted, layOutPanel(this).height - visible(this)));
        scrolledTo.set(this, kept);
        return kept;
      },
      set(this: HTMLElement, y: number) {
        scrolledTo.set(this, y);
      },
    },
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  observers.clear();
  const prototype = HTMLElement.prototype as unknown as Record<string, unknown>;
  for (const name of ["getBoundingClientRect", "clientHeight", "scrollHeight", "scrollTop"]) delete prototype[name];
});

function Panel({ entries }: { entries: DirectoryEntry[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  return (
    <div className="tree-container" ref={scroller}>
      <FolderTree entries={entries} rootSize={100 * GB} scroller={scroller} />
    </div>
  );
}

// A panel of its own, with what a test reads of it.
function panelOf(entries: DirectoryEntry[]) {
  const { container } = render(<Panel entries={entries} />);
  const element = container.querySelector<HTMLElement>(".tree-container")!;
  const scrollTo = (y: number) =>
    act(() => {
      element.scrollTop = y;
      fireEvent.scroll(element);
    });
  // The rows in view, by name, and where each starts in the view.
  const inView = () => {
    const top = element.scrollTop;
    const bottom = top + element.clientHeight;
    return layOutPanel(element)
      .painted.filter((p) => p.bottom > top && p.top < bottom)
      .map((p) => ({ name: p.name, at: p.top - top, bottom: p.bottom - top }));
  };
  const row = (name: string) =>
    Array.from(element.querySelectorAll<HTMLElement>(".folder-row")).find(
      (r) => r.querySelector(".folder-name")?.textContent === name,
    );
  return { element, scrollTo, inView, row };
}

const focusedName = () =>
  (document.activeElement as HTMLElement | null)?.closest(".folder-row")?.querySelector(".folder-name")?.textContent ?? null;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[values.length >> 1];

describe("FolderTree at any length", () => {
  // Typed arrays made while `work` runs, in bytes.
  function typedBytes(work: () => void): number {
    let bytes = 0;
    const real = Float64Array;
    vi.stubGlobal(
      "Float64Array",
      new Proxy(real, {
        construct(target, args) {
          const made = Reflect.construct(target, args) as Float64Array;
          bytes += made.byteLength;
          return made;
        },
      }),
    );
    try {
      work();
    } finally {
      vi.stubGlobal("Float64Array", real);
    }
    return bytes;
  }

  it("costs a scroll step the same in a list of 1,000,000 rows as in one of 10,000, and allocates nothing by the list", () => {
    const short = panelOf(files("C:", 10_000));
    const long = panelOf(files("C:", 1_000_000));
    const times = { short: [] as number[], long: [] as number[] };
    const bytes = { short: 0, long: 0 };
    const steps = 25;
    // The two take turns, so a busy moment of the machine falls on both.
    for (let step = 0; step < 5 + steps; step++) {
      for (const [name, panel] of [["short", short], ["long", long]] as const) {
        // Within the first pixels of the long list a pixel of scroll is one of content, as
        // in the short one: the steps draw as many new rows in both.
        const y = (step + 1) * 150;
        let spent = 0;
        const made = typedBytes(() => {
          const start = performance.now();
          panel.scrollTo(y);
          spent = performance.now() - start;
        });
        // The first steps draw and measure the first rows, and make the lists' sums.
        if (step < 5) continue;
        times[name].push(spent);
        bytes[name] += made;
      }
    }
    expect(bytes.long / steps).toBeLessThan(8 * 1000);
    expect(median(times.long)).toBeLessThan(1.5 * median(times.short) + 0.5);
  }, 120_000);

  // A row of a 32 px root font.
  const large = () => 48;
  const last = "f0999999.bin";

  it("reaches every row of a folder of 1,000,000 files at a large text size, and keeps the row on top in place", async () => {
    rowHeight = large;
    const { element, scrollTo, inView, row } = panelOf(files("C:", 1_000_000));
    await waitFor(() => expect(inView()[0].name).toBe("f0000000.bin"));
    // The whole content would pass what the web view lays out.
    expect(1_000_000 * 49).toBeGreaterThan(SHOWN_BOUND * 2);
    expect(element.scrollHeight).toBeLessThanOrEqual(SHOWN_BOUND);

    // A drag to the bottom shows the last file, at the bottom of the view.
    scrollTo(1e9);
    const bottom = inView();
    // The top list's own 4 px below it.
    expect(bottom[bottom.length - 1]).toEqual({ name: last, at: 520 - 4 - 48, bottom: 520 - 4 });
    // The middle of the scroll bar shows rows near the middle of the folder.
    scrollTo((element.scrollHeight - element.clientHeight) / 2);
    const middle = Number(inView()[0].name.slice(1, 8));
    expect(Math.abs(middle - 500_000)).toBeLessThan(10_000);

    // A smaller text size: the row on top stays, where it was.
    const before = inView()[0];
    rowHeight = () => 40;
    act(() => observers.forEach((o) => o()));
    await waitFor(() => expect(inView()[0]).toEqual({ ...before, bottom: before.at + 40 }));

    // End from a row takes the focus to the last file, Home back to the first.
    act(() => row(inView()[1].name)!.focus());
    await userEvent.keyboard("{End}");
    expect(focusedName()).toBe(last);
    expect(inView().map((p) => p.name)).toContain(last);
    await userEvent.keyboard("{Home}");
    expect(focusedName()).toBe("f0000000.bin");
    expect(element.scrollTop).toBe(0);
  }, 120_000);

  // The first rows drawn are taller than the rest: the tree's height shrinks as the rows at the
  // bottom are measured, after the drag and before they are drawn in place.
  it("shows the last file after a drag to the bottom of a tree that measures shorter there", async () => {
    rowHeight = (row) => (Number(row.querySelector(".folder-name")!.textContent!.slice(1, 8)) < 20 ? 90 : 48);
    const { scrollTo, inView } = panelOf(files("C:", 1_000_000));
    await waitFor(() => expect(inView()[0].name).toBe("f0000000.bin"));
    scrollTo(1e9);
    await waitFor(() => {
      const shown = inView().pop()!;
      expect([shown.name, Math.round(shown.at), Math.round(shown.bottom)]).toEqual([last, 520 - 4 - 48, 520 - 4]);
    });
  }, 120_000);

  it("keeps each row's place through the shown bound: a scroll step moves the rows as far as it scrolls", () => {
    rowHeight = large;
    const { scrollTo, inView } = panelOf(files("C:", 1_000_000));
    // Beyond the first few thousand pixels a step of scroll maps onto more content; the rows
    // drawn still move together, with no gap or overlap.
    for (const y of [3_000, 3_900, 4_100, 8_000_000, SHOWN_BOUND - 4_500, SHOWN_BOUND - 520]) {
      scrollTo(y);
      const rows = inView();
      expect(rows[0].at).toBeLessThanOrEqual(0);
      rows.slice(1).forEach((r, i) => expect([y, r.at]).toEqual([y, rows[i].bottom + 1]));
      expect(rows[rows.length - 1].bottom).toBeGreaterThanOrEqual(520 - 4);
    }
  }, 120_000);
});

describe("FolderTree keyboard focus", () => {
  // A folder of 1,000 files above 300 files, both in the top list.
  const top = [
    entry("C:\\X", 5 * GB, true),
    ...Array.from({ length: 300 }, (_, i) => entry(`C:\\t${String(i).padStart(3, "0")}`, 300 - i, false)),
  ];
  const inX = files("C:\\X", 1000);
  const order = ["X", ...inX.map((e) => e.name), ...top.slice(1).map((e) => e.name)];

  function openX() {
    const answer = deferred<DirectoryEntry[]>();
    installBridge(() => answer.promise);
    const panel = panelOf(top);
    return { ...panel, answer };
  }

  // The focus is on a drawn row in view, and the arrow keys move it on and back.
  async function expectFocusOnRow(panel: ReturnType<typeof panelOf>, names: string[]) {
    const name = focusedName();
    expect(name).not.toBeNull();
    expect(panel.inView().map((p) => p.name)).toContain(name);
    const at = names.indexOf(name!);
    await userEvent.keyboard(at + 1 < names.length ? "{ArrowDown}" : "{ArrowUp}");
    expect(focusedName()).toBe(names[at + 1 < names.length ? at + 1 : at - 1]);
    await userEvent.keyboard(at + 1 < names.length ? "{ArrowUp}" : "{ArrowDown}");
    expect(focusedName()).toBe(name);
  }

  it("moves the focus to a drawn row on PageDown, End, PageUp and Home", async () => {
    const panel = openX();
    await userEvent.click(panel.row("X")!);
    await act(async () => panel.answer.resolve(inX));
    await userEvent.click(panel.row(inX[2].name)!);
    const pages: string[] = [];
    for (const key of ["{PageDown}", "{PageDown}", "{PageDown}", "{End}", "{PageUp}", "{Home}"]) {
      await userEvent.keyboard(key);
      pages.push(focusedName()!);
      await expectFocusOnRow(panel, order);
    }
    // A page is a view's worth of rows.
    const index = (name: string) => order.indexOf(name);
    expect(index(pages[1]) - index(pages[0])).toBeGreaterThan(10);
    expect(index(pages[1]) - index(pages[0])).toBeLessThan(20);
    expect(pages.slice(3)).toEqual([order[order.length - 1], pages[4], "X"]);
    expect(index(pages[4])).toBeLessThan(order.length - 10);
  });

  it.each<[string, number]>([
    ["among its children", 4 + 32 + 1 + 500 * 33],
    ["in the rows just after its children", 4 + 32 + 1 + 1000 * 33 + 100],
  ])("keeps the focus on a folder closed by Space above the view, the view %s", async (_, y) => {
    const panel = openX();
    await userEvent.click(panel.row("X")!);
    await act(async () => panel.answer.resolve(inX));
    panel.scrollTo(y);
    expect(document.activeElement).toBe(panel.row("X"));
    const firstInView = panel.inView()[0].name;
    await userEvent.keyboard(" ");
    expect(panel.row("X")!.querySelector(".folder-chevron")).toHaveTextContent("\u25B8");
    expect(document.activeElement).toBe(panel.row("X"));
    // The rows after the folder that were in view stay in view.
    if (firstInView.startsWith("t")) {
      expect(panel.inView()[0].name).toBe(firstInView);
    }
    await userEvent.keyboard("{ArrowDown}");
    expect(focusedName()).toBe(top[1].name);
  });
});

describe("FolderTree heights", () => {
  it("keeps the heights measured when only a few ancestor rows drawn after a jump measure otherwise", async () => {
    // A folder whose first 300 files are taller, as names in another script are.
    let grown = false;
    rowHeight = (row) => {
      const name = row.querySelector(".folder-name")!.textContent!;
      if (name === "many") return grown ? 40 : 32;
      return Number(name.slice(1, 8)) < 300 ? 50 : 32;
    };
    const answer = deferred<DirectoryEntry[]>();
    installBridge(() => answer.promise);
    const panel = panelOf([entry("C:\\many", 5 * GB, true)]);
    await userEvent.click(panel.row("many")!);
    await act(async () => answer.resolve(files("C:\\many", 100_000)));
    for (let y = 0; y < 300 * 51; y += 500) panel.scrollTo(y);
    // Every tall row is measured: the content is at least as high as they and the rest are.
    const floor = 4 + 40 + 1 + 300 * 51 + 99_700 * 33 - 1 + 4;
    // A font loading late makes the folder's row, the only one drawn measured before, taller.
    grown = true;
    panel.scrollTo(50_000 * 33);
    await waitFor(() => expect(panel.row("many")).toBeDefined());
    expect(panel.element.scrollHeight).toBeGreaterThanOrEqual(floor);
  });
});
