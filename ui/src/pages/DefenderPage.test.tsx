import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { formatDateTime } from "../lib/format";
import { deferred, installBridge, type CommandHandler } from "../test-bridge";
import { DefenderPage, type DefenderStatus, type ThreatRecord } from "./DefenderPage";

const quickScanAt = "2025-03-01T08:15:42.1234567+01:00";
const updatedAt = "2025-03-02T00:00:00.0000000Z";

const protectedStatus: DefenderStatus = {
  antivirusEnabled: true,
  realTimeProtection: true,
  lastQuickScan: quickScanAt,
  lastFullScan: null,
  definitionVersion: "1.421.0.0",
  definitionLastUpdated: updatedAt,
};

function threat(threatName: string, severity: string, detectedAt: string, status: string): ThreatRecord {
  return { threatName, severity, detectedAt, status };
}

const threats = [
  threat("Trojan:Win32/Wacatac.B!ml", "Severe", "2025-02-11T10:20:30.0000000+01:00", "Quarantined"),
  threat("PUA:Win32/Presenoker", "Unknown", "", "Unknown"),
  threat("Adware:Win32/Hotbar", "Low", "2025-01-05T07:00:00Z", "Removed"),
];

function page(handler: CommandHandler) {
  const bridge = installBridge(handler);
  const view = render(<DefenderPage />);
  return Object.assign(bridge, { unmount: view.unmount });
}

function answering(status: DefenderStatus | (() => unknown), list: ThreatRecord[] | (() => unknown) = threats) {
  return (command: string) => {
    if (command === "get_defender_status") return typeof status === "function" ? status() : status;
    if (command === "get_defender_threats") return typeof list === "function" ? list() : list;
    throw `Command ${command} not found`;
  };
}

const subtitle = () => document.querySelector(".page-subtitle")?.textContent;
const errorBox = () => document.querySelector(".defender-error") as HTMLElement | null;
const cards = () => Array.from(document.querySelectorAll<HTMLElement>(".defender-grid > .defender-card"));
const details = () =>
  Array.from(document.querySelectorAll(".defender-details > div")).map((pair) => [
    pair.querySelector("dt")?.textContent,
    pair.querySelector("dd")?.textContent,
  ]);
const threatRows = () =>
  Array.from(document.querySelectorAll<HTMLElement>(".threat-list > .threat-row")).map((row) => [
    row.querySelector(".threat-info .threat-name")?.textContent,
    row.querySelector(".threat-info .text-muted")?.textContent,
    row.querySelector(".threat-meta .badge")?.className,
    row.querySelector(".threat-meta .badge")?.textContent,
    row.querySelector(".threat-meta .threat-status")?.textContent,
  ]);
const scanButtons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".scan-actions > button"));
const scanMessage = () => document.querySelector(".scan-message")?.textContent ?? null;
const loaded = () => screen.findByText("Real-time protection and scan controls.");
const calls = (bridge: ReturnType<typeof page>, command: string) =>
  bridge.mock.calls.filter(([c]) => c === command).map(([, args]) => args);

