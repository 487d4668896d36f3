import type { ReactNode } from "react";

// Stands in the provider's place until the update flow arrives.
export function UpdateProvider({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
