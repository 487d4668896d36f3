import { formatFreedSize } from "../lib/format";
import type { MaintenanceReport } from "./records";

interface MaintenanceModalProps {
  running: boolean;
  report: MaintenanceReport | null;
  onClose: () => void;
}

function stepIcon(status: string): string {
  if (status === "ok") return "\u2713";
  if (status === "warning") return "!";
  return "\u2715";
}

// The backdrop ignores clicks: the dialog is left only through "Done".
export function MaintenanceModal({ running, report, onClose }: MaintenanceModalProps) {
  return (
    <div className="modal-backdrop">
      <div className="modal-content" role="dialog" aria-modal="true">
        <h2>{running ? "Running Maintenance..." : "Maintenance Complete"}</h2>
        {running ? (
          <div className="modal-spinner">
            <div className="spinner" />
            <p className="text-muted">Scanning and cleaning your system...</p>
          </div>
        ) : null}
        {report !== null ? (
          <>
            <div className="maintenance-steps">
              {report.steps.map((step, i) => (
                <div key={i} className={`maint-step maint-step-${step.status}`}>
                  <span className="maint-step-icon">{stepIcon(step.status)}</span>
                  <div className="maint-step-info">
                    <span className="maint-step-name">{step.name}</span>
                    <span className="maint-step-detail">{step.detail}</span>
                  </div>
                </div>
              ))}
            </div>
            <div className="maintenance-summary">
              <span>Freed {formatFreedSize(report.totalFreedBytes)}</span>
              <span className="text-muted">Completed in {(report.durationMs / 1000).toFixed(1)}s</span>
            </div>
            <button className="btn-primary" style={{ marginTop: 16 }} onClick={onClose}>
              Done
            </button>
          </>
        ) : null}
      </div>
    </div>
  );
}