describe("DefenderPage loading", () => {
  it("shows the loading view while both calls, made together, are answered", async () => {
    const status = deferred<DefenderStatus>();
    const list = deferred<ThreatRecord[]>();
    const bridge = page(answering(() => status.promise, () => list.promise));
    expect(subtitle()).toBe("Loading protection status...");
    expect(screen.getByText("Querying Windows Defender...")).toHaveClass("placeholder-text");
    expect(bridge.mock.calls.map(([c]) => c).sort()).toEqual(["get_defender_status", "get_defender_threats"]);
    await act(async () => status.resolve(protectedStatus));
    expect(screen.getByText("Querying Windows Defender...")).toBeInTheDocument();
    await act(async () => list.resolve([]));
    expect(subtitle()).toBe("Real-time protection and scan controls.");
    expect(document.querySelector(".placeholder-card")).toBeNull();
  });

  it("shows the four cards in order", async () => {
    page(answering(protectedStatus));
    await loaded();
    expect(document.querySelector(".defender-page > .page-header h1")?.textContent).toBe("Windows Defender");
    expect(cards().map((c) => [c.className, c.querySelector("h3")?.textContent])).toEqual([
      ["defender-card defender-status-card", "Protected"],
      ["defender-card", "Scan History"],
      ["defender-card", "Run Scan"],
      ["defender-card defender-threats", "Recent Threats"],
    ]);
    expect(scanButtons().map((b) => [b.className, b.textContent, b.disabled])).toEqual([
      ["btn-primary scan-btn", "Quick Scan", false],
      ["btn-primary scan-btn", "Full Scan", false],
    ]);
    expect(scanMessage()).toBeNull();
  });

  it.each([
    [true, true, "shield-icon shield-ok", "\u2713", "Protected", "Real-time protection: On"],
    [true, false, "shield-icon shield-ok", "\u2713", "Protected", "Real-time protection: Off"],
    [false, true, "shield-icon shield-danger", "\u2715", "Not Protected", "Real-time protection: On"],
    [false, false, "shield-icon shield-danger", "\u2715", "Not Protected", "Real-time protection: Off"],
  ])("antivirus %s, real-time %s shows %s", async (antivirusEnabled, realTimeProtection, shield, sign, heading, line) => {
    page(answering({ ...protectedStatus, antivirusEnabled, realTimeProtection }));
    await loaded();
    const card = document.querySelector(".defender-status-card") as HTMLElement;
    expect(card.querySelector(".shield-icon")?.className).toBe(shield);
    expect(card.querySelector(".shield-icon")?.textContent).toBe(sign);
    expect(card.querySelector(".shield-info h3")?.textContent).toBe(heading);
    expect(card.querySelector(".shield-info p.text-muted")?.textContent).toBe(line);
  });

  it.each([
    [
      "dates and a version",
      protectedStatus,
      [
        ["Last Quick Scan", formatDateTime(quickScanAt)],
        ["Last Full Scan", "Never"],
        ["Definition Version", "1.421.0.0"],
        ["Definitions Updated", formatDateTime(updatedAt)],
      ],
    ],
    [
      "no dates and no version",
      { ...protectedStatus, lastQuickScan: null, definitionVersion: null, definitionLastUpdated: null },
      [
        ["Last Quick Scan", "Never"],
        ["Last Full Scan", "Never"],
        ["Definition Version", "Unknown"],
        ["Definitions Updated", "Never"],
      ],
    ],
    [
      "empty texts",
      { ...protectedStatus, lastQuickScan: "", definitionVersion: "" },
      [
        ["Last Quick Scan", "Never"],
        ["Last Full Scan", "Never"],
        ["Definition Version", ""],
        ["Definitions Updated", formatDateTime(updatedAt)],
      ],
    ],
  ])("the history card with %s", async (_, status, pairs) => {
    page(answering(status));
    await loaded();
    expect(formatDateTime(quickScanAt)).not.toBe("Never");
    expect(details()).toEqual(pairs);
  });

  it("lists the threats in the order received with their badges", async () => {
    page(answering(protectedStatus));
    await loaded();
    expect(threatRows()).toEqual([
      [
        "Trojan:Win32/Wacatac.B!ml",
        formatDateTime("2025-02-11T10:20:30.0000000+01:00"),
        "badge threat-severity-severe",
        "Severe",
        "Quarantined",
      ],
      ["PUA:Win32/Presenoker", "Never", "badge threat-severity-unknown", "Unknown", "Unknown"],
      ["Adware:Win32/Hotbar", formatDateTime("2025-01-05T07:00:00Z"), "badge threat-severity-low", "Low", "Removed"],
    ]);
    expect(screen.queryByText("No threats detected. Your system looks clean.")).toBeNull();
  });

  it("shows twenty threats as twenty rows", async () => {
    const many = Array.from({ length: 20 }, (_, i) => threat(`T${i}`, i % 2 ? "High" : "Medium", "", "Detected"));
    page(answering(protectedStatus, many));
    await loaded();
    expect(threatRows().map((r) => r[0])).toEqual(many.map((t) => t.threatName));
    expect(threatRows()[1][2]).toBe("badge threat-severity-high");
    expect(threatRows()[0][2]).toBe("badge threat-severity-medium");
  });

  it("says the system looks clean when there are no threats", async () => {
    page(answering(protectedStatus, []));
    await loaded();
    const card = document.querySelector(".defender-threats") as HTMLElement;
    expect(within(card).getByText("No threats detected. Your system looks clean.")).toHaveClass("text-muted");
    expect(card.querySelector(".threat-list")).toBeNull();
  });

  it("loads again on Refresh, through the loading view", async () => {
    const statuses = [protectedStatus, { ...protectedStatus, antivirusEnabled: false }];
    const list = deferred<ThreatRecord[]>();
    const lists: Array<ThreatRecord[] | Promise<ThreatRecord[]>> = [threats, list.promise];
    page(answering(() => statuses.shift(), () => lists.shift()));
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(screen.getByText("Querying Windows Defender...")).toBeInTheDocument();
    await act(async () => list.resolve([]));
    expect(screen.getByText("Not Protected")).toBeInTheDocument();
    expect(screen.getByText("No threats detected. Your system looks clean.")).toBeInTheDocument();
  });
});

