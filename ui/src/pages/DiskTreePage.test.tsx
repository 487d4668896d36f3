import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import styles from "../styles.css?raw";
import { deferred, installBridge, type CommandHandler, type Deferred } from "../test-bridge";
import { DiskTreePage, type DirectoryEntry, type DiskVolume } from "./DiskTreePage";

const GB = 1024 ** 3;

function volume(mountPoint: string, totalBytes: number, usedBytes: number, fsType = "NTFS"): DiskVolume {
  return { name: "", mountPoint, totalBytes, usedBytes, freeBytes: totalBytes - usedBytes, fsType };
}

function folder(path: string, sizeBytes: number): DirectoryEntry {
  const name = path.split("\\").filter(Boolean).pop()!;
  return { name, path, sizeBytes, isDir: true, childCount: 1 };
}

function file(path: string, sizeBytes: number): DirectoryEntry {
  return { ...folder(path, sizeBytes), isDir: false, childCount: null };
}

const drives = [volume("C:\\", 100 * GB, 40 * GB), volume("D:\\", 10 * GB, 1 * GB, "exFAT")];

const tree: Record<string, DirectoryEntry[]> = {
  "C:\\": [folder("C:\\Users", 20 * GB), file("C:\\pagefile.sys", 10 * GB), file("C:\\tiny.txt", 10)],
  "C:\\Users": [folder("C:\\Users\\Me", 15 * GB), file("C:\\Users\\ntuser.dat", 5 * GB)],
  "C:\\Users\\Me": [file("C:\\Users\\Me\\big.iso", 15 * GB)],
  "D:\\": [folder("D:\\Games", 1 * GB)],
  "D:\\Games": [],
};

// Answers from `tree`; a path missing from it fails as the back end does.
function backEnd(volumes: DiskVolume[] = drives): CommandHandler {
  return (command, args) => {
    if (command === "get_disk_overview") return volumes;
    const path = String(args.path);
    if (path in tree) return tree[path];
    throw `Cannot read directory: ${path}`;
  };
}

function page(handler: CommandHandler) {
  const bridge = installBridge(handler);
  const view = render(<DiskTreePage />);
  const scans = () => bridge.mock.calls.filter(([c]) => c === "scan_directory").map(([, a]) => a.path);
  return Object.assign(bridge, { unmount: view.unmount, scans });
}

const rowNames = () => Array.from(document.querySelectorAll(".folder-name")).map((e) => e.textContent);
const row = (name: string) =>
  Array.from(document.querySelectorAll<HTMLElement>(".folder-row")).find(
    (r) => r.querySelector(".folder-name")?.textContent === name,
  )!;
const nodeOf = (name: string) => row(name).closest(".folder-node") as HTMLElement;
const card = (label: string) =>
  Array.from(document.querySelectorAll<HTMLElement>(".drive-card")).find(
    (c) => c.querySelector(".drive-letter")?.textContent === label,
  )!;
const errorBox = () => document.querySelector(".defender-error");
const panel = () => document.querySelector<HTMLElement>(".tree-container")!;

// jsdom lays nothing out: the panel gets the heights a browser gives it, the rows and notes one
// after another, each as high as `partSize` says (a row 32 px and a note 24 px unless a test
// says otherwise), a 1 px border under every node but a list's last, the lists' padding; at
// most `panelMax` high, and a scroll position kept within its content as a browser keeps it.
let panelMax = 520;
const scrolledTo = new WeakMap<Element, number>();

// A row's or note's box, and the height its text needs.
interface PartSize {
  box: number;
  content: number;
}
const fixedSize = (part: Element): PartSize => {
  const height = part.classList.contains("folder-row") ? 32 : 24;
  return { box: height, content: height };
};
let partSize = fixedSize;

// The box model as a browser applies the stylesheet: a line of text is 1.2 times its font size
// (a name in another script, drawn in a taller fallback font, 1.5 times), a row's is its tallest
// text's, padding is added, and a box is as high as its content unless a rule fixes its height
// or line height. Heights are whole 64ths of a pixel, as a browser's layout keeps them.
const rootFontSize = () => parseFloat(document.documentElement.style.fontSize) || 16;
function styledSize(part: Element): PartSize {
  const px = (value: string) => (value.endsWith("rem") ? parseFloat(value) * rootFontSize() : parseFloat(value));
  const style = getComputedStyle(part);
  const padding = px(style.paddingTop) + px(style.paddingBottom);
  const texts = part.classList.contains("folder-row") ? Array.from(part.children) : [part];
  const line = Math.max(
    ...texts
      .filter((t) => t.textContent !== "")
      .map((t) => {
        const fallback = t.classList.contains("folder-name") && /[^\x00-\x7f]/.test(t.textContent!);
        return px(getComputedStyle(t).fontSize) * (fallback ? 1.5 : 1.2);
      }),
  );
  const inLayout = (value: number) => Math.round(value * 64) / 64;
  const content = inLayout(padding + line);
  if (style.height.endsWith("px")) return { box: px(style.height), content };
  if (style.lineHeight.endsWith("px")) return { box: inLayout(padding + px(style.lineHeight)), content };
  return { box: content, content };
}

interface Painted {
  name: string | null;
  top: number;
  bottom: number;
  // Where its text ends.
  reach: number;
}

function layOutPanel(container: HTMLElement) {
  const painted: Painted[] = [];
  const px = (value: string) => (value ? parseFloat(value) : 0);
  const list = (element: HTMLElement, y: number): number => {
    y += px(element.style.paddingTop);
    for (const node of Array.from(element.children)) {
      for (const part of Array.from(node.children)) {
        if (part.classList.contains("folder-children")) {
          y = list(part as HTMLElement, y);
          continue;
        }
        const { box, content } = partSize(part);
        const name = part.querySelector(".folder-name")?.textContent ?? part.textContent;
        painted.push({ name, top: y, bottom: y + box, reach: y + content });
        y += box;
      }
      if (node !== element.lastElementChild) y += 1;
    }
    return y + px(element.style.paddingBottom);
  };
  const top = container.querySelector<HTMLElement>(":scope > .tree-list");
  return { painted, height: top ? list(top, 0) : 100 };
}

