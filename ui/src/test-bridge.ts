import { vi } from "vitest";
import type { CommandArgs } from "./lib/invoke";

export type CommandHandler = (command: string, args: CommandArgs) => unknown;

// Stands in for the shell's bridge: the handler's value (or promise) is the
// reply, and a thrown value becomes the rejection, as the shell sends it.
export function installBridge(handler: CommandHandler) {
  const bridgeInvoke = vi.fn(async (command: string, args: CommandArgs) => handler(command, args));
  Object.defineProperty(window, "__QUORVANEL_IPC__", {
    value: { invoke: bridgeInvoke },
    configurable: true,
  });
  return bridgeInvoke;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
