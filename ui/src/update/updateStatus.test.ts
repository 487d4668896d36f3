import { beforeEach, describe, expect, it } from "vitest";
import {
  UPDATE_STATUS_KEY,
  classifyUpdateError,
  compareVersions,
  countDownloadEvent,
  createRunExclusive,
  defaultUpdateStatus,
  describeUpdateStatus,
  loadUpdateStatus,
  newDownloadCounter,
  reconcileUpdateStatus,
  saveUpdateStatus,
  type UpdateStatus,
} from "./updateStatus";

const defaults = defaultUpdateStatus();

describe("loadUpdateStatus and saveUpdateStatus", () => {
  beforeEach(() => window.localStorage.clear());

  it.each([
    ["nothing stored", null, defaults],
    ["an empty text", "", defaults],
    ["text that is no JSON", "{oops", defaults],
    ["a JSON value that is no object", "[1]", defaults],
    [
      "a partial record, laid over the defaults as it is",
      JSON.stringify({ downloadState: "error", errorKind: 42 }),
      { ...defaults, downloadState: "error", errorKind: 42 },
    ],
  ])("%s", (_name, text, expected) => {
    if (text !== null) window.localStorage.setItem(UPDATE_STATUS_KEY, text);
    expect(loadUpdateStatus()).toEqual(expected);
  });

  it("writes the record as JSON under its key, replacing what was there", () => {
    window.localStorage.setItem(UPDATE_STATUS_KEY, "old");
    const record: UpdateStatus = { ...defaults, downloadState: "up-to-date", lastCheckedAt: "x" };
    saveUpdateStatus(record);
    expect(JSON.parse(window.localStorage.getItem(UPDATE_STATUS_KEY)!)).toEqual(record);
    expect(loadUpdateStatus()).toEqual(record);
  });
});

