import { useState } from "react";
import { invoke } from "../lib/invoke";
import { useWhileShown } from "../lib/whileShown";
import { PageHeader } from "../shell/PageHeader";
import { HealthScore } from "../dashboard/HealthScore";
import { MaintenanceModal } from "../dashboard/MaintenanceModal";
import type { MaintenanceReport, SystemSummary } from "../dashboard/records";

export type { MaintenanceReport, MaintenanceStep, SystemSummary } from "../dashboard/records";

interface QuickCard {
  label: string;
  value: string;
  accent: string;
}

const failedRun: MaintenanceReport = {
  steps: [{ name: "Maintenance", status: "error", detail: "An error occurred." }],
  totalFreedBytes: 0,
  durationMs: 0,
};

function verdict(loading: boolean, score: number): string {
  if (loading) return "Analyzing...";
  if (score >= 80) return "Your system is in good shape.";
  if (score >= 50) return "Some areas need attention.";
  return "Your system needs maintenance.";
}

function quickCards(summary: SystemSummary | null, loading: boolean): QuickCard[] {
  if (summary === null) {
    const value = loading ? "..." : "--";
    return [
      { label: "Defender Status", value, accent: "var(--ok)" },
      { label: "Disk Usage", value, accent: "var(--accent-cyan)" },
      { label: "Startup Programs", value, accent: "var(--accent-violet)" },
      { label: "Cleanup Status", value, accent: "var(--warn)" },
    ];
  }
  return [
    {
      label: "Defender Status",
      value: summary.defenderStatus,
      accent: summary.defenderStatus === "Protected" ? "var(--ok)" : "var(--danger)",
    },
    { label: "Disk Usage", value: summary.diskUsageText || "--", accent: "var(--accent-cyan)" },
    { label: "Startup Programs", value: String(summary.startupCount), accent: "var(--accent-violet)" },
    { label: "Cleanup Status", value: summary.lastCleanupText, accent: "var(--warn)" },
  ];
}

export function DashboardPage() {
  const [summary, setSummary] = useState<SystemSummary | null>(null);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<MaintenanceReport | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  // A page that has been left drops the answers of its running calls, and only the latest
  // summary may settle it: a first summary slower than a run and its reload would otherwise
  // end "Analyzing..." early and put the figures from before the run back.
  const page = useWhileShown(() => void loadSummary());

  async function loadSummary() {
    const current = page.startRun();
    setLoading(true);
    try {
      const answer = await invoke<SystemSummary>("get_system_summary");
      if (!current()) return;
      setSummary(answer);
    } catch {
      // Not shown: the cards keep what they had, or "--".
    }
    if (current()) setLoading(false);
  }

  async function runMaintenance() {
    setDialogOpen(true);
    setRunning(true);
    setReport(null);
    try {
      const answer = await invoke<MaintenanceReport>("run_maintenance", { full: true });
      if (!page.shown()) return;
      setReport(answer);
      void loadSummary();
    } catch {
      if (!page.shown()) return;
      setReport(failedRun);
    }
    setRunning(false);
  }

  const score = summary?.healthScore ?? 0;

  return (
    <div className="dashboard-page">
      <PageHeader
        title="Dashboard"
        subtitle="System health overview and quick actions."
        action={
          <button className="btn-primary" disabled={running} onClick={() => void runMaintenance()}>
            {running ? "Running..." : "Run Maintenance"}
          </button>
        }
      />
      <div className="dashboard-top">
        <div className="dashboard-score-card">
          <HealthScore score={score} />
          <div className="score-text">
            <h3>System Health</h3>
            <p className="text-muted">{verdict(loading, score)}</p>
          </div>
        </div>
        <div className="quick-cards">
          {quickCards(summary, loading).map((card) => (
            <div key={card.label} className="quick-card">
              <span className="quick-card-label">{card.label}</span>
              <span className="quick-card-value" style={{ color: card.accent }}>
                {card.value}
              </span>
            </div>
          ))}
        </div>
      </div>
      {dialogOpen ? (
        <MaintenanceModal running={running} report={report} onClose={() => setDialogOpen(false)} />
      ) : null}
    </div>
  );
}
