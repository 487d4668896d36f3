import { useRef, useState } from "react";
import { errorText, invoke } from "../lib/invoke";
import { useWhileShown } from "../lib/whileShown";
import { PageHeader } from "../shell/PageHeader";
import { ErrorBox, LoadingView } from "../shell/PageStates";

export interface StartupItem {
  name: string;
  command: string;
  location: string;
  enabled: boolean;
  source: "registry" | "folder";
}

// Names repeat across locations: a row is its location and name.
function rowKey(item: StartupItem): string {
  return `${item.location}\u0000${item.name}`;
}

function sourceBadge(item: StartupItem): string {
  if (item.source === "folder") return "Startup Folder";
  return item.location.startsWith("HKCU") ? "User" : "System";
}

export function StartupPage() {
  const [items, setItems] = useState<StartupItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [switching, setSwitching] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Only the latest listing may settle the page.
  const page = useWhileShown(() => void list());
  // The latest switch call of each row whose success the row shows: calls for one row may
  // cross, and the last one pressed that succeeded is what the registry ends up holding. An
  // earlier success is shown until then, since a later call may still fail.
  const shownCall = useRef(new Map<string, number>());
  const calls = useRef(0);

  async function list() {
    const current = page.startRun();
    setLoading(true);
    setError(null);
    try {
      const listed = await invoke<StartupItem[]>("get_startup_items");
      if (!current()) return;
      setItems(listed);
    } catch (failure) {
      if (!current()) return;
      setError(errorText(failure));
    }
    setLoading(false);
  }

  async function toggle(item: StartupItem) {
    const enabled = !item.enabled;
    const row = rowKey(item);
    const call = ++calls.current;
    setSwitching(item.name);
    try {
      await invoke("toggle_startup_item", { name: item.name, enabled, location: item.location });
      if (!page.shown()) return;
      // The value written, not a flip: the row may already show it (pressed again while the
      // call ran, or listed again by a Refresh).
      if (call > (shownCall.current.get(row) ?? 0)) {
        shownCall.current.set(row, call);
        setItems((listed) =>
          listed.map((i) =>
            i.name === item.name && i.location === item.location ? { ...i, enabled } : i,
          ),
        );
      }
    } catch (failure) {
      if (!page.shown()) return;
      setError(errorText(failure));
    }
    setSwitching(null);
  }

  if (loading) {
    return (
      <LoadingView
        title="Startup Manager"
        subtitle="Loading startup items..."
        waitingText="Reading registry entries..."
      />
    );
  }

  const enabledCount = items.filter((i) => i.enabled).length;

  return (
    <div className="startup-page">
      <PageHeader
        title="Startup Manager"
        subtitle={`${enabledCount} of ${items.length} programs enabled at boot.`}
        action={
          <button className="btn-primary" onClick={() => void list()}>
            Refresh
          </button>
        }
      />
      {error !== null ? <ErrorBox text={error} /> : null}
      <div className="startup-list">
        <div className="startup-header-row">
          <span className="startup-col-status">Status</span>
          <span className="startup-col-name">Program</span>
          <span className="startup-col-source">Source</span>
        </div>
        {items.map((item) => (
          <div key={rowKey(item)} className="startup-row">
            <div className="startup-col-status">
              <button
                className={`startup-toggle ${item.enabled ? "toggle-on" : "toggle-off"}`}
                title={item.enabled ? "Disable" : "Enable"}
                disabled={switching === item.name}
                onClick={() => void toggle(item)}
              >
                <span className="toggle-knob" />
              </button>
            </div>
            <div className="startup-col-name">
              <span className="startup-name">{item.name}</span>
              <span className="startup-command" title={item.command}>
                {item.command}
              </span>
            </div>
            <div className="startup-col-source">
              <span className="startup-source-badge">{sourceBadge(item)}</span>
            </div>
          </div>
        ))}
        {items.length === 0 ? <div className="startup-empty">No startup items found.</div> : null}
      </div>
    </div>
  );
}
