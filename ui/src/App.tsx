import { useState } from "react";
import { AppLayout } from "./shell/AppLayout";
import { PageSwitch } from "./shell/PageSwitch";
import { UpdateProvider } from "./update/UpdateProvider";

export function App() {
  const [page, setPage] = useState("dashboard");
  return (
    <UpdateProvider>
      <AppLayout currentPage={page} onNavigate={setPage}>
        <PageSwitch page={page} />
      </AppLayout>
    </UpdateProvider>
  );
}
