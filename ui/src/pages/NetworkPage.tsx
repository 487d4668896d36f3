import { useState } from "react";
import { errorText, invoke } from "../lib/invoke";
import { formatBytes } from "../lib/format";
import { useWhileShown } from "../lib/whileShown";
import { PageHeader } from "../shell/PageHeader";
import { ErrorBox, LoadingView } from "../shell/PageStates";

export interface NetworkAdapter {
  name: string;
  receivedBytes: number;
  transmittedBytes: number;
}

export interface NetworkStatus {
  adapters: NetworkAdapter[];
  localIp: string | null;
  dnsServers: string[];
}

export interface SpeedTestResult {
  downloadMbps: number | null;
  fileSizeBytes: number;
  durationMs: number;
}

export interface NetworkCheck {
  name: string;
  passed: boolean;
  detail: string;
}

type ActionKind = "flush" | "reset" | "speed" | "diagnose";

const actions: { kind: ActionKind; label: string; busyLabel: string; command: string }[] = [
  { kind: "flush", label: "Flush DNS", busyLabel: "Flushing...", command: "flush_dns" },
  { kind: "reset", label: "Reset Adapter", busyLabel: "Resetting...", command: "reset_network_adapter" },
  { kind: "speed", label: "Speed Test", busyLabel: "Testing...", command: "run_speed_test" },
  { kind: "diagnose", label: "Diagnose", busyLabel: "Diagnosing...", command: "diagnose_connection" },
];

export function NetworkPage() {
  const [status, setStatus] = useState<NetworkStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<ActionKind | null>(null);
  const [output, setOutput] = useState<string | null>(null);
  const [speed, setSpeed] = useState<SpeedTestResult | null>(null);
  const [diagnosis, setDiagnosis] = useState<NetworkCheck[] | null>(null);
  // A page that has been left drops the answers of its running calls.
  const page = useWhileShown(() => void loadStatus());

  async function loadStatus() {
    setLoading(true);
    setError(null);
    try {
      const answer = await invoke<NetworkStatus>("get_network_status");
      if (!page.shown()) return;
      setStatus(answer);
    } catch (failure) {
      if (!page.shown()) return;
      setError(errorText(failure));
    }
    setLoading(false);
  }

  async function runAction(kind: ActionKind, command: string) {
    setRunning(kind);
    setOutput(null);
    if (kind === "speed") setSpeed(null);
    if (kind === "diagnose") setDiagnosis(null);
    try {
      const answer = await invoke<unknown>(command);
      if (!page.shown()) return;
      if (kind === "speed") setSpeed(answer as SpeedTestResult);
      else if (kind === "diagnose") setDiagnosis(answer as NetworkCheck[]);
      else setOutput(answer as string);
    } catch (failure) {
      if (!page.shown()) return;
      setOutput(errorText(failure));
    }
    setRunning(null);
  }

  if (loading) {
    return (
      <LoadingView
        title="Network Diagnostics"
        subtitle="Loading network info..."
        waitingText="Querying network adapters..."
      />
    );
  }

  const localIp = status?.localIp ?? "Unknown";
  const dnsServers = status && status.dnsServers.length > 0 ? status.dnsServers.join(", ") : "Unknown";
  const adapters = status?.adapters ?? [];

  return (
    <div className="network-page">
      <PageHeader
        title="Network Diagnostics"
        subtitle="Troubleshoot connectivity and run speed tests."
        action={
          <button className="btn-primary" onClick={() => void loadStatus()}>
            Refresh
          </button>
        }
      />
      {error !== null ? <ErrorBox text={error} /> : null}
      <div className="network-grid">
        <div className="network-card">
          <h3>Connection Info</h3>
          <dl className="network-details">
            <div>
              <dt>Local IP</dt>
              <dd>{localIp}</dd>
            </div>
            <div>
              <dt>DNS Servers</dt>
              <dd>{dnsServers}</dd>
            </div>
          </dl>
        </div>
        <div className="network-card">
          <h3>Network Adapters</h3>
          {adapters.length > 0 ? (
            <div className="adapter-list">
              {adapters.map((a, i) => (
                <div key={`${i}-${a.name}`} className="adapter-row">
                  <span className="adapter-name">{a.name}</span>
                  <span className="adapter-stats">
                    {`\u2193 ${formatBytes(a.receivedBytes)} \u00a0 \u2191 ${formatBytes(a.transmittedBytes)}`}
                  </span>
                </div>
              ))}
            </div>
          ) : (
            <p className="text-muted">No adapters found.</p>
          )}
        </div>
        <div className="network-card network-actions-card">
          <h3>Quick Actions</h3>
          <div className="network-actions">
            {actions.map((a) => (
              <button
                key={a.kind}
                className="btn-primary"
                disabled={running !== null}
                onClick={() => void runAction(a.kind, a.command)}
              >
                {running === a.kind ? a.busyLabel : a.label}
              </button>
            ))}
          </div>
          {output ? <pre className="action-output">{output}</pre> : null}
        </div>
        {speed !== null ? (
          <div className="network-card speed-result-card">
            <h3>Speed Test Result</h3>
            <div className="speed-gauge">
              <span className="speed-value">{String(speed.downloadMbps)}</span>
              <span className="speed-unit">Mbps</span>
            </div>
            <p className="text-muted">
              {`Downloaded ${formatBytes(speed.fileSizeBytes)} in ${(speed.durationMs / 1000).toFixed(1)}s`}
            </p>
          </div>
        ) : null}
        {diagnosis !== null ? (
          <div className="network-card diag-card">
            <h3>Connection Diagnosis</h3>
            <div className="diag-steps">
              {diagnosis.map((check, i) => (
                <div key={i} className={`diag-step ${check.passed ? "diag-pass" : "diag-fail"}`}>
                  <span className="diag-icon">{check.passed ? "\u2713" : "\u2715"}</span>
                  <div className="diag-info">
                    <span className="diag-name">{check.name}</span>
                    <span className="diag-detail">{check.detail}</span>
                  </div>
                </div>
              ))}
            </div>
          </div>
        ) : null}
      </div>
    </div>
  );
}
