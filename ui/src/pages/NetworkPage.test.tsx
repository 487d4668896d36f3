import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deferred, installBridge, type CommandHandler, type Deferred } from "../test-bridge";
import { NetworkPage, type NetworkCheck, type NetworkStatus, type SpeedTestResult } from "./NetworkPage";

const status: NetworkStatus = {
  adapters: [
    { name: "Ethernet", receivedBytes: 1536, transmittedBytes: 0 },
    { name: "Wi-Fi", receivedBytes: 5 * 1_048_576, transmittedBytes: 1023 },
  ],
  localIp: "192.168.1.20",
  dnsServers: ["192.168.1.1", "192.168.1.2"],
};

const speed: SpeedTestResult = { downloadMbps: 85.37, fileSizeBytes: 1_048_576, durationMs: 2345 };

const fourChecks: NetworkCheck[] = [
  { name: "Loopback (127.0.0.1)", passed: true, detail: "Reply from 127.0.0.1" },
  { name: "Internet (8.8.8.8)", passed: false, detail: "Request timed out." },
  { name: "DNS Resolution (google.com)", passed: true, detail: "Resolved successfully" },
  { name: "HTTPS (google.com)", passed: true, detail: "200" },
];

const labels = ["Flush DNS", "Reset Adapter", "Speed Test", "Diagnose"];

function page(handler: CommandHandler) {
  const bridge = installBridge(handler);
  const view = render(<NetworkPage />);
  return Object.assign(bridge, { unmount: view.unmount });
}

// Answers get_network_status with `status` and each call of an action with its next deferred reply.
function withActions(replies: Record<string, Deferred<unknown>[]>, statusReply: () => unknown = () => status) {
  const used: Record<string, number> = {};
  return page((command) => {
    if (command === "get_network_status") return statusReply();
    const n = used[command] ?? 0;
    used[command] = n + 1;
    return replies[command][n].promise;
  });
}

const detail = (term: string) =>
  Array.from(document.querySelectorAll(".network-details div")).find((d) => d.querySelector("dt")?.textContent === term)
    ?.querySelector("dd")?.textContent;
const actionButtons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".network-actions button"));
const outputBox = () => document.querySelector(".action-output")?.textContent ?? null;
const loaded = () => screen.findByText("Troubleshoot connectivity and run speed tests.");

