import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { formatLastChecked } from "../lib/format";
import { deferred } from "../test-bridge";
import { FakeShell, offer } from "./fakeShell";
import { UpdateBanner } from "./UpdateBanner";
import { UpdateProvider, useUpdateContext } from "./UpdateProvider";
import { UPDATE_STATUS_KEY, type UpdateStatus } from "./updateStatus";
import { resetStartupCheckForTests } from "./useUpdateStatus";

// The real getAppVersion keeps its first answer for the life of the module; each test here
// starts a new document with its own shell.
vi.mock("../lib/version", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../lib/version")>();
  const { invoke } = await import("../lib/invoke");
  return {
    ...actual,
    getAppVersion: () =>
      invoke<string>("plugin:app|version").catch(() => actual.builtInVersion),
  };
});

function stored(): UpdateStatus {
  return JSON.parse(window.localStorage.getItem(UPDATE_STATUS_KEY) ?? "null");
}

function renderBanner() {
  const view = render(
    <UpdateProvider>
      <UpdateBanner />
    </UpdateProvider>,
  );
  const banner = () => view.container.querySelector(".update-banner") as HTMLElement;
  const buttons = () => within(banner()).queryAllByRole("button").map((b) => b.textContent);
  return { ...view, banner, buttons };
}

let shell: FakeShell;

beforeEach(() => {
  window.localStorage.clear();
  resetStartupCheckForTests();
  shell = new FakeShell();
  vi.restoreAllMocks();
});

