import { invoke } from "../lib/invoke";

// The shell's update and process facilities as the page calls them.

export interface DownloadEvent {
  event: string;
  data?: { contentLength?: number; chunkLength?: number };
}

interface ReleaseDescriptor {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

interface ChannelBatch {
  messages: DownloadEvent[];
  closed: boolean;
}

let nextChannel = 1;

// Pulls a channel's messages until the shell closes it, handing each to onEvent in order.
async function drainChannel(id: number, onEvent: (event: DownloadEvent) => void): Promise<void> {
  for (;;) {
    const batch = await invoke<ChannelBatch>("plugin:channel|fetch", { id });
    for (const message of batch.messages) onEvent(message);
    if (batch.closed) return;
  }
}

export class Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string | null;
  readonly body: string | null;
  private readonly rid: number;
  private bytesRid: number | null = null;

  constructor(descriptor: ReleaseDescriptor) {
    this.rid = descriptor.rid;
    this.version = descriptor.version;
    this.currentVersion = descriptor.currentVersion;
    this.date = descriptor.date;
    this.body = descriptor.body;
  }

  // Resolves once every event has been handed over and the package is complete and checked.
  async download(onEvent: (event: DownloadEvent) => void): Promise<void> {
    const id = nextChannel++;
    const done = invoke<number>("plugin:updater|download", { rid: this.rid, onEvent: id });
    const events = drainChannel(id, onEvent);
    let bytes: number;
    try {
      bytes = await done;
    } finally {
      await events.catch(() => undefined);
    }
    this.bytesRid = bytes;
  }

  async install(): Promise<void> {
    if (this.bytesRid === null) throw "The update has not been downloaded yet.";
    const bytesRid = this.bytesRid;
    this.bytesRid = null;
    await invoke("plugin:updater|install", { rid: this.rid, bytesRid });
  }
}

export async function check(options: { timeout: number }): Promise<Update | null> {
  const descriptor = await invoke<ReleaseDescriptor | null>("plugin:updater|check", {
    timeout: options.timeout,
  });
  return descriptor ? new Update(descriptor) : null;
}

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart", {});
}