const panelHeight = (element: HTMLElement) => Math.min(panelMax, layOutPanel(element).height);

function scrollPanel(y: number) {
  panel().scrollTop = y;
  fireEvent.scroll(panel());
}

// What the panel shows has no gap: rows and notes follow one another, borders apart, from the
// top of the visible area to its bottom.
function expectPanelFilled() {
  const element = panel();
  const { painted } = layOutPanel(element);
  const { height } = layOutPanel(element);
  // The top list's own 4 px above and below hold nothing.
  const to = Math.min(element.scrollTop + element.clientHeight, height - 4);
  let reached = Math.max(element.scrollTop, 4);
  for (const part of painted.sort((a, b) => a.top - b.top)) {
    if (part.bottom <= reached) continue;
    if (part.top > reached + 1) break;
    reached = part.bottom;
  }
  expect(reached).toBeGreaterThanOrEqual(to);
}

// Each row's and note's text ends within its box, above the next one.
function expectRowsFit() {
  const { painted } = layOutPanel(panel());
  const faults: string[] = [];
  painted.forEach((part, i) => {
    if (part.reach > part.bottom) faults.push(`${part.name}: ${part.reach - part.top} px of text in ${part.bottom - part.top}`);
    const next = painted[i + 1];
    if (next && next.top < part.bottom) faults.push(`${next.name} starts within ${part.name}`);
  });
  expect(faults).toEqual([]);
}

// Every list holds FolderNodes only, and each node its row, then its note or children in order.
function expectTreeShape() {
  for (const list of Array.from(document.querySelectorAll(".tree-list, .folder-children"))) {
    for (const node of Array.from(list.children)) {
      expect(node.tagName).toBe("DIV");
      expect(node.className).toBe("folder-node");
      const parts = Array.from(node.children).map((c) => c.tagName + "." + c.className.split(" ")[0]);
      expect(parts[0]).toBe("BUTTON.folder-row");
      const order = ["DIV.folder-loading", "DIV.folder-children", "DIV.folder-empty"];
      const rest = parts.slice(1).map((p) => order.indexOf(p));
      expect(rest).not.toContain(-1);
      expect(rest).toEqual([...rest].sort());
    }
  }
}

class PanelObserver {
  static watching = new Set<PanelObserver>();
  constructor(private readonly callback: () => void) {}
  observe() {
    PanelObserver.watching.add(this);
  }
  disconnect() {
    PanelObserver.watching.delete(this);
  }
  static resize(maxHeight: number) {
    panelMax = maxHeight;
    act(() => PanelObserver.watching.forEach((o) => o.callback()));
  }
}

const boxOf = Element.prototype.getBoundingClientRect;

beforeEach(() => {
  panelMax = 520;
  partSize = fixedSize;
  vi.stubGlobal("ResizeObserver", PanelObserver);
  Object.defineProperty(HTMLElement.prototype, "getBoundingClientRect", {
    configurable: true,
    value(this: HTMLElement) {
      if (!this.matches(".folder-row, .folder-loading, .folder-empty")) return boxOf.call(this);
      const { box } = partSize(this);
      return { x: 0, y: 0, top: 0, left: 0, width: 600, right: 600, height: box, bottom: box };
    },
  });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("tree-container") ? panelHeight(this) : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "scrollHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("tree-container") ? layOutPanel(this).height : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "scrollTop", {
    configurable: true,
    get(this: HTMLElement) {
      const wanted = scrolledTo.get(this) ?? 0;
      if (!this.classList.contains("tree-container")) return wanted;
      const kept = Math.max(0, Math.min(wanted, layOutPanel(this).height - panelHeight(this)));
      scrolledTo.set(this, kept);
      return kept;
    },
    set(this: HTMLElement, y: number) {
      scrolledTo.set(this, y);
    },
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  const prototype = HTMLElement.prototype as unknown as Record<string, unknown>;
  delete prototype.clientHeight;
  delete prototype.scrollTop;
  delete prototype.scrollHeight;
  delete prototype.getBoundingClientRect;
  document.documentElement.style.fontSize = "";
});

