import { formatLastChecked } from "../lib/format";
import { useUpdateContext } from "./UpdateProvider";

export function UpdateBanner() {
  const u = useUpdateContext();
  const available = u.lastKnownAvailableVersion;
  const showRetry =
    u.downloadState === "error" &&
    typeof available === "string" &&
    available !== "" &&
    u.errorKind !== "check_failed";
  const showCheck =
    u.downloadState === "idle" || u.downloadState === "up-to-date" || u.downloadState === "error";
  return (
    <div className={`update-banner update-${u.downloadState}`}>
      <div className="update-copy">
        <div className="update-header-row">
          <strong>App Updates</strong>
          <span className="update-version-chip">Current version {u.currentVersion}</span>
        </div>
        <div className="update-message">{u.statusMessage}</div>
        <div className="update-meta-row">
          <span>Last checked: {formatLastChecked(u.lastCheckedAt)}</span>
          {typeof available === "string" && available !== "" && <span>Available: {available}</span>}
          {u.downloadState === "downloading" && u.downloadProgress !== null && (
            <span>Progress: {u.downloadProgress}%</span>
          )}
        </div>
        {typeof u.errorMessage === "string" && u.errorMessage !== "" && (
          <div className="update-error-detail">{u.errorMessage}</div>
        )}
      </div>
      <div className="update-actions">
        {u.downloadState === "ready-to-install" && (
          <button type="button" onClick={() => void u.installAndRestart()}>
            Install &amp; Restart
          </button>
        )}
        {showRetry && (
          <button type="button" onClick={() => void u.retryDownload()}>
            Retry Download
          </button>
        )}
        {showCheck && (
          <button type="button" onClick={() => void u.checkNow()}>
            Check Again
          </button>
        )}
      </div>
    </div>
  );
}
