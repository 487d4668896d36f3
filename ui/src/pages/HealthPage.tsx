import { useState } from "react";
import { errorText, invoke } from "../lib/invoke";
import { formatDriveSize } from "../lib/format";
import { useWhileShown } from "../lib/whileShown";
import { PageHeader } from "../shell/PageHeader";
import { ErrorBox, LoadingView } from "../shell/PageStates";

export interface PhysicalDiskHealth {
  friendlyName: string;
  model: string;
  mediaType: string;
  healthStatus: string;
  sizeBytes: number;
  busType: string;
}

export interface FragmentationInfo {
  driveLetter: string;
  fragmentPercent: number | null;
  mediaType: string;
  needsOptimization: boolean;
}

export interface DiskUsageWarning {
  mountPoint: string;
  name: string;
  usedPercent: number;
  severity: string;
}

// The first volume whose letter appears in the disk's name, as Windows names disks after them.
export function fragmentationFor(
  disk: PhysicalDiskHealth,
  fragmentation: FragmentationInfo[],
): FragmentationInfo | undefined {
  return fragmentation.find((f) => disk.friendlyName.includes(f.driveLetter.replace(":", "")));
}

function WarningBanner({ warning }: { warning: DiskUsageWarning }) {
  const critical = warning.severity === "critical";
  return (
    <div className={`health-warning-banner warning-${warning.severity}`}>
      <span className="warning-icon">{critical ? "\u26A0" : "\u2139"}</span>
      <span>
        {warning.mountPoint.replace("\\", "")} is {String(warning.usedPercent)}% full
        {critical ? " \u2014 critically low space!" : ""}
      </span>
    </div>
  );
}

function DiskCard({ disk, fragment }: { disk: PhysicalDiskHealth; fragment?: FragmentationInfo }) {
  return (
    <div className="health-disk-card">
      <div className="health-disk-header">
        <h3>{disk.friendlyName}</h3>
        <span className={`badge health-status-${disk.healthStatus.toLowerCase()}`}>{disk.healthStatus}</span>
      </div>
      <dl className="health-disk-details">
        <div>
          <dt>Model</dt>
          <dd>{disk.model}</dd>
        </div>
        <div>
          <dt>Type</dt>
          <dd>{disk.mediaType || "Unspecified"}</dd>
        </div>
        <div>
          <dt>Capacity</dt>
          <dd>{formatDriveSize(disk.sizeBytes)}</dd>
        </div>
        <div>
          <dt>Interface</dt>
          <dd>{disk.busType}</dd>
        </div>
        {fragment ? (
          <div>
            <dt>Fragmentation</dt>
            <dd>
              {fragment.fragmentPercent === null ? "N/A" : `${String(fragment.fragmentPercent)}%`}
              {fragment.needsOptimization ? <span className="frag-warn">{" \u2014 needs optimization"}</span> : null}
            </dd>
          </div>
        ) : null}
      </dl>
    </div>
  );
}

export function HealthPage() {
  const [disks, setDisks] = useState<PhysicalDiskHealth[]>([]);
  const [fragmentation, setFragmentation] = useState<FragmentationInfo[]>([]);
  const [warnings, setWarnings] = useState<DiskUsageWarning[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // Only the latest load may settle the page, and a page that has been left drops answers.
  const page = useWhileShown(() => void load());

  async function load() {
    const current = page.startRun();
    setLoading(true);
    setError(null);
    try {
      const [listedDisks, listedWarnings] = await Promise.all([
        invoke<PhysicalDiskHealth[]>("get_disk_health"),
        invoke<DiskUsageWarning[]>("get_disk_usage_warnings"),
      ]);
      if (!current()) return;
      setDisks(listedDisks);
      setWarnings(listedWarnings);
      try {
        const listedFragmentation = await invoke<FragmentationInfo[]>("get_disk_fragmentation");
        if (!current()) return;
        setFragmentation(listedFragmentation);
      } catch {
        // The analysis is extra detail: the cards keep what they showed before.
      }
    } catch (failure) {
      if (!current()) return;
      setError(errorText(failure));
    }
    if (current()) setLoading(false);
  }

  if (loading) {
    return (
      <LoadingView title="Disk Health" subtitle="Querying disk status..." waitingText="Reading SMART data..." />
    );
  }

  return (
    <div className="health-page">
      <PageHeader
        title="Disk Health"
        subtitle="SMART status, drive info, and usage warnings."
        action={
          <button className="btn-primary" onClick={() => void load()}>
            Refresh
          </button>
        }
      />
      {error !== null ? <ErrorBox text={error} /> : null}
      {warnings.length > 0 ? (
        <div className="health-warnings">
          {warnings.map((w, i) => (
            <WarningBanner key={i} warning={w} />
          ))}
        </div>
      ) : null}
      <div className="health-disks">
        {disks.map((d, i) => (
          <DiskCard key={i} disk={d} fragment={fragmentationFor(d, fragmentation)} />
        ))}
      </div>
      {disks.length === 0 ? (
        <div className="placeholder-card">
          <p className="placeholder-text">No physical disks detected.</p>
        </div>
      ) : null}
    </div>
  );
}