describe("DiskTreePage drives", () => {
  it("enumerates the drives, then selects and scans the first one at once", async () => {
    const overview = deferred<DiskVolume[]>();
    const scan = deferred<DirectoryEntry[]>();
    const bridge = page((command) => (command === "get_disk_overview" ? overview.promise : scan.promise));
    expect(screen.getByText("Loading drives...")).toHaveClass("page-subtitle");
    expect(screen.getByText("Enumerating drives...")).toHaveClass("placeholder-text");
    await act(async () => overview.resolve(drives));
    expect(screen.getByText("See what's taking up space on your drives.")).toBeInTheDocument();
    expect(screen.getByText("Scanning directory...")).toHaveClass("placeholder-text");
    expect(card("C:")).toHaveClass("drive-card", "drive-active");
    expect(card("D:")).not.toHaveClass("drive-active");
    expect(bridge.scans()).toEqual(["C:\\"]);
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
    await act(async () => scan.resolve(tree["C:\\"]));
    expect(rowNames()).toEqual(["Users", "pagefile.sys", "tiny.txt"]);
  });

  it("draws each card's label, file system, bar and sizes", async () => {
    const volumes = [
      volume("C:\\", 1000 * GB, 952 * GB),
      volume("D:\\", 1000, 904),
      volume("E:\\", 1000, 905, "FAT32"),
      volume("F:\\", 0, 0),
      volume("C:\\mnt\\data\\", 2 * GB, 1 * GB),
      volume("/", 512 * 1024 * 1024, 256 * 1024 * 1024, "ext4"),
    ];
    page(backEnd(volumes));
    await screen.findByText("Users");
    const seen = Array.from(document.querySelectorAll<HTMLElement>(".drive-card")).map((c) => {
      const fill = c.querySelector<HTMLElement>(".drive-bar-track > .drive-bar-fill")!;
      return [
        c.querySelector(".drive-header > .drive-letter")?.textContent,
        c.querySelector(".drive-header > .drive-fs")?.textContent,
        fill.style.width,
        fill.classList.contains("drive-bar-warn"),
        Array.from(c.querySelectorAll(".drive-stats > span")).map((s) => s.textContent),
      ];
    });
    expect(seen).toEqual([
      ["C:", "NTFS", "95%", true, ["952.0 GB used", "48.0 GB free"]],
      ["D:", "NTFS", "90%", false, ["0 MB used", "0 MB free"]],
      ["E:", "FAT32", "91%", true, ["0 MB used", "0 MB free"]],
      ["F:", "NTFS", "0%", false, ["0 MB used", "0 MB free"]],
      ["C:mnt\\data\\", "NTFS", "50%", false, ["1.0 GB used", "1.0 GB free"]],
      ["/", "ext4", "50%", false, ["256 MB used", "256 MB free"]],
    ]);
  });

  it("with no drives scans nothing and says so", async () => {
    const bridge = page(backEnd([]));
    await screen.findByText("No entries found or access denied.");
    expect(document.querySelectorAll(".drive-card")).toHaveLength(0);
    expect(document.querySelector(".drive-selector")).toBeInTheDocument();
    expect(bridge.scans()).toEqual([]);
  });

  it("shows a failed drive list in the error box with no cards", async () => {
    page(() => {
      throw "volume list unavailable";
    });
    await screen.findByText("volume list unavailable");
    expect(errorBox()).toHaveTextContent("volume list unavailable");
    expect(document.querySelectorAll(".drive-card")).toHaveLength(0);
    expect(screen.getByText("No entries found or access denied.")).toBeInTheDocument();
  });

  it("keeps a drive scan's error after a later scan succeeds", async () => {
    const volumes = [volume("X:\\", GB, 1), ...drives];
    const bridge = page(backEnd(volumes));
    await screen.findByText("Cannot read directory: X:\\");
    expect(screen.getByText("No entries found or access denied.")).toBeInTheDocument();
    await userEvent.click(card("D:"));
    await screen.findByText("Games");
    expect(card("D:")).toHaveClass("drive-active");
    expect(errorBox()).toHaveTextContent("Cannot read directory: X:\\");
    expect(bridge.scans()).toEqual(["X:\\", "D:\\"]);
  });

  it("scans the selected drive again on its card, dropping opened folders", async () => {
    const bridge = page(backEnd());
    await screen.findByText("Users");
    await userEvent.click(row("Users"));
    await screen.findByText("Me");
    await userEvent.click(card("C:"));
    await screen.findByText("Users");
    expect(screen.queryByText("Me")).toBeNull();
    await userEvent.click(row("Users"));
    await screen.findByText("Me");
    expect(bridge.scans()).toEqual(["C:\\", "C:\\Users", "C:\\", "C:\\Users"]);
  });

  // The selected drive's card is clicked again while its first scan runs; every answer is shown
  // as it comes, the tree being that of the answer that came last.
  const answer = (name: string) => [folder(`C:\\${name}`, GB)];
  it.each<[string, Array<[number, DirectoryEntry[] | string]>, string[], string | null]>([
    ["the first answer late, then the second", [[0, answer("first")], [1, answer("second")]], ["second"], null],
    ["the second answer, then the first", [[1, answer("second")], [0, answer("first")]], ["first"], null],
    ["the first failing late, then the second", [[0, "Cannot read directory: C:\\"], [1, answer("second")]], ["second"], "Cannot read directory: C:\\"],
    ["the second answer, then the first failing", [[1, answer("second")], [0, "Cannot read directory: C:\\"]], ["second"], "Cannot read directory: C:\\"],
  ])("shows every answer for the selected drive: %s", async (_, order, rows, error) => {
    const answers = [deferred<DirectoryEntry[]>(), deferred<DirectoryEntry[]>()];
    let asked = 0;
    const bridge = page((command) => (command === "get_disk_overview" ? drives : answers[asked++].promise));
    await screen.findByText("Scanning directory...");
    await userEvent.click(card("C:"));
    expect(bridge.scans()).toEqual(["C:\\", "C:\\"]);
    for (const [index, outcome] of order) {
      await act(async () =>
        typeof outcome === "string" ? answers[index].reject(outcome) : answers[index].resolve(outcome),
      );
      // The scanning note goes with the first answer.
      expect(screen.queryByText("Scanning directory...")).toBeNull();
      if (typeof outcome === "string") expect(errorBox()).toHaveTextContent(outcome);
      else expect(rowNames()).toEqual(outcome.map((e) => e.name));
    }
    expect(rowNames()).toEqual(rows);
    if (error === null) expect(errorBox()).toBeNull();
    else expect(errorBox()).toHaveTextContent(error);
    expect(card("C:")).toHaveClass("drive-active");
  });

  it("starts the tree afresh for each answer of the selected drive", async () => {
    const answers = [deferred<DirectoryEntry[]>(), deferred<DirectoryEntry[]>()];
    let asked = 0;
    page((command, args) => {
      if (command === "get_disk_overview") return drives;
      return args.path === "C:\\" ? answers[asked++].promise : tree[String(args.path)];
    });
    await screen.findByText("Scanning directory...");
    await userEvent.click(card("C:"));
    await act(async () => answers[0].resolve(tree["C:\\"]));
    await userEvent.click(row("Users"));
    await screen.findByText("Me");
    await act(async () => answers[1].resolve(tree["C:\\"]));
    expect(rowNames()).toEqual(["Users", "pagefile.sys", "tiny.txt"]);
    expect(row("Users").querySelector(".folder-chevron")).toHaveTextContent("\u25B8");
  });

  it("shows only the latest drive's tree when scans overlap", async () => {
    const slow = deferred<DirectoryEntry[]>();
    page((command, args) => {
      if (command === "get_disk_overview") return drives;
      return args.path === "C:\\" ? slow.promise : tree[String(args.path)];
    });
    await screen.findByText("Scanning directory...");
    await userEvent.click(card("D:"));
    await screen.findByText("Games");
    await act(async () => slow.resolve(tree["C:\\"]));
    expect(rowNames()).toEqual(["Games"]);
    expect(card("D:")).toHaveClass("drive-active");
  });
});

