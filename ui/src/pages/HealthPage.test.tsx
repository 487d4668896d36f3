import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deferred, installBridge, type CommandHandler } from "../test-bridge";
import {
  HealthPage,
  type DiskUsageWarning,
  type FragmentationInfo,
  type PhysicalDiskHealth,
} from "./HealthPage";

const GB = 1024 ** 3;

function disk(friendlyName: string, extra: Partial<PhysicalDiskHealth> = {}): PhysicalDiskHealth {
  return {
    friendlyName,
    model: "Model X",
    mediaType: "SSD",
    healthStatus: "Healthy",
    sizeBytes: 512 * GB,
    busType: "NVMe",
    ...extra,
  };
}

function frag(driveLetter: string, fragmentPercent: number | null, needsOptimization = false): FragmentationInfo {
  return { driveLetter, fragmentPercent, mediaType: "Fixed", needsOptimization };
}

function warning(mountPoint: string, usedPercent: number, severity: string): DiskUsageWarning {
  return { mountPoint, name: "", usedPercent, severity };
}

interface Answers {
  disks?: () => unknown;
  warnings?: () => unknown;
  fragmentation?: () => unknown;
}

function backEnd(answers: Answers): CommandHandler {
  return (command) => {
    if (command === "get_disk_health") return (answers.disks ?? (() => []))();
    if (command === "get_disk_usage_warnings") return (answers.warnings ?? (() => []))();
    if (command === "get_disk_fragmentation") return (answers.fragmentation ?? (() => []))();
    throw `unexpected ${command}`;
  };
}

function page(handler: CommandHandler) {
  const bridge = installBridge(handler);
  const view = render(<HealthPage />);
  const commands = () => bridge.mock.calls.map(([c]) => c);
  return Object.assign(bridge, { unmount: view.unmount, commands });
}

const loaded = () => screen.findByText("SMART status, drive info, and usage warnings.");
const cards = () => Array.from(document.querySelectorAll<HTMLElement>(".health-disks > .health-disk-card"));
const card = (name: string) => cards().find((c) => c.querySelector("h3")?.textContent === name)!;
function details(c: HTMLElement) {
  return Array.from(c.querySelectorAll(".health-disk-details > div")).map((d) => [
    d.querySelector("dt")?.textContent,
    d.querySelector("dd")?.textContent,
  ]);
}
const fragmentationOf = (name: string) =>
  details(card(name)).find(([term]) => term === "Fragmentation")?.[1];
const errorBox = () => document.querySelector(".defender-error");

describe("HealthPage loading", () => {
  it("asks for disks and warnings together, then fragmentation, and waits for all three", async () => {
    const disks = deferred<PhysicalDiskHealth[]>();
    const warnings = deferred<DiskUsageWarning[]>();
    const fragmentation = deferred<FragmentationInfo[]>();
    const bridge = page(
      backEnd({ disks: () => disks.promise, warnings: () => warnings.promise, fragmentation: () => fragmentation.promise }),
    );
    expect(screen.getByText("Querying disk status...")).toHaveClass("page-subtitle");
    expect(screen.getByText("Reading SMART data...")).toHaveClass("placeholder-text");
    expect(bridge.commands()).toEqual(["get_disk_health", "get_disk_usage_warnings"]);
    await act(async () => disks.resolve([disk("Samsung SSD C")]));
    expect(bridge.commands()).toHaveLength(2);
    await act(async () => warnings.resolve([]));
    expect(bridge.commands()).toEqual(["get_disk_health", "get_disk_usage_warnings", "get_disk_fragmentation"]);
    expect(screen.getByText("Reading SMART data...")).toBeInTheDocument();
    await act(async () => fragmentation.resolve([frag("C:", 7)]));
    await loaded();
    expect(fragmentationOf("Samsung SSD C")).toBe("7%");
    expect(screen.getByRole("button", { name: "Refresh" })).toHaveClass("btn-primary");
  });

  it.each([
    ["disk health", { disks: () => Promise.reject("powershell: program not found") }],
    ["usage warnings", { warnings: () => Promise.reject("powershell: program not found") }],
  ])("shows a failed %s call in the error box and skips fragmentation", async (_, answers) => {
    const bridge = page(backEnd(answers));
    await loaded();
    expect(errorBox()).toHaveTextContent("powershell: program not found");
    expect(screen.getByText("No physical disks detected.")).toHaveClass("placeholder-text");
    expect(document.querySelector(".health-warnings")).toBeNull();
    expect(bridge.commands()).not.toContain("get_disk_fragmentation");
  });

  it("keeps quiet about a failed fragmentation analysis", async () => {
    page(backEnd({ disks: () => [disk("Disk C")], fragmentation: () => Promise.reject("analysis failed") }));
    await loaded();
    expect(errorBox()).toBeNull();
    expect(details(card("Disk C")).map(([term]) => term)).toEqual(["Model", "Type", "Capacity", "Interface"]);
  });

  it("reloads on Refresh, keeping held lists when a call fails", async () => {
    let round = 0;
    const bridge = page(
      backEnd({
        disks: () => (round === 1 ? Promise.reject("Get-PhysicalDisk failed") : [disk("Disk C")]),
        warnings: () => [warning("C:\\", 91.3, "warning")],
        fragmentation: () => (round === 0 ? [frag("C:", 12, true)] : Promise.reject("no analysis")),
      }),
    );
    await loaded();
    round = 1;
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await loaded();
    expect(errorBox()).toHaveTextContent("Get-PhysicalDisk failed");
    expect(card("Disk C")).toBeDefined();
    expect(screen.getByText("C: is 91.3% full")).toBeInTheDocument();
    round = 2;
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await loaded();
    expect(errorBox()).toBeNull();
    expect(fragmentationOf("Disk C")).toBe("12% \u2014 needs optimization");
    expect(bridge.commands().filter((c) => c === "get_disk_fragmentation")).toHaveLength(2);
  });

  it("shows the loading view again during Refresh", async () => {
    const second = deferred<PhysicalDiskHealth[]>();
    let calls = 0;
    page(backEnd({ disks: () => (calls++ === 0 ? [disk("Disk C")] : second.promise) }));
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(screen.getByText("Reading SMART data...")).toBeInTheDocument();
    await act(async () => second.resolve([disk("Disk D")]));
    await loaded();
    expect(cards().map((c) => c.querySelector("h3")?.textContent)).toEqual(["Disk D"]);
  });
});

