import { ListHeights, type DirectoryEntry, type Sizes } from "./heights";
import {
  contentAt,
  firstEndingBelow,
  lastPlace,
  layOut,
  paddingCuts,
  placeAfter,
  placeAt,
  placeBefore,
  placeTop,
  scrollFor,
  SHOWN_BOUND,
  topOf,
  type Laid,
  type NodeStore,
} from "./layout";

const entries = (count: number, isDir = false): DirectoryEntry[] =>
  Array.from({ length: count }, (_, i) => ({ name: `e${i}`, path: `e${i}`, sizeBytes: 1, isDir, childCount: null }));

function laid(top: DirectoryEntry[], nodes: NodeStore, measured: [string, DirectoryEntry[], [number, number][]][] = []): Laid {
  const lists = new Map<string, ListHeights>();
  let total = 0;
  let count = 0;
  for (const [prefix, list, heights] of measured) {
    const held = new ListHeights(list);
    for (const [index, height] of heights) held.set(index, height);
    lists.set(prefix, held);
    total += held.measured().sum;
    count += held.measured().count;
  }
  const sizes: Sizes = { estimate: count > 0 ? total / count : 32, note: 24, lists, total, count };
  return { entries: top, nodes, sizes, layouts: layOut(top, nodes, sizes) };
}

describe("ListHeights", () => {
  it("sums the heights measured before a row as they are set and set again", () => {
    const heights = new ListHeights(entries(10));
    heights.set(2, 40);
    heights.set(7, 20);
    expect(heights.before(2)).toEqual({ sum: 0, count: 0 });
    expect(heights.before(3)).toEqual({ sum: 40, count: 1 });
    expect(heights.before(10)).toEqual({ sum: 60, count: 2 });
    expect(heights.set(2, 30)).toBe(40);
    expect(heights.measured()).toEqual({ sum: 50, count: 2 });
  });
});

describe("layout", () => {
  it("places rows by their measured height, the others at the mean, and a folder's children in its node", () => {
    const top = entries(5, true);
    const children = entries(3);
    const nodes: NodeStore = new Map([
      ["1", { open: true, children, fetching: false }],
      ["3", { open: true, children: [], fetching: false }],
    ]);
    // Rows 0 and 2 measured at 30 and 50: the others are estimated at 40.
    const at = laid(top, nodes, [["", top, [[0, 30], [2, 50]]]]);
    const list = at.layouts.get("")!;
    const childList = at.layouts.get("1/")!;
    expect(childList.height).toBe(3 * 41 - 1);
    expect([0, 1, 2, 3, 4, 5].map((i) => topOf(list, i))).toEqual([0, 31, 31 + 40 + 122 + 1, 245, 245 + 40 + 24 + 1, 351]);
    expect(list.height).toBe(350);
    expect(placeTop(at, "1/2")).toBe(31 + 40 + 82);
    expect(placeTop(at, "1/3")).toBeNull();
    expect(placeAt(at, 31 + 40 + 82 + 5)).toBe("1/2");
    // The note of an empty folder belongs to its row.
    expect(placeAt(at, 245 + 40 + 10)).toBe("3");
    expect(firstEndingBelow(list, 30.5)).toBe(0);
    expect(firstEndingBelow(list, 31)).toBe(1);
    expect(firstEndingBelow(list, 1e9)).toBe(5);
  });

  it("walks the rows in the order shown", () => {
    const nodes: NodeStore = new Map([
      ["0", { open: true, children: entries(2, true), fetching: false }],
      ["0/1", { open: true, children: entries(1), fetching: false }],
      ["1", { open: false, children: entries(4), fetching: false }],
    ]);
    const at = laid(entries(2, true), nodes);
    const order = ["0", "0/0", "0/1", "0/1/0", "1"];
    const forward: string[] = ["0"];
    for (let p = placeAfter(at, "0"); p !== null; p = placeAfter(at, p)) forward.push(p);
    expect(forward).toEqual(order);
    const back: string[] = [lastPlace(at)!];
    for (let p = placeBefore(at, back[0]); p !== null; p = placeBefore(at, p)) back.push(p);
    expect(back).toEqual([...order].reverse());
  });
});

describe("scroll mapping past the shown bound", () => {
  const scale = { content: 3 * SHOWN_BOUND, view: 520 };
  it.each([0, 100, 4000, 5000, SHOWN_BOUND / 2, SHOWN_BOUND - 4600, SHOWN_BOUND - 520])(
    "maps scroll %d onto the content and back",
    (scroll) => {
      expect(scrollFor(scale, contentAt(scale, scroll))).toBeCloseTo(scroll, 6);
    },
  );

  it("keeps the ends: the top at the top, the bottom at the bottom, a pixel a pixel near both", () => {
    expect(contentAt(scale, 0)).toBe(0);
    expect(contentAt(scale, SHOWN_BOUND - 520)).toBe(3 * SHOWN_BOUND - 520);
    expect(contentAt(scale, 11) - contentAt(scale, 10)).toBe(1);
    expect(contentAt(scale, SHOWN_BOUND - 530) - contentAt(scale, SHOWN_BOUND - 531)).toBe(1);
    expect(contentAt(scale, SHOWN_BOUND / 2)).toBeCloseTo(1.5 * SHOWN_BOUND, -4);
    // Under the bound the scroll position is the content.
    expect(contentAt({ content: SHOWN_BOUND, view: 520 }, 12345)).toBe(12345);
  });

  it("takes the shift out of the padding above the drawn rows, and the rest below", () => {
    const top = entries(1, true);
    const nodes: NodeStore = new Map([["0", { open: true, children: entries(1_000_000), fetching: false }]]);
    const at = laid(top, nodes);
    const cuts = paddingCuts(at, 500_000, 502_000, 300_000, 10_000_000);
    // The top list draws its one folder from its first pixel: the folder's list gives it all.
    expect(cuts.get("")).toEqual({ top: 0, bottom: 0 });
    expect(cuts.get("0/")).toEqual({ top: 300_000, bottom: 10_000_000 });
  });
});