describe("DiskTreePage folder rows", () => {
  it("draws chevron, icon, name, size and share for each entry", async () => {
    page(backEnd());
    await screen.findByText("Users");
    const seen = Array.from(document.querySelectorAll<HTMLElement>(".tree-list .folder-row")).map((r) => [
      r.className,
      r.style.paddingLeft,
      Array.from(r.children).map((c) => c.className),
      r.querySelector(".folder-chevron")?.textContent,
      r.querySelector(".folder-icon")?.textContent,
      r.querySelector(".folder-size")?.textContent,
      r.querySelector<HTMLElement>(".folder-bar-track > .folder-bar-fill")?.style.width,
    ]);
    const spans = ["folder-chevron", "folder-icon", "folder-name", "folder-size", "folder-bar-track"];
    expect(seen).toEqual([
      ["folder-row folder-expandable", "12px", spans, "\u25B8", "\u{1F4C1}", "20.00 GB", "20%"],
      ["folder-row", "12px", spans, " ", "\u{1F4C4}", "10.00 GB", "10%"],
      ["folder-row", "12px", spans, " ", "\u{1F4C4}", "10 B", "0.5%"],
    ]);
  });

  it("measures top entries of a drive of size 0 with share 0", async () => {
    page(backEnd([volume("C:\\", 0, 0)]));
    await screen.findByText("Users");
    const widths = Array.from(document.querySelectorAll<HTMLElement>(".folder-bar-fill")).map((f) => f.style.width);
    expect(widths).toEqual(["0%", "0%", "0%"]);
  });

  it("fetches a folder once, shows it while fetching, and reopens it without a call", async () => {
    const users = deferred<DirectoryEntry[]>();
    const bridge = page((command, args) =>
      args.path === "C:\\Users" ? users.promise : backEnd()(command, args),
    );
    await screen.findByText("Users");
    await userEvent.click(row("Users"));
    const loading = nodeOf("Users").querySelector<HTMLElement>(".folder-loading")!;
    expect(loading).toHaveTextContent("Scanning...");
    expect(loading.style.paddingLeft).toBe("30px");
    expect(row("Users").querySelector(".folder-chevron")).toHaveTextContent("\u25B8");
    await act(async () => users.resolve(tree["C:\\Users"]));
    expect(nodeOf("Users").querySelector(".folder-loading")).toBeNull();
    expect(row("Users").querySelector(".folder-chevron")).toHaveTextContent("\u25BE");
    expect(rowNames()).toEqual(["Users", "Me", "ntuser.dat", "pagefile.sys", "tiny.txt"]);
    // Children are indented one level and measured against their folder.
    expect(row("Me").style.paddingLeft).toBe("30px");
    expect(row("Me").querySelector<HTMLElement>(".folder-bar-fill")!.style.width).toBe("75%");

    await userEvent.click(row("Users"));
    expect(rowNames()).toEqual(["Users", "pagefile.sys", "tiny.txt"]);
    expect(row("Users").querySelector(".folder-chevron")).toHaveTextContent("\u25B8");
    await userEvent.click(row("Users"));
    expect(rowNames()).toEqual(["Users", "Me", "ntuser.dat", "pagefile.sys", "tiny.txt"]);
    expect(bridge.scans()).toEqual(["C:\\", "C:\\Users"]);
  });

  it("forgets a child's list when its parent closes", async () => {
    const bridge = page(backEnd());
    await screen.findByText("Users");
    await userEvent.click(row("Users"));
    await userEvent.click(await screen.findByText("Me"));
    await screen.findByText("big.iso");
    expect(row("big.iso").style.paddingLeft).toBe("48px");
    await userEvent.click(row("Users"));
    await userEvent.click(row("Users"));
    expect(screen.queryByText("big.iso")).toBeNull();
    await userEvent.click(row("Me"));
    await screen.findByText("big.iso");
    expect(bridge.scans()).toEqual(["C:\\", "C:\\Users", "C:\\Users\\Me", "C:\\Users\\Me"]);
  });

  it("opens an empty or unreadable folder as empty and does not retry it", async () => {
    const volumes = [volume("D:\\", 10 * GB, GB)];
    const withLocked = { ...tree, "D:\\": [folder("D:\\Games", GB), folder("D:\\Locked", 0)] };
    const bridge = page((command, args) => {
      if (command === "get_disk_overview") return volumes;
      const path = String(args.path);
      if (path in withLocked) return withLocked[path as keyof typeof withLocked];
      throw "Cannot read directory: Access is denied. (os error 5)";
    });
    await screen.findByText("Locked");
    for (const name of ["Games", "Locked"]) {
      await userEvent.click(row(name));
      const empty = await waitFor(() => nodeOf(name).querySelector<HTMLElement>(".folder-empty")!);
      expect(empty).toHaveTextContent("Empty or access denied");
      expect(empty.style.paddingLeft).toBe("30px");
      await userEvent.click(row(name));
      expect(nodeOf(name).querySelector(".folder-empty")).toBeNull();
      await userEvent.click(row(name));
      expect(nodeOf(name).querySelector(".folder-empty")).toHaveTextContent("Empty or access denied");
    }
    expect(errorBox()).toBeNull();
    expect(bridge.scans()).toEqual(["D:\\", "D:\\Games", "D:\\Locked"]);
    await userEvent.click(card("D:"));
    await screen.findByText("Locked");
    await userEvent.click(row("Locked"));
    await waitFor(() => expect(bridge.scans()).toHaveLength(5));
  });

  it("does nothing when a file is clicked", async () => {
    const bridge = page(backEnd());
    await screen.findByText("Users");
    await userEvent.click(row("pagefile.sys"));
    expect(bridge.scans()).toEqual(["C:\\"]);
    expect(nodeOf("pagefile.sys").querySelector(".folder-loading, .folder-empty")).toBeNull();
  });

  it("keeps the answer that came last when a folder is clicked during its fetch", async () => {
    const answers = [deferred<DirectoryEntry[]>(), deferred<DirectoryEntry[]>()];
    let asked = 0;
    page((command, args) => (args.path === "C:\\Users" ? answers[asked++].promise : backEnd()(command, args)));
    await screen.findByText("Users");
    await userEvent.click(row("Users"));
    await userEvent.click(row("Users"));
    expect(asked).toBe(2);
    await act(async () => answers[0].resolve([file("C:\\Users\\first", 1)]));
    expect(rowNames()).toContain("first");
    await act(async () => answers[1].resolve([file("C:\\Users\\second", 1)]));
    expect(rowNames()).toEqual(["Users", "second", "pagefile.sys", "tiny.txt"]);
  });

  it("shows a row's own children when a late answer was fetched for the row once at its place", async () => {
    const answers = new Map<string, Deferred<DirectoryEntry[]>[]>();
    const answer = (path: string, at = 0) => answers.get(path)![at];
    page((command, args) => {
      const path = String(args.path);
      if (!path.startsWith("C:\\Users")) return backEnd()(command, args);
      const reply = deferred<DirectoryEntry[]>();
      answers.set(path, [...(answers.get(path) ?? []), reply]);
      return reply.promise;
    });
    await screen.findByText("Users");
    await userEvent.click(row("Users"));
    await userEvent.click(row("Users"));
    await act(async () => answer("C:\\Users").resolve([folder("C:\\Users\\a", 2)]));
    await userEvent.click(row("a"));
    // The folder's second answer puts another folder at the place of the one fetching.
    await act(async () => answer("C:\\Users", 1).resolve([folder("C:\\Users\\b", 2)]));
    await userEvent.click(row("b"));
    await act(async () => answer("C:\\Users\\b").resolve([file("C:\\Users\\b\\of-b", 1)]));
    await act(async () => answer("C:\\Users\\a").resolve([file("C:\\Users\\a\\of-a", 1)]));
    expect(rowNames()).toEqual(["Users", "b", "of-b", "pagefile.sys", "tiny.txt"]);
  });

  // The folder is drawn open with the first answer (and then closed, in the second case); the
  // second answer and a click then land before the page draws again.
  it.each([
    ["closed", false, "\u25B8"],
    ["opened again", true, "\u25BE"],
  ])("keeps the answer that came last when the folder is %s before it is drawn", async (_, closeFirst, chevron) => {
    const answers = [deferred<DirectoryEntry[]>(), deferred<DirectoryEntry[]>()];
    let asked = 0;
    const bridge = page((command, args) =>
      args.path === "C:\\Users" ? answers[asked++].promise : backEnd()(command, args),
    );
    await screen.findByText("Users");
    await userEvent.click(row("Users"));
    await userEvent.click(row("Users"));
    await act(async () => answers[0].resolve([file("C:\\Users\\first", 1)]));
    expect(rowNames()).toContain("first");
    if (closeFirst) await userEvent.click(row("Users"));
    await act(async () => {
      answers[1].resolve([file("C:\\Users\\second", 1)]);
      // Every step of the answer's way in runs, then the click comes before React draws.
      await new Promise((settled) => setTimeout(settled, 0));
      fireEvent.click(row("Users"));
    });
    expect(row("Users").querySelector(".folder-chevron")).toHaveTextContent(chevron);
    if (!closeFirst) await userEvent.click(row("Users"));
    expect(rowNames()).toEqual(["Users", "second", "pagefile.sys", "tiny.txt"]);
    expect(bridge.scans()).toEqual(["C:\\", "C:\\Users", "C:\\Users"]);
  });

  it("drops answers that come after the page is left", async () => {
    const users = deferred<DirectoryEntry[]>();
    const bridge = page((command, args) => (args.path === "C:\\Users" ? users.promise : backEnd()(command, args)));
    await screen.findByText("Users");
    await userEvent.click(row("Users"));
    bridge.unmount();
    await act(async () => users.resolve(tree["C:\\Users"]));
    expect(document.querySelector(".disk-tree-page")).toBeNull();
  });
});

