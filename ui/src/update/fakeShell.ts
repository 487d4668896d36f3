import { deferred, installBridge, type Deferred } from "../test-bridge";
import type { CommandArgs } from "../lib/invoke";
import type { DownloadEvent } from "./shellUpdater";

// The shell's update operations as a test drives them: each check and download waits on a
// deferred answer that the test settles, and download events are queued for the channel.
export class FakeShell {
  // A promise holds the running version back until the test settles it.
  version: string | Error | Promise<string> = "1.0.4";
  checks: Deferred<unknown>[] = [];
  downloads: Deferred<unknown>[] = [];
  installs: Deferred<unknown>[] = [];
  restarts = 0;
  private channels = new Map<number, { queued: DownloadEvent[]; closed: boolean; wake?: () => void }>();
  bridge = installBridge((command, args) => this.handle(command, args));

  private channel(id: number) {
    let ch = this.channels.get(id);
    if (!ch) {
      ch = { queued: [], closed: false };
      this.channels.set(id, ch);
    }
    return ch;
  }

  // Events for the download in flight, then optionally its answer.
  emit(...events: DownloadEvent[]) {
    const id = this.lastChannel;
    const ch = this.channel(id);
    ch.queued.push(...events);
    ch.wake?.();
  }
  finishDownload(failure?: string) {
    const ch = this.channel(this.lastChannel);
    ch.closed = true;
    ch.wake?.();
    const d = this.downloads[this.downloads.length - 1];
    if (failure === undefined) d.resolve(7);
    else d.reject(failure);
  }
  private lastChannel = 0;

  private async handle(command: string, args: CommandArgs): Promise<unknown> {
    switch (command) {
      case "plugin:app|version":
        if (this.version instanceof Error) throw this.version.message;
        return this.version;
      case "plugin:updater|check": {
        const d = deferred<unknown>();
        this.checks.push(d);
        return d.promise;
      }
      case "plugin:updater|download": {
        this.lastChannel = args.onEvent as number;
        this.channel(this.lastChannel);
        const d = deferred<unknown>();
        this.downloads.push(d);
        return d.promise;
      }
      case "plugin:channel|fetch": {
        const ch = this.channel(args.id as number);
        while (ch.queued.length === 0 && !ch.closed)
          await new Promise<void>((resolve) => (ch.wake = resolve));
        const messages = ch.queued.splice(0);
        return { messages, closed: ch.closed };
      }
      case "plugin:updater|install": {
        const d = deferred<unknown>();
        this.installs.push(d);
        return d.promise;
      }
      case "plugin:process|restart":
        this.restarts++;
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }
}

export function offer(version: string) {
  return { rid: 1, currentVersion: "1.0.4", version, date: null, body: null };
}
