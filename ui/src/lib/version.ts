import { useEffect, useState } from "react";
import { invoke } from "./invoke";

export const builtInVersion = "1.0.4";

let cachedVersion: string | undefined;

export async function getAppVersion(): Promise<string> {
  if (cachedVersion !== undefined) return cachedVersion;
  let answer: string;
  try {
    answer = await invoke<string>("plugin:app|version", {});
  } catch {
    // A failed request is not repeated while the page lives.
    answer = builtInVersion;
  }
  // Calls made side by side each ask; the first answer to arrive is kept.
  cachedVersion ??= answer;
  return cachedVersion;
}

export function useAppVersion(): string {
  const [version, setVersion] = useState(builtInVersion);
  useEffect(() => {
    let shown = true;
    void getAppVersion().then((v) => {
      if (shown) setVersion(v);
    });
    return () => {
      shown = false;
    };
  }, []);
  return version;
}