describe("DiskTreePage tree shape", () => {
  it("nests each folder's children in its node and leaves the border off each list's last node", async () => {
    const sheet = document.createElement("style");
    sheet.textContent = styles;
    document.head.appendChild(sheet);
    try {
      const users = deferred<DirectoryEntry[]>();
      page((command, args) => (args.path === "C:\\Users" ? users.promise : backEnd()(command, args)));
      await screen.findByText("Users");
      await userEvent.click(row("Users"));
      expectTreeShape();
      await act(async () => users.resolve(tree["C:\\Users"]));
      await userEvent.click(row("Me"));
      await screen.findByText("big.iso");
      expectTreeShape();
      const children = (name: string) =>
        Array.from(nodeOf(name).querySelectorAll(":scope > .folder-children > .folder-node > .folder-row .folder-name")).map(
          (e) => e.textContent,
        );
      expect(children("Users")).toEqual(["Me", "ntuser.dat"]);
      expect(children("Me")).toEqual(["big.iso"]);
      const top = document.querySelector(".tree-container > .tree-list")!;
      expect(Array.from(top.children)).toEqual(["Users", "pagefile.sys", "tiny.txt"].map(nodeOf));
      const borders = ["Users", "Me", "big.iso", "ntuser.dat", "pagefile.sys", "tiny.txt"].map((name) => [
        name,
        getComputedStyle(nodeOf(name)).borderBottomStyle,
      ]);
      expect(borders).toEqual([
        ["Users", "solid"],
        ["Me", "solid"],
        ["big.iso", "none"],
        ["ntuser.dat", "none"],
        ["pagefile.sys", "solid"],
        ["tiny.txt", "none"],
      ]);
      expect(getComputedStyle(nodeOf("Users")).borderBottom).toBe("1px solid rgba(75, 43, 114, 0.15)");
    } finally {
      sheet.remove();
    }
  });
});

