import { useState } from "react";
import { AppLayout } from "./shell/AppLayout";
import { FaultBoundary } from "./shell/FaultBoundary";
import { PageSwitch } from "./shell/PageSwitch";
import { UpdateProvider } from "./update/UpdateProvider";

export function App() {
  const [page, setPage] = useState("dashboard");
  // A page that fails leaves the sidebar working; another page starts with no fault shown.
  return (
    <FaultBoundary what="The window">
      <UpdateProvider>
        <AppLayout currentPage={page} onNavigate={setPage}>
          <FaultBoundary key={page} what="This page">
            <PageSwitch page={page} />
          </FaultBoundary>
        </AppLayout>
      </UpdateProvider>
    </FaultBoundary>
  );
}
