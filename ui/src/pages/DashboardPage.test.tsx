import { StrictMode } from "react";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deferred, installBridge, type CommandHandler, type Deferred } from "../test-bridge";
import { CIRCUMFERENCE } from "../dashboard/HealthScore";
import { DashboardPage, type MaintenanceReport, type SystemSummary } from "./DashboardPage";

const summary: SystemSummary = {
  healthScore: 85,
  defenderStatus: "Protected",
  diskUsageText: "50.0 GB free",
  startupCount: 3,
  lastCleanupText: "System looks clean",
};

const report: MaintenanceReport = {
  steps: [
    { name: "Windows Defender Quick Scan", status: "ok", detail: "Scan started" },
    { name: "Temp File Cleanup", status: "ok", detail: "Freed 1 MB (2 files locked)" },
    { name: "Disk Usage Check", status: "warning", detail: "Low space: C: at 93%" },
    { name: "Disk Health Check", status: "ok", detail: "Disk 0: Healthy" },
  ],
  totalFreedBytes: 1_572_864,
  durationMs: 12_345,
};

function page(handler: CommandHandler) {
  const bridge = installBridge(handler);
  const view = render(<DashboardPage />);
  return Object.assign(bridge, { unmount: view.unmount });
}

const q = (s: string) => document.querySelector(s) as HTMLElement | null;
const verdictText = () => q(".score-text .text-muted")?.textContent;
const arc = () => document.querySelectorAll(".health-score circle")[1] as SVGCircleElement;
const runButton = () => q(".page-action button") as HTMLButtonElement;
const summaryCalls = (bridge: ReturnType<typeof page>) =>
  bridge.mock.calls.filter(([c]) => c === "get_system_summary").length;

function cards() {
  return Array.from(document.querySelectorAll<HTMLElement>(".quick-cards > .quick-card")).map((c) => [
    c.querySelector(".quick-card-label")?.textContent,
    c.querySelector(".quick-card-value")?.textContent,
    (c.querySelector(".quick-card-value") as HTMLElement).style.color,
  ]);
}

function stepRows() {
  return Array.from(document.querySelectorAll<HTMLElement>(".maintenance-steps > .maint-step")).map((r) => [
    r.className,
    r.querySelector(".maint-step-icon")?.textContent,
    r.querySelector(".maint-step-name")?.textContent,
    r.querySelector(".maint-step-detail")?.textContent,
  ]);
}

const summaryLine = () =>
  Array.from(document.querySelectorAll(".maintenance-summary > span")).map((s) => [s.textContent, s.className]);