describe("DiskTreePage drawing what is in view", () => {
  const files = (folder: string, count: number) =>
    Array.from({ length: count }, (_, i) => file(`${folder}\\f${String(i).padStart(6, "0")}.bin`, count - i));
  const many = files("C:\\many", 100_000);

  function drive(listing: Record<string, DirectoryEntry[]>) {
    return page((command, args) => {
      if (command === "get_disk_overview") return [volume("C:\\", 100 * GB, 50 * GB)];
      return listing[String(args.path)];
    });
  }

  it("draws only the rows in view of a folder of 100,000 files, in their places", async () => {
    drive({ "C:\\": [folder("C:\\many", 5 * GB)], "C:\\many": many });
    await userEvent.click(await screen.findByText("many"));
    await screen.findByText("f000000.bin");
    const drawn = rowNames();
    expect(drawn.length).toBeGreaterThan(15);
    expect(drawn.length).toBeLessThan(100);
    expect(drawn.slice(0, 3)).toEqual(["many", "f000000.bin", "f000001.bin"]);
    expectTreeShape();
    expectPanelFilled();
    // The lists' padding keeps the full height, so the scroll bar covers every row.
    expect(layOutPanel(panel()).height).toBe(4 + 32 + 100_000 * 33 - 1 + 4);

    const rowTop = (name: string) => layOutPanel(panel()).painted.find((p) => p.name === name)?.top;
    scrollPanel(36 + 33 * 50_000);
    await screen.findByText("f050000.bin");
    // The folder's node holds its children list, so its row stays drawn above the view.
    const later = rowNames();
    expect(later[0]).toBe("many");
    expect(later[1] > "f049900.bin").toBe(true);
    expect(later.length).toBeLessThan(100);
    const index = later.indexOf("f050000.bin");
    expect(later.slice(index, index + 3)).toEqual(["f050000.bin", "f050001.bin", "f050002.bin"]);
    expect(rowTop("f050000.bin")).toBe(36 + 33 * 50_000);
    expectTreeShape();
    expectPanelFilled();

    scrollPanel(1e9);
    await screen.findByText("f099999.bin");
    expect(rowTop("f099999.bin")).toBe(36 + 33 * 99_999);
    expect(nodeOf("f099999.bin").parentElement!.lastElementChild).toBe(nodeOf("f099999.bin"));
    expectPanelFilled();
  });

  it("keeps a folder scrolled out of view and back open with its children, without a new call", async () => {
    const bridge = drive({
      "C:\\": [folder("C:\\A", 60 * GB), ...files("C:", 300)],
      "C:\\A": [folder("C:\\A\\B", 50 * GB), file("C:\\A\\a1.bin", 10 * GB)],
      "C:\\A\\B": [file("C:\\A\\B\\c.txt", 50 * GB)],
    });
    await userEvent.click(await screen.findByText("A"));
    await userEvent.click(await screen.findByText("B"));
    await screen.findByText("c.txt");
    scrollPanel(1e9);
    await screen.findByText("f000299.bin");
    expect(screen.queryByText("A")).toBeNull();
    expect(screen.queryByText("c.txt")).toBeNull();
    scrollPanel(0);
    await screen.findByText("c.txt");
    expect(rowNames().slice(0, 5)).toEqual(["A", "B", "c.txt", "a1.bin", "f000000.bin"]);
    expect(row("A").querySelector(".folder-chevron")).toHaveTextContent("\u25BE");
    expect(row("B").querySelector(".folder-chevron")).toHaveTextContent("\u25BE");
    expect(bridge.scans()).toEqual(["C:\\", "C:\\A", "C:\\A\\B"]);
    expectPanelFilled();
  });

  // The web view anchors no scroll position: the tree keeps the rows in view where they are when
  // the content above them changes.
  it("keeps the rows in view in place when a folder's late answer opens it above them", async () => {
    const slow = deferred<DirectoryEntry[]>();
    page((command, args) => {
      if (command === "get_disk_overview") return [volume("C:\\", 100 * GB, 50 * GB)];
      return args.path === "C:\\slow" ? slow.promise : [folder("C:\\slow", 5 * GB), ...files("C:", 300)];
    });
    await userEvent.click(await screen.findByText("slow"));
    scrollPanel(4 + 32 + 24 + 1 + 150 * 33);
    await screen.findByText("f000150.bin");
    const inView = () => {
      const top = panel().scrollTop;
      return layOutPanel(panel())
        .painted.filter((p) => p.bottom > top)
        .map((p) => [p.name, p.top - top])
        .slice(0, 3);
    };
    const before = inView();
    expect(before[0]).toEqual(["f000150.bin", 0]);
    await act(async () => slow.resolve(files("C:\\slow", 40)));
    expect(inView()).toEqual(before);
    expectPanelFilled();
  });

  // The row of a folder keeps the focus a click gave it, so a key can close the folder while
  // the view is far down among its children; a second fetch's answer can list fewer entries.
  it.each<[string, boolean]>([
    ["closes by a key", false],
    ["is answered again with fewer entries", true],
  ])("shows a folder's row on top when it %s while the view is among its children", async (_, twice) => {
    const top = Array.from({ length: 300 }, (_, i) => file(`C:\\t${String(i).padStart(3, "0")}`, 300 - i));
    const answers = [deferred<DirectoryEntry[]>(), deferred<DirectoryEntry[]>()];
    page((command, args) => {
      if (command === "get_disk_overview") return [volume("C:\\", 100 * GB, 50 * GB)];
      return args.path === "C:\\X" ? answers.shift()!.promise : [folder("C:\\X", 5 * GB), ...top];
    });
    const [first, second] = answers;
    await userEvent.click(await screen.findByText("X"));
    if (twice) await userEvent.click(row("X"));
    await act(async () => first.resolve(files("C:\\X", 1000)));
    scrollPanel(4 + 32 + 1 + 500 * 33);
    await screen.findByText("f000500.bin");
    if (twice) {
      await act(async () => second.resolve(files("C:\\X", 100)));
    } else {
      expect(document.activeElement).toBe(row("X"));
      await userEvent.keyboard(" ");
      expect(row("X")?.querySelector(".folder-chevron")).toHaveTextContent("\u25B8");
      expect(document.activeElement).toBe(row("X"));
    }
    const painted = layOutPanel(panel()).painted.find((p) => p.name === "X");
    expect(painted && painted.top - panel().scrollTop).toBe(0);
    expectPanelFilled();
  });

  // A drive whose top folder holds one folder of 60 files, and one whose last folder is open.
  const oneFolder = { "C:\\": [folder("C:\\sixty", 5 * GB)], "C:\\sixty": files("C:\\sixty", 60) };
  const lastOpen = {
    "C:\\": [...files("C:", 100), folder("C:\\last", 1 * GB)],
    "C:\\last": files("C:\\last", 20),
  };
  it.each<[string, Record<string, DirectoryEntry[]>, () => Promise<void>]>([
    ["a folder opened under a one-entry list", oneFolder, async () => {
      await userEvent.click(await screen.findByText("sixty"));
      await screen.findByText("f000000.bin");
    }],
    ["a held folder opened again", oneFolder, async () => {
      await userEvent.click(await screen.findByText("sixty"));
      await screen.findByText("f000000.bin");
      await userEvent.click(row("sixty"));
      expect(rowNames()).toEqual(["sixty"]);
      await userEvent.click(row("sixty"));
    }],
    ["a folder closed at the bottom of a scrolled list", lastOpen, async () => {
      await screen.findByText("f000000.bin");
      scrollPanel(1e9);
      await userEvent.click(await screen.findByText("last"));
      await waitFor(() => expect(row("last").querySelector(".folder-chevron")).toHaveTextContent("\u25BE"));
      scrollPanel(1e9);
      await userEvent.click(row("last"));
      await waitFor(() => expect(row("last").querySelector(".folder-chevron")).toHaveTextContent("\u25B8"));
    }],
    ["the panel resized", oneFolder, async () => {
      await userEvent.click(await screen.findByText("sixty"));
      await screen.findByText("f000000.bin");
      PanelObserver.resize(1500);
    }],
  ])("fills the panel after %s", async (_, listing, change) => {
    drive(listing);
    await change();
    expectPanelFilled();
  });
});

