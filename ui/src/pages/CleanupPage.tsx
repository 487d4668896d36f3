import { useState } from "react";
import { errorText, invoke } from "../lib/invoke";
import { formatBytes } from "../lib/format";
import { useWhileShown } from "../lib/whileShown";
import { PageHeader } from "../shell/PageHeader";
import { ErrorBox, LoadingView } from "../shell/PageStates";

export interface CleanupCategory {
  id: string;
  name: string;
  path: string;
  sizeBytes: number;
  itemCount: number;
}

export interface CleanResult {
  freedBytes: number;
  failedCount: number;
  errors: string[];
}

// The temp folders are the safe default; caches and system folders are opt-in.
const tickedAtStart = new Set(["user_temp", "local_temp"]);

export function CleanupPage() {
  const [categories, setCategories] = useState<CleanupCategory[]>([]);
  const [selection, setSelection] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [cleaning, setCleaning] = useState(false);
  const [result, setResult] = useState<CleanResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Only the latest listing may settle the page: an older one answering late
  // would otherwise put sizes from before a cleaning back on screen.
  const page = useWhileShown(() => void list(false));

  async function list(keepResult: boolean) {
    const current = page.startRun();
    setLoading(true);
    if (!keepResult) setResult(null);
    setError(null);
    try {
      const listed = await invoke<CleanupCategory[]>("get_cleanable_items");
      if (!current()) return;
      setCategories(listed);
      setSelection(listed.filter((c) => tickedAtStart.has(c.id)).map((c) => c.id));
    } catch (failure) {
      if (!current()) return;
      setError(errorText(failure));
    }
    setLoading(false);
  }

  async function clean() {
    setCleaning(true);
    setResult(null);
    setError(null);
    try {
      const answer = await invoke<CleanResult>("clean_items", { categoryIds: selection });
      if (!page.shown()) return;
      setResult(answer);
      void list(true);
    } catch (failure) {
      if (!page.shown()) return;
      setError(errorText(failure));
    }
    setCleaning(false);
  }

  function toggle(id: string) {
    setSelection((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));
  }

  if (loading) {
    return (
      <LoadingView
        title="Cleanup"
        subtitle="Scanning for cleanable files..."
        waitingText="Scanning temp directories..."
      />
    );
  }

  const selectedTotal = categories
    .filter((c) => selection.includes(c.id))
    .reduce((sum, c) => sum + c.sizeBytes, 0);

  return (
    <div className="cleanup-page">
      <PageHeader
        title="Cleanup"
        subtitle="Remove temp files, caches, and free up disk space."
        action={
          <button className="btn-primary" onClick={() => void list(false)}>
            Rescan
          </button>
        }
      />
      {error !== null ? <ErrorBox text={error} /> : null}
      {result !== null ? (
        <div className="cleanup-result">
          <span className="cleanup-result-icon">{"\u2713"}</span>
          <span>Freed {formatBytes(result.freedBytes)}</span>
          {result.failedCount > 0 ? (
            <span className="text-muted"> ({result.failedCount} files could not be deleted)</span>
          ) : null}
        </div>
      ) : null}
      <div className="cleanup-list">
        {categories.map((c) => (
          <label key={c.id} className="cleanup-row">
            <input
              type="checkbox"
              checked={selection.includes(c.id)}
              disabled={cleaning}
              onChange={() => toggle(c.id)}
            />
            <div className="cleanup-info">
              <span className="cleanup-name">{c.name}</span>
              <span className="cleanup-path">{c.path}</span>
            </div>
            <div className="cleanup-meta">
              <span className="cleanup-size">{formatBytes(c.sizeBytes)}</span>
              <span className="cleanup-count">{c.itemCount} files</span>
            </div>
          </label>
        ))}
      </div>
      <footer className="cleanup-footer">
        <span className="cleanup-total">Selected: {formatBytes(selectedTotal)}</span>
        <button
          className="btn-primary"
          disabled={cleaning || selection.length === 0}
          onClick={() => void clean()}
        >
          {cleaning ? "Cleaning..." : "Clean Selected"}
        </button>
      </footer>
    </div>
  );
}