describe("DefenderPage errors", () => {
  function expectErrorView(text: string) {
    expect(document.querySelector(".page-title")?.textContent).toBe("Windows Defender");
    expect(subtitle()).toBe("Could not retrieve Defender status.");
    expect(errorBox()?.querySelector("p")?.textContent).toBe(text);
    expect(within(errorBox()!).getByRole("button", { name: "Retry" })).toHaveClass("btn-primary");
    expect(document.querySelector(".defender-grid")).toBeNull();
    expect(screen.queryByText("Refresh")).toBeNull();
  }

  it.each([
    [
      "the status call",
      () => {
        throw "Get-MpComputerStatus : The service cannot be started.";
      },
      () => threats,
      "Get-MpComputerStatus : The service cannot be started.",
    ],
    [
      "the threats call",
      () => protectedStatus,
      () => {
        throw "Failed to parse threat data";
      },
      "Failed to parse threat data",
    ],
    [
      "the call mechanism",
      () => {
        throw new Error("bridge gone");
      },
      () => threats,
      "bridge gone",
    ],
  ])("a failure of %s shows the error view with its text", async (_, status, list, text) => {
    page(answering(status, list));
    await screen.findByText("Retry");
    expectErrorView(text);
  });

  it("with both calls failing shows the text of the one that failed first", async () => {
    const status = deferred<DefenderStatus>();
    const list = deferred<ThreatRecord[]>();
    page(answering(() => status.promise, () => list.promise));
    await act(async () => list.reject("Failed to run powershell: program not found"));
    await act(async () => status.reject("Failed to parse Defender status: x"));
    expectErrorView("Failed to run powershell: program not found");
  });

  it("Retry loads again and a success shows the page", async () => {
    const replies: Array<() => unknown> = [
      () => {
        throw "Failed to run powershell: program not found";
      },
      () => protectedStatus,
    ];
    const bridge = page(answering(() => replies.shift()!()));
    await screen.findByText("Retry");
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await loaded();
    expect(errorBox()).toBeNull();
    expect(calls(bridge, "get_defender_threats")).toHaveLength(2);
  });

  it("a failed Refresh hides the loaded page until a load succeeds", async () => {
    const replies: Array<() => unknown> = [
      () => protectedStatus,
      () => {
        throw "Access is denied.";
      },
      () => protectedStatus,
    ];
    page(answering(() => replies.shift()!()));
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await screen.findByText("Retry");
    expectErrorView("Access is denied.");
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await loaded();
    expect(threatRows()).toHaveLength(3);
  });
});

