import { builtInVersion } from "../lib/version";
import type { DownloadEvent } from "./shellUpdater";

export const UPDATE_STATUS_KEY = "quorvanel.update-status.v1";

export type DownloadState =
  | "idle"
  | "checking"
  | "downloading"
  | "ready-to-install"
  | "installing"
  | "up-to-date"
  | "error";
export type InstallResult = "none" | "downloaded" | "installed" | "failed";
export type UpdateErrorKind =
  | "check_failed"
  | "download_failed"
  | "install_failed"
  | "manifest_invalid"
  | "signature_missing";

export interface UpdateStatus {
  currentVersion: string;
  lastCheckedAt: string | null;
  lastKnownAvailableVersion: string | null;
  downloadState: DownloadState;
  lastInstallResult: InstallResult;
  errorKind: UpdateErrorKind | null;
  errorMessage: string | null;
}

export function defaultUpdateStatus(): UpdateStatus {
  return {
    currentVersion: builtInVersion,
    lastCheckedAt: null,
    lastKnownAvailableVersion: null,
    downloadState: "idle",
    lastInstallResult: "none",
    errorKind: null,
    errorMessage: null,
  };
}

// The stored record as it stands: the defaults with every stored key laid over them.
export function loadUpdateStatus(): UpdateStatus {
  let text: string | null = null;
  try {
    text = window.localStorage.getItem(UPDATE_STATUS_KEY);
  } catch {
    text = null;
  }
  if (!text) return defaultUpdateStatus();
  try {
    const stored: unknown = JSON.parse(text);
    if (stored === null || typeof stored !== "object" || Array.isArray(stored))
      return defaultUpdateStatus();
    return { ...defaultUpdateStatus(), ...(stored as Partial<UpdateStatus>) };
  } catch {
    return defaultUpdateStatus();
  }
}

export function saveUpdateStatus(status: UpdateStatus): void {
  try {
    window.localStorage.setItem(UPDATE_STATUS_KEY, JSON.stringify(status));
  } catch {
    // Storage full or unavailable: the state still shows; only its memory across starts is lost.
  }
}

// The seven stored fields, in their fixed order.
export function storedFields(status: UpdateStatus): UpdateStatus {
  return {
    currentVersion: status.currentVersion,
    lastCheckedAt: status.lastCheckedAt,
    lastKnownAvailableVersion: status.lastKnownAvailableVersion,
    downloadState: status.downloadState,
    lastInstallResult: status.lastInstallResult,
    errorKind: status.errorKind,
    errorMessage: status.errorMessage,
  };
}

function leadingNumber(part: string): number {
  const match = /^\s*[+-]?\d+/.exec(part);
  return match ? parseInt(match[0], 10) : 0;
}

export function compareVersions(a: string, b: string): number {
  const left = a.split(".");
  const right = b.split(".");
  const length = Math.max(left.length, right.length);
  for (let i = 0; i < length; i++) {
    const x = i < left.length ? leadingNumber(left[i]) : 0;
    const y = i < right.length ? leadingNumber(right[i]) : 0;
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

export function reconcileUpdateStatus(stored: UpdateStatus, runningVersion: string): UpdateStatus {
  const next: UpdateStatus = { ...defaultUpdateStatus(), ...stored, currentVersion: runningVersion };
  const available = stored.lastKnownAvailableVersion;
  if (available && compareVersions(runningVersion, available) >= 0) {
    next.lastKnownAvailableVersion = null;
    next.downloadState = "up-to-date";
    next.lastInstallResult = "installed";
    next.errorKind = null;
    next.errorMessage = null;
  }
  if (stored.downloadState === "installing") next.downloadState = "idle";
  return next;
}

export function classifyUpdateError(
  failure: unknown,
  defaultKind: UpdateErrorKind,
): { kind: UpdateErrorKind; message: string } {
  const message =
    failure instanceof Error
      ? failure.message
      : typeof failure === "string"
        ? failure
        : "The update action failed.";
  const lower = message.toLowerCase();
  let kind = defaultKind;
  if (lower.includes("signature")) kind = "signature_missing";
  else if (["manifest", "platform", "endpoint", "json", "url"].some((w) => lower.includes(w)))
    kind = "manifest_invalid";
  return { kind, message };
}

export interface DescribedState {
  currentVersion: string;
  lastKnownAvailableVersion: string | null;
  downloadState: string;
  lastInstallResult: string;
  errorKind: string | null;
  downloadProgress: number | null;
}

export function describeUpdateStatus(state: DescribedState): string {
  const available = state.lastKnownAvailableVersion ?? "";
  const current = state.currentVersion;
  switch (state.downloadState) {
    case "checking":
      return "Checking for updates...";
    case "downloading":
      return state.downloadProgress !== null
        ? `Downloading update ${available}... ${state.downloadProgress}%`
        : `Downloading update ${available}...`;
    case "ready-to-install":
      return `Update ${state.lastKnownAvailableVersion ?? "ready"} is downloaded and ready to install.`;
    case "installing":
      return `Installing update ${available}...`;
    case "up-to-date":
      return `Quorvanel is up to date on version ${current}.`;
    case "error":
      switch (state.errorKind) {
        case "signature_missing":
          return "Update is available, but the server did not provide a valid signature.";
        case "manifest_invalid":
          return "Update check failed because the release manifest is incomplete or invalid.";
        case "download_failed":
          return `Update ${available} could not be downloaded.`;
        case "install_failed":
          return `Update ${available} could not be installed.`;
        default:
          return "Unable to check for updates right now.";
      }
    default:
      return state.lastInstallResult === "installed"
        ? `Quorvanel is running the latest installed version ${current}.`
        : "Automatic update checks run when Quorvanel starts.";
  }
}

// Progress of one download: start, chunks, finish.
export interface DownloadCounter {
  received: number;
  total: number | undefined;
}

export function newDownloadCounter(): DownloadCounter {
  return { received: 0, total: undefined };
}

// Counts one event and gives the progress to show.
export function countDownloadEvent(counter: DownloadCounter, event: DownloadEvent): number | null {
  if (event.event === "Started") {
    counter.total = event.data?.contentLength;
    counter.received = 0;
    return 0;
  }
  if (event.event === "Progress") {
    counter.received += event.data?.chunkLength ?? 0;
    if (counter.total === undefined || counter.total === null || counter.total === 0) return null;
    return Math.min(100, Math.round((counter.received / counter.total) * 100));
  }
  return 100;
}

// The busy flag of the three actions: a call while one runs is dropped.
export function createRunExclusive() {
  let busy = false;
  return async function runExclusive(action: () => Promise<void>): Promise<void> {
    if (busy) return;
    busy = true;
    try {
      await action();
    } finally {
      busy = false;
    }
  };
}
