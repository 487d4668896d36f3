import { useCallback, useEffect, useRef, useState } from "react";
import { getAppVersion } from "../lib/version";
import { check, relaunch, type Update } from "./shellUpdater";
import {
  UPDATE_STATUS_KEY,
  classifyUpdateError,
  countDownloadEvent,
  createRunExclusive,
  defaultUpdateStatus,
  describeUpdateStatus,
  loadUpdateStatus,
  newDownloadCounter,
  reconcileUpdateStatus,
  saveUpdateStatus,
  storedFields,
  type UpdateStatus,
} from "./updateStatus";

export const CHECK_TIMEOUT_MS = 15000;

export interface UpdateState extends UpdateStatus {
  downloadProgress: number | null;
}

export interface UpdateContextValue extends UpdateState {
  statusMessage: string;
  checkNow: (runningVersion?: string) => Promise<void>;
  retryDownload: () => Promise<void>;
  installAndRestart: () => Promise<void>;
}

// One start-up check per load of the document, however many providers mount.
let startupCheckStarted = false;

export function resetStartupCheckForTests() {
  startupCheckStarted = false;
}

function readStoredObject(): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(UPDATE_STATUS_KEY) ?? "");
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)
      ? (parsed as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

export function useUpdateStatus(): UpdateContextValue {
  const [state, setState] = useState<UpdateState>(() => ({
    ...defaultUpdateStatus(),
    downloadProgress: null,
  }));
  const stateRef = useRef(state);
  const loaded = useRef(false);
  const lastSaved = useRef<string | null>(null);
  const held = useRef<Update | null>(null);
  // The shell's answer to the version request, once it has come.
  const shellVersion = useRef<string | null>(null);
  const runExclusive = useRef(createRunExclusive()).current;

  // Changes apply to the latest state, so progress events and an action's steps never lose
  // one another's fields; once the stored record is read, each change is written.
  const update = useCallback((change: (s: UpdateState) => UpdateState) => {
    const next = change(stateRef.current);
    stateRef.current = next;
    setState(next);
    if (!loaded.current) return;
    const record = storedFields(next);
    const text = JSON.stringify(record);
    if (text !== lastSaved.current) {
      saveUpdateStatus(record);
      lastSaved.current = text;
    }
  }, []);

  const download = useCallback(
    async (offered: Update) => {
      const counter = newDownloadCounter();
      await offered.download((event) => {
        const progress = countDownloadEvent(counter, event);
        const moving = event.event === "Started" || event.event === "Progress";
        update((s) => ({
          ...s,
          ...(moving ? { downloadState: "downloading" as const } : {}),
          downloadProgress: progress,
        }));
      });
    },
    [update],
  );

  const checkNow = useCallback(
    (runningVersion?: string) =>
      runExclusive(async () => {
        // A check begun before the shell's version came starts with the state's default as a
        // guess; once the shell has answered, its answer is written and never the guess.
        const guessed =
          runningVersion ?? (stateRef.current.currentVersion || (await getAppVersion()));
        const running = () => runningVersion ?? shellVersion.current ?? guessed;
        const checkedAt = new Date().toISOString();
        held.current = null;
        update((s) => ({
          ...s,
          currentVersion: running(),
          lastCheckedAt: checkedAt,
          downloadState: "checking",
          errorKind: null,
          errorMessage: null,
          downloadProgress: null,
        }));
        try {
          const offered = await check({ timeout: CHECK_TIMEOUT_MS });
          if (!offered) {
            held.current = null;
            update((s) => ({
              ...s,
              currentVersion: running(),
              lastCheckedAt: checkedAt,
              lastKnownAvailableVersion: null,
              downloadState: "up-to-date",
              errorKind: null,
              errorMessage: null,
              downloadProgress: null,
            }));
            return;
          }
          held.current = offered;
          const ahead = () => ({
            currentVersion: running(),
            lastCheckedAt: checkedAt,
            lastKnownAvailableVersion: offered.version,
            errorKind: null,
            errorMessage: null,
          });
          update((s) => ({ ...s, ...ahead(), downloadState: "downloading", downloadProgress: 0 }));
          await download(offered);
          update((s) => ({
            ...s,
            ...ahead(),
            downloadState: "ready-to-install",
            lastInstallResult: "downloaded",
            downloadProgress: 100,
          }));
        } catch (failure) {
          const defaultKind = held.current ? "download_failed" : "check_failed";
          const { kind, message } = classifyUpdateError(failure, defaultKind);
          update((s) => ({
            ...s,
            currentVersion: running(),
            lastCheckedAt: checkedAt,
            downloadState: "error",
            lastInstallResult: defaultKind === "download_failed" ? "failed" : s.lastInstallResult,
            errorKind: kind,
            errorMessage: message,
            downloadProgress: null,
          }));
        }
      }),
    [download, runExclusive, update],
  );

  const retryDownload = useCallback(async () => {
    const offered = held.current;
    if (!offered) return checkNow();
    await runExclusive(async () => {
      update((s) => ({
        ...s,
        downloadState: "downloading",
        errorKind: null,
        errorMessage: null,
        downloadProgress: 0,
      }));
      try {
        await download(offered);
        update((s) => ({
          ...s,
          downloadState: "ready-to-install",
          lastInstallResult: "downloaded",
          errorKind: null,
          errorMessage: null,
          downloadProgress: 100,
        }));
      } catch (failure) {
        const { kind, message } = classifyUpdateError(failure, "download_failed");
        update((s) => ({
          ...s,
          downloadState: "error",
          lastInstallResult: "failed",
          errorKind: kind,
          errorMessage: message,
          downloadProgress: null,
        }));
      }
    });
  }, [checkNow, download, runExclusive, update]);

  const installAndRestart = useCallback(async () => {
    const offered = held.current;
    if (!offered) return;
    const question = `Install update ${offered.version} now? Quorvanel will close and restart after the update finishes.`;
    if (!window.confirm(question)) return;
    await runExclusive(async () => {
      update((s) => ({ ...s, downloadState: "installing", errorKind: null, errorMessage: null }));
      try {
        await offered.install();
        await relaunch();
      } catch (failure) {
        const { kind, message } = classifyUpdateError(failure, "install_failed");
        update((s) => ({
          ...s,
          downloadState: "error",
          lastInstallResult: "failed",
          errorKind: kind,
          errorMessage: message,
        }));
      }
    });
  }, [runExclusive, update]);

  useEffect(() => {
    let live = true;
    void (async () => {
      const running = await getAppVersion();
      if (!live) return;
      shellVersion.current = running;
      const reconciled = reconcileUpdateStatus(loadUpdateStatus(), running);
      // The first write keeps any further keys of the stored text; later ones hold the seven.
      const record = storedFields(reconciled);
      saveUpdateStatus({ ...readStoredObject(), ...record } as UpdateStatus);
      lastSaved.current = JSON.stringify(record);
      loaded.current = true;
      update(() => ({ ...reconciled, downloadProgress: null }));
      if (!startupCheckStarted) {
        startupCheckStarted = true;
        void checkNow(running);
      }
    })();
    return () => {
      live = false;
    };
  }, [checkNow, update]);

  return {
    ...state,
    statusMessage: describeUpdateStatus(state),
    checkNow,
    retryDownload,
    installAndRestart,
  };
}
