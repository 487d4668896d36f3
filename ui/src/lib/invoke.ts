export type CommandArgs = Record<string, unknown>;

interface Bridge {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
}

declare global {
  interface Window {
    __QUORVANEL_IPC__?: Bridge;
  }
}

// The shell places the bridge before this script runs; being async, a missing
// bridge still surfaces as a rejected call that the page shows, not a crash.
export async function invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T> {
  return (await window.__QUORVANEL_IPC__!.invoke(command, args ?? {})) as T;
}

export function errorText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}