describe("NetworkPage status", () => {
  it("shows the loading view, then the connection info and the adapters in order", async () => {
    const reply = deferred<NetworkStatus>();
    page(() => reply.promise);
    expect(screen.getByText("Loading network info...")).toHaveClass("page-subtitle");
    expect(screen.getByText("Querying network adapters...")).toHaveClass("placeholder-text");
    expect(document.querySelector(".network-page")).toBeNull();
    await act(async () => reply.resolve(status));
    expect(detail("Local IP")).toBe("192.168.1.20");
    expect(detail("DNS Servers")).toBe("192.168.1.1, 192.168.1.2");
    const rows = Array.from(document.querySelectorAll(".adapter-list > .adapter-row")).map((r) => [
      r.querySelector(".adapter-name")?.textContent,
      r.querySelector(".adapter-stats")?.textContent,
    ]);
    expect(rows).toEqual([
      ["Ethernet", "\u2193 1.5 KB \u00a0 \u2191 0 B"],
      ["Wi-Fi", "\u2193 5.0 MB \u00a0 \u2191 1023 B"],
    ]);
    expect(screen.getByRole("heading", { level: 3, name: "Connection Info" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Refresh" })).toHaveClass("btn-primary");
    expect(actionButtons().map((b) => b.textContent)).toEqual(labels);
  });

  it.each([
    ["null address and no servers", { adapters: [], localIp: null, dnsServers: [] }, "Unknown", "Unknown"],
    ["an empty address stays empty", { adapters: [], localIp: "", dnsServers: ["10.0.0.1"] }, "", "10.0.0.1"],
  ])("%s", async (_label, given: NetworkStatus, ip, dns) => {
    page(() => given);
    await loaded();
    expect(detail("Local IP")).toBe(ip);
    expect(detail("DNS Servers")).toBe(dns);
    expect(screen.getByText("No adapters found.")).toHaveClass("text-muted");
    expect(document.querySelector(".adapter-list")).toBeNull();
  });

  it("shows a failed first load in the error box with Unknown cards", async () => {
    page(() => {
      throw "Task join error: task 4 panicked";
    });
    await loaded();
    expect(document.querySelector(".defender-error")?.textContent).toBe("Task join error: task 4 panicked");
    expect(detail("Local IP")).toBe("Unknown");
    expect(detail("DNS Servers")).toBe("Unknown");
    expect(screen.getByText("No adapters found.")).toBeInTheDocument();
  });

  it("keeps the last status when a refresh fails, and clears the error on the next", async () => {
    const answers: (() => unknown)[] = [
      () => status,
      () => {
        throw "refresh failed";
      },
      () => ({ ...status, localIp: "10.1.1.1" }),
    ];
    page(() => answers.shift()!());
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await screen.findByText("refresh failed");
    expect(detail("Local IP")).toBe("192.168.1.20");
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await screen.findByText("10.1.1.1");
    expect(document.querySelector(".defender-error")).toBeNull();
  });
});

describe("NetworkPage quick actions", () => {
  it("runs one action at a time with its busy label", async () => {
    const cases = [
      ["Flush DNS", "Flushing...", "flush_dns"],
      ["Reset Adapter", "Resetting...", "reset_network_adapter"],
      ["Speed Test", "Testing...", "run_speed_test"],
      ["Diagnose", "Diagnosing...", "diagnose_connection"],
    ];
    const answers: Record<string, unknown> = {
      flush_dns: "Successfully flushed the DNS Resolver Cache.",
      reset_network_adapter: "ok\nok\nA restart may be required for changes to take effect.",
      run_speed_test: speed,
      diagnose_connection: fourChecks,
    };
    const replies: Record<string, Deferred<unknown>[]> = {};
    for (const [, , command] of cases) replies[command] = [deferred()];
    const bridge = withActions(replies);
    await loaded();
    for (const [label, busy, command] of cases) {
      const pending = replies[command][0];
      await userEvent.click(screen.getByRole("button", { name: label }));
      expect(bridge).toHaveBeenLastCalledWith(command, {});
      expect(actionButtons().map((b) => b.textContent)).toEqual(labels.map((l) => (l === label ? busy : l)));
      expect(actionButtons().every((b) => b.disabled)).toBe(true);
      expect(screen.getByRole("button", { name: "Refresh" })).toBeEnabled();
      await act(async () => pending.resolve(answers[command]));
      expect(actionButtons().every((b) => !b.disabled)).toBe(true);
    }
  });

  it("shows flush and reset texts with their line breaks, and no box for an empty text", async () => {
    const replies = { flush_dns: [deferred<unknown>(), deferred<unknown>()], reset_network_adapter: [deferred<unknown>()] };
    withActions(replies);
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Reset Adapter" }));
    const text = "first\nsecond\nA restart may be required for changes to take effect.";
    await act(async () => replies.reset_network_adapter[0].resolve(text));
    expect(document.querySelector("pre.action-output")?.textContent).toBe(text);
    await userEvent.click(screen.getByRole("button", { name: "Flush DNS" }));
    expect(outputBox()).toBeNull();
    await act(async () => replies.flush_dns[0].resolve(""));
    expect(outputBox()).toBeNull();
  });

  it("shows the speed result and a four-check diagnosis side by side", async () => {
    const replies = { run_speed_test: [deferred<unknown>()], diagnose_connection: [deferred<unknown>()] };
    withActions(replies);
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Speed Test" }));
    await act(async () => replies.run_speed_test[0].resolve(speed));
    expect(document.querySelector(".speed-value")?.textContent).toBe("85.37");
    expect(document.querySelector(".speed-unit")?.textContent).toBe("Mbps");
    expect(document.querySelector(".speed-result-card p.text-muted")?.textContent).toBe("Downloaded 1.0 MB in 2.3s");

    await userEvent.click(screen.getByRole("button", { name: "Diagnose" }));
    await act(async () => replies.diagnose_connection[0].resolve(fourChecks));
    const steps = Array.from(document.querySelectorAll(".diag-steps > .diag-step")).map((s) => [
      s.className,
      s.querySelector(".diag-icon")?.textContent,
      s.querySelector(".diag-info .diag-name")?.textContent,
      s.querySelector(".diag-info .diag-detail")?.textContent,
    ]);
    expect(steps).toEqual([
      ["diag-step diag-pass", "\u2713", "Loopback (127.0.0.1)", "Reply from 127.0.0.1"],
      ["diag-step diag-fail", "\u2715", "Internet (8.8.8.8)", "Request timed out."],
      ["diag-step diag-pass", "\u2713", "DNS Resolution (google.com)", "Resolved successfully"],
      ["diag-step diag-pass", "\u2713", "HTTPS (google.com)", "200"],
    ]);
    expect(document.querySelector(".speed-result-card")).not.toBeNull();
  });

  it("shows failed actions in the output box and keeps the earlier results", async () => {
    const replies = {
      run_speed_test: [deferred<unknown>(), deferred<unknown>()],
      diagnose_connection: [deferred<unknown>()],
      reset_network_adapter: [deferred<unknown>()],
      flush_dns: [deferred<unknown>()],
    };
    withActions(replies);
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Speed Test" }));
    await act(async () => replies.run_speed_test[0].resolve(speed));
    await userEvent.click(screen.getByRole("button", { name: "Diagnose" }));
    await act(async () => replies.diagnose_connection[0].resolve(fourChecks));

    const denied = "This operation requires administrator privileges. Please restart Quorvanel as administrator.";
    await userEvent.click(screen.getByRole("button", { name: "Reset Adapter" }));
    await act(async () => replies.reset_network_adapter[0].reject(denied));
    expect(outputBox()).toBe(denied);
    expect(document.querySelector(".defender-error")).toBeNull();
    expect(detail("Local IP")).toBe("192.168.1.20");
    expect(document.querySelector(".speed-result-card")).not.toBeNull();
    expect(document.querySelectorAll(".diag-step")).toHaveLength(4);

    // The next action empties the box; a flush after a speed test keeps the speed card.
    await userEvent.click(screen.getByRole("button", { name: "Flush DNS" }));
    expect(outputBox()).toBeNull();
    await act(async () => replies.flush_dns[0].reject(new Error("Failed to run ipconfig: program not found")));
    expect(outputBox()).toBe("Failed to run ipconfig: program not found");
    expect(document.querySelector(".speed-value")?.textContent).toBe("85.37");

    // A new speed test takes its old card away while it runs; its failure leaves none.
    await userEvent.click(screen.getByRole("button", { name: "Speed Test" }));
    expect(document.querySelector(".speed-result-card")).toBeNull();
    await act(async () => replies.run_speed_test[1].reject("Speed test failed: the download did not complete"));
    expect(outputBox()).toBe("Speed test failed: the download did not complete");
    expect(document.querySelector(".speed-result-card")).toBeNull();
    expect(document.querySelectorAll(".diag-step")).toHaveLength(4);
  });

  it("keeps a running action across a refresh and drops answers after the page is left", async () => {
    const replies = { run_speed_test: [deferred<unknown>()], flush_dns: [deferred<unknown>()] };
    const statusReplies = [() => status, () => refresh.promise];
    const refresh = deferred<NetworkStatus>();
    const bridge = withActions(replies, () => statusReplies.shift()!());
    await loaded();
    await userEvent.click(screen.getByRole("button", { name: "Speed Test" }));
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(screen.getByText("Querying network adapters...")).toBeInTheDocument();
    await act(async () => refresh.resolve(status));
    expect(screen.getByRole("button", { name: "Testing..." })).toBeDisabled();
    await act(async () => replies.run_speed_test[0].resolve(speed));
    expect(document.querySelector(".speed-value")?.textContent).toBe("85.37");

    await userEvent.click(screen.getByRole("button", { name: "Flush DNS" }));
    bridge.unmount();
    await act(async () => replies.flush_dns[0].resolve("late"));
    expect(document.querySelector(".network-page")).toBeNull();
  });
});
