import { createContext, useContext, type ReactNode } from "react";
import { useUpdateStatus, type UpdateContextValue } from "./useUpdateStatus";

const UpdateContext = createContext<UpdateContextValue | null>(null);

export function UpdateProvider({ children }: { children: ReactNode }) {
  const value = useUpdateStatus();
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}

export function useUpdateContext(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (value === null) throw new Error("useUpdateContext must be used within UpdateProvider");
  return value;
}