describe("compareVersions", () => {
  it.each([
    ["1.0.10", "1.0.9", 1],
    ["1.0", "1.0.0", 0],
    ["1.0.5-beta", "1.0.5", 0],
    ["2", "10", -1],
    ["1.0.5", "1.0.4", 1],
    ["1.0.4", "1.0.5", -1],
    ["x.1", "0.1", 0],
    [" 3.+1", "3.1", 0],
    ["-1", "0", -1],
    ["1.2.3", "1.2.3", 0],
  ])("%s against %s gives %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });
});

describe("reconcileUpdateStatus", () => {
  const stored = (fields: Partial<UpdateStatus>): UpdateStatus => ({ ...defaults, ...fields });
  it.each<[string, UpdateStatus, string, Partial<UpdateStatus>]>([
    [
      "an installation that finished: idle, installed",
      stored({ lastKnownAvailableVersion: "1.0.5", downloadState: "installing", errorKind: "install_failed", errorMessage: "x" }),
      "1.0.5",
      { currentVersion: "1.0.5", lastKnownAvailableVersion: null, downloadState: "idle", lastInstallResult: "installed", errorKind: null, errorMessage: null },
    ],
    [
      "a newer available version stays, and so does the state",
      stored({ lastKnownAvailableVersion: "1.0.6", downloadState: "ready-to-install", lastInstallResult: "downloaded" }),
      "1.0.5",
      { currentVersion: "1.0.5", lastKnownAvailableVersion: "1.0.6", downloadState: "ready-to-install", lastInstallResult: "downloaded" },
    ],
    [
      "an interrupted installation of a newer version goes back to idle",
      stored({ lastKnownAvailableVersion: "1.0.6", downloadState: "installing" }),
      "1.0.5",
      { lastKnownAvailableVersion: "1.0.6", downloadState: "idle", lastInstallResult: "none" },
    ],
    [
      "an older available version counts as installed",
      stored({ lastKnownAvailableVersion: "1.0.3", downloadState: "error", errorKind: "download_failed" }),
      "1.0.4",
      { lastKnownAvailableVersion: null, downloadState: "up-to-date", lastInstallResult: "installed", errorKind: null },
    ],
    [
      "nothing known: only the version changes",
      stored({ downloadState: "up-to-date", lastCheckedAt: "t" }),
      "1.0.4",
      { downloadState: "up-to-date", lastCheckedAt: "t", lastInstallResult: "none" },
    ],
  ])("%s", (_name, record, running, expected) => {
    expect(reconcileUpdateStatus(record, running)).toMatchObject(expected);
  });
});

describe("classifyUpdateError", () => {
  it.each([
    ["Release JSON is broken", "check_failed", "manifest_invalid", "Release JSON is broken"],
    ["Signature check failed", "check_failed", "signature_missing", "Signature check failed"],
    ["The update signature does not match", "download_failed", "signature_missing", "The update signature does not match"],
    ["no platform entry", "download_failed", "manifest_invalid", "no platform entry"],
    ["bad URL", "check_failed", "manifest_invalid", "bad URL"],
    ["the endpoint must use https", "check_failed", "manifest_invalid", "the endpoint must use https"],
    ["The release manifest is odd", "install_failed", "manifest_invalid", "The release manifest is odd"],
    ["connection refused", "check_failed", "check_failed", "connection refused"],
    ["disk full", "install_failed", "install_failed", "disk full"],
    [new Error("Boom Signature"), "check_failed", "signature_missing", "Boom Signature"],
    [{ code: 1 }, "download_failed", "download_failed", "The update action failed."],
    [undefined, "check_failed", "check_failed", "The update action failed."],
  ] as const)("%s with default %s gives %s", (failure, kind, expectedKind, message) => {
    expect(classifyUpdateError(failure, kind)).toEqual({ kind: expectedKind, message });
  });
});

describe("describeUpdateStatus", () => {
  const base = {
    currentVersion: "1.0.4",
    lastKnownAvailableVersion: "1.0.5" as string | null,
    downloadState: "idle",
    lastInstallResult: "none",
    errorKind: null as string | null,
    downloadProgress: null as number | null,
  };
  it.each([
    [{ downloadState: "checking" }, "Checking for updates..."],
    [{ downloadState: "downloading", downloadProgress: 42 }, "Downloading update 1.0.5... 42%"],
    [{ downloadState: "downloading" }, "Downloading update 1.0.5..."],
    [{ downloadState: "ready-to-install" }, "Update 1.0.5 is downloaded and ready to install."],
    [{ downloadState: "ready-to-install", lastKnownAvailableVersion: null }, "Update ready is downloaded and ready to install."],
    [{ downloadState: "installing" }, "Installing update 1.0.5..."],
    [{ downloadState: "up-to-date" }, "Quorvanel is up to date on version 1.0.4."],
    [{ downloadState: "error", errorKind: "signature_missing" }, "Update is available, but the server did not provide a valid signature."],
    [{ downloadState: "error", errorKind: "manifest_invalid" }, "Update check failed because the release manifest is incomplete or invalid."],
    [{ downloadState: "error", errorKind: "download_failed" }, "Update 1.0.5 could not be downloaded."],
    [{ downloadState: "error", errorKind: "install_failed" }, "Update 1.0.5 could not be installed."],
    [{ downloadState: "error", errorKind: "check_failed" }, "Unable to check for updates right now."],
    [{ downloadState: "error" }, "Unable to check for updates right now."],
    [{ downloadState: "error", errorKind: "download_failed", lastKnownAvailableVersion: null }, "Update  could not be downloaded."],
    [{ downloadState: "idle", lastInstallResult: "installed" }, "Quorvanel is running the latest installed version 1.0.4."],
    [{ downloadState: "idle" }, "Automatic update checks run when Quorvanel starts."],
    [{ downloadState: "something else", lastInstallResult: "installed" }, "Quorvanel is running the latest installed version 1.0.4."],
  ])("%o", (fields, text) => {
    expect(describeUpdateStatus({ ...base, ...fields })).toBe(text);
  });
});

describe("download progress", () => {
  it.each([
    ["chunks against a known size, capped at 100", 1000, [300, 300, 500], [0, 30, 60, 100, 100]],
    ["halves round up", 8, [1, 2], [0, 13, 38, 100]],
    ["unknown size stays null until the finish", undefined, [300, 300], [0, null, null, 100]],
    ["a size of 0 counts as unknown", 0, [10], [0, null, 100]],
  ])("%s", (_name, total, chunks, expected) => {
    const counter = newDownloadCounter();
    const seen = [
      countDownloadEvent(counter, { event: "Started", data: total === undefined ? {} : { contentLength: total } }),
      ...chunks.map((chunkLength) => countDownloadEvent(counter, { event: "Progress", data: { chunkLength } })),
      countDownloadEvent(counter, { event: "Finished" }),
    ];
    expect(seen).toEqual(expected);
  });

  it("a new start event starts the count again", () => {
    const counter = newDownloadCounter();
    countDownloadEvent(counter, { event: "Started", data: { contentLength: 100 } });
    countDownloadEvent(counter, { event: "Progress", data: { chunkLength: 90 } });
    countDownloadEvent(counter, { event: "Started", data: { contentLength: 100 } });
    expect(countDownloadEvent(counter, { event: "Progress", data: { chunkLength: 10 } })).toBe(10);
  });
});

describe("runExclusive", () => {
  it("drops an action while another runs and frees the flag after a failure", async () => {
    const runExclusive = createRunExclusive();
    let release!: () => void;
    const ran: string[] = [];
    const first = runExclusive(
      () => new Promise<void>((resolve) => {
        ran.push("first");
        release = resolve;
      }),
    );
    await runExclusive(async () => void ran.push("dropped"));
    release();
    await first;
    await runExclusive(async () => {
      ran.push("failing");
      throw new Error("x");
    }).catch(() => undefined);
    await runExclusive(async () => void ran.push("after"));
    expect(ran).toEqual(["first", "failing", "after"]);
  });
});
