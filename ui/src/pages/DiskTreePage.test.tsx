import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deferred, installBridge, type CommandHandler } from "../test-bridge";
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

describe("DiskTreePage large folders", () => {
  const many = Array.from({ length: 100_000 }, (_, i) =>
    file(`C:\\many\\f${String(i).padStart(6, "0")}.bin`, 100_000 - i),
  );

  it("draws only the rows in view of a folder of 100,000 files, in order", async () => {
    page((command, args) => {
      if (command === "get_disk_overview") return [volume("C:\\", GB, GB / 2)];
      return args.path === "C:\\" ? [folder("C:\\many", 5 * GB)] : many;
    });
    await userEvent.click(await screen.findByText("many"));
    await screen.findByText("f000000.bin");
    const drawn = rowNames();
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(200);
    expect(drawn.slice(0, 3)).toEqual(["many", "f000000.bin", "f000001.bin"]);

    // The list keeps its full height, so the scroll bar covers all rows.
    const list = document.querySelector<HTMLElement>(".tree-list")!;
    const shownHeight = (parseFloat(list.style.paddingTop) + parseFloat(list.style.paddingBottom)) / 33;
    expect(shownHeight + drawn.length).toBeGreaterThan(100_000);

    const scroller = document.querySelector<HTMLElement>(".tree-container")!;
    scroller.scrollTop = 33 * 50_001;
    fireEvent.scroll(scroller);
    await screen.findByText("f050000.bin");
    const later = rowNames();
    expect(later).not.toContain("many");
    expect(later.length).toBeLessThan(200);
    const index = later.indexOf("f050000.bin");
    expect(later.slice(index, index + 3)).toEqual(["f050000.bin", "f050001.bin", "f050002.bin"]);

    scroller.scrollTop = 33 * 200_000;
    fireEvent.scroll(scroller);
    await screen.findByText("f099999.bin");
    expect(nodeOf("f099999.bin").style.borderBottomStyle).toBe("none");
  });
});
