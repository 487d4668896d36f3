// The row heights the tree is laid out by: each list's measured heights, with running sums that a
// measurement updates and a place reads in O(log n), so a scroll step costs the same in any list.

export interface DirectoryEntry {
  name: string;
  path: string;
  sizeBytes: number;
  isDir: boolean;
  childCount: number | null;
}

// One list's measured rows, by index. Two Fenwick trees hold the sums of the heights measured
// and of how many were, so the top of a row is one query whatever the estimate of the others.
export class ListHeights {
  // The list the heights belong to: a place whose list was fetched again holds other entries.
  readonly entries: DirectoryEntry[];
  // By index; 0 for a row not measured yet.
  private readonly heights: Float64Array;
  private readonly sums: Float64Array;
  private readonly counts: Float64Array;

  constructor(entries: DirectoryEntry[]) {
    this.entries = entries;
    this.heights = new Float64Array(entries.length);
    this.sums = new Float64Array(entries.length + 1);
    this.counts = new Float64Array(entries.length + 1);
  }

  get(index: number): number {
    return this.heights[index] ?? 0;
  }

  // Sets a row's height and gives the one it had.
  set(index: number, height: number): number {
    const before = this.heights[index];
    this.heights[index] = height;
    const sum = height - before;
    const count = (height > 0 ? 1 : 0) - (before > 0 ? 1 : 0);
    for (let i = index + 1; i < this.sums.length; i += i & -i) {
      this.sums[i] += sum;
      this.counts[i] += count;
    }
    return before;
  }

  // The sum and the number of the heights measured among the rows before `index`.
  before(index: number): { sum: number; count: number } {
    let sum = 0;
    let count = 0;
    for (let i = Math.min(index, this.heights.length); i > 0; i -= i & -i) {
      sum += this.sums[i];
      count += this.counts[i];
    }
    return { sum, count };
  }

  measured(): { sum: number; count: number } {
    return this.before(this.heights.length);
  }
}

// A row measured keeps its height for its place until its list is fetched again; a row never
// drawn is estimated at the mean of those measured, so an estimate moves only as far as
// measurement shows and rows of two heights in long runs never take turns at setting it.
export interface Sizes {
  // A row not measured yet.
  estimate: number;
  note: number;
  // By the place prefix of a list's nodes ("" for the top list, "3/" for the children of the
  // top list's fourth node).
  lists: Map<string, ListHeights>;
  // The total and count of the heights held, for the estimate.
  total: number;
  count: number;
}

// Until the first rows are measured: their heights at the usual text size.
export const FIRST_SIZES: Sizes = { estimate: 32, note: 24, lists: new Map(), total: 0, count: 0 };

export function heightsOf(sizes: Sizes, prefix: string, list: DirectoryEntry[]): ListHeights | null {
  const measured = sizes.lists.get(prefix);
  return measured && measured.entries === list ? measured : null;
}
