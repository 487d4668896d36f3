import { useState } from "react";
import { errorText, invoke } from "../lib/invoke";
import { formatDateTime } from "../lib/format";
import { useWhileShown } from "../lib/whileShown";
import { PageHeader } from "../shell/PageHeader";
import { LoadingView } from "../shell/PageStates";

export interface DefenderStatus {
  antivirusEnabled: boolean;
  realTimeProtection: boolean;
  lastQuickScan: string | null;
  lastFullScan: string | null;
  definitionVersion: string | null;
  definitionLastUpdated: string | null;
}

export interface ThreatRecord {
  threatName: string;
  severity: string;
  detectedAt: string;
  status: string;
}

type ScanKind = "quick" | "full";

// A started scan needs a moment before Defender reports it in its status.
const reloadAfterScanMs = 3000;

export function DefenderPage() {
  const [status, setStatus] = useState<DefenderStatus | null>(null);
  const [threats, setThreats] = useState<ThreatRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [scanStarting, setScanStarting] = useState<ScanKind | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [scanMessage, setScanMessage] = useState<string | null>(null);
  // Only the latest load settles the page; an older one answering late is dropped.
  const page = useWhileShown(() => void load());

  async function load() {
    const current = page.startRun();
    setLoading(true);
    setError(null);
    try {
      const [nextStatus, nextThreats] = await Promise.all([
        invoke<DefenderStatus>("get_defender_status"),
        invoke<ThreatRecord[]>("get_defender_threats"),
      ]);
      if (!current()) return;
      setStatus(nextStatus);
      setThreats(nextThreats);
    } catch (failure) {
      if (!current()) return;
      setError(errorText(failure));
    }
    setLoading(false);
  }

  async function scan(kind: ScanKind) {
    setScanStarting(kind);
    setScanMessage(null);
    try {
      const answer = await invoke<string>("start_defender_scan", { scanType: kind });
      if (!page.shown()) return;
      setScanMessage(answer);
      // Not cancelled when the page is left: the load then drops its answers.
      setTimeout(() => void load(), reloadAfterScanMs);
    } catch (failure) {
      if (!page.shown()) return;
      // A command's own error text is not shown here; only a failure of the call itself is.
      setScanMessage(failure instanceof Error ? failure.message : "Scan failed.");
    }
    setScanStarting(null);
  }

  if (loading) {
    return (
      <LoadingView
        title="Windows Defender"
        subtitle="Loading protection status..."
        waitingText="Querying Windows Defender..."
      />
    );
  }

  if (error !== null || status === null) {
    return (
      <div>
        <PageHeader title="Windows Defender" subtitle="Could not retrieve Defender status." />
        <div className="defender-error">
          <p>{error}</p>
          <button className="btn-primary" onClick={() => void load()}>
            Retry
          </button>
        </div>
      </div>
    );
  }

  const scanButton = (kind: ScanKind, label: string) => (
    <button className="btn-primary scan-btn" disabled={scanStarting !== null} onClick={() => void scan(kind)}>
      {scanStarting === kind ? "Starting..." : label}
    </button>
  );

  return (
    <div className="defender-page">
      <PageHeader
        title="Windows Defender"
        subtitle="Real-time protection and scan controls."
        action={
          <button className="btn-primary" onClick={() => void load()}>
            Refresh
          </button>
        }
      />
      <div className="defender-grid">
        <div className="defender-card defender-status-card">
          <div className={`shield-icon ${status.antivirusEnabled ? "shield-ok" : "shield-danger"}`}>
            {status.antivirusEnabled ? "\u2713" : "\u2715"}
          </div>
          <div className="shield-info">
            <h3>{status.antivirusEnabled ? "Protected" : "Not Protected"}</h3>
            <p className="text-muted">Real-time protection: {status.realTimeProtection ? "On" : "Off"}</p>
          </div>
        </div>

        <div className="defender-card">
          <h3>Scan History</h3>
          <dl className="defender-details">
            <div>
              <dt>Last Quick Scan</dt>
              <dd>{formatDateTime(status.lastQuickScan)}</dd>
            </div>
            <div>
              <dt>Last Full Scan</dt>
              <dd>{formatDateTime(status.lastFullScan)}</dd>
            </div>
            <div>
              <dt>Definition Version</dt>
              <dd>{status.definitionVersion ?? "Unknown"}</dd>
            </div>
            <div>
              <dt>Definitions Updated</dt>
              <dd>{formatDateTime(status.definitionLastUpdated)}</dd>
            </div>
          </dl>
        </div>

        <div className="defender-card">
          <h3>Run Scan</h3>
          <div className="scan-actions">
            {scanButton("quick", "Quick Scan")}
            {scanButton("full", "Full Scan")}
          </div>
          {scanMessage ? <p className="scan-message">{scanMessage}</p> : null}
        </div>

        <div className="defender-card defender-threats">
          <h3>Recent Threats</h3>
          {threats.length === 0 ? (
            <p className="text-muted">No threats detected. Your system looks clean.</p>
          ) : (
            <div className="threat-list">
              {threats.map((t, i) => (
                <div key={i} className="threat-row">
                  <div className="threat-info">
                    <span className="threat-name">{t.threatName}</span>
                    <span className="text-muted">{formatDateTime(t.detectedAt)}</span>
                  </div>
                  <div className="threat-meta">
                    <span className={`badge threat-severity-${t.severity.toLowerCase()}`}>{t.severity}</span>
                    <span className="threat-status">{t.status}</span>
                  </div>
                </div>
              ))}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