describe("DashboardPage summary", () => {
  it("shows the loading state, then the figures", async () => {
    const reply = deferred<SystemSummary>();
    page(() => reply.promise);
    expect(q(".page-title")?.textContent).toBe("Dashboard");
    expect(q(".page-subtitle")?.textContent).toBe("System health overview and quick actions.");
    expect(verdictText()).toBe("Analyzing...");
    expect(q(".score-text h3")?.textContent).toBe("System Health");
    expect(q(".health-score-number")?.textContent).toBe("0");
    expect(arc().getAttribute("stroke")).toBe("var(--danger)");
    expect(cards()).toEqual([
      ["Defender Status", "...", "var(--ok)"],
      ["Disk Usage", "...", "var(--accent-cyan)"],
      ["Startup Programs", "...", "var(--accent-violet)"],
      ["Cleanup Status", "...", "var(--warn)"],
    ]);
    await act(async () => reply.resolve(summary));
    expect(verdictText()).toBe("Your system is in good shape.");
    expect(q(".health-score-number")?.textContent).toBe("85");
    expect(cards()).toEqual([
      ["Defender Status", "Protected", "var(--ok)"],
      ["Disk Usage", "50.0 GB free", "var(--accent-cyan)"],
      ["Startup Programs", "3", "var(--accent-violet)"],
      ["Cleanup Status", "System looks clean", "var(--warn)"],
    ]);
  });

  it.each([
    [100, "var(--ok)", "Your system is in good shape."],
    [80, "var(--ok)", "Your system is in good shape."],
    [79, "var(--warn)", "Some areas need attention."],
    [50, "var(--warn)", "Some areas need attention."],
    [49, "var(--danger)", "Your system needs maintenance."],
    [0, "var(--danger)", "Your system needs maintenance."],
  ])("score %d is drawn in %s with its verdict", async (healthScore, color, text) => {
    page(() => ({ ...summary, healthScore }));
    await screen.findByText(text);
    expect(arc().getAttribute("stroke")).toBe(color);
    expect(q(".health-score-number")?.style.color).toBe(color);
    expect(Number(arc().getAttribute("stroke-dashoffset"))).toBeCloseTo(
      CIRCUMFERENCE - (healthScore / 100) * CIRCUMFERENCE,
      9,
    );
  });

  it("draws the gauge as two circles, the arc turned to start at the top and sweeping", async () => {
    page(() => ({ ...summary, healthScore: 100 }));
    await screen.findByText("Your system is in good shape.");
    const svg = q(".health-score svg")!;
    expect([svg.getAttribute("width"), svg.getAttribute("height"), svg.getAttribute("viewBox")]).toEqual([
      "130",
      "130",
      "0 0 130 130",
    ]);
    const [track, gauge] = Array.from(svg.querySelectorAll("circle"));
    for (const c of [track, gauge]) {
      expect([c.getAttribute("cx"), c.getAttribute("cy"), c.getAttribute("r")]).toEqual(["65", "65", "54"]);
      expect(c.getAttribute("fill")).toBe("none");
      expect(c.getAttribute("stroke-width")).toBe("8");
    }
    expect(track.getAttribute("stroke")).toBe("rgba(75, 43, 114, 0.3)");
    expect(Number(gauge.getAttribute("stroke-dasharray"))).toBeCloseTo(339.292, 3);
    expect(Number(gauge.getAttribute("stroke-dashoffset"))).toBe(0);
    expect(gauge.getAttribute("stroke-linecap")).toBe("round");
    expect(gauge.getAttribute("transform")).toBe("rotate(-90 65 65)");
    expect(gauge.style.transition).toBe("stroke-dashoffset 0.6s ease");
    expect(q(".health-score-unit")?.textContent).toBe("/ 100");
  });

  it.each([
    ["Not Protected", "var(--danger)"],
    ["protected", "var(--danger)"],
    ["Protected ", "var(--danger)"],
  ])("colours the Defender card %j in the danger colour", async (defenderStatus, color) => {
    page(() => ({ ...summary, defenderStatus, diskUsageText: "", startupCount: 0 }));
    await screen.findByText(defenderStatus.trim());
    expect(cards()).toEqual([
      ["Defender Status", defenderStatus, color],
      ["Disk Usage", "--", "var(--accent-cyan)"],
      ["Startup Programs", "0", "var(--accent-violet)"],
      ["Cleanup Status", "System looks clean", "var(--warn)"],
    ]);
  });

  it("shows no error when the first summary fails, only the empty figures", async () => {
    page(() => {
      throw "Task join error: task 3 panicked";
    });
    await screen.findByText("Your system needs maintenance.");
    expect(cards().map(([, value]) => value)).toEqual(["--", "--", "--", "--"]);
    expect(q(".health-score-number")?.textContent).toBe("0");
    expect(document.body.textContent).not.toContain("panicked");
    expect(q(".defender-error")).toBeNull();
  });

  it("settles under strict mode's second mount", async () => {
    installBridge(() => summary);
    render(
      <StrictMode>
        <DashboardPage />
      </StrictMode>,
    );
    await screen.findByText("Your system is in good shape.");
    expect(cards()[0][1]).toBe("Protected");
  });
});