describe("HealthPage banners", () => {
  it("writes one banner per warning with its icon, text and colours", async () => {
    page(
      backEnd({
        warnings: () => [
          warning("C:\\", 96.4, "critical"),
          warning("D:\\", 96.4, "warning"),
          warning("E:\\", 92, "info"),
          warning("/", 88.5, "odd"),
        ],
      }),
    );
    await loaded();
    const banners = Array.from(document.querySelectorAll(".health-warnings > div")).map((b) => [
      b.className,
      b.querySelector(".warning-icon")?.textContent,
      b.children[1]?.textContent,
    ]);
    expect(banners).toEqual([
      ["health-warning-banner warning-critical", "\u26A0", "C: is 96.4% full \u2014 critically low space!"],
      ["health-warning-banner warning-warning", "\u2139", "D: is 96.4% full"],
      ["health-warning-banner warning-info", "\u2139", "E: is 92% full"],
      ["health-warning-banner warning-odd", "\u2139", "/ is 88.5% full"],
    ]);
  });

  it("has no banner block without warnings", async () => {
    page(backEnd({ disks: () => [disk("Disk")] }));
    await loaded();
    expect(document.querySelector(".health-warnings")).toBeNull();
  });
});

describe("HealthPage disk cards", () => {
  it("lists each disk's details and status badge in the order received", async () => {
    page(
      backEnd({
        disks: () => [
          disk("WDC WD10EZEX", { model: "WD10EZEX", mediaType: "HDD", healthStatus: "Unhealthy", sizeBytes: 1000 * GB, busType: "SATA" }),
          disk("Unknown", { model: "Unknown", mediaType: "", healthStatus: "Unknown", sizeBytes: 0, busType: "Unknown" }),
          disk("Samsung", { healthStatus: "Warning", mediaType: "Unspecified" }),
        ],
      }),
    );
    await loaded();
    expect(cards().map((c) => c.querySelector(".health-disk-header > h3")?.textContent)).toEqual([
      "WDC WD10EZEX",
      "Unknown",
      "Samsung",
    ]);
    const badges = cards().map((c) => {
      const badge = c.querySelector(".health-disk-header > .badge")!;
      return [badge.className, badge.textContent];
    });
    expect(badges).toEqual([
      ["badge health-status-unhealthy", "Unhealthy"],
      ["badge health-status-unknown", "Unknown"],
      ["badge health-status-warning", "Warning"],
    ]);
    expect(details(cards()[0])).toEqual([
      ["Model", "WD10EZEX"],
      ["Type", "HDD"],
      ["Capacity", "1000.0 GB"],
      ["Interface", "SATA"],
    ]);
    expect(details(cards()[1])).toEqual([
      ["Model", "Unknown"],
      ["Type", "Unspecified"],
      ["Capacity", "0 MB"],
      ["Interface", "Unknown"],
    ]);
    expect(screen.queryByText("No physical disks detected.")).toBeNull();
  });

  it("matches a disk to the first volume whose letter is in its name", async () => {
    page(
      backEnd({
        disks: () => [disk("Disk C and D"), disk("Fast SSD"), disk("hdd c"), disk("Both D C")],
        fragmentation: () => [frag("C:", 4), frag("D:", null, true), frag("?:", 50)],
      }),
    );
    await loaded();
    expect(fragmentationOf("Disk C and D")).toBe("4%");
    expect(fragmentationOf("Fast SSD")).toBe("N/A \u2014 needs optimization");
    expect(card("Fast SSD").querySelector(".frag-warn")).toHaveTextContent("\u2014 needs optimization");
    expect(fragmentationOf("hdd c")).toBeUndefined();
    expect(fragmentationOf("Both D C")).toBe("4%");
  });

  it("writes the percentage as a plain number", async () => {
    page(
      backEnd({
        disks: () => [disk("C"), disk("D"), disk("E")],
        fragmentation: () => [frag("C:", 12.5), frag("D:", 0), frag("E:", 3, false)],
      }),
    );
    await loaded();
    expect(["C", "D", "E"].map(fragmentationOf)).toEqual(["12.5%", "0%", "3%"]);
    expect(document.querySelector(".frag-warn")).toBeNull();
  });
});
