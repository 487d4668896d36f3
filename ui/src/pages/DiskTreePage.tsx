import { useRef, useState } from "react";
import { errorText, invoke } from "../lib/invoke";
import { formatDriveSize } from "../lib/format";
import { useWhileShown } from "../lib/whileShown";
import { PageHeader } from "../shell/PageHeader";
import { ErrorBox, LoadingView } from "../shell/PageStates";
import { FolderTree, type DirectoryEntry } from "./disk/FolderTree";

export type { DirectoryEntry } from "./disk/FolderTree";

export interface DiskVolume {
  name: string;
  mountPoint: string;
  totalBytes: number;
  usedBytes: number;
  freeBytes: number;
  fsType: string;
}

// "C:\" shows as "C:"; a Linux mount point has no backslash and shows as it is.
export function driveLabel(mountPoint: string): string {
  return mountPoint.replace("\\", "");
}

// The whole-number percentage gives both the bar's width and the warning colours.
export function usedPercentText(volume: DiskVolume): string {
  if (volume.totalBytes <= 0) return "0";
  return String(Math.round((volume.usedBytes / volume.totalBytes) * 100));
}

export function DiskTreePage() {
  const [volumes, setVolumes] = useState<DiskVolume[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [entries, setEntries] = useState<DirectoryEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Each answer that is shown gets a number, so the tree of an earlier one starts afresh.
  const [treeRun, setTreeRun] = useState(0);
  // The card selected now, read by answers that arrive later.
  const selectedNow = useRef<string | null>(null);
  const page = useWhileShown(() => void loadDrives());
  const scroller = useRef<HTMLDivElement>(null);

  // Every answer for the selected drive is shown as it comes, also one overtaken by a later
  // click on the same card; an answer for a drive no longer selected is dropped.
  async function scan(mountPoint: string) {
    selectedNow.current = mountPoint;
    setSelected(mountPoint);
    setScanning(true);
    setEntries([]);
    const wanted = () => page.shown() && selectedNow.current === mountPoint;
    try {
      const listed = await invoke<DirectoryEntry[]>("scan_directory", { path: mountPoint });
      if (!wanted()) return;
      setEntries(listed);
      setTreeRun((n) => n + 1);
    } catch (failure) {
      if (!wanted()) return;
      setError(errorText(failure));
    }
    setScanning(false);
  }

  async function loadDrives() {
    try {
      const listed = await invoke<DiskVolume[]>("get_disk_overview");
      if (!page.shown()) return;
      setVolumes(listed);
      if (listed.length > 0) void scan(listed[0].mountPoint);
    } catch (failure) {
      if (!page.shown()) return;
      setError(errorText(failure));
    }
    setLoading(false);
  }

  if (loading) {
    return (
      <LoadingView title="Disk Scan" subtitle="Loading drives..." waitingText="Enumerating drives..." />
    );
  }

  const rootSize = volumes.find((v) => v.mountPoint === selected)?.totalBytes ?? 0;

  return (
    <div className="disk-tree-page">
      <PageHeader title="Disk Scan" subtitle="See what's taking up space on your drives." />
      {error !== null ? <ErrorBox text={error} /> : null}
      <div className="drive-selector">
        {volumes.map((v) => {
          const percent = usedPercentText(v);
          return (
            <button
              key={v.mountPoint}
              className={v.mountPoint === selected ? "drive-card drive-active" : "drive-card"}
              onClick={() => void scan(v.mountPoint)}
            >
              <div className="drive-header">
                <span className="drive-letter">{driveLabel(v.mountPoint)}</span>
                <span className="drive-fs">{v.fsType}</span>
              </div>
              <div className="drive-bar-track">
                <div
                  className={Number(percent) > 90 ? "drive-bar-fill drive-bar-warn" : "drive-bar-fill"}
                  style={{ width: `${percent}%` }}
                />
              </div>
              <div className="drive-stats">
                <span>{formatDriveSize(v.usedBytes)} used</span>
                <span>{formatDriveSize(v.freeBytes)} free</span>
              </div>
            </button>
          );
        })}
      </div>
      <div className="tree-container" ref={scroller}>
        {scanning ? (
          <div className="placeholder-card">
            <p className="placeholder-text">Scanning directory...</p>
          </div>
        ) : entries.length === 0 ? (
          <div className="placeholder-card">
            <p className="placeholder-text">No entries found or access denied.</p>
          </div>
        ) : (
          <FolderTree key={treeRun} entries={entries} rootSize={rootSize} scroller={scroller} />
        )}
      </div>
    </div>
  );
}