describe("DashboardPage maintenance", () => {
  it("runs with full true, shows the spinner without a way out, then the report", async () => {
    const run = deferred<MaintenanceReport>();
    const bridge = page((command) => (command === "get_system_summary" ? summary : run.promise));
    await screen.findByText("Your system is in good shape.");
    expect(runButton()).toHaveTextContent("Run Maintenance");
    expect(q(".modal-backdrop")).toBeNull();

    await userEvent.click(runButton());
    expect(bridge).toHaveBeenCalledWith("run_maintenance", { full: true });
    expect(runButton()).toHaveTextContent("Running...");
    expect(runButton()).toBeDisabled();
    expect(q(".modal-content h2")?.textContent).toBe("Running Maintenance...");
    expect(q(".modal-spinner .spinner")).not.toBeNull();
    expect(q(".modal-spinner .text-muted")?.textContent).toBe("Scanning and cleaning your system...");
    expect(q(".modal-content button")).toBeNull();
    await userEvent.click(q(".modal-backdrop")!);
    expect(q(".modal-backdrop")).not.toBeNull();

    await act(async () => run.resolve(report));
    expect(q(".modal-content h2")?.textContent).toBe("Maintenance Complete");
    expect(q(".modal-spinner")).toBeNull();
    expect(stepRows()).toEqual([
      ["maint-step maint-step-ok", "\u2713", "Windows Defender Quick Scan", "Scan started"],
      ["maint-step maint-step-ok", "\u2713", "Temp File Cleanup", "Freed 1 MB (2 files locked)"],
      ["maint-step maint-step-warning", "!", "Disk Usage Check", "Low space: C: at 93%"],
      ["maint-step maint-step-ok", "\u2713", "Disk Health Check", "Disk 0: Healthy"],
    ]);
    expect(summaryLine()).toEqual([
      ["Freed 1.5 MB", ""],
      ["Completed in 12.3s", "text-muted"],
    ]);
    expect(runButton()).toHaveTextContent("Run Maintenance");
    expect(summaryCalls(bridge)).toBe(2);

    const done = screen.getByRole("button", { name: "Done" });
    expect(done).toHaveClass("btn-primary");
    expect(done.style.marginTop).toBe("16px");
    await userEvent.click(done);
    expect(q(".modal-backdrop")).toBeNull();
    expect(runButton()).toBeEnabled();
  });

  it("shows the one-step error report when the run fails and does not reload", async () => {
    const bridge = page((command) => {
      if (command === "get_system_summary") return summary;
      throw "invalid args `full` for command `run_maintenance`";
    });
    await screen.findByText("Your system is in good shape.");
    await userEvent.click(runButton());
    await screen.findByText("Maintenance Complete");
    expect(stepRows()).toEqual([["maint-step maint-step-error", "\u2715", "Maintenance", "An error occurred."]]);
    expect(summaryLine()).toEqual([
      ["Freed 0 KB", ""],
      ["Completed in 0.0s", "text-muted"],
    ]);
    expect(document.body.textContent).not.toContain("invalid args");
    expect(summaryCalls(bridge)).toBe(1);
  });

  it.each([
    [0, 0, "Freed 0 KB", "Completed in 0.0s"],
    [1_048_575, 49, "Freed 1024 KB", "Completed in 0.0s"],
    [1_048_576, 2_999, "Freed 1.0 MB", "Completed in 3.0s"],
    [5 * 1_048_576, 60_050, "Freed 5.0 MB", "Completed in 60.0s"],
  ])("writes %d freed bytes and %d ms as %s, %s", async (totalFreedBytes, durationMs, freed, took) => {
    page((command) =>
      command === "get_system_summary" ? summary : { steps: [], totalFreedBytes, durationMs },
    );
    await screen.findByText("Your system is in good shape.");
    await userEvent.click(runButton());
    await screen.findByText("Maintenance Complete");
    expect(summaryLine().map(([text]) => text)).toEqual([freed, took]);
  });

  it("keeps the old gauge while the summary reloads after a run, then shows the new one", async () => {
    const reload = deferred<SystemSummary>();
    const summaries: Array<SystemSummary | Promise<SystemSummary>> = [summary, reload.promise];
    page((command) => (command === "get_system_summary" ? summaries.shift() : report));
    await screen.findByText("Your system is in good shape.");
    await userEvent.click(runButton());
    await screen.findByText("Maintenance Complete");
    expect(verdictText()).toBe("Analyzing...");
    expect(q(".health-score-number")?.textContent).toBe("85");
    await act(async () => reload.resolve({ ...summary, healthScore: 95, lastCleanupText: "System looks clean" }));
    expect(q(".health-score-number")?.textContent).toBe("95");
    expect(verdictText()).toBe("Your system is in good shape.");
  });

  it.each([
    ["answers before", (first: Deferred<SystemSummary>) => first.resolve(summary)],
    ["fails before", (first: Deferred<SystemSummary>) => first.reject("Task join error: first")],
    ["answers after", (first: Deferred<SystemSummary>) => first.resolve(summary)],
  ])("shows only the reload's figures when a slow first summary %s the reload", async (when, settleFirst) => {
    const first = deferred<SystemSummary>();
    const reload = deferred<SystemSummary>();
    const summaries = [first.promise, reload.promise];
    page((command) => (command === "get_system_summary" ? summaries.shift() : report));
    await userEvent.click(runButton());
    await screen.findByText("Maintenance Complete");
    const afterRun = { ...summary, healthScore: 95, diskUsageText: "60.0 GB free" };
    if (when.endsWith("before")) {
      await act(async () => settleFirst(first));
      // The reload still runs.
      expect(verdictText()).toBe("Analyzing...");
      expect(cards()[1][1]).toBe("...");
      await act(async () => reload.resolve(afterRun));
    } else {
      await act(async () => reload.resolve(afterRun));
      await act(async () => settleFirst(first));
    }
    expect(verdictText()).toBe("Your system is in good shape.");
    expect(q(".health-score-number")?.textContent).toBe("95");
    expect(cards()[1][1]).toBe("60.0 GB free");
  });

  it("keeps the earlier figures when the reload after a run fails", async () => {
    const summaries: Array<() => SystemSummary> = [
      () => summary,
      () => {
        throw "Task join error: reload";
      },
    ];
    const bridge = page((command) => (command === "get_system_summary" ? summaries.shift()!() : report));
    await screen.findByText("Your system is in good shape.");
    await userEvent.click(runButton());
    await screen.findByText("Maintenance Complete");
    await screen.findByText("Your system is in good shape.");
    expect(summaryCalls(bridge)).toBe(2);
    expect(cards()[1][1]).toBe("50.0 GB free");
  });

  it("clears the last report when the next run starts", async () => {
    const second = deferred<MaintenanceReport>();
    const runs: Array<MaintenanceReport | Promise<MaintenanceReport>> = [report, second.promise];
    page((command) => (command === "get_system_summary" ? summary : runs.shift()));
    await screen.findByText("Your system is in good shape.");
    await userEvent.click(runButton());
    await screen.findByText("Maintenance Complete");
    await userEvent.click(screen.getByRole("button", { name: "Done" }));
    await userEvent.click(runButton());
    expect(stepRows()).toEqual([]);
    expect(q(".modal-spinner")).not.toBeNull();
  });

  it("drops the answer of a run whose page was left", async () => {
    const run = deferred<MaintenanceReport>();
    const bridge = page((command) => (command === "get_system_summary" ? summary : run.promise));
    await screen.findByText("Your system is in good shape.");
    await userEvent.click(runButton());
    bridge.unmount();
    await act(async () => run.resolve(report));
    expect(bridge.mock.calls.map(([c]) => c)).toEqual(["get_system_summary", "run_maintenance"]);
  });
});