describe("DiskTreePage at a larger text size", () => {
  const files = (folder: string, count: number, name = (i: number) => `f${String(i).padStart(6, "0")}.bin`) =>
    Array.from({ length: count }, (_, i) => file(`${folder}\\${name(i)}`, count - i));
  let sheet: HTMLStyleElement;

  beforeEach(() => {
    sheet = document.createElement("style");
    sheet.textContent = styles;
    document.head.appendChild(sheet);
    document.documentElement.style.fontSize = "32px";
    partSize = styledSize;
  });
  afterEach(() => sheet.remove());

  function drive(listing: Record<string, DirectoryEntry[]>) {
    return page((command, args) => {
      if (command === "get_disk_overview") return [volume("C:\\", 100 * GB, 50 * GB)];
      return listing[String(args.path)];
    });
  }
  const rowTop = (name: string) => layOutPanel(panel()).painted.find((p) => p.name === name)?.top;
  const rowBox = () => partSize(document.querySelector(".folder-row")!).box;

  it("sizes every row by its text and places a folder of 100,000 files by the rows' height", async () => {
    drive({ "C:\\": [folder("C:\\many", 5 * GB)], "C:\\many": files("C:\\many", 100_000) });
    await userEvent.click(await screen.findByText("many"));
    await screen.findByText("f000000.bin");
    expectRowsFit();
    expectPanelFilled();
    const step = rowBox() + 1;
    // At 32 px a row is far taller than at the usual size.
    expect(rowBox()).toBeGreaterThan(40);
    expect(layOutPanel(panel()).height).toBe(4 + rowBox() + 100_000 * step - 1 + 4);

    scrollPanel(4 + rowBox() + step * 50_000);
    await screen.findByText("f050000.bin");
    expect(rowTop("f050000.bin")).toBe(4 + rowBox() + step * 50_000);
    expectRowsFit();
    expectPanelFilled();

    scrollPanel(1e9);
    await screen.findByText("f099999.bin");
    expect(rowTop("f099999.bin")).toBe(4 + rowBox() + step * 99_999);
    expectRowsFit();
    expectPanelFilled();
  });

  it("follows a change of the text size, notes included", async () => {
    document.documentElement.style.fontSize = "16px";
    const slow = deferred<DirectoryEntry[]>();
    page((command, args) => {
      if (command === "get_disk_overview") return [volume("C:\\", 100 * GB, 50 * GB)];
      if (args.path === "C:\\") return [folder("C:\\slow", 5 * GB), folder("C:\\many", GB), ...files("C:", 200, (i) => `t${i}`)];
      return args.path === "C:\\slow" ? slow.promise : files("C:\\many", 1000);
    });
    await userEvent.click(await screen.findByText("slow"));
    await userEvent.click(await screen.findByText("many"));
    await screen.findByText("f000000.bin");
    const sizes = () => ({ row: rowBox(), note: partSize(document.querySelector(".folder-loading")!).box });
    // The tree is as high as its rows and notes are: the slow folder's note, then the long one.
    const height = ({ row, note }: { row: number; note: number }) =>
      4 + (row + note + 1) + (row + 1000 * (row + 1)) + 200 * (row + 1) - 1 + 4;
    const small = sizes();
    expect(layOutPanel(panel()).height).toBe(height(small));
    document.documentElement.style.fontSize = "32px";
    PanelObserver.resize(520);
    const large = sizes();
    expect(large.row).toBeGreaterThan(small.row + 10);
    expect(large.note).toBeGreaterThan(small.note + 10);
    await waitFor(() => expect(layOutPanel(panel()).height).toBe(height(large)));
    expectRowsFit();
    expectPanelFilled();
    scrollPanel(4 + large.row + large.note + 1 + large.row + 500 * (large.row + 1));
    await screen.findByText("f000500.bin");
    expect(rowTop("f000500.bin")).toBe(4 + large.row + large.note + 1 + large.row + 500 * (large.row + 1));
    expectRowsFit();
    expectPanelFilled();
  });

  it("keeps the place of rows of another height once drawn", async () => {
    // Every third name is in a script drawn in a taller fallback font.
    const name = (i: number) => (i % 3 === 0 ? `\u0444\u0430\u0439\u043B${i}` : `f${i}`);
    const listed = files("C:\\mixed", 300, name);
    drive({ "C:\\": [folder("C:\\mixed", 5 * GB)], "C:\\mixed": listed });
    await userEvent.click(await screen.findByText("mixed"));
    await screen.findByText("f1");
    const rows = Array.from(document.querySelectorAll(".folder-row"));
    const tall = partSize(rows.find((r) => r.textContent!.includes("\u0444"))!).box;
    const usual = partSize(rows.find((r) => r.textContent!.includes("f1"))!).box;
    expect(tall).toBeGreaterThan(usual);
    // Steps shorter than the part drawn (the view and its margins), so every row is drawn once.
    for (let y = 0; y < 300 * tall; y += 900) {
      scrollPanel(y);
      await waitFor(expectPanelFilled);
      expectRowsFit();
    }
    // Every row has been measured: the tree is as high as its rows are.
    const real = 4 + usual + 100 * (tall + 1) + 200 * (usual + 1) - 1 + 4;
    expect(layOutPanel(panel()).height).toBe(real);
    const at = 4 + usual + 50 * (tall + 1) + 100 * (usual + 1);
    scrollPanel(at);
    await screen.findByText(name(150));
    expect(rowTop(name(150))).toBe(at);
  });
});