describe("DefenderPage scans", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // The clock stands still once the page has loaded, so "3 s later" is exact; answers of the
  // fake bridge arrive as microtasks, which act() lets run.
  async function loadedWithFakeClock() {
    await loaded();
    vi.useFakeTimers();
  }
  const click = (name: string) => act(async () => fireEvent.click(screen.getByRole("button", { name })));
  const settle = () => act(async () => {});

  function scanPage(scan: (args: unknown) => unknown) {
    return page((command, args) =>
      command === "start_defender_scan" ? scan(args) : answering(protectedStatus)(command),
    );
  }

  it.each([
    ["Quick Scan", "quick"],
    ["Full Scan", "full"],
  ])("%s reads Starting... with both buttons disabled, then shows the answer and reloads 3 s later", async (label, kind) => {
    const answer = deferred<string>();
    const bridge = scanPage(() => answer.promise);
    await loadedWithFakeClock();
    await click(label);
    expect(scanButtons().map((b) => [b.textContent, b.disabled])).toEqual([
      [kind === "quick" ? "Starting..." : "Quick Scan", true],
      [kind === "full" ? "Starting..." : "Full Scan", true],
    ]);
    expect(calls(bridge, "start_defender_scan")).toEqual([{ scanType: kind }]);
    await act(async () => answer.resolve("Scan started"));
    expect(scanMessage()).toBe("Scan started");
    expect(document.querySelector(".scan-message")?.previousElementSibling).toHaveClass("scan-actions");
    expect(scanButtons().map((b) => [b.textContent, b.disabled])).toEqual([
      ["Quick Scan", false],
      ["Full Scan", false],
    ]);
    expect(calls(bridge, "get_defender_status")).toHaveLength(1);

    await act(async () => vi.advanceTimersByTime(2999));
    expect(calls(bridge, "get_defender_status")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(calls(bridge, "get_defender_status")).toHaveLength(2);
    expect(calls(bridge, "get_defender_threats")).toHaveLength(2);
    await settle();
    expect(subtitle()).toBe("Real-time protection and scan controls.");
    // The message outlives the reload.
    expect(scanMessage()).toBe("Scan started");
  });

  it("shows the loading view during the reload after a scan", async () => {
    const second = deferred<DefenderStatus>();
    const statuses: Array<DefenderStatus | Promise<DefenderStatus>> = [protectedStatus, second.promise];
    page((command) => {
      if (command === "start_defender_scan") return "Scan started";
      return answering(() => statuses.shift())(command);
    });
    await loadedWithFakeClock();
    await click("Quick Scan");
    await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.getByText("Querying Windows Defender...")).toBeInTheDocument();
    await act(async () => second.resolve(protectedStatus));
    expect(scanMessage()).toBe("Scan started");
  });

  it.each([
    ["a command's error text", "Invalid scan type: quick. Use 'quick' or 'full'.", "Scan failed."],
    ["a failure of the call itself", new Error("The bridge is gone"), "The bridge is gone"],
  ])("after %s the scan card shows its message and the page does not reload", async (_, failure, text) => {
    const bridge = scanPage(() => {
      throw failure;
    });
    await loadedWithFakeClock();
    await click("Full Scan");
    expect(scanMessage()).toBe(text);
    expect(scanButtons().every((b) => !b.disabled)).toBe(true);
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(calls(bridge, "get_defender_status")).toHaveLength(1);
    expect(subtitle()).toBe("Real-time protection and scan controls.");
  });

  it("a new scan request clears the last message", async () => {
    const answers = [() => "Scan started", () => deferred<string>().promise];
    scanPage(() => answers.shift()!());
    await loadedWithFakeClock();
    await click("Quick Scan");
    expect(scanMessage()).toBe("Scan started");
    await click("Full Scan");
    expect(scanMessage()).toBeNull();
    expect(scanButtons()[1].textContent).toBe("Starting...");
  });

  it("the delayed reload still asks after the page is left, and its answers are dropped", async () => {
    const bridge = scanPage(() => "Scan started");
    await loadedWithFakeClock();
    await click("Quick Scan");
    bridge.unmount();
    await act(async () => vi.advanceTimersByTime(3000));
    expect(calls(bridge, "get_defender_status")).toHaveLength(2);
    expect(document.body.textContent).toBe("");
  });
});