describe("UpdateBanner through the update flow", () => {
  it("first start: idle, then checking, then up to date, and the record is stored", async () => {
    shell.version = "1.0.4";
    const ui = renderBanner();
    expect(ui.banner()).toHaveClass("update-banner", "update-idle");
    expect(screen.getByText("Automatic update checks run when Quorvanel starts.")).toBeInTheDocument();
    expect(screen.getByText("Current version 1.0.4")).toHaveClass("update-version-chip");
    expect(screen.getByText("Last checked: Not checked yet")).toBeInTheDocument();
    expect(ui.buttons()).toEqual(["Check Again"]);

    await waitFor(() => expect(screen.getByText("Checking for updates...")).toBeInTheDocument());
    expect(ui.banner()).toHaveClass("update-checking");
    expect(ui.buttons()).toEqual([]);
    expect(shell.bridge).toHaveBeenCalledWith("plugin:updater|check", { timeout: 15000 });

    await act(async () => shell.checks[0].resolve(null));
    await waitFor(() =>
      expect(screen.getByText("Quorvanel is up to date on version 1.0.4.")).toBeInTheDocument(),
    );
    expect(ui.banner()).toHaveClass("update-up-to-date");
    expect(ui.buttons()).toEqual(["Check Again"]);
    const record = stored();
    expect(Object.keys(record)).toEqual([
      "currentVersion", "lastCheckedAt", "lastKnownAvailableVersion", "downloadState",
      "lastInstallResult", "errorKind", "errorMessage",
    ]);
    expect(record.downloadState).toBe("up-to-date");
    expect(record.lastCheckedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(screen.getByText(`Last checked: ${formatLastChecked(record.lastCheckedAt)}`)).toBeInTheDocument();
  });

  it("an offered update downloads with progress, then offers Install & Restart which restarts", async () => {
    const ui = renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].resolve(offer("1.0.5")));
    await waitFor(() => expect(shell.downloads).toHaveLength(1));
    await act(async () => shell.emit({ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 42 } }));
    await waitFor(() => expect(screen.getByText("Downloading update 1.0.5... 42%")).toBeInTheDocument());
    expect(screen.getByText("Available: 1.0.5")).toBeInTheDocument();
    expect(screen.getByText("Progress: 42%")).toBeInTheDocument();
    expect(ui.banner()).toHaveClass("update-downloading");
    expect(ui.buttons()).toEqual([]);

    await act(async () => {
      shell.emit({ event: "Progress", data: { chunkLength: 58 } }, { event: "Finished" });
      shell.finishDownload();
    });
    await waitFor(() =>
      expect(screen.getByText("Update 1.0.5 is downloaded and ready to install.")).toBeInTheDocument(),
    );
    expect(ui.banner().className).toBe("update-banner update-ready-to-install");
    expect(ui.buttons()).toEqual(["Install & Restart"]);
    expect(stored()).toMatchObject({ downloadState: "ready-to-install", lastInstallResult: "downloaded", lastKnownAvailableVersion: "1.0.5" });

    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await userEvent.click(screen.getByRole("button", { name: "Install & Restart" }));
    expect(confirm).toHaveBeenLastCalledWith(
      "Install update 1.0.5 now? Quorvanel will close and restart after the update finishes.",
    );
    expect(ui.buttons()).toEqual(["Install & Restart"]);
    expect(shell.installs).toHaveLength(0);

    await userEvent.click(screen.getByRole("button", { name: "Install & Restart" }));
    await waitFor(() => expect(screen.getByText("Installing update 1.0.5...")).toBeInTheDocument());
    expect(stored().downloadState).toBe("installing");
    expect(shell.bridge).toHaveBeenCalledWith("plugin:updater|install", { rid: 1, bytesRid: 7 });
    await act(async () => shell.installs[0].resolve(null));
    await waitFor(() => expect(shell.restarts).toBe(1));
  });

  it("a download of unknown size shows no percentage", async () => {
    renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].resolve(offer("1.0.5")));
    await waitFor(() => expect(shell.downloads).toHaveLength(1));
    await act(async () => shell.emit({ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 10 } }));
    await waitFor(() => expect(screen.getByText("Downloading update 1.0.5...")).toBeInTheDocument());
    expect(screen.queryByText(/^Progress:/)).toBeNull();
  });

  it("a failed download offers Retry Download, which downloads the held update again", async () => {
    const ui = renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].resolve(offer("1.0.5")));
    await waitFor(() => expect(shell.downloads).toHaveLength(1));
    await act(async () => shell.finishDownload("The update package download ended before every byte had arrived"));
    await waitFor(() => expect(screen.getByText("Update 1.0.5 could not be downloaded.")).toBeInTheDocument());
    expect(ui.banner()).toHaveClass("update-error");
    expect(screen.getByText("The update package download ended before every byte had arrived")).toHaveClass("update-error-detail");
    expect(ui.buttons()).toEqual(["Retry Download", "Check Again"]);
    expect(stored()).toMatchObject({ errorKind: "download_failed", lastInstallResult: "failed" });

    await userEvent.click(screen.getByRole("button", { name: "Retry Download" }));
    await waitFor(() => expect(shell.downloads).toHaveLength(2));
    expect(shell.checks).toHaveLength(1);
    await act(async () => shell.finishDownload());
    await waitFor(() => expect(ui.buttons()).toEqual(["Install & Restart"]));
  });

  it("a download refused for its signature says so and still counts as a failed download", async () => {
    const ui = renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].resolve(offer("1.0.5")));
    await waitFor(() => expect(shell.downloads).toHaveLength(1));
    await act(async () => shell.finishDownload("The update signature does not match the downloaded package"));
    await waitFor(() =>
      expect(screen.getByText("Update is available, but the server did not provide a valid signature.")).toBeInTheDocument(),
    );
    expect(stored()).toMatchObject({ errorKind: "signature_missing", lastInstallResult: "failed" });
    expect(ui.buttons()).toEqual(["Retry Download", "Check Again"]);
  });

  it("a failed check keeps the remembered version and offers only Check Again", async () => {
    window.localStorage.setItem(UPDATE_STATUS_KEY, JSON.stringify({ lastKnownAvailableVersion: "1.0.6", downloadState: "error", lastInstallResult: "failed" }));
    const ui = renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].reject("could not connect"));
    await waitFor(() => expect(screen.getByText("Unable to check for updates right now.")).toBeInTheDocument());
    expect(screen.getByText("Available: 1.0.6")).toBeInTheDocument();
    expect(screen.getByText("could not connect")).toBeInTheDocument();
    expect(ui.buttons()).toEqual(["Check Again"]);
    expect(stored()).toMatchObject({ errorKind: "check_failed", lastInstallResult: "failed" });
  });

  it("a failed installation offers Retry Download and Check Again", async () => {
    const ui = renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].resolve(offer("1.0.5")));
    await waitFor(() => expect(shell.downloads).toHaveLength(1));
    await act(async () => shell.finishDownload());
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await userEvent.click(await screen.findByRole("button", { name: "Install & Restart" }));
    await waitFor(() => expect(shell.installs).toHaveLength(1));
    await act(async () => shell.installs[0].reject("The update installer failed with exit code 2"));
    await waitFor(() => expect(screen.getByText("Update 1.0.5 could not be installed.")).toBeInTheDocument());
    expect(ui.buttons()).toEqual(["Retry Download", "Check Again"]);
    expect(shell.restarts).toBe(0);
  });

  it("after an installed update the start finds it installed, and a later check failure is stored", async () => {
    shell.version = "1.0.5";
    window.localStorage.setItem(UPDATE_STATUS_KEY, JSON.stringify({ lastKnownAvailableVersion: "1.0.5", downloadState: "installing", extra: "kept" }));
    const writes = vi.spyOn(Storage.prototype, "setItem");
    const ui = renderBanner();
    await waitFor(() => expect(screen.getByText("Current version 1.0.5")).toBeInTheDocument());
    // The reconciled record is written first, with the stored text's further keys.
    expect(writes.mock.calls[0][0]).toBe(UPDATE_STATUS_KEY);
    expect(JSON.parse(writes.mock.calls[0][1])).toMatchObject({ extra: "kept", downloadState: "idle", lastInstallResult: "installed", lastKnownAvailableVersion: null });
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].reject("The release manifest is not valid JSON"));
    await waitFor(() =>
      expect(screen.getByText("Update check failed because the release manifest is incomplete or invalid.")).toBeInTheDocument(),
    );
    expect(ui.buttons()).toEqual(["Check Again"]);
    expect(stored()).not.toHaveProperty("extra");
  });

  it("the start-up check runs once per document, and a version failure falls back to 1.0.4", async () => {
    shell.version = new Error("no shell");
    const first = renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    first.unmount();
    renderBanner();
    await waitFor(() => expect(screen.getByText("Current version 1.0.4")).toBeInTheDocument());
    expect(shell.checks).toHaveLength(1);
  });

  it("Check Again after a check has ended checks again, offering no button while it runs", async () => {
    const ui = renderBanner();
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => shell.checks[0].resolve(null));
    await userEvent.click(await screen.findByRole("button", { name: "Check Again" }));
    await waitFor(() => expect(shell.checks).toHaveLength(2));
    expect(ui.buttons()).toEqual([]);
  });

  it("Check Again pressed before the start-up check begins runs, and the start-up check is dropped", async () => {
    const version = deferred<string>();
    shell.version = version.promise;
    const ui = renderBanner();
    // The running version is still awaited, so the start-up check has not begun.
    await userEvent.click(screen.getByRole("button", { name: "Check Again" }));
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    expect(screen.getByText("Checking for updates...")).toBeInTheDocument();

    await act(async () => version.resolve("1.0.4"));
    // The load has completed: its reconciled record is stored and shown, and its check dropped.
    await waitFor(() => expect(stored()).toMatchObject({ downloadState: "idle" }));
    expect(ui.banner()).toHaveClass("update-idle");
    expect(shell.checks).toHaveLength(1);

    await act(async () => shell.checks[0].resolve(null));
    await screen.findByText("Quorvanel is up to date on version 1.0.4.");
    expect(shell.checks).toHaveLength(1);
    expect(ui.buttons()).toEqual(["Check Again"]);
  });

  it.each([
    [
      "nothing is offered",
      () => act(async () => shell.checks[0].resolve(null)),
      "Quorvanel is up to date on version 1.0.5.",
    ],
    [
      "the check fails",
      () => act(async () => shell.checks[0].reject("could not connect")),
      "Unable to check for updates right now.",
    ],
    [
      "an offered update downloads",
      async () => {
        await act(async () => shell.checks[0].resolve(offer("1.0.6")));
        await waitFor(() => expect(shell.downloads).toHaveLength(1));
        await act(async () => shell.finishDownload());
      },
      "Update 1.0.6 is downloaded and ready to install.",
    ],
  ])("an early Check Again whose answer comes after the version keeps the shell's version: %s", async (_, answer, text) => {
    const version = deferred<string>();
    shell.version = version.promise;
    window.localStorage.setItem(UPDATE_STATUS_KEY, JSON.stringify({ currentVersion: "1.0.3" }));
    renderBanner();
    await userEvent.click(screen.getByRole("button", { name: "Check Again" }));
    await waitFor(() => expect(shell.checks).toHaveLength(1));
    await act(async () => version.resolve("1.0.5"));
    await screen.findByText("Current version 1.0.5");
    await answer();
    await screen.findByText(text);
    expect(screen.getByText("Current version 1.0.5")).toHaveClass("update-version-chip");
    expect(stored().currentVersion).toBe("1.0.5");
  });
});

describe("useUpdateContext", () => {
  it("throws outside an UpdateProvider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    function Reader() {
      useUpdateContext();
      return null;
    }
    expect(() => render(<Reader />)).toThrow("useUpdateContext must be used within UpdateProvider");
  });
});