describe("DiskTreePage with rows in long runs of one height", () => {
  const KB = 1024;
  const MB = 1024 * KB;
  let sheet: HTMLStyleElement;

  // The size column is 80 px wide: a size text wider than that wraps at its space and makes its
  // row a line taller. A figure is about 0.62 times the font size wide.
  const known = new Map<string, PartSize>();
  function wrappedSize(part: Element): PartSize {
    const sizeText = part.querySelector(".folder-size")?.textContent ?? "";
    const key = `${rootFontSize()}|${part.className}|${sizeText}|${part.textContent!.length}`;
    const held = known.get(key);
    if (held) return held;
    const size = styledSize(part);
    const font = 0.82 * rootFontSize();
    const lines = sizeText.length * 0.62 * font > 80 ? sizeText.split(" ").length : 1;
    const extra = Math.round((lines - 1) * 1.2 * font * 64) / 64;
    const wrapped = { box: size.box + extra, content: size.content + extra };
    known.set(key, wrapped);
    return wrapped;
  }

  beforeEach(() => {
    sheet = document.createElement("style");
    sheet.textContent = styles;
    document.head.appendChild(sheet);
    partSize = wrappedSize;
  });
  afterEach(() => sheet.remove());

  // Runs of files of one size each, largest first, named by their index in the folder.
  const runs = (counts: [number, number][]) => {
    const sizes = counts.flatMap(([count, size]) => Array<number>(count).fill(size));
    return sizes.map((size, i) => file(`C:\\f${String(i).padStart(6, "0")}.bin`, size));
  };

  it.each<[string, [number, number][]]>([
    ["24px", [[300, 50 * MB], [60, 5 * MB], [3000, 500 * KB], [100, 500]]],
    ["32px", [[2000, 500], [2000, 50]]],
  ])("at a %s root font keeps the rows moving with the scroll, down to the bottom and back", async (font, counts) => {
    document.documentElement.style.fontSize = font;
    const listed = runs(counts);
    const errors = vi.spyOn(console, "error");
    // The drive's top folder is the folder of runs.
    page((command) => (command === "get_disk_overview" ? [volume("C:\\", 100 * GB, 50 * GB)] : listed));
    await screen.findByText("f000000.bin");
    const heights = new Set<number>();
    const step = 500;
    const firstVisible = () => {
      const top = panel().scrollTop;
      const seen = layOutPanel(panel()).painted.find((p) => p.name!.startsWith("f") && p.bottom > top);
      return Number(seen!.name!.slice(1, 7));
    };
    const moves: { from: number; rows: [number, number]; moved: number }[] = [];
    const contentHeights: number[] = [];
    const walk = async (direction: 1 | -1) => {
      let first = firstVisible();
      for (;;) {
        const from = panel().scrollTop;
        scrollPanel(from + direction * step);
        if (panel().scrollTop === from) return;
        expectPanelFilled();
        const now = firstVisible();
        moves.push({ from, rows: [first, now], moved: (now - first) * direction });
        document.querySelectorAll(".folder-row").forEach((r) => heights.add(partSize(r).box));
        first = now;
        if (direction < 0) contentHeights.push(layOutPanel(panel()).height);
      }
    };
    await walk(1);
    expect(firstVisible()).toBeGreaterThan(listed.length - 20);
    await walk(-1);
    expect(panel().scrollTop).toBe(0);
    // The rows of a run are of one height, and the runs of two.
    expect(heights.size).toBe(2);
    const most = Math.floor(step / (Math.min(...heights) + 1)) + 1;
    expect(moves.filter((m) => m.moved < 0 || m.moved > most)).toEqual([]);
    const shortest = Math.min(...heights);
    // Every row was measured on the way down: the height the tree claims holds.
    expect(Math.max(...contentHeights) - Math.min(...contentHeights)).toBeLessThan(3 * (shortest + 1));
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  }, 120_000);

  // The folder of the 24 px case, the row on top of the view and how far it starts above it.
  const rowOnTop = () => {
    const top = panel().scrollTop;
    const seen = layOutPanel(panel()).painted.find((p) => p.name!.startsWith("f") && p.bottom > top)!;
    return { name: seen.name, offset: seen.top - top };
  };
  function runsDrive() {
    const listed = runs([[300, 50 * MB], [60, 5 * MB], [3000, 500 * KB], [100, 500]]);
    page((command) => (command === "get_disk_overview" ? [volume("C:\\", 100 * GB, 50 * GB)] : listed));
    return listed;
  }

  // Rows measured shorter than estimated at the end of the content shrink it under the view, and
  // the browser pulls the scroll position back before the tree corrects it.
  it("shows the last rows after one drag to the very bottom", async () => {
    document.documentElement.style.fontSize = "24px";
    const listed = runsDrive();
    await screen.findByText("f000000.bin");
    scrollPanel(1e9);
    const last = listed[listed.length - 1].name;
    expect(rowNames()).toContain(last);
    const painted = layOutPanel(panel()).painted.find((p) => p.name === last)!;
    expect(painted.bottom).toBeLessThanOrEqual(panel().scrollTop + panel().clientHeight);
    const atBottom = rowOnTop();
    scrollPanel(1e9);
    expect(rowOnTop()).toEqual(atBottom);
    expectPanelFilled();
  });

  it("keeps the row on top in place when the text size changes while scrolled", async () => {
    document.documentElement.style.fontSize = "16px";
    runsDrive();
    await screen.findByText("f000000.bin");
    scrollPanel(33 * 1500);
    const before = rowOnTop();
    for (const font of ["24px", "32px", "16px"]) {
      document.documentElement.style.fontSize = font;
      PanelObserver.resize(520);
      await waitFor(expectPanelFilled);
      expect([font, rowOnTop()]).toEqual([font, before]);
    }
  });
});
